// Lifecycle of the transport session: construction and wiring to the USB device, open, the two
// disconnect paths and destruction.
#include "transport/transport_session.h"

#include "transport/transport_log.h"
#include "usbdevice/usbdevice.h"

#include <QMetaObject>
#include <QThread>
#include <QtConcurrent/QtConcurrentRun>

#ifdef Q_OS_WIN
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#include <timeapi.h>
#endif

namespace transport {

using usbdev::usbdevice;

// Warnings and worse unless the host asks for more, as every category of the library.
Q_LOGGING_CATEGORY(lcTransport, "zorvik.transport", QtWarningMsg)

TransportSession::TransportSession()
{
#ifdef Q_OS_WIN
    // The 5 ms service timer and the worker's 5 ms waits need 1 ms system timer resolution.
    timeBeginPeriod(1);
#endif
    usbdevice* device = usbdevice::instance();

    connect(device, &usbdevice::terminalResistorStatusReceived, this,
            [this](bool enabled) { onTerminalResistorStatus(enabled); }, Qt::QueuedConnection);
    connect(device, &usbdevice::canDiagnosticStatusReceived, this,
            [this](uchar busState, uchar lastErrorCode, uchar txErrors, uchar rxErrors, uint baseTimeUs) {
                onCanDiagnosticStatus(busState, lastErrorCode, txErrors, rxErrors, baseTimeUs);
            },
            Qt::DirectConnection);
    connect(this, &TransportSession::connectionStateChanged, this,
            [this](bool isConnected) {
                if (!isConnected)
                    diagnosticStatus.clear();
            },
            Qt::DirectConnection);
    // Acknowledgements are settled on the thread that decoded them, in entry order, one packet
    // at a time.
    connect(device, &usbdevice::mcuAcksReceived, this,
            [this](const protocol::ZorvikTxAckBatch& acks, quint64 baseTimeUs) {
                onMcuAcksReceived(acks, baseTimeUs);
            },
            Qt::DirectConnection);
    connect(device, &usbdevice::usbDisconnected, this,
            [this](uint errorCode) { onDeviceDisconnected(errorCode); }, Qt::DirectConnection);

    // One worker per connection; a pool of one keeps it off the global pool.
    workerPool.setMaxThreadCount(1);

    serviceTimer.setTimerType(Qt::PreciseTimer);
    serviceTimer.setInterval(kServiceIntervalMs);
    connect(&serviceTimer, &QTimer::timeout, this, [this] { serviceTx(); });
    // Not started: the service is idle until the first result is queued (serviceIdle).
}

// Disconnects first, while the timer and the signal connections still work, then cuts the device's
// signals, and last gives back the timer resolution with the same value that was requested.
TransportSession::~TransportSession()
{
    if (connected)
        runDisconnectSequence();
    serviceTimer.stop();
    // Nothing of the device may reach this object once its members start to go.
    disconnect(usbdevice::instance(), nullptr, this, nullptr);
    workerPool.waitForDone();
#ifdef Q_OS_WIN
    timeEndPeriod(1);
#endif
}

qint64 TransportSession::now() const
{
    // Milliseconds since the latest open, or 0 before the first one.
    return sessionClock.isValid() ? sessionClock.elapsed() : 0;
}

void TransportSession::setTxResultCallback(TxResultCallback callback)
{
    txResultCallback = std::move(callback);
}

void TransportSession::setBusReportCallback(BusReportCallback callback)
{
    busReportCallback = std::move(callback);
}

// The atomics are read one after another, so the fields need not belong to the same instant;
// sendBody takes a second snapshot for that reason. The plain members are read without a lock, so
// call it on the session's thread.
TransportSession::Snapshot TransportSession::snapshot() const
{
    Snapshot s;
    s.connected = connected;
    s.disconnecting = disconnecting.load();
    s.txRunning = txRunning.load();
    s.txFaulted = txFaulted.load();
    s.lastTxError = lastTxError.load();
    s.writeLostDevice = writeLostDevice.load();
    s.canFd = canFd.load();
    s.terminatorEnabled = terminatorEnabled;
    s.deviceDescription = deviceDescription;
    s.diagnosticStatus = diagnosticStatus;
    return s;
}

TransportSession::PipelineState TransportSession::pipelineState() const
{
    PipelineState s;
    s.disconnecting = disconnecting.load();
    s.txRunning = txRunning.load();
    s.txFaulted = txFaulted.load();
    s.lastTxError = lastTxError.load();
    s.writeLostDevice = writeLostDevice.load();
    return s;
}

void TransportSession::setCanFd(bool fd)
{
    canFd.store(fd);
}

void TransportSession::setTerminatorEnabled(bool enabled)
{
    terminatorEnabled = enabled;
}

bool TransportSession::enqueue(const QList<TxTask>& tasks)
{
    if (tasks.isEmpty())
        return true;
    {
        annotated::Locker lock(queueMutex);
        // The disconnection marks the connection as going before it empties the queue under
        // this lock: tasks queued before that come out of it with a result, later ones would
        // wait for ever and are refused here. (A faulted pipeline's queue is emptied by every
        // service tick, so tasks may still join it.)
        if (disconnecting.load())
            return false;
        const qsizetype before = txQueue.size();
        try {
            for (const TxTask& task : tasks)
                txQueue.append(task);
        } catch (...) {
            txQueue.resize(before);
            throw;
        }
        tasksQueued.store(true);
    }
    workerWake.kick();
    return true;
}

// Starts receiving, identifies the adapter, opens the channel, switches the terminator off and
// prepares writing; only then are the connection flags set and the worker started. Each failing
// step goes through failOpen.
bool TransportSession::open(bool fd, int channelIndex, int nominalBitrate, int nominalPrescaler,
                            int nominalTimeSeg1, int nominalTimeSeg2, int nominalSjw, int dataBitrate,
                            int dataPrescaler, int dataTimeSeg1, int dataTimeSeg2, int dataSjw)
{
    usbdevice* device = usbdevice::instance();

    device->stop();
    // Calls still queued from an earlier connection carry its old number and do nothing when they
    // run.
    connectionEpoch.fetch_add(1);
    // Cleared before the device starts, because a loss during the open sets it again and the
    // checks below look for that. Clearing it later would hide such a loss.
    disconnecting.store(false);

    if (!device->InitInterface()) {
        failOpen();
        return false;
    }
    device->start(QThread::TimeCriticalPriority);

    QByteArray reply;
    if (!device->SendCommandSync(protocol::cmd::ReadDevice, protocol::GetReadDeviceCmd(), reply, 1000)) {
        failOpen();
        return false;
    }
    deviceDescription = protocol::ParseDeviceInfo(reply.constData(), static_cast<int>(reply.size()));
    if (deviceDescription.isEmpty() || disconnecting.load()) {
        failOpen();
        return false;
    }

    protocol::CanBaudConfig baud;
    baud.canFd = fd ? 1 : 0;
    baud.channel = static_cast<quint8>(channelIndex & 0xFF);
    baud.nominalBitrate = static_cast<quint32>(nominalBitrate);
    baud.nominalPrescaler = static_cast<quint16>(nominalPrescaler);
    baud.nominalTimeSeg1 = static_cast<quint8>(nominalTimeSeg1);
    baud.nominalTimeSeg2 = static_cast<quint8>(nominalTimeSeg2);
    // Sent as passed, so the caller must already supply the SJW in the form the open command
    // carries.
    baud.nominalSjw = static_cast<quint8>(nominalSjw);
    baud.dataBitrate = static_cast<quint32>(dataBitrate);
    baud.dataPrescaler = static_cast<quint16>(dataPrescaler);
    baud.dataTimeSeg1 = static_cast<quint8>(dataTimeSeg1);
    baud.dataTimeSeg2 = static_cast<quint8>(dataTimeSeg2);
    baud.dataSjw = static_cast<quint8>(dataSjw);
    reply.clear();
    if (!device->SendCommandSync(protocol::cmd::OpenCan, protocol::GetOpenCanCmd(baud), reply, 1000)
        || reply.size() != 2 || static_cast<quint8>(reply.at(1)) != 1) {
        failOpen();
        return false;
    }

    // The terminator starts switched off on every open; its state is learnt from the adapter.
    if (!device->WriteCommand(protocol::GetSetTerminalResistorCmd(baud.channel, false))) {
        failOpen();
        return false;
    }

    if (!device->beginSynchronousTx() || disconnecting.load()) {
        failOpen();
        return false;
    }

    canFd.store(fd);
    connected = true;
    channel = baud.channel;
    device->allowDataWrites();
    // Must be set before the worker is started below, since a cleared flag is what ends the
    // worker.
    txRunning.store(true);
    this->nominalBitrate = nominalBitrate;
    this->dataBitrate = fd ? dataBitrate : 0;
    busPaced.store(true);
    // Looked up once per connection: the environment's lock is not for every write.
    traceWrites.store(qEnvironmentVariableIsSet("ZORVIK_TRACE_TX"));
    {
        // The acknowledgement slot reads the clock under this lock on the receive threads,
        // which already run.
        annotated::Locker lock(pendingMutex);
        sessionClock.start();
    }

    workerFuture = QtConcurrent::run(&workerPool, [this] { txThreadWorker(); });

    emit connectionStateChanged(true);
    return true;
}

// Undoes a partial open. Marking the session as disconnecting makes reports that are still queued
// be ignored. While connected is set it does nothing.
void TransportSession::failOpen()
{
    if (!connected) {
        disconnecting.store(true);
        usbdevice::instance()->stop();
    }
}

void TransportSession::disconnectDevice()
{
    if (!connected)
        return;
    runDisconnectSequence();
}

void TransportSession::onUsbDisconnected(unsigned errorCode)
{
    if (!connected)
        return;
    ZORVIK_LOG_WARNING(lcTransport) << "[USB] Disconnected, Windows error:" << errorCode;
    if (connected)
        runDisconnectSequence();
}

// The order matters: flags first, then waking and aborting, then waiting for the worker, and only
// then the clean-up of what it left. It blocks until the worker has ended.
void TransportSession::runDisconnectSequence()
{
    usbdevice* device = usbdevice::instance();

    // A loss still queued for this connection now has an outdated number and cannot tear down the
    // next one.
    connectionEpoch.fetch_add(1);
    connected = false;
    disconnecting.store(true);
    txRunning.store(false);

    // Kicked after txRunning is cleared; a worker woken earlier could see the flag still set and
    // go back to waiting.
    workerWake.kick();
    device->cancelDataWrites();

    // The worker notices the cleared flag within 5 ms or when its aborted write returns, and
    // settles every frame still in flight before it ends.
    workerFuture.waitForFinished();
    // Also retires the pool's idle thread, so no thread of this connection outlives it.
    workerPool.waitForDone();

    // Runs once the worker has ended, so nothing takes tasks from the queue at the same time.
    cancelTx(false);
    device->stop();
    // One last pass by hand, so that its work is done before listeners hear of the disconnect
    // instead of at the next timer tick.
    serviceTx();
    device->reportReceiveDiagnostics();

    emit connectionStateChanged(false);
}

void TransportSession::onTerminalResistorStatus(bool enabled)
{
    // The call was queued and may run after the connection has gone; the state of the old one must
    // not be stored.
    if (disconnecting.load()) {
        qCInfo(lcTransport) << "[R120 UI] Report ignored: no active connection";
        return;
    }
    terminatorEnabled = enabled;
    qCInfo(lcTransport) << "[R120 UI]" << (enabled ? "已接入" : "已断开");
}

void TransportSession::onCanDiagnosticStatus(uchar busState, uchar lastErrorCode, uchar txErrors,
                                             uchar rxErrors, uint baseTimeUs)
{
    const quint64 epoch = connectionEpoch.load();
    QMetaObject::invokeMethod(
        this,
        [this, epoch, busState, lastErrorCode, txErrors, rxErrors, baseTimeUs] {
            if (connectionEpoch.load() != epoch || disconnecting.load())
                return;
            QVariantMap status;
            status.insert(QStringLiteral("received"), true);
            status.insert(QStringLiteral("bus_state"), static_cast<int>(busState));
            status.insert(QStringLiteral("last_error_code"), static_cast<int>(lastErrorCode));
            status.insert(QStringLiteral("tx_error_count"), static_cast<int>(txErrors));
            status.insert(QStringLiteral("rx_error_count"), static_cast<int>(rxErrors));
            status.insert(QStringLiteral("base_time_us"), static_cast<uint>(baseTimeUs));
            diagnosticStatus = status;
            // Each report, not only the last: a burst of changes between two reads of the status
            // must reach the caller whole.
            if (busReportCallback)
                busReportCallback(busState, lastErrorCode, txErrors, rxErrors, baseTimeUs);
        },
        Qt::QueuedConnection);
}

// Split in two: the reporting thread sets the atomics and aborts writes at once, while the
// teardown, which waits for the worker and changes plain members, is posted to this object's
// thread.
void TransportSession::onDeviceDisconnected(uint errorCode)
{
    const quint64 epoch = connectionEpoch.load();
    // Set before the writes are aborted. sendBody counts on this order: when it sees the fault
    // caused by the abort, a fresh snapshot already shows the loss.
    disconnecting.store(true);
    txRunning.store(false);
    workerWake.kick();
    usbdevice::instance()->cancelDataWrites();
    QMetaObject::invokeMethod(
        this,
        [this, epoch, errorCode] {
            if (connectionEpoch.load() == epoch)
                onUsbDisconnected(errorCode);
        },
        Qt::QueuedConnection);
}

void TransportSession::postUsbDisconnected(unsigned errorCode)
{
    writeLostDevice.store(errorCode != 0 ? errorCode : drivers::err::DeviceNotConnected);
    const quint64 epoch = connectionEpoch.load();
    QMetaObject::invokeMethod(
        this,
        [this, epoch, errorCode] {
            if (connectionEpoch.load() == epoch)
                onUsbDisconnected(errorCode);
        },
        Qt::QueuedConnection);
}

} // namespace transport
