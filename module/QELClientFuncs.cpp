#include "module/QELClientFuncs.h"

#include <type_traits>

#include "client/QELLog.h"
#include "module/DynamicLibrary.h"
#include "module/QELModulePaths.h"

namespace android {

static_assert(sizeof(QELClientFuncs) == 12 * sizeof(void*),
              "the handle and eleven entry points, nothing else");

namespace {

// How a miss of an entry point is handled.
enum class Kind {
    Mandatory,    // the binding ends at once
    Optional,     // the default stands
    PairCreate,   // qel_user_create: without it the pair, and so its destroy, is not looked up
    PairDestroy,  // qel_user_destroy, only after its create: without it the create is dropped
    UserVersion,  // only with both halves of the pair; each is set or null on its own
};

// Stores the loader's address in the member of the entry point's own type.
template <auto Field>
void store(QELClientFuncs* funcs, void* found) {
    using Function = std::remove_reference_t<decltype(funcs->*Field)>;
    funcs->*Field = reinterpret_cast<Function>(found);
}

struct Binding {
    const char* symbol;
    void (*field)(QELClientFuncs* funcs, void* found);
    Kind kind;
    int missPriority;
    const char* missLine;  // one %s: the loader's error text
};

// In binding order, which is not the member order.
const Binding kBindings[] = {
        {"qel_get_api_level", &store<&QELClientFuncs::qel_get_api_level>, Kind::Mandatory,
         ANDROID_LOG_ERROR, "QELClient: failed to load symbol qel_get_api_level: %s"},
        {"qel_create", &store<&QELClientFuncs::qel_create>, Kind::Mandatory, ANDROID_LOG_ERROR,
         "QELClient: failed to load symbol qel_create: %s"},
        {"qel_destroy", &store<&QELClientFuncs::qel_destroy>, Kind::Mandatory, ANDROID_LOG_ERROR,
         "QELClient: failed to load symbol qel_destroy: %s"},
        {"qel_get_ndk_version", &store<&QELClientFuncs::qel_get_ndk_version>, Kind::Optional,
         ANDROID_LOG_WARN,
         "QELClient: failed to load symbol qel_get_ndk_version, assuming v1.0.0: %s"},
        {"get_qel_interface_version", &store<&QELClientFuncs::get_qel_interface_version>,
         Kind::Optional, ANDROID_LOG_WARN,
         "QELClient: failed to load symbol get_qel_interface_version, assuming v1.0.0: %s"},
        {"get_jack_client_interface_version",
         &store<&QELClientFuncs::get_jack_client_interface_version>, Kind::Optional,
         ANDROID_LOG_WARN,
         "QELClient: failed to load symbol get_jack_client_interface_version, assuming v1.0.0: "
         "%s"},
        {"qel_user_create", &store<&QELClientFuncs::qel_user_create>, Kind::PairCreate,
         ANDROID_LOG_INFO, "QELClient: skipping response interface (missing qel_user_create): %s"},
        {"qel_user_destroy", &store<&QELClientFuncs::qel_user_destroy>, Kind::PairDestroy,
         ANDROID_LOG_WARN,
         "QELClient: failed to load symbol qel_user_destroy, skipping response interface: %s"},
        {"qel_user_get_major_version_number",
         &store<&QELClientFuncs::qel_user_get_major_version_number>, Kind::UserVersion,
         ANDROID_LOG_WARN,
         "QELClient: failed to load symbol qel_user_get_major_version_number: %s"},
        {"qel_user_get_minor_version_number",
         &store<&QELClientFuncs::qel_user_get_minor_version_number>, Kind::UserVersion,
         ANDROID_LOG_WARN,
         "QELClient: failed to load symbol qel_user_get_minor_version_number: %s"},
        {"qel_user_get_patch_version_number",
         &store<&QELClientFuncs::qel_user_get_patch_version_number>, Kind::UserVersion,
         ANDROID_LOG_WARN,
         "QELClient: failed to load symbol qel_user_get_patch_version_number: %s"},
};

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
        const char* error = nullptr;
        handle = dylib::open(path.c_str(), RTLD_NOW, &error);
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

// Binds the entry points in the table's order. A missing mandatory one ends the binding (the
// later ones stay null, the library stays open for the destructor); optional ones keep their
// defaults.
void QELClientFuncs::bind() {
    bool versionMissing = false;
    for (const Binding& row : kBindings) {
        const bool pairBound = qel_user_create != nullptr && qel_user_destroy != nullptr;
        if (row.kind == Kind::PairDestroy && qel_user_create == nullptr) continue;
        if (row.kind == Kind::UserVersion && !pairBound) continue;
        const char* error = nullptr;
        void* found = dylib::symbol<void*>(handle, row.symbol, &error);
        row.field(this, found);
        if (found != nullptr) continue;
        __android_log_print(row.missPriority, QEL_LOG_TAG, row.missLine, error);
        if (row.kind == Kind::Mandatory) return;
        // A create without its destroy would leak the module's object.
        if (row.kind == Kind::PairDestroy) qel_user_create = nullptr;
        if (row.kind == Kind::UserVersion) versionMissing = true;
    }
    // The ones found stay bound; the loader applies the defaults for the others.
    if (versionMissing) {
        QEL_LOGW("QELClient: missing user interface version functions, assuming v1");
    }
    QEL_LOGD("QELClientFuncs::constructor: done");
}

QELClientFuncs::~QELClientFuncs() {
    QEL_LOGD("QELClientFuncs::destructor: entering");
    if (handle != nullptr) {
        // The very handle dlopen returned.
        dylib::close(handle);
        QEL_LOGI("QELClient: unloaded library");
    }
    QEL_LOGD("QELClientFuncs::destructor: done");
}

}  // namespace android
