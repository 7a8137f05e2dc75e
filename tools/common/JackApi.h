#ifndef QEL_TOOLS_COMMON_JACKAPI_H
#define QEL_TOOLS_COMMON_JACKAPI_H

#include <jack/jack.h>
#include <jack/midiport.h>

#include <string>

namespace qeltool {

// The JACK client functions the tools' own clients call (the validator's capture, qelhost's
// recorder and MIDI player), taken from the device's JACK library (the one the host opens for
// the modules) by name: the tools link no JACK library, and these bypass the executable's own
// jack_set_process_callback. Filled once, then read-only.
struct JackApi {
    decltype(&jack_client_open) clientOpen = nullptr;
    decltype(&jack_client_close) clientClose = nullptr;
    decltype(&jack_activate) activate = nullptr;
    decltype(&jack_deactivate) deactivate = nullptr;
    decltype(&jack_port_register) portRegister = nullptr;
    decltype(&jack_port_get_buffer) portGetBuffer = nullptr;
    decltype(&jack_port_name) portName = nullptr;
    decltype(&jack_get_ports) getPorts = nullptr;
    decltype(&jack_connect) connect = nullptr;
    decltype(&jack_free) free = nullptr;
    decltype(&jack_get_sample_rate) sampleRate = nullptr;
    decltype(&jack_get_buffer_size) bufferSize = nullptr;
    decltype(&jack_set_process_callback) setProcessCallback = nullptr;
    decltype(&jack_set_xrun_callback) setXrunCallback = nullptr;
    decltype(&jack_midi_clear_buffer) midiClearBuffer = nullptr;
    decltype(&jack_midi_event_write) midiEventWrite = nullptr;
    decltype(&jack_port_connected) portConnected = nullptr;
    decltype(&jack_set_port_registration_callback) setPortRegistrationCallback = nullptr;
    decltype(&jack_last_frame_time) lastFrameTime = nullptr;
    decltype(&jack_set_buffer_size) setBufferSize = nullptr;

    // Opens the device's JACK library (globally, for the process's life, as the host does) and
    // takes the functions. False with the reason when it does not open or is no JACK client
    // library (the test stand-in).
    bool load(std::string* error);
    // The same from a handle of it that is open already.
    bool bind(void* handle, std::string* error);
};

}  // namespace qeltool

#endif  // QEL_TOOLS_COMMON_JACKAPI_H
