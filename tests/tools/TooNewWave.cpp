// A module built for a newer host: API level 4, which this host refuses. Otherwise complete, and
// built with qel_client::wave_module as any module is (no test recorder linked), so that loading
// and unloading it leaves nothing behind.

#include <QELWaveModule.h>

#include <new>

namespace {

class TooNewWave final : public android::WaveClient {
public:
    int init() override { return 0; }
    int sendCommand(const char*) override { return 1; }
    android::JackClient* getJackClient() override { return nullptr; }
    int request(const char*, long, long, unsigned long*, void*) override { return 1; }
    int sendStream(const void*, long, int) override { return 1; }
};

}  // namespace

QEL_WAVE_ENTRY int qel_get_api_level() {
    return 4;
}

QEL_WAVE_ENTRY android::WaveClient* qel_create() {
    return new (std::nothrow) TooNewWave();
}

QEL_WAVE_ENTRY void qel_destroy(android::WaveClient* client) {
    delete static_cast<TooNewWave*>(client);
}
