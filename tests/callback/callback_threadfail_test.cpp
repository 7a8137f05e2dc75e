// A callback thread that cannot be created: the client reports it and nothing ever waits for it.
#include <QELClient.h>
#include <android/log.h>
#include <dlfcn.h>
#include <errno.h>
#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>

#include "LogCapture.h"
#include "RecordingListener.h"

namespace {
std::atomic<bool> gFailThreads{false};
}

// Interposes the library's thread creation for this test program only.
extern "C" int pthread_create(pthread_t* thread, const pthread_attr_t* attr, void* (*start)(void*),
                              void* arg) {
    using Create = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
    static Create real = reinterpret_cast<Create>(dlsym(RTLD_NEXT, "pthread_create"));
    if (gFailThreads.load()) return EAGAIN;
    return real(thread, attr, start, arg);
}

namespace {

using android::QELClient;
using android::sp;

TEST(CallbackThreadFailure, FailedCreationIsLoggedAndStopReturnsAtOnce) {
    qeltest::LogCapture log;
    gFailThreads = true;
    sp<QELClient> client = QELClient::createInstance("nothread_1", "", 0);
    gFailThreads = false;
    ASSERT_NE(client, nullptr);
    EXPECT_TRUE(log.contains(ANDROID_LOG_ERROR, "fail to create the callback handler thread"));
    EXPECT_EQ(log.count("Callback Handler is starting..."), 0);

    // Answers queue but no one delivers them; the stop has no thread to wait for.
    sp<qeltest::RecordingListener> listener = new qeltest::RecordingListener();
    client->setListener(listener);
    client->responseToService(1, "queued");
    QELClient::deleteInstance(client);
    QELClient::deleteInstance(client);
    EXPECT_EQ(listener->count(), 0u);

    log.clear();
    client.clear();  // destroyed with its undelivered record
    EXPECT_EQ(log.count("QELClient::destructor: done"), 1);
}

}  // namespace
