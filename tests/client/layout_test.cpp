// An application that knows the client only from its documented declaration: this program
// includes no header of the library and declares QELClient itself, bases, virtual operations and
// fields in the documented order, as an application developer would. It allocates a client
// itself, with guard bytes around the object, and checks them after each step of a client's life;
// and it derives a class with a member of its own that it writes while the client works.
// Built without RTTI, as every class derived from QELClient must be.
#include <gtest/gtest.h>
#include <pthread.h>
#include <stdlib.h>
#include <string.h>
#include <utils/RefBase.h>
#include <utils/StrongPointer.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "FixtureRecorder.h"
#include "ModuleSandbox.h"

// ---- The declarations, written out from the documentation alone ----

class IQELResponseInterface {
public:
    virtual ~IQELResponseInterface() {}
    virtual void responseToService(const char* text) = 0;
    virtual void responseToService(int what, unsigned long size, const void* data) = 0;
    virtual void responseToService(int what, const char* text) = 0;
};

class IQELResponseInterfaceV2 : public IQELResponseInterface {
public:
    virtual int getTargetAPILevel() = 0;
};

namespace android {

class IMemoryHeap;
class IQELUser;
class JackClient;
class WaveClient;
struct QELClientFuncs;

class QELUserListener : public virtual RefBase {
public:
    virtual ~QELUserListener() {}
    virtual void notifyCallback(int arg1, int arg2, int arg3, const char* text) = 0;
    virtual void notifyDataCallback(int arg1, int arg2, unsigned long size, const void* data) = 0;
};

class QELClient : public IQELResponseInterfaceV2, public RefBase {
public:
    static const int QELCLIENT_API_LEVEL = 3;
    class CallbackHandler;

    static sp<QELClient> createInstance(const std::string& clientName,
                                        const std::string& reservedText, int reservedValue);
    static void deleteInstance(const sp<QELClient>& client);
    QELClient();
    virtual ~QELClient();
    void init(const std::string& clientName, const std::string& reservedText, int reservedValue);
    void setListener(const sp<QELUserListener>& listener);

    virtual void responseToService(const char* text);
    virtual void responseToService(int what, unsigned long size, const void* data);
    virtual void responseToService(int what, const char* text);
    virtual int getTargetAPILevel();
    virtual int sendCommand(const char* command);
    virtual int sendStream(const void* data, long size, int id);
    virtual char* getJackClientName(const char* arg);
    virtual int connect(const sp<IQELUser>& user, const char* name);

    int handleCommand(const char* command);
    sp<IMemoryHeap> request(const char* name, long param, long size, unsigned long& outSize);
    bool executeCallback(int arg1, int arg2, int arg3, const char* text);
    bool executeDataCallback(int arg1, int arg2, unsigned long size, const void* data);
    void startCallbackHandler();
    void stopCallbackHandler();
    static void* runCallbackHandler(void* client);
    int loadUserObject(const std::string& packageName, const std::string& libraryFileName);
    void unloadUserObject();
    bool isNDKAPILevelAllowed(int ndkApiLevel);
    void setPriority(int first, int second, int third);

    class CallbackHandler : public RefBase {
    public:
        explicit CallbackHandler(const wp<QELUserListener>& listener);
        virtual ~CallbackHandler();
        static void runNotifyCallback(const sp<CallbackHandler>& record);
        static void runNotifyDataCallback(const sp<CallbackHandler>& record);
        int mArg1;
        int mArg2;
        int mArg3;
        char* mText;
        unsigned long mDataSize;
        void* mData;
        wp<QELUserListener> mListener;
        void (*mRun)(const sp<CallbackHandler>& record);
    };

    bool mStopRequested;
    pthread_mutex_t mQueueLock;
    pthread_mutex_t mHandlerLock;
    pthread_cond_t mHandlerCond;
    pthread_mutex_t mWakeLock;
    pthread_cond_t mWakeCond;
    std::deque<sp<CallbackHandler>> mCallbackQueue;
    pthread_t mCallbackThread;
    int mClientNumber;
    std::string mClientName;
    WaveClient* mWaveClient;
    void* mResponseUser;
    void* mLibJackHandle;
    JackClient* mJackClient;
    int mJackClientStarted;
    int mResponseMajor;
    int mClientInterfaceVersion;
    int mJackInterfaceVersion;
    int mNdkVersion;
    int mResponseMinor;
    int mResponsePatch;
    wp<QELUserListener> mListener;
    QELClientFuncs* mQELClientFuncs;
};

}  // namespace android

// ---- The application ----

using android::QELClient;
using android::sp;

namespace {

constexpr size_t kGuardBytes = 256;
constexpr unsigned char kGuard = 0xA5;

// The one client this program allocates itself: its block, and whether the last reference has
// given it back (through the operator delete below) with its guards whole.
unsigned char* gBlock = nullptr;
void* gGuardedObject = nullptr;
bool gGuardedDeleted = false;
bool gGuardsWholeAtDelete = false;

bool guardsWhole() {
    const unsigned char* after = gBlock + kGuardBytes + sizeof(QELClient);
    for (size_t i = 0; i < kGuardBytes; ++i) {
        if (gBlock[i] != kGuard || after[i] != kGuard) return false;
    }
    return true;
}

void releaseGuarded() {
    gGuardsWholeAtDelete = guardsWhole();
    gGuardedDeleted = true;
    // The address is the allocator's again: an object it later places there is freed as any.
    gGuardedObject = nullptr;
    free(gBlock);
}

// Answers as they reach the listener, as "<a2>:<text>" or "data <a1>:<size>".
class Listener : public android::QELUserListener {
public:
    void notifyCallback(int, int arg2, int, const char* text) override {
        add(std::to_string(arg2) + ":" + text);
    }
    void notifyDataCallback(int arg1, int, unsigned long size, const void*) override {
        add("data " + std::to_string(arg1) + ":" + std::to_string(size));
    }
    bool waitFor(size_t n) {
        std::unique_lock<std::mutex> lock(mLock);
        return mChanged.wait_for(lock, std::chrono::seconds(20), [&] { return mSeen.size() >= n; });
    }
    std::vector<std::string> seen() {
        std::lock_guard<std::mutex> guard(mLock);
        return mSeen;
    }

private:
    void add(const std::string& what) {
        std::lock_guard<std::mutex> guard(mLock);
        mSeen.push_back(what);
        mChanged.notify_all();
    }
    std::mutex mLock;
    std::condition_variable mChanged;
    std::vector<std::string> mSeen;
};

const std::vector<std::string> kAnswers = {"0:one", "data 9:4", "7:two"};

// One module's life through the public operations, for a client named "layout_<n>".
void driveModule(QELClient* client, const std::string& name, Listener* listener) {
    ASSERT_EQ(client->sendCommand((name + "!init_client:p:libx.so").c_str()), 0);
    ASSERT_EQ(client->sendCommand((name + "!start_client a b").c_str()), 0);
    EXPECT_EQ(client->sendCommand((name + "!activate").c_str()), 0);
    qelfix::setValue("sendCommand.answerEach", 1);
    EXPECT_EQ(client->sendCommand((name + "!answer").c_str()), 0);
    qelfix::setValue("sendCommand.answerEach", 0);
    const unsigned char bytes[] = {1, 2, 3};
    EXPECT_EQ(client->sendStream(bytes, sizeof(bytes), 4), 0);
    char* jackName = client->getJackClientName("x");
    ASSERT_NE(jackName, nullptr);
    EXPECT_STREQ(jackName, "plain-jack");
    delete[] jackName;
    ASSERT_TRUE(listener->waitFor(kAnswers.size()));
    EXPECT_EQ(listener->seen(), kAnswers);
    EXPECT_EQ(client->sendCommand((name + "!tear_down").c_str()), 0);
}

TEST(Layout, AClientAllocatedByTheApplicationStaysInsideItsObject) {
    qelfix::ModuleSandbox sandbox;
    sandbox.installModule("plain", "p", "libx.so");
    // aligned_alloc wants a multiple of the alignment; the bytes past the second guard are spare.
    const size_t blockSize = (2 * kGuardBytes + sizeof(QELClient) + 63) / 64 * 64;
    gBlock = static_cast<unsigned char*>(aligned_alloc(64, blockSize));
    ASSERT_NE(gBlock, nullptr);
    memset(gBlock, kGuard, 2 * kGuardBytes + sizeof(QELClient));
    gGuardedObject = gBlock + kGuardBytes;

    QELClient* raw = new (gGuardedObject) QELClient();
    EXPECT_TRUE(guardsWhole()) << "after the constructor";
    {
        sp<QELClient> client = raw;
        client->init("layout_1", "", 0);
        EXPECT_TRUE(guardsWhole()) << "after init";
        EXPECT_EQ(client->mClientNumber, 1);
        EXPECT_EQ(client->mClientName, "layout_1");
        sp<Listener> listener = new Listener();
        client->setListener(listener);
        EXPECT_TRUE(guardsWhole()) << "after setListener";
        driveModule(client.get(), "layout_1", listener.get());
        EXPECT_NE(client->mWaveClient, nullptr);
        EXPECT_EQ(client->mClientInterfaceVersion, 2);
        EXPECT_EQ(client->mNdkVersion, 5);
        EXPECT_TRUE(guardsWhole()) << "after a module's life";
        QELClient::deleteInstance(client);
        EXPECT_TRUE(guardsWhole()) << "after deleteInstance";
    }
    // The last reference went: the destructor ran and the block came back through our delete.
    ASSERT_TRUE(gGuardedDeleted);
    EXPECT_TRUE(gGuardsWholeAtDelete) << "after the destructor";
    EXPECT_EQ(qelfix::count("plain", "qel_destroy"), 1);
}

// A class of the application's own, derived from the client, with a member right after the
// client's fields. The library must neither write it nor be disturbed by it.
class AppClient : public QELClient {
public:
    AppClient() : mMine(kMineBefore) {}
    static constexpr unsigned long kMineBefore = 0x0123456789abcdefUL;
    static constexpr unsigned long kMineAfter = 0xfedcba9876543210UL;
    unsigned long mMine;
};

TEST(Layout, ADerivedClassKeepsItsOwnMember) {
    qelfix::ModuleSandbox sandbox;
    sandbox.installModule("plain", "p", "libx.so");
    sp<AppClient> client = new AppClient();
    client->init("layout_2", "", 0);
    EXPECT_EQ(client->mMine, AppClient::kMineBefore);
    // Written before the listener is set: a library that kept a lock there would now hang.
    client->mMine = AppClient::kMineAfter;
    sp<Listener> listener = new Listener();
    client->setListener(listener);
    driveModule(client.get(), "layout_2", listener.get());
    EXPECT_EQ(client->mMine, AppClient::kMineAfter);
    QELClient::deleteInstance(client);
    EXPECT_EQ(client->mMine, AppClient::kMineAfter);
    client.clear();
}

}  // namespace

// The program's own allocator (malloc and free, so that every pair matches): the client this
// program placed itself goes back to its guarded block, everything else to free.
namespace {
void* allocate(size_t n) {
    void* p = malloc(n != 0 ? n : 1);
    if (p == nullptr) throw std::bad_alloc();
    return p;
}
__attribute__((noinline)) void release(void* p) {
    if (p != nullptr && p == gGuardedObject) {
        releaseGuarded();
        return;
    }
    free(p);
}
}  // namespace

void* operator new(size_t n) {
    return allocate(n);
}
void* operator new[](size_t n) {
    return allocate(n);
}
void* operator new(size_t n, const std::nothrow_t&) noexcept {
    return malloc(n != 0 ? n : 1);
}
void* operator new[](size_t n, const std::nothrow_t&) noexcept {
    return malloc(n != 0 ? n : 1);
}
void operator delete(void* p) noexcept {
    release(p);
}
void operator delete(void* p, size_t) noexcept {
    release(p);
}
void operator delete[](void* p) noexcept {
    release(p);
}
void operator delete[](void* p, size_t) noexcept {
    release(p);
}
void operator delete(void* p, const std::nothrow_t&) noexcept {
    release(p);
}
void operator delete[](void* p, const std::nothrow_t&) noexcept {
    release(p);
}
