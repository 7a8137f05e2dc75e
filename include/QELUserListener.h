#ifndef QEL_USER_LISTENER_H
#define QEL_USER_LISTENER_H

#include <QELExport.h>
#include <utils/RefBase.h>

namespace android {

// Implemented by the application and registered with QELClient::setListener. The client holds it
// weakly; the application keeps it alive. Both operations are called only on the client's callback
// thread "callbackh", one at a time, with no lock of the client held. The text and data pointers
// belong to the client and are valid only until the call returns: copy what you keep.
// A listener should not call QELClient::deleteInstance on its own client from these operations:
// that call only asks the callback thread to stop (with an error line) and returns; the thread
// ends once the listener returns.
class QEL_EXPORT QELUserListener : public virtual RefBase {
public:
    virtual ~QELUserListener() {}

    // A text answer: arg1 is 0 for module answers, arg2 the module's integer, arg3 the client
    // number; text is never null.
    virtual void notifyCallback(int arg1, int arg2, int arg3, const char* text) = 0;
    // A data answer: arg1 the module's integer, arg2 the client number, `size` bytes at `data`.
    virtual void notifyDataCallback(int arg1, int arg2, unsigned long size, const void* data) = 0;
};

}  // namespace android

#endif  // QEL_USER_LISTENER_H
