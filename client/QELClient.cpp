#include <QELClient.h>
namespace android { const int QELClient::QELCLIENT_API_LEVEL; }
