#ifndef QEL_TESTS_BINDER_RECORDINGSERVICE_H
#define QEL_TESTS_BINDER_RECORDINGSERVICE_H

#include <IQELClient.h>
#include <pthread.h>
#include <string.h>

#include <mutex>
#include <string>
#include <vector>

namespace qeltest {

// A serving class that records what the stub hands it and answers as the test scripts it.
// Thread-safe: a loopback remote calls it on a thread of its own.
class RecordingService : public android::BnQELClient {
public:
    struct Call {
        std::string op;
        bool nullText = false;  // the string argument was null
        std::string text;       // the string argument (command, arg or name)
        std::string bytes;      // sendStream: the buffer's contents
        int64_t size = 0;
        int32_t id = 0;
        int64_t param = 0;
        size_t outSizeIn = 0;  // request: what outSize held on entry
        android::sp<android::IQELUser> user;
        pthread_t thread{};
    };

    // Scripted answers.
    int32_t result = 0;
    bool nameIsNull = false;
    std::string name = "jack-name";
    android::sp<android::IMemoryHeap> heap;
    size_t outSize = 0;
    bool setOutSize = false;

    int32_t sendCommand(const char* command) override {
        Call c = base("sendCommand", command);
        record(c);
        return result;
    }
    int32_t sendStream(const void* data, int64_t size, int32_t id) override {
        Call c = base("sendStream", nullptr);
        c.nullText = data == nullptr;
        if (data != nullptr && size > 0) c.bytes.assign(static_cast<const char*>(data), size);
        c.size = size;
        c.id = id;
        record(c);
        return result;
    }
    char* getJackClientName(const char* arg) override {
        record(base("getJackClientName", arg));
        if (nameIsNull) return nullptr;
        char* out = new char[name.size() + 1];
        memcpy(out, name.c_str(), name.size() + 1);
        return out;
    }
    int32_t connect(const android::sp<android::IQELUser>& user, const char* name) override {
        Call c = base("connect", name);
        c.user = user;
        record(c);
        return result;
    }
    android::sp<android::IMemoryHeap> request(const char* name, int64_t param, int64_t size,
                                              size_t& out) override {
        Call c = base("request", name);
        c.param = param;
        c.size = size;
        c.outSizeIn = out;
        record(c);
        if (setOutSize) out = outSize;
        return heap;
    }

    std::vector<Call> calls() const {
        std::lock_guard<std::mutex> lock(mLock);
        return mCalls;
    }
    void clear() {
        std::lock_guard<std::mutex> lock(mLock);
        mCalls.clear();
    }

private:
    static Call base(const char* op, const char* text) {
        Call c;
        c.op = op;
        c.nullText = text == nullptr;
        if (text != nullptr) c.text = text;
        c.thread = pthread_self();
        return c;
    }
    void record(const Call& c) {
        std::lock_guard<std::mutex> lock(mLock);
        mCalls.push_back(c);
    }

    mutable std::mutex mLock;
    std::vector<Call> mCalls;
};

}  // namespace qeltest

#endif  // QEL_TESTS_BINDER_RECORDINGSERVICE_H
