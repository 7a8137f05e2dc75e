#ifndef QEL_MODULE_QELCLIENTFUNCS_H
#define QEL_MODULE_QELCLIENTFUNCS_H

#include <QELWaveModule.h>

#include <string>

namespace android {

// The opened wave module library and its bound entry points. The constructor finds and opens the
// library and binds what it can; it never fails outright: what is missing stays null and the
// loader (QELClient::loadUserObject) decides whether the module is usable. The destructor closes
// the library; destroying the module's objects first is the owner's duty.
// Owned by QELClient (mQELClientFuncs); built, read and deleted on the loading thread only.
// The member order is fixed: the handle, then the entry points.
struct QELClientFuncs {
    QELClientFuncs(const std::string& packageName, const std::string& libraryFileName);
    ~QELClientFuncs();

    void* handle;  // owned: the dlopen result, or null when no path opened
    qel_get_api_level_t qel_get_api_level;
    qel_get_ndk_version_t qel_get_ndk_version;
    qel_create_t qel_create;
    get_qel_interface_version_t get_qel_interface_version;
    get_jack_client_interface_version_t get_jack_client_interface_version;
    qel_destroy_t qel_destroy;
    qel_user_create_t qel_user_create;  // set only together with qel_user_destroy
    qel_user_get_major_version_number_t qel_user_get_major_version_number;
    qel_user_get_minor_version_number_t qel_user_get_minor_version_number;
    qel_user_get_patch_version_number_t qel_user_get_patch_version_number;
    qel_user_destroy_t qel_user_destroy;

private:
    QELClientFuncs(const QELClientFuncs&) = delete;
    QELClientFuncs& operator=(const QELClientFuncs&) = delete;

    bool openFirst(const std::string& packageName, const std::string& libraryFileName);
    void bind();
};

}  // namespace android

#endif  // QEL_MODULE_QELCLIENTFUNCS_H
