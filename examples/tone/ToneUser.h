#ifndef TONE_USER_H
#define TONE_USER_H

#include <IQELResponseInterface.h>

namespace android {

// The response user object of qel_user_create: it only remembers which host it serves and that
// host's API level. The host hands it back to qel_user_destroy and never looks inside.
class ToneUser {
public:
    static constexpr int kMajor = 1;
    static constexpr int kMinor = 0;
    static constexpr int kPatch = 0;

    explicit ToneUser(IQELResponseInterfaceV2* host)
        : mHost(host), mHostApiLevel(host ? host->getTargetAPILevel() : 0) {}

    IQELResponseInterfaceV2* host() const { return mHost; }
    int hostApiLevel() const { return mHostApiLevel; }

private:
    IQELResponseInterfaceV2* mHost;
    int mHostApiLevel;
};

}  // namespace android

#endif  // TONE_USER_H
