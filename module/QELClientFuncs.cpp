#include "module/QELClientFuncs.h"

#include <dlfcn.h>

#include "client/QELLog.h"
#include "module/QELModulePaths.h"

namespace android {

static_assert(sizeof(QELClientFuncs) == 12 * sizeof(void*),
              "the handle and eleven entry points, nothing else");

namespace {

// The loader's error text for the last failed call; never null, so it can go to "%s".
const char* loaderError() {
    const char* error = dlerror();
    return error != nullptr ? error : "";
}

// Looks `name` up with a clean error state. On a miss `*error` is the loader's text, which stays
// valid until the next loader call.
template <typename Function>
Function lookup(void* handle, const char* name, const char** error) {
    dlerror();
    void* symbol = dlsym(handle, name);
    *error = loaderError();
    return reinterpret_cast<Function>(symbol);
}

}  // namespace

QELClientFuncs::QELClientFuncs(const std::string& packageName, const std::string& libraryFileName)
    : handle(nullptr),
      qel_get_api_level(nullptr),
      qel_get_ndk_version(nullptr),
      qel_create(nullptr),
      get_qel_interface_version(nullptr),
      get_jack_client_interface_version(nullptr),
      qel_destroy(nullptr),
      qel_user_create(nullptr),
      qel_user_get_major_version_number(nullptr),
      qel_user_get_minor_version_number(nullptr),
      qel_user_get_patch_version_number(nullptr),
      qel_user_destroy(nullptr) {
    QEL_LOGD("QELClientFuncs::constructor: entering");
    if (!openFirst(packageName, libraryFileName)) return;
    bind();
}

// Tries the three places a module is installed, in order, with RTLD_NOW only: the module binds
// its own symbols privately and sees the JACK library, which the client opened globally before.
bool QELClientFuncs::openFirst(const std::string& packageName, const std::string& libraryFileName) {
    const int count = QELModulePaths::kSearchPathCount;
    for (int i = 0; i < count; ++i) {
        const std::string path = QELModulePaths::searchPath(i, packageName, libraryFileName);
        dlerror();
        handle = dlopen(path.c_str(), RTLD_NOW);
        const char* error = loaderError();
        if (handle != nullptr) {
            QEL_LOGI("Loaded library: %s, handle: %p", path.c_str(), handle);
            return true;
        }
        if (i + 1 < count) {
            QEL_LOGW("QELClient: dlopen for path %s failed: %s", path.c_str(), error);
        } else {
            QEL_LOGE("QELClient: dlopen for path %s failed: %s", path.c_str(), error);
        }
    }
    return false;
}

// Binds the entry points in a fixed order. A missing mandatory one ends the binding (the later
// ones stay null, the library stays open for the destructor); optional ones keep their defaults.
void QELClientFuncs::bind() {
    const char* error = nullptr;

    qel_get_api_level = lookup<qel_get_api_level_t>(handle, "qel_get_api_level", &error);
    if (qel_get_api_level == nullptr) {
        QEL_LOGE("QELClient: failed to load symbol qel_get_api_level: %s", error);
        return;
    }
    qel_create = lookup<qel_create_t>(handle, "qel_create", &error);
    if (qel_create == nullptr) {
        QEL_LOGE("QELClient: failed to load symbol qel_create: %s", error);
        return;
    }
    qel_destroy = lookup<qel_destroy_t>(handle, "qel_destroy", &error);
    if (qel_destroy == nullptr) {
        QEL_LOGE("QELClient: failed to load symbol qel_destroy: %s", error);
        return;
    }

    qel_get_ndk_version = lookup<qel_get_ndk_version_t>(handle, "qel_get_ndk_version", &error);
    if (qel_get_ndk_version == nullptr) {
        QEL_LOGW("QELClient: failed to load symbol qel_get_ndk_version, assuming v1.0.0: %s",
                 error);
    }
    get_qel_interface_version =
            lookup<get_qel_interface_version_t>(handle, "get_qel_interface_version", &error);
    if (get_qel_interface_version == nullptr) {
        QEL_LOGW("QELClient: failed to load symbol get_qel_interface_version, assuming v1.0.0: %s",
                 error);
    }
    get_jack_client_interface_version = lookup<get_jack_client_interface_version_t>(
            handle, "get_jack_client_interface_version", &error);
    if (get_jack_client_interface_version == nullptr) {
        QEL_LOGW(
                "QELClient: failed to load symbol get_jack_client_interface_version, assuming "
                "v1.0.0: %s",
                error);
    }

    // The response user object needs both halves of its pair; a create without its destroy
    // would leak the module's object, so it is dropped.
    qel_user_create = lookup<qel_user_create_t>(handle, "qel_user_create", &error);
    if (qel_user_create == nullptr) {
        QEL_LOGI("QELClient: skipping response interface (missing qel_user_create): %s", error);
    } else {
        qel_user_destroy = lookup<qel_user_destroy_t>(handle, "qel_user_destroy", &error);
        if (qel_user_destroy == nullptr) {
            QEL_LOGW(
                    "QELClient: failed to load symbol qel_user_destroy, skipping response "
                    "interface: %s",
                    error);
            qel_user_create = nullptr;
        }
    }

    if (qel_user_create != nullptr && qel_user_destroy != nullptr) {
        qel_user_get_major_version_number = lookup<qel_user_get_major_version_number_t>(
                handle, "qel_user_get_major_version_number", &error);
        if (qel_user_get_major_version_number == nullptr) {
            QEL_LOGW("QELClient: failed to load symbol qel_user_get_major_version_number: %s",
                     error);
        }
        qel_user_get_minor_version_number = lookup<qel_user_get_minor_version_number_t>(
                handle, "qel_user_get_minor_version_number", &error);
        if (qel_user_get_minor_version_number == nullptr) {
            QEL_LOGW("QELClient: failed to load symbol qel_user_get_minor_version_number: %s",
                     error);
        }
        qel_user_get_patch_version_number = lookup<qel_user_get_patch_version_number_t>(
                handle, "qel_user_get_patch_version_number", &error);
        if (qel_user_get_patch_version_number == nullptr) {
            QEL_LOGW("QELClient: failed to load symbol qel_user_get_patch_version_number: %s",
                     error);
        }
        if (qel_user_get_major_version_number == nullptr ||
            qel_user_get_minor_version_number == nullptr ||
            qel_user_get_patch_version_number == nullptr) {
            QEL_LOGW("QELClient: missing user interface version functions, assuming v1");
        }
    }

    QEL_LOGD("QELClientFuncs::constructor: done");
}

QELClientFuncs::~QELClientFuncs() {
    QEL_LOGD("QELClientFuncs::destructor: entering");
    if (handle != nullptr) {
        // The very handle dlopen returned.
        dlclose(handle);
        QEL_LOGI("QELClient: unloaded library");
    }
    QEL_LOGD("QELClientFuncs::destructor: done");
}

}  // namespace android
