// Loading and unloading of the wave module's objects (QELClient's module operations).
// Owns: mLibJackHandle, mQELClientFuncs, mWaveClient, mResponseUser, the version fields and the
// names of the loaded module (modulePackage, moduleLibrary of the client's state); the unload of a
// living client also tears its JACK client down and clears mJackClient and mJackClientStarted,
// which otherwise belong to the dispatcher (command/).
// Only reads: the client's own address, which it hands to the module as its response interface.
#include <QELClient.h>
#include <QELWaveModule.h>

#include "client/ExecutionWatcher.h"
#include "client/GuardedNew.h"
#include "client/QELClientRegistry.h"
#include "client/QELClientState.h"
#include "client/QELLog.h"
#include "module/DynamicLibrary.h"
#include "module/QELClientFuncs.h"
#include "module/QELModulePaths.h"

namespace android {

namespace {

// The names arrive in command text, possibly from another process, and become parts of library
// paths that are opened and run: they must stay one path component inside the package's folder.
bool isSafeModuleName(const std::string& name) {
    return name.find('/') == std::string::npos && name.find('\0') == std::string::npos &&
           name != "." && name != "..";
}

}  // namespace

// Command thread ("init_client:"), while no module is loaded. No lock: the module fields belong to
// the one command thread. On failure everything opened here is closed again, except the JACK
// library, which a later attempt reuses.
int QELClient::loadUserObject(const std::string& packageName, const std::string& libraryFileName) {
    QEL_LOGD("QELClient::loadUserObject: entering");

    // The table closes the module library when deleted; the module's objects must be gone first.
    auto discardModuleTable = [this]() {
        QELClientFuncs* table = mQELClientFuncs;
        mQELClientFuncs = nullptr;
        delete table;
    };
    auto destroyWaveClient = [this]() {
        WaveClient* wave = mWaveClient;
        mWaveClient = nullptr;
        mQELClientFuncs->qel_destroy(wave);
    };

    // A second module would overwrite the first one's objects and table, which then could never be
    // given back or closed. "init_client:" checks this itself before it gets here.
    if (mWaveClient != nullptr || mQELClientFuncs != nullptr) {
        QEL_LOGE("QELClient::loadUserObject: a module is already loaded");
        return 1;
    }

    if (!isSafeModuleName(packageName) || !isSafeModuleName(libraryFileName)) {
        QEL_LOGE("QELClient::loadUserObject: invalid module name");
        return 1;
    }

    // Opened globally and before the module, so the module can leave its JACK symbols to it.
    if (mLibJackHandle == nullptr) {
        const char* error = nullptr;
        mLibJackHandle = dylib::open(QELModulePaths::kJackLibrary, RTLD_NOW | RTLD_GLOBAL, &error);
        if (mLibJackHandle == nullptr) {
            QEL_LOGE("QELClient::loadUserObject: failed to load libjack: %s", error);
            return 1;
        }
    }

    QELClientState* state = QELClientRegistry::find(this);
    mQELClientFuncs = guarded::newFuncs(packageName, libraryFileName);
    QELClientFuncs* funcs = mQELClientFuncs;
    if (funcs == nullptr || state == nullptr) {
        QEL_LOGE("QELClient::loadUserObject: failed to load!");
        discardModuleTable();
        return 1;
    }
    if (funcs->qel_create == nullptr || funcs->qel_destroy == nullptr ||
        funcs->qel_get_api_level == nullptr) {
        QEL_LOGE("QELClient::loadUserObject: failed to load!");
        discardModuleTable();
        return 1;
    }

    if (!isNDKAPILevelAllowed(funcs->qel_get_api_level())) {
        // Asked a second time on purpose, not a slip: the refusal reports the module's own answer,
        // and a refused module sees exactly two calls.
        QEL_LOGE(
                "QELClient::loadUserObject: QEL NDK API level %d is NOT allowed with framework "
                "API level %d.",
                funcs->qel_get_api_level(), QELCLIENT_API_LEVEL);
        discardModuleTable();
        return 1;
    }

    mWaveClient = funcs->qel_create();
    if (mWaveClient == nullptr) {
        QEL_LOGE("QELClient::loadUserObject: failed to create QEL Client instance");
        discardModuleTable();
        return 1;
    }
    // The module answers through this address; it is also the response interface (first base).
    mWaveClient->mHostClient = this;

    bool initialised;
    {
        // Times init, and then either the JACK client fetch or the clean-up of the failure.
        ExecutionWatcher watcher("QEL client's init()", ExecutionWatcher::kModuleCallLimitSeconds);
        initialised = mWaveClient->init() == 0;
        if (initialised) {
            // Only a first touch: "start_client" fetches the JACK client again and keeps it.
            mWaveClient->getJackClient();
        } else {
            QEL_LOGE("QELClient::loadUserObject: failed to init QEL client!");
            destroyWaveClient();
            discardModuleTable();
        }
    }
    if (!initialised) return 1;

    mNdkVersion = 1;
    mResponseMajor = 0;
    mResponseMinor = 0;
    mResponsePatch = 0;
    mClientInterfaceVersion = 1;
    mJackInterfaceVersion = 1;
    if (funcs->qel_get_ndk_version != nullptr) mNdkVersion = funcs->qel_get_ndk_version();
    if (funcs->get_qel_interface_version != nullptr) {
        mClientInterfaceVersion = funcs->get_qel_interface_version();
    }
    if (funcs->get_jack_client_interface_version != nullptr) {
        mJackInterfaceVersion = funcs->get_jack_client_interface_version();
    }

    if (funcs->qel_user_create != nullptr && funcs->qel_user_destroy != nullptr) {
        mResponseUser = funcs->qel_user_create(this);
        if (mResponseUser == nullptr) {
            QEL_LOGE("QELClient::loadUserObject: failed to create QEL response interface!");
            destroyWaveClient();
            discardModuleTable();
            return 1;
        }
        // Minor and patch count only for a module that reports a major number at all.
        if (funcs->qel_user_get_major_version_number != nullptr) {
            mResponseMajor = funcs->qel_user_get_major_version_number();
            if (funcs->qel_user_get_minor_version_number != nullptr) {
                mResponseMinor = funcs->qel_user_get_minor_version_number();
            }
            if (funcs->qel_user_get_patch_version_number != nullptr) {
                mResponsePatch = funcs->qel_user_get_patch_version_number();
            }
        }
    }

    // Only for the tools' report of where the module came from: without memory for the names the
    // module still runs, its path is then reported empty.
    if (!guarded::assign(&state->modulePackage, packageName.data(), packageName.size()) ||
        !guarded::assign(&state->moduleLibrary, libraryFileName.data(), libraryFileName.size())) {
        state->modulePackage.clear();
        state->moduleLibrary.clear();
    }
    QEL_LOGI(
            "QELClient: version info: QEL NDK: %d, response interface: %d.%d.%d, client "
            "interface: %d, Jack interface: %d",
            mNdkVersion, mResponseMajor, mResponseMinor, mResponsePatch, mClientInterfaceVersion,
            mJackInterfaceVersion);
    QEL_LOGD("QELClient::loadUserObject: done");
    return 0;
}

// The destructor's thread, or the command thread of a living client. The order is fixed: the
// module's objects go back to the module while its library is still open, and the JACK library,
// which the module may be bound to, goes last.
void QELClient::unloadUserObject() {
    QELClientState* state = QELClientRegistry::find(this);
    // A JACK client left running would go on calling into the closed library: on a living client
    // it is torn down first, unwatched like the destructor's (which has torn it down already).
    const bool fromDestructor = state == nullptr || state->destroying;
    if (!fromDestructor && mJackClient != nullptr) mJackClient->tearDown();
    QEL_LOGD("QELClient::unloadUserObject: entering");
    // The JACK client belongs to the module's WaveClient: once that is gone nothing may point into
    // it, so later commands see no JACK client and a reload starts from "start_client" afresh.
    mJackClient = nullptr;
    mJackClientStarted = 0;
    if (mResponseUser != nullptr) {
        void* user = mResponseUser;
        mResponseUser = nullptr;
        QEL_LOGD("QELClient::unloadUserObject: qel_user_destroy");
        mQELClientFuncs->qel_user_destroy(user);
    }
    if (mWaveClient != nullptr) {
        WaveClient* wave = mWaveClient;
        mWaveClient = nullptr;
        QEL_LOGD("QELClient::unloadUserObject: qel_destroy");
        mQELClientFuncs->qel_destroy(wave);
    }
    if (mQELClientFuncs != nullptr) {
        QELClientFuncs* table = mQELClientFuncs;
        mQELClientFuncs = nullptr;
        QEL_LOGD("QELClient::unloadUserObject: deleting mQELClientFuncs");
        if (state != nullptr) {
            state->modulePackage.clear();
            state->moduleLibrary.clear();
        }
        delete table;
    }
    if (mLibJackHandle != nullptr) {
        QEL_LOGD("QELClient::unloadUserObject: closing mLibJackHandle");
        void* jack = mLibJackHandle;
        mLibJackHandle = nullptr;
        dylib::close(jack);
    }
    QEL_LOGD("QELClient::unloadUserObject: done");
}

bool QELClient::isNDKAPILevelAllowed(int ndkApiLevel) {
    QEL_LOGI("(in)T%d is trying... N%d", QELCLIENT_API_LEVEL, ndkApiLevel);
    return ndkApiLevel <= QELCLIENT_API_LEVEL;
}

}  // namespace android
