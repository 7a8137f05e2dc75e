/*
 * Fills a table of JACK client functions by looking each one up by name in a shared library.
 * load() opens the library and passes the handle to bind(), which can also be called directly with
 * a handle that is already open. Both report failure as false with a message in `error`, after
 * which fields may still be null.
 */
#include "JackApi.h"

#include <dlfcn.h>

#include "module/QELModulePaths.h"

namespace qeltool {

namespace {

// The type of `out` gives the symbol its signature, since dlsym returns a bare void*. `missing`
// keeps the first name not found; later failures do not replace it.
template <typename Function>
bool take(void* handle, const char* name, Function* out, std::string* missing) {
    *out = reinterpret_cast<Function>(dlsym(handle, name));
    if (*out == nullptr && missing->empty()) *missing = name;
    return *out != nullptr;
}

}  // namespace

bool JackApi::load(std::string* error) {
    const char* path = android::QELModulePaths::kJackLibrary;
    // Clears a message left by an earlier dl call, so that dlerror() below reports this dlopen.
    dlerror();
    // RTLD_NODELETE keeps the library mapped even after a dlclose, so the function pointers stay
    // valid.
    void* handle = dlopen(path, RTLD_NOW | RTLD_GLOBAL | RTLD_NODELETE);
    if (handle == nullptr) {
        const char* why = dlerror();
        *error = std::string("the JACK library ") + path +
                 " does not open: " + (why != nullptr ? why : "(no reason given)");
        return false;
    }
    return bind(handle, error);
}

bool JackApi::bind(void* handle, std::string* error) {
    if (handle == nullptr) {
        *error = "the JACK library is not open";
        return false;
    }
    std::string missing;
    take(handle, "jack_client_open", &clientOpen, &missing);
    take(handle, "jack_client_close", &clientClose, &missing);
    take(handle, "jack_activate", &activate, &missing);
    take(handle, "jack_deactivate", &deactivate, &missing);
    take(handle, "jack_port_register", &portRegister, &missing);
    take(handle, "jack_port_get_buffer", &portGetBuffer, &missing);
    take(handle, "jack_port_name", &portName, &missing);
    take(handle, "jack_get_ports", &getPorts, &missing);
    take(handle, "jack_connect", &connect, &missing);
    take(handle, "jack_free", &free, &missing);
    take(handle, "jack_get_sample_rate", &sampleRate, &missing);
    take(handle, "jack_get_buffer_size", &bufferSize, &missing);
    take(handle, "jack_set_process_callback", &setProcessCallback, &missing);
    take(handle, "jack_set_xrun_callback", &setXrunCallback, &missing);
    take(handle, "jack_midi_clear_buffer", &midiClearBuffer, &missing);
    take(handle, "jack_midi_event_write", &midiEventWrite, &missing);
    take(handle, "jack_port_connected", &portConnected, &missing);
    take(handle, "jack_set_port_registration_callback", &setPortRegistrationCallback, &missing);
    take(handle, "jack_last_frame_time", &lastFrameTime, &missing);
    take(handle, "jack_set_buffer_size", &setBufferSize, &missing);
    if (!missing.empty()) {
        *error = std::string("the JACK library ") + android::QELModulePaths::kJackLibrary +
                 " is no JACK client library (no " + missing + ")";
        return false;
    }
    return true;
}

}  // namespace qeltool
