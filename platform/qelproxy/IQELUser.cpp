/*
 * Gives the user interface its descriptor and its proxy constructor.
 */
#include <qelproxy/IQELUser.h>

namespace android {

BpQELUser::BpQELUser(const sp<IBinder>& impl) : BpInterface<IQELUser>(impl) {}

IMPLEMENT_META_INTERFACE(QELUser, "com.korvash.android.orv.IQELUser")

}  // namespace android
