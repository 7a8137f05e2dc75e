#ifndef QEL_TESTS_FIXTURERECORDER_H
#define QEL_TESTS_FIXTURERECORDER_H

// The calls that fixture wave modules receive, kept in one shared library (libqelfix_recorder.so)
// so the record outlives the module that wrote it: a test can check the unload order after the
// module is gone. Fixture modules use only this C part; tests use the C++ part below.
// Thread-safe: modules may record from any thread.

#ifdef __cplusplus
extern "C" {
#endif

// Appends one event. `detail` may be null. A test's hook (qelfix::setHook) runs inside this call,
// on the recording thread, with no lock held.
void qelfix_record(const char* module, const char* op, const char* detail);

// The value a test chose with qelfix::setValue for "<module>/<key>", else for "<key>", else
// `fallback`. Modules take their results and switches from here.
int qelfix_value(const char* module, const char* key, int fallback);

#ifdef __cplusplus
}  // extern "C"

#include <functional>
#include <string>
#include <vector>

namespace qelfix {

struct Event {
    std::string module;
    std::string op;
    std::string detail;
};

std::vector<Event> events();
// The op names in order, of one module or (empty name) of all, as "<module>:<op>" then.
std::vector<std::string> ops(const std::string& module = "");
// The details of every `op` of `module`, in order.
std::vector<std::string> details(const std::string& module, const std::string& op);
// How many times `module` recorded `op`.
int count(const std::string& module, const std::string& op);

// `key` is "<op>" for every module, or "<module>/<op>" for one.
void setValue(const std::string& key, int value);
// Called for every event; replaces the previous hook. An empty function removes it.
void setHook(std::function<void(const Event&)> hook);

// Forgets the events, the values and the hook.
void reset();

}  // namespace qelfix
#endif

#endif  // QEL_TESTS_FIXTURERECORDER_H
