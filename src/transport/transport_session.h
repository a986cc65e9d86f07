// The transport session: one open adapter connection, its transmit queue and worker, the table of
// frames in flight and their settlement into one result per frame.
//
// Owned by one session thread: constructed, opened, serviced, disconnected and destroyed there.
// The worker runs on a private pool thread; acknowledgements, diagnostic reports and disconnection
// notices arrive directly on the USB threads that decoded them.
#pragma once

#include "transport/tx_types.h"
#include "transport/worker_wake.h"

#include "common/thread_annotations.h"

#include <QElapsedTimer>
#include <QFuture>
#include <QHash>
#include <QList>
#include <QMutex>
#include <QObject>
#include <QSemaphore>
#include <QSet>
#include <QString>
#include <QThreadPool>
#include <QTimer>
#include <QVariantMap>

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>

// The unit tests' view of the private state, defined by the tests.
struct TransportSessionTestPeer;

namespace transport {

class TransportSession : public QObject {
    Q_OBJECT

public:
    // One settled frame waiting for delivery through the result callback.
    struct TxResult {
        PendingTxInfo info;                 // the frame's record when it was settled
        TxStatus status = TxStatus::Cancelled;
        quint32 error = 0;                  // Windows error number, 0 when none
        std::optional<quint64> timestampUs; // acknowledgement time, acknowledged frames only
    };

    // trackId, status, error, timestampUs (0 when none), retries.
    using TxResultCallback = std::function<void(quint32, TxStatus, quint32, quint64, int)>;

    // The connection's flags and settings at one instant, as the session's calls read them
    // before they act.
    struct Snapshot {
        bool connected = false;     // open succeeded and no disconnect sequence ran since
        bool disconnecting = false; // the adapter is going or gone
        bool txRunning = false;     // the worker takes and writes frames
        bool txFaulted = false;     // the pipeline stopped on a failure for good
        quint32 lastTxError = 0;    // Windows error number of the last failed frame, 0 when none
        // The disconnection error a write met, already posted to this thread but perhaps not yet
        // handled there (so `disconnecting` may still be clear); 0 when none.
        quint32 writeLostDevice = 0;
        bool canFd = false;         // the frame format of the batches
        bool terminatorEnabled = false; // as last set or reported
        QString deviceDescription;  // the device information text read at open
        QVariantMap diagnosticStatus; // the last CAN diagnostic report, empty when none
    };

    static constexpr int kTxWindowFrames = 10;
    // The most frames one batch takes: with two batches of this size in flight the adapter has
    // the next one already while the first is on the bus, so the bus does not wait for an
    // acknowledgement's round trip through the host.
    static constexpr int kHalfWindowFrames = kTxWindowFrames / 2;
    static constexpr int kServiceIntervalMs = 5;

    TransportSession();
    ~TransportSession() override;

    TransportSession(const TransportSession&) = delete;
    TransportSession& operator=(const TransportSession&) = delete;

    // Receives every frame's one result, on the session thread with no transport lock held.
    // Set before open.
    void setTxResultCallback(TxResultCallback callback);
    // Receives every CAN diagnostic report of the connection (bus state, last error code, error
    // counters, time), each one, in the adapter's order, on the session thread. Set before open.
    using BusReportCallback = std::function<void(quint8, quint8, quint8, quint8, quint32)>;
    void setBusReportCallback(BusReportCallback callback);

    // Opens the adapter and starts the worker. Once per object, on the session thread.
    bool open(bool canFd, int channel, int nominalBitrate, int nominalPrescaler, int nominalTimeSeg1,
              int nominalTimeSeg2, int nominalSjw, int dataBitrate, int dataPrescaler, int dataTimeSeg1,
              int dataTimeSeg2, int dataSjw);
    // No effect unless connected; otherwise the disconnect sequence.
    void disconnectDevice();

    // Session thread.
    Snapshot snapshot() const;
    // Every later batch is sent in this format (an applied CAN FD bit timing). Session thread.
    void setCanFd(bool fd);
    // The terminator state after a successful switch; the adapter's next report may overwrite
    // it. Session thread.
    void setTerminatorEnabled(bool enabled);

    // The pipeline's flags of the snapshot, which any thread may read at any moment (the rest
    // of a snapshot is the session thread's).
    struct PipelineState {
        bool disconnecting = false;
        bool txRunning = false;
        bool txFaulted = false;
        quint32 lastTxError = 0;
        quint32 writeLostDevice = 0;
    };
    PipelineState pipelineState() const;

    // Appends the tasks at the end of the transmit queue in one step, so the worker sees all of
    // them or none, and wakes it. All or nothing: when the queue cannot grow, it throws with
    // nothing queued; once the connection is going it refuses them (false), since nothing would
    // give them a result then. Takes queueMutex alone. Any thread.
    bool enqueue(const QList<TxTask>& tasks);
    // Every queued task comes back at once as cancelled. With abortInFlight the
    // frames in flight are reset and the data write in progress is aborted; the worker settles
    // them. Session thread.
    void cancelTx(bool abortInFlight);
    // Delivers the collected results; the service timer runs it. Session thread.
    void serviceTx();

    // Milliseconds of sessionClock, the time base of every PendingTxInfo.
    qint64 now() const;

Q_SIGNALS:
    void connectionStateChanged(bool connected);

private:
    // Unit tests of the pipeline work on its state directly (tests/transport/transport_peer.h).
    friend struct ::TransportSessionTestPeer;

    // --- connection (session thread) ---
    // Session-thread half of a lost device.
    void onUsbDisconnected(unsigned errorCode);
    void onTerminalResistorStatus(bool enabled);
    void onCanDiagnosticStatus(uchar busState, uchar lastErrorCode, uchar txErrors, uchar rxErrors,
                               uint baseTimeUs);
    void onDeviceDisconnected(uint errorCode);
    void postUsbDisconnected(unsigned errorCode);
    void runDisconnectSequence();
    void failOpen();

    // --- transmit worker and batch writes (tx_worker.cpp) ---
    void txThreadWorker();
    bool submitTxPacket(QByteArray packet, unsigned short baseSeq, int count, bool isRetry);
    // The next batch from the queue with its window permits; empty when nothing can go now.
    QList<TxTask> takeBatch();
    // false: nothing more is to be written now.
    bool processBatch(QList<TxTask> batch);
    void giveBatchBack(const QList<TxTask>& batch, const QList<protocol::CanFrame>& frames);
    std::optional<qint64> remainingAckBudget(unsigned short baseSeq, int count);
    bool failRecovery(unsigned error);

    // --- settlement (tx_settlement.cpp) ---
    // The USB threads call it for every decoded acknowledgement packet: its entries are applied
    // in order under one hold of pendingMutex, and the worker is woken once for all of them.
    void onMcuAcksReceived(const protocol::ZorvikTxAckBatch& acks, quint64 baseTimeUs);
    // true: the worker has something to do because of it (a settled frame gave its permit back).
    bool applyAckLocked(unsigned short seq, int resultCode, quint64 timestampUs, std::optional<qint64>& tNs)
        ZORVIK_REQUIRES(pendingMutex);
    bool settleAvailableAcks(unsigned short seq) ZORVIK_REQUIRES(pendingMutex);
    bool checkTxAckDeadline(qint64 now);                    // false: the pipeline timed out
    // holdNewBatches after the scan; *attempted: a resend was due and went to the write path.
    bool retryPendingTx(qint64 now, bool* attempted = nullptr);
    void completeTx(unsigned short seq, TxStatus status, unsigned error, std::optional<quint64> timestampUs);
    void appendTxResults(const PendingTxInfo& info, TxStatus status, unsigned error,
                         std::optional<quint64> timestampUs) ZORVIK_REQUIRES(pendingMutex);
    void settleOutstandingTx();
    // Restarts the service timer if it went idle.
    void wakeServiceLocked() ZORVIK_REQUIRES(pendingMutex);
    // Removes one settled frame: its permit goes back and the hold ends once nothing is in flight.
    QHash<quint16, PendingTxInfo>::iterator removeSettledLocked(QHash<quint16, PendingTxInfo>::iterator it)
        ZORVIK_REQUIRES(pendingMutex);

    // --- connection state ---
    // Session thread only.
    bool connected = false;
    std::atomic<bool> disconnecting{false};
    // Work posted to the session thread captures it and is dropped once it has changed.
    std::atomic<quint64> connectionEpoch{0};
    std::atomic<bool> canFd{false};
    // Session thread only.
    quint8 channel = 0;
    bool terminatorEnabled = false;
    QString deviceDescription;
    QVariantMap diagnosticStatus;

    // --- transmit pipeline ---
    // queueMutex guards txQueue. It also pairs resetRequested with its abort: cancelTx sets the
    // request and aborts the data write under it, and the worker takes the request under it, so a
    // request it sees always comes with its abort done. Taken after it: workerWake's own mutex
    // (the device's cancelDataWrites takes no lock). Never held together with pendingMutex.
    QList<TxTask> txQueue ZORVIK_GUARDED_BY(queueMutex);
    annotated::Mutex<QMutex> queueMutex ZORVIK_ACQUIRED_BEFORE(pendingMutex);
    // Whether txQueue holds tasks, written with it under queueMutex and read without it where
    // that lock may not be taken (a settlement, under pendingMutex): a settled frame wakes the
    // worker only when its freed window slot has a task waiting. One that is queued later wakes
    // the worker itself.
    std::atomic<bool> tasksQueued{false};
    // The worker sleeps here; whoever queues, cancels or stops kicks it, and a settlement that
    // frees room for a queued task.
    WorkerWake workerWake;

    // pendingMutex guards pendingTx, retiredSequences, holdNewBatches, lastSequence and txResults.
    // Never held together with queueMutex. Taken after it: the device's traceMutex
    // (recordAckDecision), the message logger's own lock (the resend and time-out warnings are
    // logged under it) and workerWake's mutex; nothing else.
    QHash<quint16, PendingTxInfo> pendingTx ZORVIK_GUARDED_BY(pendingMutex);
    // Numbers never handed to a new frame again this connection.
    QSet<quint16> retiredSequences ZORVIK_GUARDED_BY(pendingMutex);
    // No new batch while a frame is failing or being resent.
    bool holdNewBatches ZORVIK_GUARDED_BY(pendingMutex) = false;
    quint16 lastSequence ZORVIK_GUARDED_BY(pendingMutex) = 0;
    QList<TxResult> txResults ZORVIK_GUARDED_BY(pendingMutex);
    // Session thread only: serviceTx's delivered list, kept for its capacity.
    QList<TxResult> spareResults;
    annotated::Mutex<QMutex> pendingMutex;

    // One permit per frame in flight.
    QSemaphore txWindow{kTxWindowFrames};

    std::atomic<bool> txRunning{false};
    std::atomic<bool> txFaulted{false};
    std::atomic<bool> resetRequested{false};
    std::atomic<quint32> lastTxError{0};
    // Set by postUsbDisconnected, when a write met the lost adapter (Snapshot::writeLostDevice).
    std::atomic<quint32> writeLostDevice{0};
    // Whether the adapter's acknowledgements wait for the frames to cross the bus (a real bus)
    // rather than come at once: batches then take half the window so the next one is already
    // in the adapter while the first is on the bus. Set by the settlement, read by the worker.
    std::atomic<bool> busPaced{true};
    // The bit rates of the connection (bits/s), for the bus-time estimate; set before the worker runs.
    int nominalBitrate = 0;
    int dataBitrate = 0;
    // ZORVIK_TRACE_TX as it was when the connection opened.
    std::atomic<bool> traceWrites{false};

    // Set before open; called on the session thread only, with no transport lock held.
    TxResultCallback txResultCallback;
    // Session thread only, like txResultCallback.
    BusReportCallback busReportCallback;

    // --- threads and clocks ---
    QThreadPool workerPool;
    QFuture<void> workerFuture;
    // Started by open; written before the worker starts, read-only afterwards.
    QElapsedTimer sessionClock;
    QTimer serviceTimer;
    // The service timer is stopped while nothing is queued, in flight or waiting for delivery,
    // so an idle connection does not wake the session thread 200 times a second; the next
    // result to be queued sets this back to false and restarts the timer on the session thread.
    // A new connection starts idle: a timer already ticking when the first frame goes out right
    // after the open would make that frame's result wait for its next tick, where an idle
    // service hands it over as soon as it is queued.
    std::atomic<bool> serviceIdle{true};
};

} // namespace transport
