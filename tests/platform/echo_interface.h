#ifndef QEL_TESTS_PLATFORM_ECHO_INTERFACE_H
#define QEL_TESTS_PLATFORM_ECHO_INTERFACE_H

#include <binder/IInterface.h>
#include <binder/Parcel.h>

#include <atomic>
#include <thread>

// A small interface built the platform's way, to drive the stand-in end to end.
namespace android {

class IEcho : public IInterface {
public:
    DECLARE_META_INTERFACE(Echo)
    enum { ADD = IBinder::FIRST_CALL_TRANSACTION };
    virtual int32_t add(int32_t a, int32_t b) = 0;
};

class BpEcho : public BpInterface<IEcho> {
public:
    explicit BpEcho(const sp<IBinder>& impl);
    int32_t add(int32_t a, int32_t b) override;
};

class BnEcho : public BnInterface<IEcho> {
public:
    status_t onTransact(uint32_t code, const Parcel& data, Parcel* reply,
                        uint32_t flags = 0) override;
};

// Adds, and remembers the thread it ran on.
class Echo : public BnEcho {
public:
    int32_t add(int32_t a, int32_t b) override {
        lastThread = std::this_thread::get_id();
        calls++;
        return a + b;
    }
    std::atomic<std::thread::id> lastThread{};
    std::atomic<int> calls{0};
};

}  // namespace android

#endif  // QEL_TESTS_PLATFORM_ECHO_INTERFACE_H
