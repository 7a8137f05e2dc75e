// The entry points the host looks up by name in libwave_tone.so.

#include <QELWaveModule.h>

#include <new>

#include "ToneUser.h"
#include "ToneWave.h"

using android::ToneUser;
using android::ToneWave;
using android::WaveClient;

QEL_WAVE_ENTRY int qel_get_api_level() {
    return 3;
}

QEL_WAVE_ENTRY WaveClient* qel_create() {
    return new (std::nothrow) ToneWave();
}

QEL_WAVE_ENTRY void qel_destroy(WaveClient* client) {
    delete static_cast<ToneWave*>(client);
}

QEL_WAVE_ENTRY int qel_get_ndk_version() {
    return 1;
}

// 2: streams arrive through sendStream, not as command texts.
QEL_WAVE_ENTRY int get_qel_interface_version() {
    return 2;
}

// 2: the host asks getJackClientName and setByPassEnabled.
QEL_WAVE_ENTRY int get_jack_client_interface_version() {
    return 2;
}

QEL_WAVE_ENTRY void* qel_user_create(IQELResponseInterfaceV2* host) {
    if (host == nullptr) return nullptr;
    return new (std::nothrow) ToneUser(host);
}

QEL_WAVE_ENTRY void qel_user_destroy(void* user) {
    delete static_cast<ToneUser*>(user);
}

QEL_WAVE_ENTRY int qel_user_get_major_version_number() {
    return ToneUser::kMajor;
}

QEL_WAVE_ENTRY int qel_user_get_minor_version_number() {
    return ToneUser::kMinor;
}

QEL_WAVE_ENTRY int qel_user_get_patch_version_number() {
    return ToneUser::kPatch;
}
