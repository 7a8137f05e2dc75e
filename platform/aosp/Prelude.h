// Included ahead of every source of the platform's libbinder (cmake/PlatformBinder.cmake). The
// 2019 sources take for granted what their own toolchain's headers pulled in by themselves.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
#include <atomic>
#include <cstring>
#include <limits>
#include <memory>

using std::memory_order_acquire;
using std::memory_order_relaxed;
using std::memory_order_release;
#endif

#ifndef SIZE_T_MAX
#define SIZE_T_MAX SIZE_MAX
#endif
