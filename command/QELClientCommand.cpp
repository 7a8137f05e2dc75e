// Placeholder until the command dispatcher lands.
#include <QELClient.h>

namespace android {

int QELClient::sendCommand(const char*) {
    return 1;
}
int QELClient::handleCommand(const char*) {
    return 1;
}

}  // namespace android
