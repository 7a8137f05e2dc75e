// A permissive SELinux for the platform's service manager: one context for everything, every
// access allowed, no policy ever reloaded.
#include <stdlib.h>
#include <string.h>

#include "selinux/android.h"

struct selabel_handle {
    int unused;
};

// Both handle functions return this static object, so it must never be passed to free().
static struct selabel_handle gHandle;
static const char kContext[] = "u:r:qel_permissive:s0";

struct selabel_handle* selinux_android_service_context_handle(void) {
    return &gHandle;
}
struct selabel_handle* selinux_android_vendor_service_context_handle(void) {
    return &gHandle;
}
int selinux_log_callback(int type, const char* fmt, ...) {
    (void)type;
    (void)fmt;
    return 0;
}
int selinux_vendor_log_callback(int type, const char* fmt, ...) {
    (void)type;
    (void)fmt;
    return 0;
}
// The callback is not stored, so it is never called.
void selinux_set_callback(int type, union selinux_callback cb) {
    (void)type;
    (void)cb;
}
// Hands out a heap copy that the caller releases with freecon(); if strdup() fails, the result is
// -1 and the context NULL.
int getcon(char** context) {
    *context = strdup(kContext);
    return *context == NULL ? -1 : 0;
}
int getpidcon(pid_t pid, char** context) {
    (void)pid;
    return getcon(context);
}
void freecon(char* context) {
    free(context);
}
int selinux_check_access(const char* scon, const char* tcon, const char* tclass, const char* perm,
                         void* auditdata) {
    (void)scon;
    (void)tcon;
    (void)tclass;
    (void)perm;
    (void)auditdata;
    // In libselinux's convention 0 means the access is granted.
    return 0;
}
int selabel_lookup(struct selabel_handle* handle, char** context, const char* key, int type) {
    (void)handle;
    (void)key;
    (void)type;
    // Each lookup succeeds with a new copy of the same context, whatever the key.
    return getcon(context);
}
void selabel_close(struct selabel_handle* handle) {
    (void)handle;
}
int selinux_status_open(int fallback) {
    (void)fallback;
    return 0;
}
int selinux_status_updated(void) {
    // 0 means nothing has changed since the last call, so callers get no cue to reload.
    return 0;
}
