#ifndef IQEL_RESPONSE_INTERFACE_H
#define IQEL_RESPONSE_INTERFACE_H

#include <QELExport.h>

// The interfaces through which a wave module answers its host. Wave modules are built separately
// and call these through the virtual table, so the slot order below is frozen: destructor (two
// entries), the three responseToService forms (text, data, integer and text), getTargetAPILevel.
//
// Called by: the wave module, from any of its threads, possibly several at once.
// Each call copies what it is given and returns before the answer is delivered; the caller may
// reuse or free its text or bytes as soon as the call returns.
class QEL_EXPORT IQELResponseInterface {
public:
    IQELResponseInterface() {}
    virtual ~IQELResponseInterface() {}

    // A text answer; delivered as notifyCallback(0, 0, clientNumber, text). Null arrives as "".
    virtual void responseToService(const char* text) = 0;
    // A data answer of `size` bytes; delivered as notifyDataCallback(what, clientNumber, size, copy).
    virtual void responseToService(int what, unsigned long size, const void* data) = 0;
    // A text answer with an integer; delivered as notifyCallback(0, what, clientNumber, text).
    virtual void responseToService(int what, const char* text) = 0;
};

class QEL_EXPORT IQELResponseInterfaceV2 : public IQELResponseInterface {
public:
    IQELResponseInterfaceV2() {}

    // The framework API level of the host. Any thread; no state.
    virtual int getTargetAPILevel() = 0;
};

#endif  // IQEL_RESPONSE_INTERFACE_H
