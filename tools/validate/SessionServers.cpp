#include "SessionServers.h"

#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "JackApi.h"
#include "PrivateDevShm.h"

namespace qelvalidate {

using qeltool::PrivateDevShm;

namespace {

// How long a private server may take to answer, places in JACK's registry of servers freed by
// other runs included (only when the run shares the machine's /dev/shm).
constexpr auto kServerStartLimit = std::chrono::seconds(60);

// How often a preflight that crashed inside libjack is tried, and the pause between tries.
constexpr int kPreflightAttempts = 5;
constexpr auto kPreflightPause = std::chrono::milliseconds(200);

// How often a server is asked whether a check's clients are gone, and the pause between.
constexpr int kCleanAttempts = 5;
constexpr auto kCleanPause = std::chrono::milliseconds(100);

// In a child: whether the device's JACK library is one a client can use (the test stand-in is
// none: the checks then run without a server).
void jackLibraryProbe(ResultChannel& out) {
    qeltool::JackApi jack;
    std::string error;
    if (!jack.load(&error)) {
        out.end(CheckResult::Skip, error + ": no server asked, no audio");
        return;
    }
    out.end(CheckResult::Pass, "a JACK client library");
}

}  // namespace

namespace {

// In a child: the validator's own probe client `role`_<pid> on the default server (named by
// process: JACK client names clash between servers, see ModuleDriver::clientName). Null when
// it cannot open, after the verdict: skipped without a JACK client library, failed with
// `noAnswer` and the status without a server.
jack_client_t* openProbe(qeltool::JackApi& jack, ResultChannel& out, const std::string& role,
                         const std::string& noAnswer) {
    std::string error;
    if (!jack.load(&error)) {
        out.end(CheckResult::Skip, error + ": no server asked, no audio");
        return nullptr;
    }
    jack_status_t status = static_cast<jack_status_t>(0);
    out.at("jack_client_open");
    const std::string name = role + "_" + std::to_string(getpid());
    jack_client_t* client = jack.clientOpen(name.c_str(), JackNoStartServer, &status);
    if (client == nullptr) {
        char text[64];
        snprintf(text, sizeof(text), " (status 0x%x)", static_cast<unsigned>(status));
        out.end(CheckResult::Fail, noAnswer + text);
    }
    return client;
}

// In a child: whether a client is left on the default server besides its own ("system").
void jackClean(ResultChannel& out) {
    qeltool::JackApi jack;
    const std::string role = "qelvalidate_clean";
    jack_client_t* client = openProbe(jack, out, role, "the server does not answer");
    if (client == nullptr) return;
    std::string left;
    const char** ports = jack.getPorts(client, nullptr, nullptr, 0);
    for (const char** port = ports; port != nullptr && *port != nullptr; ++port) {
        std::string text = *port;
        if (text.compare(0, 7, "system:") == 0 || text.compare(0, role.size(), role) == 0) continue;
        left += (left.empty() ? "" : ", ") + text;
    }
    if (ports != nullptr) jack.free(ports);
    jack.clientClose(client);
    if (left.empty()) {
        out.end(CheckResult::Pass, "clean");
    } else {
        out.end(CheckResult::Fail, "ports left: " + left);
    }
}

}  // namespace

void jackPreflight(ResultChannel& out, const std::string& server) {
    qeltool::JackApi jack;
    jack_client_t* client =
            openProbe(jack, out, "qelvalidate_preflight", server + " does not answer");
    if (client == nullptr) return;
    std::string figures = std::to_string(jack.sampleRate(client)) + " Hz, " +
                          std::to_string(jack.bufferSize(client)) + " frames a period";
    jack.clientClose(client);
    out.end(CheckResult::Pass, server + " answers: " + figures);
}

SessionServers::SessionServers(const ValidateOptions& options, CheckRunner& runner,
                               const volatile sig_atomic_t* interrupted)
    : mOptions(options), mRunner(runner), mInterrupted(interrupted) {}

SessionServers::~SessionServers() {
    stop();
}

bool SessionServers::prepare(CheckResult* preflight) {
    CheckResult probe = mRunner.run("jack", [](ResultChannel& out) { jackLibraryProbe(out); });
    mSettings = {JackSetting{0, 0}};
    if (probe.status != CheckResult::Pass) {
        *preflight = probe;
        return true;
    }
    mJack = true;
    if (!mOptions.server.empty()) {
        setenv("JACK_DEFAULT_SERVER", mOptions.server.c_str(), 1);
        const std::string server = "the JACK server \"" + mOptions.server + "\" of --server";
        // No module code runs in the preflight: a crash there is libjack's own, which happens
        // when servers of the machine start and stop at once (each one that stops removes the
        // metadata database its clients share, the next open makes it anew). Asked again.
        int attempts = 0;
        for (;;) {
            ++attempts;
            *preflight =
                    mRunner.run("jack", [&](ResultChannel& out) { jackPreflight(out, server); });
            if (!preflight->crashed || attempts == kPreflightAttempts || *mInterrupted != 0) break;
            std::this_thread::sleep_for(kPreflightPause);
        }
        if (preflight->crashed && attempts > 1) {
            preflight->detail += " (" + std::to_string(attempts) + " times)";
        }
        if (preflight->status == CheckResult::Fail) {
            preflight->detail += ": start it, or leave --server out for a private server";
        }
        return preflight->status != CheckResult::Fail;
    }
    std::string why;
    mShmNote = PrivateDevShm::enter(&why)
                       ? "in a /dev/shm of the run's own"
                       : "in the machine's /dev/shm (no mount namespace: " + why + ")";
    mSettings = mOptions.settings;
    mServers.clear();
    for (size_t i = 0; i < mSettings.size(); ++i) {
        mServers.emplace_back(new PrivateJackServer());
        mDirty.push_back(false);
        mStopped.push_back(false);
    }
    std::string details;
    for (size_t i = 0; i < mSettings.size(); ++i) {
        if (!startPrivate(i, preflight)) return false;
        details += (details.empty() ? "" : "; ") + preflight->detail;
    }
    preflight->detail = details + ", " + mShmNote;
    return true;
}

// Starts the server of setting `index` and asks it; JACK allows few servers on a machine at once
// (8): a server that ends at start-up, as it does when they are all taken, is tried again until
// the limit.
bool SessionServers::startPrivate(size_t index, CheckResult* preflight) {
    PrivateJackServer& server = *mServers[index];
    const JackSetting& setting = mSettings[index];
    auto giveUp = std::chrono::steady_clock::now() + kServerStartLimit;
    for (;;) {
        std::string error;
        if (!server.start(setting, &error)) {
            preflight->name = "jack";
            preflight->status = CheckResult::Fail;
            preflight->detail = "no private JACK server: " + error;
            return false;
        }
        setenv("JACK_DEFAULT_SERVER", server.name().c_str(), 1);
        const std::string text = "the private JACK server \"" + server.name() + "\" (" +
                                 PrivateJackServer::commandLine(setting) + ")";
        std::string ended;
        for (;;) {
            *preflight = mRunner.run("jack", [&](ResultChannel& out) { jackPreflight(out, text); });
            if (preflight->status != CheckResult::Fail) {
                mDirty[index] = false;
                return true;
            }
            if (!server.running(&ended)) break;
            if (std::chrono::steady_clock::now() >= giveUp || *mInterrupted != 0) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        preflight->detail =
                text + " did not start: " + ended + " (JACK allows 8 servers on a machine at once)";
        if (std::chrono::steady_clock::now() >= giveUp || *mInterrupted != 0) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }
}

bool SessionServers::ready(size_t index, ValidateOptions* options, std::string* why) {
    options->serverPid = -1;
    options->setting = mSettings[index];
    if (mServers.empty()) return true;
    PrivateJackServer& server = *mServers[index];
    if (mDirty[index]) {
        // A fresh /dev/shm needs every server out of the old one; the others start anew when
        // their turn comes.
        if (PrivateDevShm::active()) {
            for (size_t i = 0; i < mServers.size(); ++i) {
                stopOne(i);
                mDirty[i] = false;
            }
            if (!PrivateDevShm::renew(why)) return false;
        } else {
            stopOne(index);
        }
    }
    std::string ended;
    if (!server.running(&ended)) {
        CheckResult preflight;
        if (!startPrivate(index, &preflight)) {
            *why = preflight.detail;
            return false;
        }
    }
    setenv("JACK_DEFAULT_SERVER", server.name().c_str(), 1);
    options->serverPid = server.pid();
    return true;
}

bool SessionServers::after(size_t index, const CheckResult& result, bool stopped) {
    if (mServers.empty()) return false;
    if (stopped) mStopped[index] = true;
    if (result.clean && !stopped) {
        // Checked clean: no client of the check's is still on the server (JACK removes the
        // client of a process that ended a moment later: given a little while).
        setenv("JACK_DEFAULT_SERVER", mServers[index]->name().c_str(), 1);
        for (int attempt = 0; attempt < kCleanAttempts; ++attempt) {
            if (attempt > 0) std::this_thread::sleep_for(kCleanPause);
            CheckResult clean = mRunner.run("jack", [](ResultChannel& out) { jackClean(out); });
            if (clean.status != CheckResult::Fail) return false;
            if (clean.crashed || clean.detail.compare(0, 11, "ports left:") != 0) break;
        }
    }
    mDirty[index] = true;
    return true;
}

// A client's round trip first: a server told to stop while it still removes the client of a
// check that crashed or was killed never ends.
void SessionServers::stopOne(size_t index, bool roundTrip) {
    PrivateJackServer& server = *mServers[index];
    std::string ended;
    const bool stopped = mStopped[index];
    mStopped[index] = false;
    if (!server.running(&ended)) return;
    if (roundTrip && !stopped) {
        setenv("JACK_DEFAULT_SERVER", server.name().c_str(), 1);
        mRunner.run("jack", [](ResultChannel& out) { jackPreflight(out, "the server"); });
    }
    server.stop();
}

void SessionServers::stop() {
    for (size_t i = 0; i < mServers.size(); ++i) stopOne(i);
}

}  // namespace qelvalidate
