#include "module/QELClientInfo.h"

#include <QELClient.h>
#include <QELWaveModule.h>

#include "client/QELClientRegistry.h"
#include "client/QELClientState.h"
#include "module/DynamicLibrary.h"
#include "module/QELClientFuncs.h"
#include "module/QELModulePaths.h"

namespace android {

namespace {

// The file the dynamic loader mapped for the library that holds `symbol`.
std::string mappedFile(void* symbol) {
    // The name belongs to the loader, so it is copied into a string here, while the library is
    // still open.
    const char* file = dylib::fileOf(symbol);
    return file != nullptr ? file : "";
}

// Which of the loader's search paths holds `handle`: an open with RTLD_NOLOAD finds only what is
// loaded already, and gives back the same handle for the same library.
std::string openedPath(const std::string& packageName, const std::string& libraryFileName,
                       void* handle) {
    for (int i = 0; i < QELModulePaths::kSearchPathCount; ++i) {
        std::string path = QELModulePaths::searchPath(i, packageName, libraryFileName);
        void* found = dylib::open(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
        if (found == nullptr) continue;
        // A successful RTLD_NOLOAD open still adds a reference, which has to go back or the
        // library would stay loaded after its owner closes it. The comparison below needs only the
        // pointer's value.
        dylib::close(found);
        if (found == handle) return path;
    }
    // Empty when the handle matches none of the search paths.
    return std::string();
}

// Stands in for an optional entry point the module doesn't export, as the loader's defaults do.
int askOr(int (*function)(), int fallback) {
    return function != nullptr ? function() : fallback;
}

}  // namespace

// False leaves `*out` untouched. QELClientFuncs belongs to the loading thread, so the call does
// too.
bool QELClientInfo::loadedModule(const QELClient& client, QELModuleInfo* out) {
    const QELClientState* state = QELClientRegistry::find(&client);
    if (state == nullptr) return false;
    const QELClientState::Fields& f = state->fields;
    const QELClientFuncs* funcs = *f.funcs;
    if (funcs == nullptr || funcs->handle == nullptr || *f.waveClient == nullptr) return false;
    QELModuleInfo info;
    info.file = mappedFile(reinterpret_cast<void*>(funcs->qel_get_api_level));
    info.path = openedPath(state->modulePackage, state->moduleLibrary, funcs->handle);
    // Asked of the module again, while the versions below are the ones the client has stored.
    info.apiLevel = funcs->qel_get_api_level();
    info.allowed = info.apiLevel <= QELClient::QELCLIENT_API_LEVEL;
    info.ndkVersion = *f.ndkVersion;
    info.clientInterfaceVersion = *f.clientInterfaceVersion;
    info.jackInterfaceVersion = *f.jackInterfaceVersion;
    info.hasResponseUser = *f.responseUser != nullptr;
    info.responseMajor = *f.responseMajor;
    info.responseMinor = *f.responseMinor;
    info.responsePatch = *f.responsePatch;
    *out = info;
    return true;
}

bool QELClientInfo::jackClientStarted(const QELClient& client) {
    const QELClientState* state = QELClientRegistry::find(&client);
    return state != nullptr && *state->fields.jackClient != nullptr &&
           *state->fields.jackClientStarted != 0;
}

uint64_t QELClientInfo::droppedAnswers(const QELClient& client) {
    const QELClientState* state = QELClientRegistry::find(&client);
    return state != nullptr ? state->answers.droppedAnswers() : 0;
}

namespace {

// NotOpened is kept apart from Unusable because only the former lets probe() go on to the next
// path.
enum class Probe { NotOpened, Unusable, Usable };

// The JACK library, opened as the loader opens it (first, and global, so that a module's jack_*
// symbols resolve when it opens with RTLD_NOW), held for one probe of one or more files.
class JackHold {
public:
    JackHold()
        : mHandle(dylib::open(QELModulePaths::kJackLibrary, RTLD_NOW | RTLD_GLOBAL, &mError)) {}
    ~JackHold() {
        if (mHandle != nullptr) dylib::close(mHandle);
    }
    // False, with the reason in `error`, when the JACK library did not open.
    bool held(std::string* error) const {
        if (mHandle != nullptr) return true;
        *error = std::string("failed to load libjack: ") + mError;
        return false;
    }

private:
    // A copy would close the same handle a second time.
    JackHold(const JackHold&) = delete;
    JackHold& operator=(const JackHold&) = delete;

    // Must stay declared before mHandle: members are initialised in this order, and opening the
    // library for mHandle writes the error text here. The other way round, this initialiser would
    // reset the text to null before held() builds a string from it.
    const char* mError = nullptr;
    void* mHandle;
};

// One file, while a JackHold keeps the JACK library open.
Probe probeOne(const std::string& devicePath, QELModuleInfo* out, std::string* error) {
    const char* why = nullptr;
    void* handle = dylib::open(devicePath.c_str(), RTLD_NOW, &why);
    if (handle == nullptr) {
        *error = why;
        return Probe::NotOpened;
    }
    auto apiLevel = dylib::symbol<qel_get_api_level_t>(handle, "qel_get_api_level");
    // Stops at the first name missing, in the order bind() uses: without qel_create the error
    // names qel_create, and qel_destroy isn't looked up.
    const char* missing =
            apiLevel == nullptr                                              ? "qel_get_api_level"
            : dylib::symbol<qel_create_t>(handle, "qel_create") == nullptr   ? "qel_create"
            : dylib::symbol<qel_destroy_t>(handle, "qel_destroy") == nullptr ? "qel_destroy"
                                                                             : nullptr;
    bool usable = missing == nullptr;
    if (usable) {
        QELModuleInfo info;
        info.path = devicePath;
        info.file = mappedFile(reinterpret_cast<void*>(apiLevel));
        info.apiLevel = apiLevel();
        // A level equal to the client's is allowed. One above it still gives Usable, so callers
        // must check this flag as well.
        info.allowed = info.apiLevel <= QELClient::QELCLIENT_API_LEVEL;
        info.ndkVersion =
                askOr(dylib::symbol<qel_get_ndk_version_t>(handle, "qel_get_ndk_version"), 1);
        info.clientInterfaceVersion = askOr(
                dylib::symbol<get_qel_interface_version_t>(handle, "get_qel_interface_version"), 1);
        info.jackInterfaceVersion = askOr(dylib::symbol<get_jack_client_interface_version_t>(
                                                  handle, "get_jack_client_interface_version"),
                                          1);
        // Both halves are needed, as in bind(), which drops a create that has no destroy.
        info.hasResponseUser = dylib::symbol<void*>(handle, "qel_user_create") != nullptr &&
                               dylib::symbol<void*>(handle, "qel_user_destroy") != nullptr;
        if (info.hasResponseUser) {
            // As the loader applies them: minor and patch only with a major number.
            auto major = dylib::symbol<qel_user_get_major_version_number_t>(
                    handle, "qel_user_get_major_version_number");
            if (major != nullptr) {
                info.responseMajor = major();
                info.responseMinor = askOr(dylib::symbol<qel_user_get_minor_version_number_t>(
                                                   handle, "qel_user_get_minor_version_number"),
                                           0);
                info.responsePatch = askOr(dylib::symbol<qel_user_get_patch_version_number_t>(
                                                   handle, "qel_user_get_patch_version_number"),
                                           0);
            }
        }
        *out = info;
    } else {
        *error = std::string("missing mandatory entry point ") + missing;
    }
    // Comes after every call through the looked-up pointers, since closing may unmap their code.
    dylib::close(handle);
    return usable ? Probe::Usable : Probe::Unusable;
}

}  // namespace

bool QELClientInfo::probeFile(const std::string& devicePath, QELModuleInfo* out,
                              std::string* error) {
    // Lives until the return, so the module is closed before the JACK library it resolves against.
    JackHold jack;
    return jack.held(error) && probeOne(devicePath, out, error) == Probe::Usable;
}

bool QELClientInfo::probe(const std::string& packageName, const std::string& libraryFileName,
                          QELModuleInfo* out, std::string* error) {
    JackHold jack;
    if (!jack.held(error)) return false;
    std::string errors;
    for (int i = 0; i < QELModulePaths::kSearchPathCount; ++i) {
        std::string path = QELModulePaths::searchPath(i, packageName, libraryFileName);
        std::string why;
        Probe found = probeOne(path, out, &why);
        if (found == Probe::Usable) return true;
        // A file that opens but is not a usable module ends the search, as it ends the loader's.
        if (found == Probe::Unusable) {
            *error = path;
            error->append(": ").append(why);
            return false;
        }
        // Two failed paths read as "first: reason; second: reason". The text reaches `*error` only
        // when no path opens; a later success drops it.
        if (!errors.empty()) errors += "; ";
        errors.append(path).append(": ").append(why);
    }
    *error = errors;
    return false;
}

}  // namespace android
