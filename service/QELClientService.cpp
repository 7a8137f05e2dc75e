/*
 * Forwards each interface call to the one client it holds, answering 1 or null when there is none.
 * Every operation but connect runs under the same mutex, so a long stream holds up a command sent
 * meanwhile.
 */
#include <QELClientService.h>

#include <type_traits>

namespace android {

// The client's operations take long and unsigned long; the interface's fixed widths are the same
// types on the 64-bit targets.
static_assert(std::is_same<long, int64_t>::value, "int64_t is long");
// outSize is handed on by reference, which binds only to the identical type; equal width would not
// do.
static_assert(std::is_same<unsigned long, size_t>::value, "size_t is unsigned long");

QELClientService::QELClientService(const sp<QELClient>& client) : mClient(client) {}

QELClientService::~QELClientService() {}

const sp<QELClient>& QELClientService::client() const {
    return mClient;
}

int32_t QELClientService::sendCommand(const char* command) {
    if (mClient == nullptr) return 1;
    std::lock_guard<std::mutex> lock(mCallLock);
    return mClient->sendCommand(command);
}

int32_t QELClientService::sendStream(const void* data, int64_t size, int32_t id) {
    if (mClient == nullptr) return 1;
    std::lock_guard<std::mutex> lock(mCallLock);
    return mClient->sendStream(data, size, id);
}

char* QELClientService::getJackClientName(const char* arg) {
    if (mClient == nullptr) return nullptr;
    std::lock_guard<std::mutex> lock(mCallLock);
    return mClient->getJackClientName(arg);
}

int32_t QELClientService::connect(const sp<IQELUser>& user, const char* name) {
    if (mClient == nullptr) return 1;
    // No lock here: connect can overlap a call to any of the other four, so it must not count on
    // mCallLock for exclusion.
    return mClient->connect(user, name);
}

sp<IMemoryHeap> QELClientService::request(const char* name, int64_t param, int64_t size,
                                          size_t& outSize) {
    if (mClient == nullptr) return nullptr;
    std::lock_guard<std::mutex> lock(mCallLock);
    return mClient->request(name, param, size, outSize);
}

}  // namespace android
