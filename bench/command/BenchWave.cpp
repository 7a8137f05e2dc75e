// The wave module of the command benchmark: a small command handler of the kind a module has,
// which reads a "vol <n>" setting and otherwise only notes the command's length.
#include <QELWaveModule.h>
#include <stdlib.h>
#include <string.h>

namespace {

class BenchJack : public android::JackClient {
public:
    int setUp(int, char**) override { return 0; }
    int tearDown() override { return 0; }
    int activate() override { return 0; }
    int deactivate() override { return 0; }
    int transport(int) override { return 0; }
    int sendMidi(const char*) override { return 0; }
    char* getJackClientName(const char*) override { return nullptr; }
    void setByPassEnabled(bool) override {}
};

class BenchWave : public android::WaveClient {
public:
    int init() override { return 0; }
    int sendCommand(const char* command) override {
        if (strncmp(command, "vol ", 4) == 0) {
            mVolume = atoi(command + 4);
            return 0;
        }
        mLastLength = strlen(command);
        return 0;
    }
    android::JackClient* getJackClient() override { return &mJack; }
    int request(const char*, long, long, unsigned long*, void*) override { return 0; }
    int sendStream(const void*, long, int) override { return 0; }

private:
    BenchJack mJack;
    int mVolume = 0;
    size_t mLastLength = 0;
};

}  // namespace

QEL_WAVE_ENTRY int qel_get_api_level() {
    return 3;
}
QEL_WAVE_ENTRY android::WaveClient* qel_create() {
    return new BenchWave();
}
QEL_WAVE_ENTRY void qel_destroy(android::WaveClient* wave) {
    delete wave;
}
