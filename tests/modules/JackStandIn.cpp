// Stand-in for the device's JACK library: enough for a module to bind to and for a test to see
// when it is loaded and unloaded.
extern "C" void qelfix_record(const char* module, const char* op, const char* detail);

extern "C" __attribute__((visibility("default"))) int qelfix_jack_id() {
    return 42;
}

namespace {
__attribute__((constructor)) void onLoad() {
    qelfix_record("libjack", "loaded", nullptr);
}
__attribute__((destructor)) void onUnload() {
    qelfix_record("libjack", "unloaded", nullptr);
}
}  // namespace
