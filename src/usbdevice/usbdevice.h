// The process-wide USB device object: the library's only path to the adapter.
//
// One instance per process (instance()). It opens the adapter's USB interface, configures its
// four bulk pipes, runs the IN 0x81 receive loop as its own thread body, owns the legacy IN 0x82
// worker, carries the command channel, the bulk OUT writes with pipe recovery, the two device
// time anchors and the diagnostics (trace ring, receive accounting, diagnostic files).
//
// Failures are reported as a false result plus the calling thread's last-error code
// (drivers::lastError()), Windows numbers on every platform.
//
// The parts of the device, each with its own locks: the open interface every part reads
// (usb_link.h), the command channel (command_channel.h), and in this class the open and close,
// the data writes, the receivers and the diagnostics.
//
// Every pipe-level call of the open, close, write and shared receive paths goes through the
// link's operation table (`link.ops`). The table is taken from drivers::activeDriver() at
// construction and taken again (keeping `deviceOpener`) at the start of every open while the
// device is closed, so a test or a change of ZORVIK_SIMULATOR between opens takes effect.
// setDriverTableOverride() pins a table.
//
// The locks follow the library's one lock order, stated in docs/threads.md; the declarations of
// the device's own locks and of the command channel's say their part of it to clang
// (ZORVIK_ACQUIRED_BEFORE/AFTER). commandMutex admits one synchronous command at a time and is
// held across its nested event loop; nothing else is ever waited for while it is held except
// what that loop runs.
#pragma once

#include "usbdevice/diagnostics/ack_time.h"
#include "usbdevice/diagnostics/ack_timeout_report.h"
#include "usbdevice/diagnostics/budgeted_log.h"
#include "usbdevice/diagnostics/discard_log.h"
#include "usbdevice/diagnostics/rx_length.h"
#include "usbdevice/diagnostics/trace_ring.h"
#include "usbdevice/diagnostics/write_statistics.h"
#include "usbdevice/command_channel.h"
#include "usbdevice/usb_link.h"
#include "common/thread_annotations.h"
#include "drivers/driver_table.h"
#include "protocol/protocol.h"

#include <QByteArray>
#include <QElapsedTimer>
#include <QList>
#include <QMutex>
#include <QString>
#include <QThread>

#include <atomic>
#include <functional>
#include <memory>
#include <optional>

class QEventLoop;

namespace usbdev {

class usbdevice : public QThread
{
    Q_OBJECT

public:
    using CanFrame = protocol::CanFrame;
    using AckDecision = usbdev::diagnostics::AckDecision;

    // Pipe ids of the open interface (usb_link.h).
    using PipeIds = usbdev::PipeIds;

    // Counters of the data (OUT 0x01) writes, each read atomically on its own.
    using WriteStatistics = usbdev::diagnostics::WriteStatistics;

    using DeviceOpener = std::function<bool(const drivers::Guid&, drivers::DeviceHandle*)>;

    // Pipe ids, error numbers and limits used across the device's files.
    static constexpr quint8 kPipeDataIn = 0x81;
    static constexpr quint8 kPipeDataOut = 0x01;
    static constexpr quint8 kPipeLegacyIn = 0x82;
    static constexpr quint8 kPipeCommandOut = 0x02;
    static constexpr quint32 kOpenPipeTimeoutMs = 500;
    static constexpr quint32 kSyncTxPipeTimeoutMs = 1000;
    static constexpr quint32 kCommandWriteWaitMs = 750;

    // The single instance, created on first call (thread-safe) and destroyed at process exit.
    static usbdevice* instance();
    ~usbdevice() override;

    // ---- Forked children (POSIX) --------------------------------------------------------------
    // The process's fork guard (usbdevice_fork.cpp). usableInThisProcess() is called before any
    // use of the device or the layers above it: it returns false in a child forked after the
    // first such call in the parent (or in any ancestor), true otherwise. inheritedByFork() only
    // asks: true in such a child, whose copy of the device (threads, handles, locks) belongs to
    // the parent, so that neither a call nor the exit-time clean-up joins or touches it. Windows
    // has no fork(): always usable there.
    static bool usableInThisProcess();
    static bool inheritedByFork();

    usbdevice(const usbdevice&) = delete;
    usbdevice& operator=(const usbdevice&) = delete;

    // Registers CanFrame and QList<CanFrame> (also under those short names) for queued
    // connections. The constructor calls it; calling it again is harmless.
    static void registerMetaTypes();

    // ---- Open and close -----------------------------------------------------------------------
    // Opens and configures the interface. False with the last error set: err::Busy while another
    // open/stop runs or a previous session was not stopped, else the failing stage's error.
    bool InitInterface();
    // Default discovery and opener: the first "vid_0caa&pid_1250" interface path that opens.
    bool GetDeviceHandle(const drivers::Guid& guid, drivers::DeviceHandle* out);
    // Reads the bulk pipes of alternate setting 0; true when IN 0x81, OUT 0x01 and OUT 0x02 exist.
    bool QueryDeviceEndpoints(drivers::InterfaceHandle iface, PipeIds* out);
    // Starts the IN 0x81 thread at the given priority and the IN 0x82 worker when that pipe
    // exists. Hides QThread::start on purpose: the receivers are started only through here.
    // Priorities are best effort: on Linux QThread maps them onto the scheduler only where the
    // process may change its scheduling; otherwise the thread runs at the normal priority.
    void start(QThread::Priority priority = QThread::TimeCriticalPriority);
    // Stops both receivers, cancels writes and commands, releases the handles. Accepted in
    // every state; a stop with nothing active prints nothing. The receivers' reads in flight are
    // cancelled at once; what a read had completed with before is still processed.
    void stop();
    // True when the last InitInterface failed because there was no adapter to open: it went
    // between discovery and the open, or is not back yet after a replug (the open of its device
    // path or of its interface failed with err::FileNotFound, err::NoSuchDevice or
    // err::DeviceNotConnected). False after a successful open and for any other failure.
    bool lastOpenFoundNoDevice() const { return openFoundNoDevice.load(); }
    // Releases the interface and device handles under both write locks.
    void UsrCloseHandle();
    // True for the error numbers that mean the adapter has gone: err::InvalidHandle,
    // err::BadCommand, err::NoSuchDevice and err::DeviceNotConnected.
    static bool isUsbDisconnectedError(unsigned long errorCode);

    // The session layer's opener for the duration of one open; an empty function restores the
    // device's own discovery.
    void setDeviceOpener(DeviceOpener opener);

    // ---- Bulk OUT writes and pipe recovery ----------------------------------------------------
    // Blocking write of a transmit batch to OUT 0x01, bounded by the pipe transfer time-out
    // (timeoutMs clamped to 1..1000).
    bool writeTxPacket(const unsigned char* data, unsigned long length, unsigned short seq,
                       unsigned long timeoutMs);
    // Overlapped write to any OUT pipe, bounded by a 750 ms wait.
    bool WriteToBulkEndpoint(unsigned char pipeId, const unsigned char* data, unsigned long length);
    // Aborts and resets OUT 0x01 when an earlier write timed out; true when nothing was pending.
    bool recoverDataOutPipe(unsigned short seq);
    // Stops the IN 0x82 worker and opens the data path.
    bool beginSynchronousTx();
    // Re-admits data writes after a cancellation.
    void allowDataWrites();
    // Makes data writes fail with err::OperationAborted and aborts the ones in progress. Takes no
    // lock.
    void cancelDataWrites();

    // ---- Command channel ----------------------------------------------------------------------
    // Writes one command to OUT 0x02; true (non-zero) when every byte was written. Remembers the
    // host time of a read-device command and the channel byte of an open-CAN command.
    bool WriteCommand(const unsigned char* data, unsigned long length);
    bool WriteCommand(const QByteArray& command);
    // Writes a command and waits on a nested event loop for the reply with that code. Only one
    // in the process at a time: a concurrent caller fails at once with err::Busy.
    bool SendCommandSync(unsigned char code, const QByteArray& request, QByteArray& reply,
                         int timeoutMs);
    // Polled IN 0x82 reader used once synchronous transmission has begun.
    // 1 = bytes were parsed, 0 = nothing yet, -1 = failure (last error set).
    int readCommandResponses(unsigned long waitMs);
    bool pollCommandResponses(unsigned long waitMs);
    void cancelCommandRead(bool closeEvent);
    void finishCommandRead();

    // ---- Acknowledgement times and decisions --------------------------------------------------
    // Widens an acknowledgement batch's 32-bit device time against the acknowledgement anchor.
    quint64 expandAckTimeUs(unsigned deviceTimeUs);
    // Trace event 'A': seq, decision * 256 + (resultCode & 0xFF).
    void recordAckDecision(unsigned short seq, int resultCode, AckDecision decision);

    // ---- Diagnostics --------------------------------------------------------------------------
    void recordTrace(char kind, unsigned short seq, int value, const QByteArray& data = QByteArray());
    bool noteRxLength(unsigned long length, unsigned char endpoint);
    void noteRxDiscard(const QByteArray& data, unsigned char endpoint, const QString& reason,
                       bool closeResidual);
    void appendUsbWriteDiagnostic(const QString& text);
    // Hands the report to the writer thread and returns; the file is written there.
    void saveAckTimeoutDiagnostic(const QString& text);
    // Writes a time-out report still waiting and ends the writer thread (stop does it too).
    void finishAckTimeoutReports();
    usbdev::diagnostics::AckTimeoutWriter& ackTimeoutWriter() { return ackTimeoutReports; }
    void reportReceiveDiagnostics();
    WriteStatistics writeStatistics() const;

    usbdev::diagnostics::TraceRing& traceRing() { return traceEvents; }
    const usbdev::diagnostics::TraceRing& traceRing() const { return traceEvents; }
    usbdev::diagnostics::DiscardLog::Counters discardCounters() const;
    // Milliseconds of deviceClock, the zero of every time in this object.
    qint64 nowMs() const { return deviceClock.elapsed(); }
    const QElapsedTimer& clock() const { return deviceClock; }

    // ---- Receive side: IN 0x81 processing, dispatch, IN 0x82 ----------------------------------
    // Public so that tests can feed bytes without a bus.
    int processDataResponse(const unsigned char* p, unsigned long n, QByteArray& fragment,
                            QList<CanFrame>& frames);
    void dispatchResponse(const QByteArray& packet, unsigned char endpoint);
    void processCmdResponse(const unsigned char* p, unsigned long n);

    // ---- Snapshots for the other layers and tests ---------------------------------------------
    // Each field is read atomically on its own, not as a group, unless its record says otherwise.

    // The open interface and the receivers.
    struct LinkState {
        bool interfaceOpen = false;
        bool deviceFileOpen = false;
        PipeIds pipeIds;
        quint8 deviceSpeed = 0;
        quint16 inMaxPacketSize = 0;
        bool RX81Running = false;
        bool commandWorkerRunning = false;
        bool synchronousTx = false;
        bool cancelRequested = false;
    };
    LinkState linkState() const;
    // Whether the IN 0x82 worker's thread object exists (under commandWorkerMutex, which a join
    // of that worker holds).
    bool hasCommandWorker() const;

    // The data path besides the byte counts of writeStatistics(): the pipe's transfer time-out,
    // the last complete write (read together under writeMutex) and the recovery state.
    struct WriteState {
        qint32 configuredPipeTimeoutMs = 0;
        qint32 lastSuccessfulWriteSeq = -1;
        quint32 lastSuccessfulWriteBytes = 0;
        qint64 lastSuccessfulWriteTimeMs = -1;
        quint32 lastWriteFrameCount = 0;
        bool deviceRecoveryNeeded = false;
        bool OUTPipeResetPending = false;
        quint64 OUTRecoveryAttempts = 0;
        quint64 OUTRecoveryFailures = 0;
    };
    WriteState writeState() const;

    // Receive and acknowledgement accounting.
    struct ReceiveStatistics {
        quint64 RX81Bytes = 0;
        qint32 fragmentBytes = 0;
        quint32 maxRxLength = 0;     // since the open
        qint64 lastRx81TimeMs = -1;  // deviceClock, -1 before the first IN 0x81 bytes
        quint64 ACK81 = 0;
        quint64 ACK82 = 0;
        quint64 sameSeqACKs = 0;
        quint32 lastAck = 0;         // seq bits 0-15, status 16-23, endpoint 24-31 (0 = none yet)
        qint64 lastAckTimeMs = -1;
    };
    ReceiveStatistics receiveStatistics() const;

    // What the command writes set for the receivers.
    struct TimeBase {
        qint64 hostTimeBaseUs = -1; // host time sent with the read-device command, -1 when none
        qint32 openCanParamByte = 0; // channel byte of the open-CAN command
    };
    TimeBase timeBase() const;

    // The polled IN 0x82 reader (read together under its lock).
    CommandChannel::ReadState commandReadState() const { return commands.readState(); }

    // ---- Test hooks ---------------------------------------------------------------------------
    // Pins a driver table (its deviceOpener is ignored; setDeviceOpener keeps working), or with
    // std::nullopt returns to drivers::activeDriver(). Takes effect at once when the device is
    // closed, otherwise at the next open. Returns false (nothing changed) while open.
    bool setDriverTableOverride(std::optional<drivers::DriverTable> table);
    // Recomputes the write-log path and starts a fresh discard log from the current diagnostic
    // paths (after a test has pointed them elsewhere). Only while closed with no receiver running.
    void resetDiagnosticsForTesting();

signals:
    void framesReceivedBatch(const QList<protocol::CanFrame>& frames);
    void autoBaudResultReceived(unsigned short bitrateKbps, unsigned char status);
    void extendedControlResponse(unsigned char command, const QByteArray& payload);
    void terminalResistorStatusReceived(bool enabled);
    void canDiagnosticStatusReceived(unsigned char busState, unsigned char lastErrorCode,
                                     unsigned char txErrors, unsigned char rxErrors,
                                     unsigned int baseTimeUs);
    // One acknowledgement packet, emitted before its entries' mcuAckReceived: a receiver can
    // apply all of its entries at once. baseTimeUs is the packet's time widened to 64 bits.
    void mcuAcksReceived(const protocol::ZorvikTxAckBatch& acks, quint64 baseTimeUs);
    void mcuAckReceived(unsigned short seq, int resultCode, quint64 timestampUs = 0);
    void cmdResponseReceived(unsigned char cmdType, QByteArray responseData);
    void usbDisconnected(unsigned int errorCode);
    void commandsCancelled();

protected:
    // The IN 0x81 receive loop.
    void run() override;

private:
    usbdevice();
    bool isInterfaceOpen() const { return link.winUsbHandle.load() != nullptr; }
    bool isDeviceFileOpen() const { return link.deviceHandle.load() != nullptr; }
    // Stops the receivers at process exit, ahead of the static destructors (see start()).
    static void stopAtExit();
    // Runs work on a thread of its own and joins it (see the definition for why).
    static void runOnOwnThread(const std::function<void()>& work);

    // ---- Open/close helpers (usbdevice_open.cpp) ----------------------------------------------
    void refreshDriverTable() ZORVIK_REQUIRES(openMutex);
    bool setPolicy(drivers::InterfaceHandle iface, quint8 pipe, quint32 policyType,
                   quint32 valueLength, const void* value);
    // Releases what the open obtained and openMutex.
    bool failOpenStage(const char* stage, drivers::InterfaceHandle iface, drivers::DeviceHandle device)
        ZORVIK_RELEASE(openMutex);

    // ---- Write helpers (usbdevice_write.cpp) --------------------------------------------------
    QString buildSyncWriteReport(const unsigned char* data, unsigned long length, unsigned short seq,
                                 quint32 error, bool writeReturned, quint32 driverError,
                                 quint32 reportedTransferred, quint64 confirmedBytes,
                                 qint64 elapsedMs, quint64 rxBefore, quint64 acksBefore)
        ZORVIK_REQUIRES(writeMutex);
    // The overlapped write of WriteToBulkEndpoint, with the pipe's write lock held.
    bool writeOverlappedLocked(unsigned char pipeId, bool dataWrite, const unsigned char* data,
                               unsigned long length);
    qint64 ageMs(qint64 timeMs) const;

    // ---- Receive side (usbdevice_rx.cpp, usbdevice_dispatch.cpp) ------------------------------
    // Private helpers of the receive side go in this section.
    void cmdReceiveWorker();
    // The receive loops wait for their reads without a period; stop() (and beginSynchronousTx
    // for IN 0x82) ends such a wait by cancelling the read. A loop makes its read record known
    // here for as long as it may have a read in flight (nullptr withdraws it, before the record
    // goes), and checks its run flag after each read it issues: a stop that clears the flag
    // before the read existed is seen there, a later one cancels the read.
    enum ReceiveLoop { kLoop81 = 0, kLoop82 = 1 };
    void setCancellableRead(ReceiveLoop loop, drivers::Overlapped* record);
    // Cancels the loop's read in flight, if any; keeps the caller's last error.
    void cancelReadOf(ReceiveLoop loop);

    // ================================ Members ==================================================
    // The open interface, read without a lock by every part (usb_link.h says when it changes).
    drivers::Guid interfaceGuid = drivers::kUsbDeviceInterfaceGuid;
    UsbLink link;
    std::optional<drivers::DriverTable> driverTableOverride ZORVIK_GUARDED_BY(openMutex);

    // Set by InitInterface (lastOpenFoundNoDevice()).
    std::atomic<bool> openFoundNoDevice{false};

    // Threads and run state.
    std::atomic<bool> RX81Running{false};
    std::atomic<bool> commandWorkerRunning{false};
    // Guards the commandWorker pointer (creation, join, release). Taken after openMutex; the
    // worker itself never takes it, so joining while holding it cannot deadlock.
    mutable annotated::Mutex<QMutex> commandWorkerMutex ZORVIK_ACQUIRED_BEFORE(writeMutex);
    std::unique_ptr<QThread> commandWorker ZORVIK_GUARDED_BY(commandWorkerMutex);
    // Guards cancellableReads, the read records of the running receive loops. The cancel runs
    // under it, so a record cannot go while it is cancelled; only the driver's locks are taken
    // after it (a cancel slot never calls back into usbdevice).
    annotated::Mutex<QMutex> cancellableReadMutex ZORVIK_ACQUIRED_AFTER(commands.commandWaitMutex);
    drivers::Overlapped* cancellableReads[2] ZORVIK_GUARDED_BY(cancellableReadMutex) = {nullptr, nullptr};

    // Write path. The last-write members are guarded by writeMutex.
    std::atomic<qint32> configuredPipeTimeoutMs{0};
    qint32 lastSuccessfulWriteSeq ZORVIK_GUARDED_BY(writeMutex) = -1;
    quint32 lastSuccessfulWriteBytes ZORVIK_GUARDED_BY(writeMutex) = 0;
    qint64 lastSuccessfulWriteTimeMs ZORVIK_GUARDED_BY(writeMutex) = -1;
    quint32 lastWriteFrameCount ZORVIK_GUARDED_BY(writeMutex) = 0;
    std::atomic<quint64> USBRequestedBytes{0};
    std::atomic<quint64> USBSuccessfulBytes{0};
    std::atomic<quint64> USBFailedBytes{0};
    std::atomic<quint64> USBFailureCount{0};
    std::atomic<bool> deviceRecoveryNeeded{false};
    std::atomic<bool> OUTPipeResetPending{false};
    std::atomic<quint64> OUTRecoveryAttempts{0};
    std::atomic<quint64> OUTRecoveryFailures{0};

    // Receive and acknowledgement accounting (lock-free; counted over the life of the process,
    // except maxRxLength, which each open resets).
    std::atomic<quint64> RX81Bytes{0};
    std::atomic<qint32> fragmentBytes{0};
    usbdev::diagnostics::RxLengthTracker maxRxLength;
    std::atomic<qint64> lastRx81TimeMs{-1};
    std::atomic<quint64> ACK81{0};
    std::atomic<quint64> ACK82{0};
    std::atomic<quint64> sameSeqACKs{0};
    // lastAckSeq in bits 0-15, lastAckStatus in 16-23, lastAckEndpoint in 24-31 (0 = none yet).
    std::atomic<quint32> lastAck{0};
    std::atomic<qint64> lastAckTimeMs{-1};
    // Discard accounting and the discard log, with discardMutex inside (replaced only by the
    // test hook, while closed).
    std::unique_ptr<usbdev::diagnostics::DiscardLog> discardAccounting;

    // Time base. hostTimeBaseUs and openCanParamByte are written by the command channel and
    // read by the receivers.
    std::atomic<qint64> hostTimeBaseUs{-1};
    std::atomic<qint32> openCanParamByte{0};
    // CAN-batch time anchor: touched only by the IN 0x81 loop, reset by the open while that
    // loop is stopped (the thread start orders the reset before the loop's use).
    qint64 anchorHostBase = -1;
    quint64 anchorTimeUs = 0;
    bool anchorValid = false;
    // The packets of the read being decoded, as spans of the fragment buffer. Touched only by
    // processDataResponse, which runs on the IN 0x81 loop (or a test that drives it without that
    // loop); kept here so its capacity carries over from read to read.
    QList<protocol::PacketSpan> rxPackets;
    // What the IN 0x81 fragment buffer is given at the start and again after an overflow.
    static constexpr int kFragmentReserve = 16384;
    // Acknowledgement time anchor with ackTimeMutex inside (ackAnchorHostBase,
    // ackAnchorTimeUs, ackAnchorValid).
    usbdev::diagnostics::AckTimeAnchor ackAnchor;

    // The synchronous command and the polled IN 0x82 reader with their locks (command_channel.h).
    CommandChannel commands{*this, link};

    // Diagnostics.
    QElapsedTimer deviceClock;
    QString writeErrorsLogPath; // fixed after construction (test hook aside)
    usbdev::diagnostics::TraceRing traceEvents{deviceClock}; // the trace ring, with traceMutex inside
    // Writes the acknowledgement time-out reports off the transmit worker, with writerMutex
    // inside. Declared after the ring it reads, so it is finished before the ring goes.
    usbdev::diagnostics::AckTimeoutWriter ackTimeoutReports{traceEvents};

    // ================================ Locks ====================================================
    // openMutex: open and stop are exclusive. InitInterface only tries it (err::Busy when held),
    // stop waits. May be followed by writeMutex, commandWriteMutex, commandReadMutex,
    // commandWorkerMutex, discardMutex, traceMutex, ackTimeMutex.
    annotated::Mutex<QMutex> openMutex ZORVIK_ACQUIRED_AFTER(commands.commandMutex)
        ZORVIK_ACQUIRED_BEFORE(commandWorkerMutex);
    // writeMutex: writes to OUT 0x01, pipe recovery, handle release, the last-write members.
    // May be followed by commandWriteMutex, commandReadMutex, traceMutex and the write log's
    // fileMutex.
    mutable annotated::Mutex<QMutex> writeMutex ZORVIK_ACQUIRED_BEFORE(commandWriteMutex);
    // commandWriteMutex: writes to OUT 0x02 and handle release. May be followed by the command
    // channel's commandReadMutex, traceMutex and the write log's fileMutex.
    annotated::Mutex<QMutex> commandWriteMutex ZORVIK_ACQUIRED_BEFORE(commands.commandReadMutex);
    // The command channel's commandMutex, commandWaitMutex and commandReadMutex are declared
    // with it (command_channel.h).
};

} // namespace usbdev
