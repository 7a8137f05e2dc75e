/*
 * Answers each lookup with null by default, so a subclass overrides just the ones that apply to
 * it.
 */
#include <binder/IBinder.h>
#include <binder/IInterface.h>

namespace android {

IBinder::IBinder() : RefBase() {}

IBinder::~IBinder() {}

sp<IInterface> IBinder::queryLocalInterface(const String16& /*descriptor*/) {
    return nullptr;
}

BBinder* IBinder::localBinder() {
    return nullptr;
}

BpBinder* IBinder::remoteBinder() {
    return nullptr;
}

}  // namespace android
