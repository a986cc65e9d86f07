// The device object itself: the single instance, construction and destruction, and the
// diagnostic members, which hand their work to the diagnostics components.
#include "usbdevice/usbdevice.h"

#include "usbdevice/diagnostics/diag_log.h"
#include "usbdevice/diagnostics/diagnostic_paths.h"
#include "usbdevice/diagnostics/write_log.h"
#include "usbdevice/usb_logging.h"

#include <QMetaType>

#include <system_error>
#include <thread>

namespace usbdev {

usbdevice* usbdevice::instance()
{
    // Destroyed at process exit, after main() has returned and possibly after the host's
    // application object is gone; the destructor copes with that. Not in a child forked after
    // use: its copy belongs to the parent, whose receivers it cannot join (a thread object
    // destroyed while it seems to run would even end the process), so it is left alone.
    struct Owner {
        usbdevice* device = new usbdevice;
        ~Owner()
        {
            if (!inheritedByFork())
                delete device;
        }
    };
    static Owner owner;
    return owner.device;
}

void usbdevice::registerMetaTypes()
{
    qRegisterMetaType<protocol::CanFrame>();
    qRegisterMetaType<QList<protocol::CanFrame>>();
    qRegisterMetaType<protocol::CanFrame>("CanFrame");
    qRegisterMetaType<QList<protocol::CanFrame>>("QList<CanFrame>");
}

usbdevice::usbdevice()
    : QThread(nullptr)
{
    // From here on a forked child leaves this object alone.
    (void)usableInThisProcess();
    deviceClock.start();
    // Everything the destructor may touch at process exit is constructed before this object
    // finishes construction, so it is destroyed after it (reverse order of construction).
    touchUsbLoggingCategories();
    (void)usbdev::diagnostics::lcUsbDiag();
    (void)usbdev::diagnostics::DiagnosticPaths::applicationDir();
    (void)usbdev::diagnostics::DiagnosticPaths::appDataDir();
    (void)usbdev::diagnostics::DiagnosticPaths::executablePath();
    // Qt builds its message-pattern state on the first message; build it now so that it, too,
    // outlives this object (the receivers log until the destructor has joined them).
    (void)qFormatLogMessage(QtDebugMsg, QMessageLogContext(), QString());
    registerMetaTypes();
    // The receive loop's thread is named after this object; Qt would take the class name with
    // its namespace ("usbdev::usbdevice", cut to 15 characters by Linux) for a thread without a
    // name, and tools that list the process's threads know it as "usbdevice".
    setObjectName(QStringLiteral("usbdevice"));

    // Qt grows an object's signal table on the first connection to a signal and reads it
    // without synchronisation when this thread object emits started(). Connecting to the last
    // signal first sizes the table once, before any receiver thread exists, so the connections
    // that callers make while the receivers start never reallocate it.
    //
    // The synchronous command learns of its reply and of its cancellation through connections
    // made here once, not per command: Qt neither synchronises a connection made or dropped
    // while another thread emits that signal, nor keeps a receiver alive that another thread is
    // posting to. These run on the emitting thread and reach the waiting loop under
    // commandWaitMutex.
    connect(this, &usbdevice::commandsCancelled, this, [this] { commands.endWait(true, 0, nullptr); },
            Qt::DirectConnection);
    connect(this, &usbdevice::usbDisconnected, this,
            [this](unsigned int error) { commands.endWait(true, 0, nullptr, error != 0 ? error : drivers::err::DeviceNotConnected); },
            Qt::DirectConnection);
    connect(this, &usbdevice::cmdResponseReceived, this,
            [this](unsigned char code, const QByteArray& response) { commands.endWait(false, code, &response); },
            Qt::DirectConnection);

    link.ops = drivers::activeDriver().table;
    link.ops.deviceOpener = nullptr;
    writeErrorsLogPath = usbdev::diagnostics::defaultWriteErrorsLogPath();
    discardAccounting = std::make_unique<usbdev::diagnostics::DiscardLog>();
}

void usbdevice::stopAtExit()
{
    // Runs before the destruction of everything that existed when the receivers first started
    // (Qt's and the driver's process-wide state among them), so the receivers never run while
    // those go away. The destructor's own stop then finds nothing to do. A forked child's
    // receivers, handles and locks are the parent's: its exit leaves them as they are.
    if (inheritedByFork())
        return;
    runOnOwnThread([] { instance()->stop(); });
}

void usbdevice::runOnOwnThread(const std::function<void()>& work)
{
    // Qt keeps a per-thread record for every thread that touches its objects (a log line is
    // enough) and frees it when that thread ends. The exiting main thread never ends, so a
    // record made for it here would be left behind; a short-lived thread of our own releases
    // everything it made when it is joined.
#ifdef Q_OS_WIN
    // In the library on Windows this runs in the detach notification, with the loader lock
    // held: a new thread cannot start until that lock is released, so joining one would hang
    // the host's exit or its unloading of the library. The exiting thread does the work itself.
    work();
#else
    std::thread helper;
    try {
        helper = std::thread(work);
    } catch (const std::system_error&) {
        // No thread to be had (resource limits): leaving a record behind beats ending the
        // process from a destructor.
        work();
        return;
    }
    helper.join();
#endif
}

usbdevice::~usbdevice()
{
    // Runs at process exit: the receivers must be joined before the thread object goes, and
    // the close report is the last word of the process about its receive path. Neither needs an
    // application object.
    runOnOwnThread([this] {
        stop();
        reportReceiveDiagnostics();
    });
}

void usbdevice::setDeviceOpener(DeviceOpener opener)
{
    annotated::Locker open(openMutex);
    annotated::Locker write(writeMutex);
    annotated::Locker command(commandWriteMutex);
    commands.whileReaderHeld([&] { link.ops.deviceOpener = std::move(opener); });
}

bool usbdevice::setDriverTableOverride(std::optional<drivers::DriverTable> table)
{
    annotated::Locker open(openMutex);
    if (isInterfaceOpen() || isDeviceFileOpen())
        return false;
    driverTableOverride = std::move(table);
    if (driverTableOverride)
        driverTableOverride->deviceOpener = nullptr;
    // Applied at once so that calls made while closed already see it.
    refreshDriverTable();
    return true;
}

void usbdevice::refreshDriverTable()
{
    // Called with openMutex held while the device is closed. The write and read locks keep
    // writers, command writers and the polled reader away from the table while it changes.
    drivers::DriverTable table = driverTableOverride ? *driverTableOverride : drivers::activeDriver().table;
    annotated::Locker write(writeMutex);
    annotated::Locker command(commandWriteMutex);
    commands.whileReaderHeld([this, &table] {
        table.deviceOpener = std::move(link.ops.deviceOpener);
        link.ops = std::move(table);
    });
}

void usbdevice::resetDiagnosticsForTesting()
{
    annotated::Locker open(openMutex);
    annotated::Locker write(writeMutex);
    writeErrorsLogPath = usbdev::diagnostics::defaultWriteErrorsLogPath();
    discardAccounting = std::make_unique<usbdev::diagnostics::DiscardLog>();
}

bool usbdevice::hasCommandWorker() const
{
    annotated::Locker lock(commandWorkerMutex);
    return commandWorker != nullptr;
}

usbdevice::LinkState usbdevice::linkState() const
{
    LinkState s;
    s.interfaceOpen = isInterfaceOpen();
    s.deviceFileOpen = isDeviceFileOpen();
    s.pipeIds = link.pipeIds.load();
    s.deviceSpeed = link.deviceSpeed.load();
    s.inMaxPacketSize = link.inMaxPacketSize.load();
    s.RX81Running = RX81Running.load();
    s.commandWorkerRunning = commandWorkerRunning.load();
    s.synchronousTx = link.synchronousTx.load();
    s.cancelRequested = link.cancelRequested.load();
    return s;
}

usbdevice::WriteState usbdevice::writeState() const
{
    WriteState s;
    s.configuredPipeTimeoutMs = configuredPipeTimeoutMs.load();
    {
        annotated::Locker lock(writeMutex);
        s.lastSuccessfulWriteSeq = lastSuccessfulWriteSeq;
        s.lastSuccessfulWriteBytes = lastSuccessfulWriteBytes;
        s.lastSuccessfulWriteTimeMs = lastSuccessfulWriteTimeMs;
        s.lastWriteFrameCount = lastWriteFrameCount;
    }
    s.deviceRecoveryNeeded = deviceRecoveryNeeded.load();
    s.OUTPipeResetPending = OUTPipeResetPending.load();
    s.OUTRecoveryAttempts = OUTRecoveryAttempts.load();
    s.OUTRecoveryFailures = OUTRecoveryFailures.load();
    return s;
}

usbdevice::ReceiveStatistics usbdevice::receiveStatistics() const
{
    ReceiveStatistics s;
    s.RX81Bytes = RX81Bytes.load();
    s.fragmentBytes = fragmentBytes.load();
    s.maxRxLength = maxRxLength.value();
    s.lastRx81TimeMs = lastRx81TimeMs.load();
    s.ACK81 = ACK81.load();
    s.ACK82 = ACK82.load();
    s.sameSeqACKs = sameSeqACKs.load();
    s.lastAck = lastAck.load();
    s.lastAckTimeMs = lastAckTimeMs.load();
    return s;
}

usbdevice::TimeBase usbdevice::timeBase() const
{
    TimeBase s;
    s.hostTimeBaseUs = hostTimeBaseUs.load();
    s.openCanParamByte = openCanParamByte.load();
    return s;
}

usbdev::diagnostics::DiscardLog::Counters usbdevice::discardCounters() const
{
    return discardAccounting->counters();
}

// ---- Diagnostics -------------------------------------------------------------------------------

void usbdevice::recordTrace(char kind, unsigned short seq, int value, const QByteArray& data)
{
    traceEvents.record(kind, seq, value, data);
}

bool usbdevice::noteRxLength(unsigned long length, unsigned char endpoint)
{
    return maxRxLength.note(quint32(length), endpoint);
}

void usbdevice::noteRxDiscard(const QByteArray& data, unsigned char endpoint, const QString& reason,
                              bool closeResidual)
{
    discardAccounting->noteRxDiscard(data, endpoint, reason, closeResidual);
}

void usbdevice::appendUsbWriteDiagnostic(const QString& text)
{
    usbdev::diagnostics::appendUsbWriteDiagnostic(writeErrorsLogPath, text);
}

void usbdevice::saveAckTimeoutDiagnostic(const QString& text)
{
    usbdev::diagnostics::AckTimeoutContext context;
    context.RX81Running = RX81Running.load();
    context.RX81Bytes = RX81Bytes.load();
    context.fragmentBytes = fragmentBytes.load();
    context.ACK81 = ACK81.load();
    context.ACK82 = ACK82.load();
    context.lastAck = lastAck.load();
    context.OUTRecoveryAttempts = OUTRecoveryAttempts.load();
    context.OUTRecoveryFailures = OUTRecoveryFailures.load();
    context.OUTPipeResetPending = OUTPipeResetPending.load();
    context.deviceRecoveryNeeded = deviceRecoveryNeeded.load();
    // Called on the transmit worker: formatting and writing the report (megabytes with busy
    // traffic) would hold up transmission.
    ackTimeoutReports.submit(text, context);
}

void usbdevice::finishAckTimeoutReports()
{
    ackTimeoutReports.finish();
}

void usbdevice::reportReceiveDiagnostics()
{
    qint32 seq;
    quint32 frameCount;
    {
        annotated::Locker lock(writeMutex);
        seq = lastSuccessfulWriteSeq;
        frameCount = lastWriteFrameCount;
    }
    discardAccounting->reportReceiveDiagnostics(lastAck.load(), seq, frameCount);
}

usbdevice::WriteStatistics usbdevice::writeStatistics() const
{
    WriteStatistics s;
    s.requestedBytes = USBRequestedBytes.load();
    s.successfulBytes = USBSuccessfulBytes.load();
    s.failedBytes = USBFailedBytes.load();
    s.failureCount = USBFailureCount.load();
    return s;
}

quint64 usbdevice::expandAckTimeUs(unsigned deviceTimeUs)
{
    return ackAnchor.expand(hostTimeBaseUs.load(), quint32(deviceTimeUs));
}

void usbdevice::recordAckDecision(unsigned short seq, int resultCode, AckDecision decision)
{
    traceEvents.record('A', seq, usbdev::diagnostics::ackDecisionValue(decision, resultCode));
}

bool usbdevice::isUsbDisconnectedError(unsigned long errorCode)
{
    switch (errorCode) {
    case drivers::err::InvalidHandle:
    case drivers::err::BadCommand:
    case drivers::err::NoSuchDevice:
    case drivers::err::DeviceNotConnected:
        return true;
    default:
        return false;
    }
}

} // namespace usbdev
