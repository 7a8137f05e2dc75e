// Bionic's system properties header, which the platform's libbinder includes. This system has no
// property service: property_get (PropertyGet.cpp) answers every key with its default.
#pragma once

#define PROP_VALUE_MAX 92
