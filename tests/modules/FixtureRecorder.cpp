/*
 * Keeps the calls that fixture modules report, and the values a test hands them, in one
 * process-wide record behind a mutex. Modules append and look up through the C functions, while
 * tests work on copies from which the op lists, details and counts are derived. State carries over
 * between tests until reset() clears it.
 */
#include "FixtureRecorder.h"

#include <map>
#include <memory>
#include <mutex>

namespace qelfix {
namespace {

struct Recorder {
    std::mutex lock;  // guards everything below
    std::vector<Event> events;
    std::map<std::string, int> values;
    // Shared ownership lets qelfix_record keep a hook alive while it runs, even if setHook or
    // reset drops it meanwhile.
    std::shared_ptr<std::function<void(const Event&)>> hook;
};

// Never destroyed: modules may still record from their unload code at exit.
Recorder& recorder() {
    static Recorder* r = new Recorder();
    return *r;
}

}  // namespace

std::vector<Event> events() {
    Recorder& r = recorder();
    std::lock_guard<std::mutex> guard(r.lock);
    return r.events;
}

std::vector<std::string> ops(const std::string& module) {
    std::vector<std::string> out;
    // Walks the copy that events() returns, so the lock is not held here and later recordings are
    // not seen.
    for (const Event& e : events()) {
        if (module.empty()) {
            out.push_back(e.module + ":" + e.op);
        } else if (e.module == module) {
            out.push_back(e.op);
        }
    }
    return out;
}

std::vector<std::string> details(const std::string& module, const std::string& op) {
    std::vector<std::string> out;
    for (const Event& e : events()) {
        if (e.module == module && e.op == op) out.push_back(e.detail);
    }
    return out;
}

int count(const std::string& module, const std::string& op) {
    return static_cast<int>(details(module, op).size());
}

void setValue(const std::string& key, int value) {
    Recorder& r = recorder();
    std::lock_guard<std::mutex> guard(r.lock);
    r.values[key] = value;
}

void setHook(std::function<void(const Event&)> hook) {
    Recorder& r = recorder();
    std::lock_guard<std::mutex> guard(r.lock);
    // An empty function is stored as null, so qelfix_record needs to test only the pointer.
    r.hook = hook ? std::make_shared<std::function<void(const Event&)>>(std::move(hook)) : nullptr;
}

void reset() {
    Recorder& r = recorder();
    std::lock_guard<std::mutex> guard(r.lock);
    r.events.clear();
    r.values.clear();
    r.hook.reset();
}

}  // namespace qelfix

extern "C" void qelfix_record(const char* module, const char* op, const char* detail) {
    qelfix::Recorder& r = qelfix::recorder();
    qelfix::Event event{module ? module : "", op ? op : "", detail ? detail : ""};
    std::shared_ptr<std::function<void(const qelfix::Event&)>> hook;
    {
        std::lock_guard<std::mutex> guard(r.lock);
        r.events.push_back(event);
        hook = r.hook;
    }
    // Runs after the lock is released, as a hook that calls events() or setValue() would otherwise
    // deadlock.
    if (hook) (*hook)(event);
}

extern "C" int qelfix_value(const char* module, const char* key, int fallback) {
    qelfix::Recorder& r = qelfix::recorder();
    std::lock_guard<std::mutex> guard(r.lock);
    // For "plain" and "init" this tries "plain/init", then "init"; a stored 0 counts as found.
    auto it = r.values.find(std::string(module ? module : "") + "/" + (key ? key : ""));
    if (it != r.values.end()) return it->second;
    it = r.values.find(key ? key : "");
    return it != r.values.end() ? it->second : fallback;
}
