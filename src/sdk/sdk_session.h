// One open adapter behind the public boundary: its queues, its activity flags, and the thread
// that owns the event loop and the transport session.
//
// Host threads call the public methods. Requests that must act on the transport session or the
// device cross to the session thread (invoke / invokeCommand); data arriving from the adapter is
// stored by slots that run on the device's receive thread, or by the transmit-result callback on
// the session thread, all under the state mutex; readers take it from there directly.
#pragma once

#include "zorvik.h"
#include "sdk/ring.h"

#include "common/thread_annotations.h"

#include <QByteArray>
#include <QList>
#include <QString>

#include <algorithm>
#include <atomic>
#include <bitset>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>

class QEventLoop;
namespace protocol {
struct CanFrame;
} // namespace protocol
namespace transport {
class TransportSession;
struct TxTask;
} // namespace transport

// The unit tests' view of the private state, defined by the tests.
struct SdkSessionTestPeer;

namespace sdk {

// Default and largest queue sizes of ZORVIK_Config.
constexpr uint32_t kDefaultRxQueueCapacity = 131072;
constexpr uint32_t kDefaultTxResultCapacity = 16384;
constexpr uint32_t kMaxQueueCapacity = 262144;
constexpr std::size_t kBaudScanQueueCapacity = 128;
// Bus reports waiting for ZORVIK_GetBusStatus: only reports that differ from the one before are
// kept, so this bounds a burst of changes the caller has not read yet (about a minute of the
// adapter's fastest report rate); beyond it the oldest go.
constexpr std::size_t kBusReportQueueCapacity = 1024;
constexpr std::size_t kFdCandidateCapacity = 8;

// Extended control commands.
constexpr uint8_t kFilterCommand = 0x16;
constexpr uint8_t kFdScanCommand = 0x18;

class SdkSession {
public:
    // Copies the configuration, allocates every ring at full size. Starts nothing.
    SdkSession(const ZORVIK_Config& config, QString path);
    // The thread has always been joined before (ZORVIK_Open on failure, stop() otherwise).
    ~SdkSession();
    SdkSession(const SdkSession&) = delete;
    SdkSession& operator=(const SdkSession&) = delete;

    // Starts the session thread and waits for the open result (0, -6 or -7).
    int32_t start();
    // Joins a session thread whose open failed (it ends by itself after reporting the result).
    void joinAfterFailedOpen();

    // Runs `body` on the session thread and waits for it; -5 when the thread is not running,
    // -7 when the body throws or the call could not be delivered.
    int32_t invoke(const std::function<int32_t()>& body);
    // Posts a long `body` (one that waits in a nested event loop) and waits for its result
    // without holding the command mutex, so other crossings run meanwhile.
    int32_t invokeCommand(std::function<int32_t()> body);
    // Disconnects, ends the event loop and joins the thread.
    void stop();
    // The transport session's disconnect sequence; the session stays registered.
    int32_t disconnect();

    // ---- Transmit ------------------------------------------------------------------------------
    // Queues a batch (results go to the result queue) from the caller's thread.
    int32_t send(const ZORVIK_Frame* frames, uint32_t count, uint32_t* trackIds, uint32_t& accepted,
                 bool continueOnTimeout);
    // ZORVIK_SendFrame: runs the send body and waits, on the call's own condition variable,
    // until the frame's result has been written into `result` (0), or the connection ended
    // first (-5); a refusal of the body returns its code at once.
    int32_t sendFrame(const ZORVIK_Frame& frame, int32_t timeoutMs, int32_t retries, ZORVIK_TxResult* result);
    int32_t readTxResults(ZORVIK_TxResult* results, uint32_t capacity, uint32_t& count, int32_t timeoutMs);
    int32_t cancel(bool abort);
    int32_t lastTxError(uint32_t& error);

    // ---- Receive -------------------------------------------------------------------------------
    // Exactly one of `frames` and `detailed` is non-null.
    int32_t receive(ZORVIK_Frame* frames, ZORVIK_DetailedFrame* detailed, uint32_t capacity, uint32_t& count,
                    int32_t timeoutMs);

    // ---- Device control ------------------------------------------------------------------------
    int32_t info(ZORVIK_DeviceInfo& info);
    int32_t bus(ZORVIK_BusStatus& status);
    int32_t stats(ZORVIK_Statistics& stats);
    int32_t termination(uint32_t enable);
    int32_t getHardwareFilter(ZORVIK_HardwareFilter& filter, int32_t timeoutMs);
    int32_t setHardwareFilter(const ZORVIK_HardwareFilter& filter, int32_t timeoutMs);

    // ---- Bit-rate scans ------------------------------------------------------------------------
    int32_t startScan();
    int32_t readBaudScan(ZORVIK_BaudScanResult* results, uint32_t capacity, uint32_t& count, int32_t timeoutMs);
    int32_t startFdScan(uint32_t& scanId, int32_t timeoutMs);
    int32_t readFdScan(uint32_t scanId, ZORVIK_FdScanResult& result, int32_t timeoutMs);
    int32_t cancelFdScan(uint32_t scanId, int32_t timeoutMs);
    int32_t applyFdScanResult(uint32_t scanId, int32_t timeoutMs);

    // ---- Firmware update -----------------------------------------------------------------------
    int32_t iapStep(uint32_t op, uint32_t param1, uint32_t param2, const uint8_t* data, uint32_t length,
                    uint32_t* version, int32_t timeoutMs);

    // ---- Extended control exchange -------------------------------------------------------------
    // A non-null `operationId` makes the request the start of an operation and receives its id.
    int32_t exchangeExtended(uint8_t command, QByteArray payload, QByteArray& reply, uint32_t timeoutMs,
                             uint32_t* operationId);

    // The session's own counters and queue figures at one instant (the USB and transmit-ready
    // fields stay as given). Any thread.
    void snapshotCounters(ZORVIK_Statistics& stats) const;

    // ---- Slots and callbacks (public so that the wiring and unit tests reach them) ------------
    // Device receive thread.
    void onFramesReceived(const QList<protocol::CanFrame>& frames);
    void onExtendedResponse(unsigned char command, const QByteArray& payload);
    void onAutoBaudResult(unsigned short bitrateKbps, unsigned char status);
    // Session thread.
    void onConnectionStateChanged(bool connected);
    void onTxResult(uint32_t trackId, int status, uint32_t errorCode, uint64_t timestampUs, int retries);
    // Every bus diagnostic report of the connection, in the adapter's order.
    void onBusReport(const ZORVIK_BusStatus& report);

private:
    // Lets unit tests place the track-id and sequence counters at their wrap-around points.
    friend struct ::SdkSessionTestPeer;

    // One ZORVIK_SendFrame call, shared by its caller and the session thread; either may hold the
    // last reference. Its fields are guarded by the state mutex; the condition variable is the
    // caller's alone, so a result, a received frame or a scan report for anyone else never wakes
    // it, and it is notified without the lock held by a thread that keeps a reference.
    struct SendCall {
        explicit SendCall(ZORVIK_TxResult* r) : record(r) {}
        ZORVIK_TxResult* const record; // the caller's; written only while the call is registered
        std::condition_variable changed; // body ended, result written, connection ended
        bool bodyEnded = false;
        int32_t bodyRc = ZORVIK_ERR_INTERNAL;
        uint32_t trackId = 0;
        bool settled = false; // the result is in the record
    };
    // Wakes every registered SendFrame caller, so each one looks at `connected_` again.
    void wakeSendCallersLocked() ZORVIK_REQUIRES(stateMutex_);

    void run();
    // The session thread's event loop while that thread runs, else null.
    QEventLoop* runningLoopLocked() const ZORVIK_REQUIRES(commandMutex_);
    int32_t openSequence();
    // The open itself; openSequence marks the session as opening around it.
    int32_t openSteps();
    void disconnectBody(); // session thread: the transport session's disconnect sequence
    void destroyTransport();

    // Read helper for every waiting export: waits under `lock` until ready() holds; 0 when it
    // does, 1 when the time-out passed while connected, -5 when not connected and not ready.
    // `ready` runs with the lock held.
    template <typename Ready>
    int32_t waitUntil(annotated::UniqueLock<std::mutex>& lock, int32_t timeoutMs, Ready ready)
        ZORVIK_REQUIRES(stateMutex_);
    // Read helper of the queue exports: takes the state mutex, waits until the ring holds an
    // entry, then hands up to `capacity` of the oldest to copy(index, entry), drops them and sets
    // `count`. Returns the wait's code. The ring is named by its member, so that it is reached
    // only with the lock held.
    template <typename T, typename Copy>
    int32_t takeOldest(Ring<T> SdkSession::*ring, uint32_t capacity, uint32_t& count, int32_t timeoutMs, Copy copy)
        ZORVIK_EXCLUDES(stateMutex_);

    // The send body runs on the caller's thread under the command mutex; the other bodies run on
    // the session thread.
    // `call` non-null: the one frame of a ZORVIK_SendFrame call, whose result goes to its record.
    int32_t sendBody(const ZORVIK_Frame* frames, uint32_t count, uint32_t* trackIds, uint32_t& accepted,
                     const std::shared_ptr<SendCall>& call, int32_t timeoutMs, int32_t retries,
                     bool continueOnTimeout) ZORVIK_REQUIRES(commandMutex_);
    int32_t checkFrame(const ZORVIK_Frame& frame, bool canFd) const;
    // 0 while the transmit pipeline runs; else the code a send gets: -5 when the adapter is
    // going or gone, -6 for a pipeline stopped by a fault.
    static int32_t stoppedPipelineCode(const transport::TransportSession& transport);
    // Drops the waiting callers' entries of tasks that were not queued.
    void forgetPendingResultsLocked(const QList<transport::TxTask>& tasks) ZORVIK_REQUIRES(stateMutex_);
    int32_t extendedRequestBody(uint8_t command, QByteArray& payload, uint16_t requestedOpId, uint8_t sub,
                                uint8_t arg, bool operationStart, uint16_t& seq);
    int32_t applyBody(uint32_t scanId, int32_t timeoutMs);
    int32_t iapBody(uint32_t op, uint32_t param1, uint32_t param2, QByteArray block, uint32_t* version,
                    int32_t timeoutMs);
    // Scan report part of the extended-reply slot. True when waiters must wake.
    bool handleScanReport(const QByteArray& payload, uint16_t seq, uint8_t sub, uint8_t arg, uint8_t kind,
                          uint8_t status, uint16_t opId) ZORVIK_REQUIRES(stateMutex_);
    bool transportUsable() const; // session thread: connected and not disconnecting
    void fillCountersLocked(ZORVIK_Statistics& stats) const ZORVIK_REQUIRES(stateMutex_);

    // ---- Configuration (session thread after start; the apply body rewrites it) ---------------
    ZORVIK_Config config_;
    const QString path_;

    // State mutex and the condition variable of the queue, scan and extended-exchange waits
    // (each SendFrame call waits on its own, see SendCall). Guard every member of the state group
    // below. Taken last: after the table, extended-exchange and command mutexes, and by the
    // device's receive-side slots under the locks held where replies are dispatched
    // (commandReadMutex for the polled IN 0x82 reader); nothing is taken while it is held, and no
    // lock of the transport session is ever held together with it. The condition variable is
    // notified, while a thread waits on it, whenever such a waiter could need the change (frames,
    // results that go to the queue, scan reports, replies, `connected`).
    mutable annotated::Mutex<std::mutex> stateMutex_;
    std::condition_variable stateChanged_;

    // ---- State group (stateMutex_) -------------------------------------------------------------
    Ring<ZORVIK_DetailedFrame> rx_ ZORVIK_GUARDED_BY(stateMutex_);
    Ring<ZORVIK_TxResult> txResults_ ZORVIK_GUARDED_BY(stateMutex_);
    Ring<ZORVIK_BaudScanResult> baudScans_ ZORVIK_GUARDED_BY(stateMutex_);
    Ring<ZORVIK_FdScanResult> fdCandidates_ ZORVIK_GUARDED_BY(stateMutex_);
    ZORVIK_FdScanResult fdFinal_ ZORVIK_GUARDED_BY(stateMutex_) = {}; // kind 2 when a final record is held
    bool fdFinalConsumed_ ZORVIK_GUARDED_BY(stateMutex_) = false;
    // Bus reports that differ from the one before (state, last error code, counters; the time
    // is not compared), oldest first, not yet returned by bus(); lastBusReport_ is the newest
    // report received (busReportSeen_: one has arrived), returned again while none waits.
    Ring<ZORVIK_BusStatus> busReports_ ZORVIK_GUARDED_BY(stateMutex_);
    ZORVIK_BusStatus lastBusReport_ ZORVIK_GUARDED_BY(stateMutex_) = {};
    bool busReportSeen_ ZORVIK_GUARDED_BY(stateMutex_) = false;
    uint64_t busReportsDropped_ ZORVIK_GUARDED_BY(stateMutex_) = 0;

    struct PendingExtended {
        uint16_t seq = 0; // 0: no request pending
        uint16_t opId = 0;
        uint8_t command = 0;
        uint8_t sub = 0;
        uint8_t arg = 0;
        QByteArray reply;
    } pendingExt_ ZORVIK_GUARDED_BY(stateMutex_);
    std::bitset<65536> abandonedSeqs_ ZORVIK_GUARDED_BY(stateMutex_);
    uint16_t lastSeq_ ZORVIK_GUARDED_BY(stateMutex_) = 0;
    uint16_t activeOpId_ ZORVIK_GUARDED_BY(stateMutex_) = 0;

    bool opActive_ ZORVIK_GUARDED_BY(stateMutex_) = false;
    bool progressSeen_ ZORVIK_GUARDED_BY(stateMutex_) = false;
    bool applyInProgress_ ZORVIK_GUARDED_BY(stateMutex_) = false;
    bool channelOpen_ ZORVIK_GUARDED_BY(stateMutex_) = true;
    bool iapActive_ ZORVIK_GUARDED_BY(stateMutex_) = false;
    bool classicScanActive_ ZORVIK_GUARDED_BY(stateMutex_) = false;

    std::unordered_map<uint32_t, std::shared_ptr<SendCall>> pendingResults_ ZORVIK_GUARDED_BY(stateMutex_);
    uint32_t lastTrackId_ ZORVIK_GUARDED_BY(stateMutex_) = 0;
    uint64_t inFlight_ ZORVIK_GUARDED_BY(stateMutex_) = 0;

    uint64_t rxFrames_ ZORVIK_GUARDED_BY(stateMutex_) = 0;
    uint64_t rxOverflow_ ZORVIK_GUARDED_BY(stateMutex_) = 0;
    uint64_t txSubmitted_ ZORVIK_GUARDED_BY(stateMutex_) = 0;
    uint64_t txAcknowledged_ ZORVIK_GUARDED_BY(stateMutex_) = 0;
    uint64_t txFailed_ ZORVIK_GUARDED_BY(stateMutex_) = 0;
    uint64_t txCancelled_ ZORVIK_GUARDED_BY(stateMutex_) = 0;
    uint64_t txOtherResults_ ZORVIK_GUARDED_BY(stateMutex_) = 0;
    uint64_t usbBaseline_[4] ZORVIK_GUARDED_BY(stateMutex_) = {0, 0, 0, 0};

    bool connected_ ZORVIK_GUARDED_BY(stateMutex_) = false;
    // The open sequence runs: frames the adapter delivers once its bus is open are this
    // session's, even before the open has finished and `connected_` is set.
    bool opening_ ZORVIK_GUARDED_BY(stateMutex_) = false;
    // Frames are checked against CAN FD rules: opened in CAN FD mode, or an applied CAN FD scan
    // result. The sends read it on their callers' threads, so it is kept here beside config_.
    bool fdSession_ ZORVIK_GUARDED_BY(stateMutex_) = false;

    // Threads waiting on stateChanged_ and SendFrame callers waiting on their own condition;
    // nobody waiting, nobody is notified.
    uint32_t stateWaiters_ ZORVIK_GUARDED_BY(stateMutex_) = 0;
    uint32_t sendWaiters_ ZORVIK_GUARDED_BY(stateMutex_) = 0;
    // How often the waits returned from their condition variable (test figures: a waiter woken
    // for what is not its own shows here).
    uint64_t sendWaitWakeups_ ZORVIK_GUARDED_BY(stateMutex_) = 0;
    // Bodies run on the session thread for a caller (a test figure: sends make none).
    std::atomic<uint64_t> crossings_{0};
    uint64_t queueWaitWakeups_ ZORVIK_GUARDED_BY(stateMutex_) = 0;

    // Command mutex: one crossing to the session thread at a time. invoke holds it for the whole
    // blocking invocation, invokeCommand only while posting, stop() for the invocation and the
    // join. Taken after the table and extended-exchange mutexes; only the state mutex (and the
    // locks of the layers below, inside bodies) may follow it.
    annotated::Mutex<std::mutex> commandMutex_ ZORVIK_ACQUIRED_BEFORE(stateMutex_);
    // Extended-exchange mutex: one extended request (or one scan-result apply) at a time, for the
    // whole exchange including the wait for the reply. Taken after the table mutex, before the
    // command and state mutexes.
    annotated::Mutex<std::mutex> extendedMutex_ ZORVIK_ACQUIRED_BEFORE(commandMutex_, stateMutex_);

    // ---- Session thread ------------------------------------------------------------------------
    std::promise<int32_t> openResult_;
    std::thread thread_; // joinable() read and changed only under commandMutex_ once started
    // Published by the session thread before the open result; reset before the thread ends.
    std::atomic<transport::TransportSession*> transport_{nullptr};
    std::atomic<QEventLoop*> loop_{nullptr};
    bool stopRequested_ = false; // session thread only: set by stop()'s body, read by run()
    // Set by stop() once its crossing has returned: until then the session thread keeps the
    // objects that crossing still touches (its event dispatcher among them).
    std::promise<void> teardownAllowed_;
};

template <typename Ready>
int32_t SdkSession::waitUntil(annotated::UniqueLock<std::mutex>& lock, int32_t timeoutMs, Ready ready)
{
    if (timeoutMs == -1) {
        while (!ready()) {
            if (!connected_)
                return ZORVIK_ERR_NOT_CONNECTED;
            ++stateWaiters_;
            stateChanged_.wait(lock.native());
            --stateWaiters_;
            ++queueWaitWakeups_;
        }
        return ZORVIK_OK;
    }
    // Any other value is an unsigned number of milliseconds on the monotonic clock.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(static_cast<uint32_t>(timeoutMs));
    while (!ready()) {
        if (!connected_)
            return ZORVIK_ERR_NOT_CONNECTED;
        if (std::chrono::steady_clock::now() >= deadline)
            return ZORVIK_TIMEOUT;
        ++stateWaiters_;
        stateChanged_.wait_until(lock.native(), deadline);
        --stateWaiters_;
        ++queueWaitWakeups_;
    }
    return ZORVIK_OK;
}

template <typename T, typename Copy>
int32_t SdkSession::takeOldest(Ring<T> SdkSession::*member, uint32_t capacity, uint32_t& count, int32_t timeoutMs,
                               Copy copy)
{
    annotated::UniqueLock lock(stateMutex_);
    Ring<T>& ring = this->*member;
    const int32_t rc = waitUntil(lock, timeoutMs, [&ring] { return !ring.empty(); });
    if (rc != ZORVIK_OK)
        return rc;
    const std::size_t n = std::min<std::size_t>(ring.size(), capacity);
    for (std::size_t i = 0; i < n; ++i)
        copy(i, ring.at(i));
    ring.pop(n);
    count = static_cast<uint32_t>(n);
    return ZORVIK_OK;
}

} // namespace sdk
