#ifndef BINDERDRIVER_BROKER_H
#define BINDERDRIVER_BROKER_H

#include <stdint.h>
#include <sys/types.h>

#include <chrono>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "BinderCommandDecoder.h"
#include "BinderLane.h"
#include "BinderProc.h"
#include "BinderTransaction.h"
#include "BrokerMessages.h"

namespace android::binderdriver {

// Plays the binder driver for every process connected to its socket (BrokerMessages.h): nodes,
// handles and their counts, transactions with their objects and descriptors, transaction
// stacks, one-way queues, death notifications, the thread pool's BR_SPAWN_LOOPER and the
// buffer limits. One thread, one epoll loop: no lock anywhere. A process that breaks the
// protocol at the socket level (a malformed message, a reply it does not take) is dropped as
// if it had died; a malformed command stream gets the ioctl's error, as from the kernel.
class Broker {
public:
    struct Options {
        std::string socketPath;
        // Ends when the last process has gone, or when none came within idleSeconds.
        bool exitWhenIdle = true;
        int idleSeconds = 30;
        // The most mappings the broker makes for its clients, all uids (0: from what the
        // kernel allows it, Broker.cpp). Only lowers that; for tests, which reach a uid's share
        // cheaply with it.
        size_t mapBudget = 0;
    };

    ~Broker();

    // Binds and listens; false (errno set, a log line) on failure.
    bool listen(const Options& options);
    // Serves until idle (see Options) or until the listening socket fails. Returns the exit
    // status.
    int run();

    // How many processes are connected.
    size_t processCount() const { return mProcs.size(); }

private:
    enum class ConnKind { kPending, kProc, kThread };
    struct Connection {
        ConnKind mKind = ConnKind::kPending;
        BinderProc* mProc = nullptr;
        BinderThread* mThread = nullptr;
        uid_t mUid = 0;  // the peer's, when it connected
        pid_t mPid = 0;
        uint64_t mSerial = 0;  // tells a connection from a later one on the same descriptor
    };
    // What one uid's processes take of the broker, against the limits of each uid (Broker.cpp).
    struct UidUsage {
        size_t mConnections = 0;  // of every kind, the silent ones too
        size_t mProcs = 0;        // opened devices
        size_t mMappings = 0;     // the broker's: threads' exchange areas, processes' buffers
        // Descriptors held for its processes' queued work (shared with the work).
        std::shared_ptr<size_t> mHeldFds = std::make_shared<size_t>(0);
        // References its processes have (shared with them).
        std::shared_ptr<size_t> mRefs = std::make_shared<size_t>(0);
    };
    // A connection that has not said what it is, and until when it may stay silent.
    struct Silent {
        std::chrono::steady_clock::time_point mDeadline;
        int mFd;
        uint64_t mSerial;
    };
    // Descriptors that came with a request, handed out in order to its BINDER_TYPE_FD objects.
    struct FdQueue {
        std::vector<int> mFds;
        size_t mNext = 0;
        bool mMissing = false;
        FdQueue() = default;
        FdQueue(FdQueue&& other) noexcept;
        FdQueue& operator=(FdQueue&&) = delete;
        ~FdQueue();
        int take();
    };
    // A write stream the broker stopped in, to serve the others before it goes on (one turn of
    // the loop takes at most kTurnWork of one process's commands).
    struct UnfinishedWrite {
        size_t mSize = 0;  // of the stream; copied into mStream once its turn comes
        std::vector<uint8_t> mStream;
        size_t mPos = 0;
        FdQueue mFds;
    };

    void acceptConnection();
    bool refuseOneConnection();
    void pauseAccepting();
    void closeSilent();
    void forgetConnection(int fd);
    void onEvent(int fd, uint32_t events);
    void dispatch(int fd, Connection& conn, BrokerRequest& request, FdQueue& fds);
    void openProcess(int fd, Connection& conn, const BrokerRequest& request, FdQueue& fds);
    void openThread(int fd, Connection& conn, const BrokerRequest& request);
    void control(BinderProc* proc, const BrokerRequest& request, FdQueue& fds);
    void writeRead(BinderThread* thread, const BrokerRequest& request, FdQueue& fds);

    int32_t writeStream(BinderThread* thread, UnfinishedWrite& write, FdQueue& fds);
    // The rest of a BINDER_WRITE_READ once its write is done; `parked`: the thread's socket was
    // set aside meanwhile.
    void finishWriteRead(BinderThread* thread, int32_t status, bool parked);
    void continueWrites();
    int32_t command(BinderThread* thread, const BinderCommandDecoder::Command& command,
                    FdQueue& fds);
    void refCommand(BinderProc* proc, uint32_t code, uint32_t desc);
    void nodeDone(BinderProc* proc, uint32_t code, const binder_ptr_cookie& pc);
    void freeBuffer(BinderProc* proc, uint64_t address);
    void releaseBuffer(BinderProc* proc, BinderBuffer* buffer);
    // `sent`: the transaction's bytes in the sender's area (data, then offsets); null when the
    // sender could not give them.
    void transact(BinderThread* thread, const binder_transaction_data& tr, const uint8_t* sent,
                  uint64_t extra, bool reply, FdQueue& fds);
    bool fillBuffer(BinderProc* from, BinderThread* thread, BinderProc* to,
                    const binder_transaction_data& tr, const uint8_t* sent, bool acceptFds,
                    BinderTransaction* t, FdQueue& fds);
    bool translate(BinderProc* from, BinderThread* thread, BinderProc* to, BinderBuffer* buffer,
                   size_t offset, uint32_t type, bool acceptFds, BinderTransaction* t,
                   FdQueue& fds);
    void requestDeath(BinderThread* thread, const binder_handle_cookie& hc);
    void clearDeath(BinderThread* thread, const binder_handle_cookie& hc);
    void deadBinderDone(BinderThread* thread, uint64_t cookie);
    // An answer to a thread's command: its own when it is a looper, else its process's.
    void queueAnswer(BinderThread* thread, BinderWork work);

    BinderRef* lookupRef(BinderProc* proc, uint32_t desc);
    BinderRef* refFor(BinderProc* proc, const std::shared_ptr<BinderNode>& node);
    void incRef(BinderRef* ref, bool strong, BinderThread* queueTo);
    bool decRef(BinderRef* ref, bool strong);
    void removeRef(BinderRef* ref);
    void updateNode(const std::shared_ptr<BinderNode>& node, BinderThread* queueTo);
    void emitNode(BinderNode* node, std::vector<uint8_t>& out);

    void queue(BinderThread* thread, BinderWork work);
    void queue(BinderProc* proc, BinderWork work);
    // `laneSeq`: the error ends that lane call of the thread (BrokerReply::laneReplySeq).
    void returnError(BinderThread* thread, uint32_t code, uint64_t laneSeq = 0);
    // Lanes (BrokerMessages.h): made when a reply ends a call that may have one; the client's
    // handle gone, the server is told to let go; a server waiting on its lane is woken when its
    // process has work no reading thread takes.
    void offerLane(BinderThread* server, BinderThread* client, const BinderTransaction& call);
    void attachLane(BinderThread* thread, BrokerReply& reply, std::vector<int>& fds);
    void closeLane(BinderLane* lane);
    void clientGone(BinderLane* lane);
    void revokeLanes(BinderProc* proc, uint32_t handle);
    void laneRequest(BinderThread* thread, const BrokerRequest& request);
    void kick(BinderThread* thread);
    void kickIfPending(BinderThread* thread);
    void sendKick(BinderThread* thread);
    void fixFds(BinderThread* thread, const BrokerRequest& request);
    void answerPoll(BinderThread* thread, bool ready);
    // The readiness channel made to say whether a thread of `proc` that waits on its
    // descriptor and is not reading would find work; `reply` (to one of its threads) carries
    // what the process takes back.
    void settleReady(BinderProc* proc, BrokerReply* reply);
    void settleReadyLater(BinderProc* proc);
    // The scheduling a synchronous call of `thread` lends its server.
    void callerSched(BinderThread* thread, BinderTransaction* t);
    void deadReply(const std::shared_ptr<BinderTransaction>& t);
    bool tryRead(BinderThread* thread);
    bool deliver(BinderThread* thread, BinderWork& work, std::vector<uint8_t>& out,
                 BrokerReply& reply, std::vector<int>& fds);
    bool hasIdleThread(BinderProc* proc, BinderThread* except) const;

    void sendReply(int fd, const BrokerReply& reply, const std::vector<int>& fds = {});
    void setReading(int fd, bool reading);
    void drop(int fd);
    // Whether one more mapping may be made for `uid`'s process `pid` (a warning when not); `what`
    // names it for the warning.
    bool mayMap(uid_t uid, pid_t pid, const char* what);
    void unmapped(uid_t uid);
    void destroyThread(BinderThread* thread);
    void destroyProc(BinderProc* proc);
    void reapDoomed();

    Options mOptions;
    int mListenFd = -1;
    int mEpollFd = -1;
    bool mHadClient = false;
    std::map<int, Connection> mConnections;
    std::map<uint64_t, std::unique_ptr<BinderProc>> mProcs;  // by token
    std::map<std::string, std::unique_ptr<BinderContext>> mContexts;
    std::vector<int> mDoomed;  // connections to drop once the current event is done
    std::map<BinderThread*, UnfinishedWrite> mUnfinished;
    std::deque<BinderThread*> mUnfinishedOrder;  // round robin, one turn's work each
    uint64_t mTurn = 0;                          // the loop's turns so far

    // Limits, from the descriptors the broker may have (listen()).
    size_t mFdBudget = 0;        // for connections and held descriptors, all uids
    size_t mUidConnections = 0;  // the most connections one uid may have
    size_t mUidHeldFds = 0;      // the most descriptors held for one uid's processes
    // Limits, from the mappings the kernel allows the broker (listen()).
    size_t mMapBudget = 0;    // for threads' areas and processes' buffers, all uids
    size_t mUidMappings = 0;  // the most of them for one uid's processes
    size_t mMappings = 0;     // made so far, all uids
    std::map<uid_t, UidUsage> mUsage;
    std::map<pid_t, size_t> mOpensByPid;
    std::deque<Silent> mSilent;  // in the order they came, so by deadline
    uint64_t mNextSerial = 0;
    // Kept open for the moment descriptors run out: closed, it lets one connection in to be
    // refused (so that a newcomer learns at once and the listening socket stops being ready).
    int mSpareFd = -1;
    bool mAcceptPaused = false;
    std::chrono::steady_clock::time_point mAcceptResume;
    std::vector<uint64_t> mReadyDirty;  // processes (tokens) whose readiness to settle
    std::map<uint64_t, std::unique_ptr<BinderLane>> mLanes;  // by id
    BinderThread* mCurrent = nullptr;                        // whose kWriteRead is being done now
    size_t mLaneFds = 0;                                     // the broker's copies of lanes' ends
    uint64_t mNextLaneId = 0;
};

}  // namespace android::binderdriver

#endif  // BINDERDRIVER_BROKER_H
