#ifndef QEL_CLIENT_H
#define QEL_CLIENT_H

#include <IQELResponseInterface.h>
#include <QELExport.h>
#include <QELThreadSafety.h>
#include <QELUserListener.h>
#include <pthread.h>
#include <utils/RefBase.h>
#include <utils/StrongPointer.h>

#include <deque>
#include <string>

namespace android {

class IMemoryHeap;
class IQELUser;
class JackClient;
class WaveClient;
struct QELClientFuncs;

// The host of one wave module inside the application's process.
//
// Life: createInstance, setListener, commands, deleteInstance, then drop the references; the
// client is destroyed (its module torn down and unloaded) when the last strong reference goes.
// Threads: the application's threads call the operations below; commands, streams and requests
// for one client must come from one thread at a time (they take no lock). The module answers on
// threads of its own through the IQELResponseInterfaceV2 base; the listener is called only on the
// client's callback thread "callbackh".
// Deriving: a subclass may override the operations below (a serving object forwards to them, an
// override of the two-argument responseToService also receives the one-argument answers). It
// may be built with or without RTTI: the library carries the type information of its public
// classes (which a subclass with RTTI, and -fsanitize=vptr, refer to).
class QEL_EXPORT QELClient : public IQELResponseInterfaceV2, public RefBase {
public:
    static const int QELCLIENT_API_LEVEL = 3;

    class CallbackHandler;

    // Application thread. Creates a client named `clientName`, whose number is the decimal after
    // the last "_", and starts its callback thread. A name without "_" writes "invalid client
    // name" and yields an empty sp (no thread started, the process goes on); so does a lack of
    // memory, with "fail to create instance". The reserved arguments are not used.
    static sp<QELClient> createInstance(const std::string& clientName,
                                        const std::string& reservedText, int reservedValue);
    // Application thread. Stops the callback thread (queued answers are not delivered) and
    // returns when it has ended; does not release the caller's reference. Returns at once for an
    // empty sp or a client whose thread is not running. Called from the client's own listener
    // (a mistake: the thread would wait for itself), it only asks the thread to stop, writes an
    // error line and returns; the thread ends when the listener returns.
    static void deleteInstance(const sp<QELClient>& client);

    QELClient();
    virtual ~QELClient();

    // Called by createInstance; sets the name and number and starts the callback thread.
    void init(const std::string& clientName, const std::string& reservedText, int reservedValue);

    // Application thread, normally before the first command, but safe while answers arrive.
    // The client keeps only a weak reference; an empty sp clears it. Answers built before the
    // call keep the listener of their time.
    void setListener(const sp<QELUserListener>& listener);

    // IQELResponseInterface, called by the module from any thread; the answer is copied and the
    // call never waits for the listener. The one-argument form is the two-argument form with 0,
    // called through the virtual table. At most 16384 answers, or 64 MiB of them, wait for the
    // listener at a time (one answer larger than that passes alone): an answer beyond either
    // bound is dropped and counted. A run of dropped answers writes one error line when it
    // begins and one with their number once the listener has caught up (the queue back at half
    // its bounds), or when the client ends.
    virtual void responseToService(const char* text) override;
    virtual void responseToService(int what, unsigned long size, const void* data) override;
    virtual void responseToService(int what, const char* text) override;
    // Any thread, any state: QELCLIENT_API_LEVEL.
    virtual int getTargetAPILevel() override;

    // Application thread. "<client name>!<command>"; refuses (1) a text for another client or a
    // null text, else returns the dispatcher's result. `command` is read only.
    virtual int sendCommand(const char* command);
    // Application thread. `size` bytes at `data` (read during the call only) for stream `id`;
    // 1 when no module is loaded, else the module's result.
    virtual int sendStream(const void* data, long size, int id);
    // Application thread. The module JACK client's answer for `arg`: null, or a text allocated with
    // new[] that the caller owns and releases with delete[].
    virtual char* getJackClientName(const char* arg);
    // Any thread, any state: 0. The client keeps nothing of `user`.
    virtual int connect(const sp<IQELUser>& user, const char* name);

    // The command vocabulary, without the client-name gate (command thread). `command` is read
    // only; returns 0, 1 or the module's own result.
    int handleCommand(const char* command);
    // Application thread. Creates `size` bytes of shared memory and hands them to the module.
    // On success returns the heap (the caller's reference keeps it mapped) and writes the size to
    // report into `outSize`; on failure returns null and leaves `outSize` untouched.
    sp<IMemoryHeap> request(const char* name, long param, long size, unsigned long& outSize);

    // Producers of callback records, any thread; true when the record was queued (false also when
    // the queue is at its bounds, see responseToService). The text or data is copied before they
    // return.
    bool executeCallback(int arg1, int arg2, int arg3, const char* text);
    bool executeDataCallback(int arg1, int arg2, unsigned long size, const void* data);
    // Started by init (creating thread), stopped by deleteInstance (caller holds a reference).
    void startCallbackHandler();
    void stopCallbackHandler();
    // The callback thread's start routine; `client` is the QELClient.
    static void* runCallbackHandler(void* client);

    // Module load for "init_client:" (command thread): 0 loaded, 1 on any failure; refused (1)
    // while a module is loaded.
    int loadUserObject(const std::string& packageName, const std::string& libraryFileName);
    // Destructor, or the command thread of a living client: gives the module's objects back and
    // closes the module and the JACK library. On a living client a JACK client fetched by
    // "start_client" is torn down first (its tearDown, unwatched); the client then holds nothing
    // of the module: later commands answer as before any load, and "init_client:" may load a
    // module again.
    void unloadUserObject();
    // True when a module of API level `ndkApiLevel` may be loaded (at most QELCLIENT_API_LEVEL).
    bool isNDKAPILevelAllowed(int ndkApiLevel);

    // Any thread, any state: sends the JACK service the priority datagram "*4<a>,<b>,<c>,".
    void setPriority(int first, int second, int third);

    // One queued answer. Shared by the queue and the callback thread; owns its text and data.
    // (The records the library queues itself keep a short copy inside their own block and are
    // used again for later answers.)
    class QEL_EXPORT CallbackHandler : public RefBase {
    public:
        explicit CallbackHandler(const wp<QELUserListener>& listener);
        virtual ~CallbackHandler();

        // Callback thread only, through mRun.
        static void runNotifyCallback(const sp<CallbackHandler>& record);
        static void runNotifyDataCallback(const sp<CallbackHandler>& record);

        int mArg1;
        int mArg2;
        int mArg3;
        char* mText;  // new[]; null in a data record
        unsigned long mDataSize;
        void* mData;  // malloc; null in a text record or of size 0
        wp<QELUserListener> mListener;
        void (*mRun)(const sp<CallbackHandler>& record);
    };

private:
    // The fields, in this order and of these types, are the client's binary contract: an
    // application may allocate a client itself or derive from it, built against this very
    // declaration. What else the library keeps for a client lives outside the object.
    //
    // Callback thread state (callback/): mStopRequested under mHandlerLock; lock order
    // mHandlerLock then mWakeLock. The answers travel through a lock-free queue of the library's
    // own (callback/AnswerQueue.h), so mQueueLock and mCallbackQueue stay empty and unused.
    bool mStopRequested QEL_GUARDED_BY(mHandlerLock);
    QELMutex mQueueLock;
    QELMutex mHandlerLock;
    pthread_cond_t mHandlerCond;
    QELMutex mWakeLock;
    pthread_cond_t mWakeCond;
    std::deque<sp<CallbackHandler>> mCallbackQueue QEL_GUARDED_BY(mQueueLock);
    pthread_t mCallbackThread QEL_GUARDED_BY(mHandlerLock);

    int mClientNumber;
    std::string mClientName;

    // Module state: no lock; written and read by the one command thread and the destructor.
    WaveClient* mWaveClient;
    void* mResponseUser;
    void* mLibJackHandle;
    JackClient* mJackClient;
    int mJackClientStarted;
    int mResponseMajor;
    int mClientInterfaceVersion;
    int mJackInterfaceVersion;
    int mNdkVersion;
    int mResponseMinor;
    int mResponsePatch;
    // Written by setListener under a lock of the library's own; the producers read a published
    // copy of it, never the field.
    wp<QELUserListener> mListener;
    QELClientFuncs* mQELClientFuncs;
};

}  // namespace android

#endif  // QEL_CLIENT_H
