#ifndef QEL_MODULE_QELCLIENTINFO_H
#define QEL_MODULE_QELCLIENTINFO_H

#include <QELExport.h>
#include <stdint.h>

#include <string>

namespace android {

class QELClient;

// What the library knows of a wave module: where it was opened from, its API level and its
// interface versions, as the loader read them.
struct QELModuleInfo {
    std::string path;      // the device path the loader opened (e.g. "/data/data/<p>/lib/<file>")
    std::string file;      // the file the dynamic loader mapped for it (differs under a path map)
    int apiLevel = 0;      // qel_get_api_level()
    bool allowed = false;  // apiLevel is at most QELCLIENT_API_LEVEL
    int ndkVersion = 1;
    int clientInterfaceVersion = 1;
    int jackInterfaceVersion = 1;
    bool hasResponseUser = false;  // the qel_user_create / qel_user_destroy pair is exported
    int responseMajor = 0;
    int responseMinor = 0;
    int responsePatch = 0;
};

// The library's facts about a client and its module, for the project's own tools (qelhost, the
// validator), so that they never have to read them back from log lines. Not part of the public
// headers; nothing here changes a client.
class QEL_EXPORT QELClientInfo {
public:
    // The client's command thread (the module fields take no lock). False, `out` untouched,
    // when no module is loaded. The versions are the ones the client applies; the API level is
    // asked of the module again.
    static bool loadedModule(const QELClient& client, QELModuleInfo* out);
    // The client's command thread: whether "start_client" fetched a JACK client and started it.
    static bool jackClientStarted(const QELClient& client);
    // Any thread: the answers the client dropped since it was made (its callback queue was full,
    // or there was no memory to queue them).
    static uint64_t droppedAnswers(const QELClient& client);
    // Any thread, no client needed. Opens the file at `devicePath` the way the loader opens a
    // module (the JACK library first, with global binding), reads its API level and versions
    // without creating any of its objects, and closes it again. False, with the loader's error
    // in `error`, when it does not open or lacks a mandatory entry point.
    static bool probeFile(const std::string& devicePath, QELModuleInfo* out, std::string* error);
    // The same for the first of the loader's search paths that opens, in the loader's order.
    static bool probe(const std::string& packageName, const std::string& libraryFileName,
                      QELModuleInfo* out, std::string* error);

private:
    QELClientInfo() = delete;
};

}  // namespace android

#endif  // QEL_MODULE_QELCLIENTINFO_H
