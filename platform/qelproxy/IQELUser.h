#ifndef QELPROXY_IQELUSER_H
#define QELPROXY_IQELUSER_H

#include <binder/IInterface.h>

namespace android {

// The framework's service-side user object. The host only carries its binder between
// processes and turns it back with asInterface; it has no operations of its own.
class IQELUser : public IInterface {
public:
    DECLARE_META_INTERFACE(QELUser)
};

// The serving side: a user object in this process.
class BnQELUser : public BnInterface<IQELUser> {};

// A user object in another process.
class BpQELUser : public BpInterface<IQELUser> {
public:
    explicit BpQELUser(const sp<IBinder>& impl);
};

}  // namespace android

#endif  // QELPROXY_IQELUSER_H
