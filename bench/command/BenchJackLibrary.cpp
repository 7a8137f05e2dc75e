// Stands in for the JACK library, which the host opens before any module.
extern "C" __attribute__((visibility("default"))) int bench_jack_present() {
    return 1;
}
