#ifndef QEL_EXAMPLES_STARTCLIENTWORDS_H
#define QEL_EXAMPLES_STARTCLIENTWORDS_H

// What the example modules make of the words after "start_client" (JackClient::setUp's argv):
//   server=<name>   the JACK server to join (default: JACK's default server)
//   name=<name>     the JACK client's name (default: argv[0], the host's client name)
//   connect         connect the audio output to the playback ports on activate
// and how they open their JACK client with them. Header only: each example builds on its own.
// Command thread only.

#include <errno.h>
#include <jack/jack.h>
#include <stdio.h>

#include <string>

namespace qel_examples {

struct StartClientWords {
    std::string name;
    std::string server;  // empty: JACK's default
    bool connect = false;

    // False with the answer for the host in `error`.
    bool parse(int argc, char** argv, std::string* error) {
        if (argc < 1 || argv == nullptr || argv[0] == nullptr || argv[0][0] == '\0') {
            *error = "setUp: no client name";
            return false;
        }
        name = argv[0];
        for (int i = 1; i < argc; ++i) {
            const std::string word = argv[i] != nullptr ? argv[i] : "";
            if (word.compare(0, 7, "server=") == 0 && word.size() > 7) {
                server = word.substr(7);
            } else if (word.compare(0, 5, "name=") == 0 && word.size() > 5) {
                name = word.substr(5);
            } else if (word == "connect") {
                connect = true;
            } else {
                *error = "setUp: unknown option \"" + word +
                         "\" (server=<name>, name=<name>, connect)";
                return false;
            }
        }
        return true;
    }

    // The server as messages name it.
    std::string serverName() const {
        if (!server.empty()) return server;
        const char* named = getenv("JACK_DEFAULT_SERVER");
        return named != nullptr && *named != '\0' ? named : "default";
    }

    // jack_client_open with JackNoStartServer (a module never starts a server behind the host's
    // back: without one, it fails at once). Null with the answer for the host in `error`.
    jack_client_t* open(std::string* error) const {
        int options = JackNoStartServer | (server.empty() ? 0 : JackServerName);
        jack_status_t status = static_cast<jack_status_t>(0);
        jack_client_t* client = jack_client_open(name.c_str(), static_cast<jack_options_t>(options),
                                                 &status, server.c_str());
        if (client == nullptr) {
            char text[64];
            snprintf(text, sizeof(text), " (status 0x%x)", static_cast<unsigned>(status));
            *error = "setUp: cannot open JACK client \"" + name + "\" on the JACK server \"" +
                     serverName() + "\"" + text +
                     ((status & JackServerFailed) ? ": is it running?" : "");
        }
        return client;
    }
};

// Connects `port` to every physical playback port; true when at least one connection stands.
inline bool connectToPlayback(jack_client_t* client, jack_port_t* port) {
    const char** ports = jack_get_ports(client, nullptr, JACK_DEFAULT_AUDIO_TYPE,
                                        JackPortIsPhysical | JackPortIsInput);
    if (ports == nullptr) return false;
    bool connected = false;
    for (const char** playback = ports; *playback != nullptr; ++playback) {
        int rc = jack_connect(client, jack_port_name(port), *playback);
        connected = connected || rc == 0 || rc == EEXIST;
    }
    jack_free(ports);
    return connected;
}

}  // namespace qel_examples

#endif  // QEL_EXAMPLES_STARTCLIENTWORDS_H
