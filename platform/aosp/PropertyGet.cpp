// libcutils' property_get, which Debian's libcutils leaves out: this system has no property
// service, so every key has its default value. Linked into the platform's libbinder only.
#include <cutils/properties.h>
#include <string.h>

extern "C" int property_get(const char* /*key*/, char* value, const char* defaultValue) {
    if (defaultValue == nullptr) {
        value[0] = '\0';
        return 0;
    }
    size_t length = strnlen(defaultValue, PROPERTY_VALUE_MAX - 1);
    memcpy(value, defaultValue, length);
    value[length] = '\0';
    return static_cast<int>(length);
}
