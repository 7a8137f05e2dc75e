// Placeholder until the module loader lands: nothing can be loaded yet.
#include <QELClient.h>

#include "client/QELLog.h"

namespace android {

int QELClient::loadUserObject(const std::string&, const std::string&) { return 1; }

void QELClient::unloadUserObject() {
    QEL_LOGD("QELClient::unloadUserObject: entering");
    QEL_LOGD("QELClient::unloadUserObject: done");
}

bool QELClient::isNDKAPILevelAllowed(int ndkApiLevel) { return ndkApiLevel <= QELCLIENT_API_LEVEL; }

}  // namespace android
