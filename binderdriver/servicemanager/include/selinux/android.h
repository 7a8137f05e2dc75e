// The Android additions to libselinux that the platform's service manager calls, as a permissive
// stand-in (PermissiveSelinux.c): every check is allowed. For running the service manager over
// the user-space binder driver on a machine without the platform's SELinux policy.
#ifndef QEL_SELINUX_ANDROID_H
#define QEL_SELINUX_ANDROID_H

#include <selinux/avc.h>

#ifdef __cplusplus
extern "C" {
#endif

struct selabel_handle* selinux_android_service_context_handle(void);
struct selabel_handle* selinux_android_vendor_service_context_handle(void);
int selinux_log_callback(int type, const char* fmt, ...);
int selinux_vendor_log_callback(int type, const char* fmt, ...);

#ifdef __cplusplus
}
#endif

#endif  // QEL_SELINUX_ANDROID_H
