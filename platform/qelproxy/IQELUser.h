#ifndef QELPROXY_IQELUSER_H
#define QELPROXY_IQELUSER_H

#include <utils/RefBase.h>

namespace android {

// The framework's service-side user object. The host only carries it.
class IQELUser : public virtual RefBase {
public:
    virtual ~IQELUser() {}
};

}  // namespace android

#endif  // QELPROXY_IQELUSER_H
