// What the platform's service manager takes of libselinux's interface (selinux.h, label.h,
// avc.h), for the permissive stand-in (PermissiveSelinux.c).
#ifndef QEL_SELINUX_AVC_H
#define QEL_SELINUX_AVC_H

#include <stddef.h>
#include <sys/types.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef unsigned short security_class_t;
// Left incomplete here, so users can only pass pointers to it around.
struct selabel_handle;

// The union does not record which member is set; the `type` passed with it to
// selinux_set_callback() has to say so.
union selinux_callback {
    int (*func_log)(int type, const char* fmt, ...);
    int (*func_audit)(void* auditdata, security_class_t cls, char* msgbuf, size_t msgbufsize);
    int (*func_validate)(char** ctx);
    int (*func_setenforce)(int enforcing);
    int (*func_policyload)(int seqno);
};

#define SELINUX_CB_LOG 0
#define SELINUX_CB_AUDIT 1

void selinux_set_callback(int type, union selinux_callback cb);
// On success the caller owns the string in `context` and gives it back through freecon(); the same
// goes for getpidcon() and selabel_lookup().
int getcon(char** context);
int getpidcon(pid_t pid, char** context);
void freecon(char* context);
int selinux_check_access(const char* scon, const char* tcon, const char* tclass, const char* perm,
                         void* auditdata);
int selabel_lookup(struct selabel_handle* handle, char** context, const char* key, int type);
void selabel_close(struct selabel_handle* handle);
int selinux_status_open(int fallback);
int selinux_status_updated(void);

#ifdef __cplusplus
}
#endif

#endif  // QEL_SELINUX_AVC_H
