// Placeholder until the command dispatcher lands.
#include <QELClient.h>

namespace android {

int QELClient::sendCommand(const char*) { return 1; }
int QELClient::handleCommand(const char*) { return 1; }
int QELClient::sendStream(const void*, long, int) { return 1; }
char* QELClient::getJackClientName(const char*) { return nullptr; }

}  // namespace android
