#ifndef QEL_WAVE_MODULE_H
#define QEL_WAVE_MODULE_H

// The contract between the host (QELClient) and a wave module, libwave_<name>.so.
//
// The host finds the module at, in order:
//   /data/data/<package>/lib/<library file name>
//   /data/data/<package>/lib/libwave_<package>.so
//   /system/lib/libwave_<package>.so
// and opens it with RTLD_NOW after it has opened /system/vendor/lib/libjack.so with
// RTLD_NOW | RTLD_GLOBAL, so a module may leave its jack_* symbols to that library.
//
// The host uses the two objects below only through their virtual tables, whose entry order is
// frozen (a virtual destructor first, filling two entries, then the operations as declared).
// The host never deletes either object. Every call into the module is made on the thread of the
// host operation that causes it (the application's command thread, or the thread that drops the
// client's last reference for destruction); the host takes no lock around these calls.

#include <stddef.h>

#include <IQELResponseInterface.h>

namespace android {

constexpr int TRANSPORT_OFF = 0;
constexpr int TRANSPORT_ON = 1;

// The module's JACK client, handed out by WaveClient::getJackClient and owned by the module.
class JackClient {
public:
    virtual ~JackClient() {}

    // "start_client". argv[0] is the client name, then the command's words; exactly argc entries,
    // no terminating null, valid during the call only (copy what you keep). 0 means success.
    virtual int setUp(int argc, char** argv) = 0;
    // "tear_down", and again from the client's destructor: must also be safe after a failed setUp
    // and when called twice. The result is ignored.
    virtual int tearDown() = 0;
    // "activate"; the result goes back to the host's caller.
    virtual int activate() = 0;
    // "deactivate"; the result goes back to the host's caller.
    virtual int deactivate() = 0;
    // "enable_sync" (TRANSPORT_ON) and "disable_sync" (TRANSPORT_OFF).
    virtual int transport(int state) = 0;
    // "midi:<text>": the text after "midi:", valid during the call only.
    virtual int sendMidi(const char* midi) = 0;
    // JACK client interface version 2 or more only. Returns null or a NUL-terminated text
    // allocated with new[]; ownership passes to the host's caller, who releases it with delete[].
    virtual char* getJackClientName(const char* arg) = 0;
    // JACK client interface version 2 or more only: "setbypassenabledtrue" / "...false".
    virtual void setByPassEnabled(bool enabled) = 0;
};

// The module's main object, returned by qel_create and given back to qel_destroy.
class WaveClient {
public:
    WaveClient() : mHostClient(nullptr) {}
    virtual ~WaveClient() {}

    // Once per load, right after mHostClient was set; 0 means success. Runs on the loading thread.
    virtual int init() = 0;
    // Any command text outside the host's vocabulary, valid during the call; and, for modules of
    // client interface version 1, streams as "stream:<id>:<hex bytes>".
    virtual int sendCommand(const char* command) = 0;
    // The module's JACK client or null; the module keeps ownership.
    virtual JackClient* getJackClient() = 0;
    // Shared memory of `*ioSize` bytes at `base`, which the host owns and keeps mapped for as long
    // as its caller holds the heap. The module may change *ioSize to the size to report.
    // 0 means the module accepted the memory.
    virtual int request(const char* name, long param, long size, unsigned long* ioSize,
                        void* base) = 0;
    // Client interface version 2 or more only: `size` bytes at `data`, valid during the call.
    virtual int sendStream(const void* data, long size, int id) = 0;

    // Written by the host after qel_create and before init: the module's way to answer
    // (the same address that qel_user_create receives). The host never reads it back.
    IQELResponseInterfaceV2* mHostClient;
};

}  // namespace android

// Entry points, looked up by these exact unmangled names. Each module defines them with
// QEL_WAVE_ENTRY, for instance:  QEL_WAVE_ENTRY int qel_get_api_level() { return 3; }
#define QEL_WAVE_ENTRY extern "C" __attribute__((visibility("default")))

extern "C" {
// Mandatory.
typedef int (*qel_get_api_level_t)();                              // at most 3 to load
typedef android::WaveClient* (*qel_create_t)();                    // null means failure
typedef void (*qel_destroy_t)(android::WaveClient*);               // takes back qel_create's object
// Optional; a missing one counts as version 1.
typedef int (*qel_get_ndk_version_t)();
typedef int (*get_qel_interface_version_t)();                      // 2: sendStream is called
typedef int (*get_jack_client_interface_version_t)();              // 2: name and bypass are called
// Optional, as a pair: the response user object, opaque to the host.
typedef void* (*qel_user_create_t)(IQELResponseInterfaceV2*);      // null means failure
typedef void (*qel_user_destroy_t)(void*);
// Optional, asked only when the pair exists; a missing one counts as 0.
typedef int (*qel_user_get_major_version_number_t)();
typedef int (*qel_user_get_minor_version_number_t)();
typedef int (*qel_user_get_patch_version_number_t)();
}

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Winvalid-offsetof"
static_assert(offsetof(android::WaveClient, mHostClient) == sizeof(void*),
              "mHostClient must follow the virtual table pointer");
#pragma GCC diagnostic pop

#endif  // QEL_WAVE_MODULE_H
