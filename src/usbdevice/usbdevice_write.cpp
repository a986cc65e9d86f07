// Bulk OUT writes: the blocking transmit-batch write to OUT 0x01, the overlapped write used for
// commands, the OUT 0x01 recovery after a time-out, and the switches of the data path.
#include "usbdevice/usbdevice.h"

#include "usbdevice/usb_logging.h"

#include "common/le_bytes.h"

#include <algorithm>

namespace usbdev {

namespace {

using drivers::lastError;
using drivers::setLastError;
namespace err = drivers::err;

// Turns bytes into lowercase hex pairs with spaces between, so 5A A5 32 becomes "5a a5 32".
// fromRawData only borrows the caller's bytes, but toHex builds a new array while the borrow
// lasts, so the returned string does not depend on the buffer. Null data or a length of zero or
// less gives an empty string.
QString hexSpaced(const unsigned char* data, qsizetype length)
{
    if (!data || length <= 0)
        return QString();
    return QString::fromLatin1(
        QByteArray::fromRawData(reinterpret_cast<const char*>(data), length).toHex(' '));
}

// The two counts mean something only while isBatch is true. The -1 marks a packet that is not a
// batch: the failure report prints it as it is, writeTxPacket stores 0 in its place.
struct BatchShape {
    bool isBatch = false;
    int frameCount = -1;
    int payloadBytes = -1;
};

// A transmit batch starts 5A A5 32, carries its frame count in byte 3 and its payload length,
// little-endian, in bytes 6 and 7.
BatchShape batchShape(const unsigned char* data, unsigned long length)
{
    BatchShape shape;
    // More than 7 bytes are required because byte 7, the high half of the payload length, is the
    // last one read. With byte 3 = 03 and bytes 6 and 7 = 40 00 the result is 3 frames and 64
    // payload bytes.
    if (data && length > 7 && data[0] == 0x5A && data[1] == 0xA5 && data[2] == 0x32) {
        shape.isBatch = true;
        shape.frameCount = data[3];
        shape.payloadBytes = le::read16(data + 6);
    }
    return shape;
}

// Only the two codes that the write paths assign themselves get a name; another code reads
// WIN32_ERROR, and the report prints its number beside it. The results are string literals, so
// nobody has to free them.
const char* errorName(quint32 error)
{
    switch (error) {
    case err::SemTimeout:
        return "ERROR_SEM_TIMEOUT";
    case err::WriteFault:
        return "ERROR_WRITE_FAULT";
    default:
        return "WIN32_ERROR";
    }
}

} // namespace

// Age of a time stamp in milliseconds. A stamp of -1 stands for "no time" and comes back as -1; a
// negative difference is raised to 0, so it cannot be mistaken for that mark. Stamp 1500 at time
// 1730 gives 230, at time 1480 it gives 0.
qint64 usbdevice::ageMs(qint64 timeMs) const
{
    if (timeMs == -1)
        return -1;
    return std::max<qint64>(0, nowMs() - timeMs);
}

// Formats the state around a failed writeTxPacket and changes nothing. The "DuringWrite" figures
// are the counters loaded here minus the values the caller took before the write. The counters are
// loaded one by one while other threads may advance them, so they are close to each other in time
// but not one exact snapshot.
QString usbdevice::buildSyncWriteReport(const unsigned char* data, unsigned long length, unsigned short seq,
                                        quint32 error, bool writeReturned, quint32 driverError,
                                        quint32 reportedTransferred, quint64 confirmedBytes,
                                        qint64 elapsedMs, quint64 rxBefore, quint64 acksBefore)
{
    // Called with writeMutex held, so the last-write members are read under it.
    const BatchShape shape = batchShape(data, length);
    // At most 4096 bytes are dumped: a length of 512 is shown whole, 10000 shows 4096 and sets
    // dataDumpTruncated=1, and null data shows none.
    const unsigned long dumpBytes = !data ? 0 : (length <= 7 ? length : std::min<unsigned long>(length, 4096));
    const quint64 rxAfter = RX81Bytes.load();
    const quint64 ack81 = ACK81.load();
    const quint64 ack82 = ACK82.load();
    const quint64 acksAfter = ack81 + ack82;
    // One load keeps the three packed parts consistent: endpoint in bits 24 to 31, status in bits
    // 16 to 23, sequence number in the low 16. 0x81000012 reads as endpoint 0x81, status 0,
    // sequence 18. An endpoint of 0 means there is no ACK to show.
    const quint32 last = lastAck.load();
    const quint8 lastEndpoint = quint8(last >> 24);

    // Each arg() fills the lowest-numbered marker still left, so the calls must stay in the order
    // of the markers; a field added in the middle means renumbering those after it.
    QString report = QStringLiteral(
                         "[USB WRITE FAILURE] stage=USB_OUT_WRITE mode=synchronous\n"
                         "error=%1 errorName=%2 seq=%3 pipe=0x01 configuredPipeTimeoutMs=%4 elapsedMs=%5\n"
                         "WritePipeReturned=%6 driverError=%7 requestedBytes=%8 driverReportedTransferred=%9 "
                         "confirmedSuccessfulBytes=%10\n"
                         "batchFrameCount=%11 batchPayloadBytes=%12 dataDumpBytes=%13 dataDumpTruncated=%14\n")
                         .arg(error)
                         .arg(QLatin1String(errorName(error)))
                         .arg(seq)
                         .arg(configuredPipeTimeoutMs.load())
                         .arg(elapsedMs)
                         .arg(writeReturned ? 1 : 0)
                         .arg(driverError)
                         .arg(quint64(length))
                         .arg(reportedTransferred)
                         .arg(confirmedBytes)
                         .arg(shape.frameCount)
                         .arg(shape.payloadBytes)
                         .arg(quint64(dumpBytes))
                         .arg(dumpBytes < length ? 1 : 0);
    report += QStringLiteral(
                  "RX81Running=%1 RX81BytesBefore=%2 RX81BytesAfter=%3 RX81BytesDuringWrite=%4 fragmentBytes=%5 "
                  "lastRX81AgeMs=%6\n"
                  "ACKsBefore=%7 ACKsAfter=%8 ACKsDuringWrite=%9 ACK81=%10 ACK82=%11 lastACKAgeMs=%12\n"
                  "lastAckPresent=%13 lastAckEndpoint=0x%14 lastAckSeq=%15 lastAckStatus=%16\n")
                  .arg(RX81Running.load() ? 1 : 0)
                  .arg(rxBefore)
                  .arg(rxAfter)
                  .arg(rxAfter - rxBefore)
                  .arg(fragmentBytes.load())
                  .arg(ageMs(lastRx81TimeMs.load()))
                  .arg(acksBefore)
                  .arg(acksAfter)
                  .arg(acksAfter - acksBefore)
                  .arg(ack81)
                  .arg(ack82)
                  .arg(ageMs(lastAckTimeMs.load()))
                  .arg(lastEndpoint != 0 ? 1 : 0)
                  .arg(uint(lastEndpoint), 2, 16, QLatin1Char('0'))
                  .arg(last & 0xFFFFu)
                  .arg((last >> 16) & 0xFFu);
    // The caller has already counted this failure and set the recovery flag, so these totals
    // include the write being reported. The hex dump goes in last.
    report += QStringLiteral(
                  "lastSuccessfulWriteSeq=%1 lastSuccessfulWriteBytes=%2 lastSuccessfulWriteAgeMs=%3\n"
                  "USBRequestedBytes=%4 USBSuccessfulBytes=%5 USBFailedBytes=%6 USBFailureCount=%7\n"
                  "cancelRequested=%8 endpointNeedsRecovery=%9\n"
                  "driverReportedTransferred on failure is diagnostic only; it does not confirm MCU/CAN delivery.\n"
                  "packetHex=%10")
                  .arg(lastSuccessfulWriteSeq)
                  .arg(lastSuccessfulWriteBytes)
                  .arg(ageMs(lastSuccessfulWriteTimeMs))
                  .arg(USBRequestedBytes.load())
                  .arg(USBSuccessfulBytes.load())
                  .arg(USBFailedBytes.load())
                  .arg(USBFailureCount.load())
                  .arg(link.cancelRequested.load() ? 1 : 0)
                  .arg(deviceRecoveryNeeded.load() ? 1 : 0)
                  .arg(hexSpaced(data, qsizetype(dumpBytes)));
    return report;
}

bool usbdevice::writeTxPacket(const unsigned char* data, unsigned long length, unsigned short seq,
                              unsigned long timeoutMs)
{
    annotated::Locker lock(writeMutex);
    const drivers::InterfaceHandle iface = link.winUsbHandle.load();
    if (!link.synchronousTx.load() || !iface) {
        setLastError(err::InvalidHandle);
        return false;
    }
    if (link.cancelRequested.load()) {
        setLastError(err::OperationAborted);
        return false;
    }
    if ((!data && length > 0) || length > 0xFFFFFFFFul) {
        // Nothing the driver could be handed safely.
        setLastError(err::InvalidParameter);
        return false;
    }

    const quint32 timeout = timeoutMs == 0 ? 1u : quint32(std::min<unsigned long>(timeoutMs, kSyncTxPipeTimeoutMs));
    if (qint32(timeout) != configuredPipeTimeoutMs.load()) {
        if (!link.ops.setPipePolicy(iface, kPipeDataOut, drivers::policy::PipeTransferTimeout, 4, &timeout))
            return false;
        configuredPipeTimeoutMs.store(qint32(timeout));
    }

    const quint64 rxBefore = RX81Bytes.load();
    const quint64 acksBefore = ACK81.load() + ACK82.load();
    QElapsedTimer timer;
    timer.start();

    USBRequestedBytes.fetch_add(length);
    const QByteArray packet = data ? QByteArray(reinterpret_cast<const char*>(data), qsizetype(length)) : QByteArray();
    recordTrace('T', seq, 0, packet);

    uint32_t transferred = 0;
    const bool written = link.ops.writePipe(iface, kPipeDataOut, data, uint32_t(length), &transferred, nullptr);
    const uint32_t callError = written ? 0 : lastError();

    quint32 error;
    quint32 driverError;
    quint64 confirmed;
    if (written && transferred == length) {
        USBSuccessfulBytes.fetch_add(length);
        recordTrace('W', seq, 0, packet);
        lastSuccessfulWriteSeq = seq;
        deviceRecoveryNeeded.store(false);
        OUTPipeResetPending.store(false);
        const BatchShape shape = batchShape(data, length);
        lastWriteFrameCount = shape.isBatch ? quint32(shape.frameCount) : 0;
        lastSuccessfulWriteBytes = quint32(length);
        lastSuccessfulWriteTimeMs = nowMs();
        setLastError(0);
        return true;
    }
    if (written || callError == 0) {
        // A short write, or a failure the driver did not explain.
        confirmed = written ? std::min<quint64>(transferred, length) : 0;
        USBSuccessfulBytes.fetch_add(confirmed);
        recordTrace('W', seq, int(err::WriteFault), packet);
        USBFailedBytes.fetch_add(length - confirmed);
        USBFailureCount.fetch_add(1);
        error = err::WriteFault;
        driverError = 0;
    } else {
        recordTrace('W', seq, int(callError), packet);
        USBFailedBytes.fetch_add(length);
        USBFailureCount.fetch_add(1);
        confirmed = 0;
        if (callError == err::SemTimeout) {
            deviceRecoveryNeeded.store(true);
            OUTPipeResetPending.store(true);
        }
        error = callError;
        driverError = callError;
    }

    const QString report = buildSyncWriteReport(data, length, seq, error, written, driverError, transferred,
                                                confirmed, timer.elapsed(), rxBefore, acksBefore);
    appendUsbWriteDiagnostic(report);
    setLastError(error);
    return false;
}

// Chooses the lock by pipe. Data writes share writeMutex with writeTxPacket and the recovery;
// commands have their own mutex, so a command need not wait for a data write that is blocked.
bool usbdevice::WriteToBulkEndpoint(unsigned char pipeId, const unsigned char* data, unsigned long length)
{
    const bool dataWrite = pipeId == link.pipeIds.load().dataOut;
    if (dataWrite) {
        annotated::Locker lock(writeMutex);
        return writeOverlappedLocked(pipeId, true, data, length);
    }
    annotated::Locker lock(commandWriteMutex);
    return writeOverlappedLocked(pipeId, false, data, length);
}

bool usbdevice::writeOverlappedLocked(unsigned char pipeId, bool dataWrite, const unsigned char* data,
                                      unsigned long length)
{
    const drivers::InterfaceHandle iface = link.winUsbHandle.load();
    if (!iface || pipeId == 0) {
        setLastError(err::InvalidHandle);
        return false;
    }
    if (dataWrite && link.cancelRequested.load()) {
        setLastError(err::OperationAborted);
        return false;
    }
    if ((!data && length > 0) || length > 0xFFFFFFFFul) {
        setLastError(err::InvalidParameter);
        return false;
    }

    const drivers::EventHandle event = drivers::createEvent();
    if (!event)
        return false;
    QElapsedTimer timer;
    timer.start();
    if (dataWrite)
        USBRequestedBytes.fetch_add(length);

    drivers::Overlapped overlapped;
    overlapped.event = event;
    uint32_t transferred = 0;
    const bool submitted = link.ops.writePipe(iface, pipeId, data, uint32_t(length), &transferred, &overlapped);
    const uint32_t submitError = submitted ? 0 : lastError();
    uint32_t waitResult = 0;
    bool resultOk = false;
    uint32_t completionError = 0;
    if (submitted || submitError == err::IoPending) {
        if (!submitted) {
            waitResult = link.ops.waitWrite(event, kCommandWriteWaitMs);
            if (waitResult != drivers::kWaitObject0)
                link.ops.abortPipe(iface, pipeId); // ends the write; its result follows
        }
        resultOk = link.ops.getOverlappedResultWrite(iface, &overlapped, &transferred, true);
        if (!resultOk)
            completionError = lastError();
    } else {
        completionError = submitError;
        transferred = 0;
    }

    quint64 completed = 0;
    bool success = false;
    if (resultOk) {
        if (transferred == length) {
            success = true;
            completed = length;
        } else {
            completed = std::min<quint64>(transferred, length);
            completionError = 0;
        }
    }
    drivers::closeEvent(event);

    quint32 error = 0;
    if (success) {
        if (dataWrite)
            USBSuccessfulBytes.fetch_add(length);
    } else if (dataWrite) {
        if (link.cancelRequested.load()) {
            error = err::OperationAborted;
        } else if (waitResult == drivers::kWaitTimeout || completionError == err::SemTimeout) {
            error = err::SemTimeout;
            deviceRecoveryNeeded.store(true);
            OUTPipeResetPending.store(true);
        } else if (completionError == 0) {
            error = err::WriteFault;
        } else {
            error = completionError;
        }
        USBSuccessfulBytes.fetch_add(completed);
        USBFailedBytes.fetch_add(length - completed);
        USBFailureCount.fetch_add(1);
    } else {
        if (waitResult == drivers::kWaitTimeout)
            error = err::SemTimeout;
        else if (completionError == 0)
            error = err::WriteFault;
        else
            error = completionError;
    }

    if (success && !qEnvironmentVariableIsSet("ZORVIK_TRACE_TX")) {
        setLastError(0);
        return true;
    }
    const qsizetype headerBytes = qsizetype(std::min<unsigned long>(length, 11));
    const QString line =
        QStringLiteral("USB OUT pipe=%1 requested=%2 completed=%3 submit=%4 wait=%5 completion=%6 error=%7 "
                       "elapsedMs=%8 header=%9")
            .arg(uint(pipeId))
            .arg(quint64(length))
            .arg(completed)
            .arg(submitError)
            .arg(waitResult)
            .arg(completionError)
            .arg(error)
            .arg(timer.elapsed())
            .arg(data ? QString::fromLatin1(QByteArray::fromRawData(reinterpret_cast<const char*>(data), headerBytes)
                                                .toHex())
                      : QString());
    if (success) {
        qCInfo(lcUsbTx).noquote() << line;
        setLastError(0);
        return true;
    }
    appendUsbWriteDiagnostic(
        QStringLiteral("[USB WRITE FAILURE] mode=overlapped\n%1\ndriverReportedTransferred=%2 (failure does not "
                       "confirm CAN delivery)")
            .arg(line)
            .arg(transferred));
    setLastError(error);
    return false;
}

bool usbdevice::recoverDataOutPipe(unsigned short seq)
{
    annotated::Locker lock(writeMutex);
    if (link.cancelRequested.load()) {
        setLastError(err::OperationAborted);
        return false;
    }
    const drivers::InterfaceHandle iface = link.winUsbHandle.load();
    if (!link.synchronousTx.load() || !iface || link.pipeIds.load().dataOut != kPipeDataOut) {
        setLastError(err::InvalidHandle);
        return false;
    }
    if (!OUTPipeResetPending.load()) {
        setLastError(0);
        return true;
    }

    QElapsedTimer timer;
    timer.start();
    const quint64 attempt = OUTRecoveryAttempts.fetch_add(1) + 1;
    const quint64 rxBefore = RX81Bytes.load();
    const quint64 acksBefore = ACK81.load() + ACK82.load();

    const char* stage = "ABORT_OUT_01";
    quint32 error = 0;
    bool success = false;
    recordTrace('P', seq, 0, QByteArrayLiteral("abort_out_01_begin"));
    if (!link.ops.abortPipe(iface, kPipeDataOut)) {
        error = lastError() ? lastError() : quint32(err::GenFailure);
    } else if (link.cancelRequested.load()) {
        error = err::OperationAborted;
    } else {
        stage = "RESET_OUT_01";
        recordTrace('P', seq, 0, QByteArrayLiteral("reset_out_01_begin"));
        if (!link.ops.resetPipe(iface, kPipeDataOut)) {
            error = lastError() ? lastError() : quint32(err::GenFailure);
        } else if (link.cancelRequested.load()) {
            error = err::OperationAborted;
        } else {
            stage = "PIPE_RESET_DONE_AWAITING_WRITE_AND_ACK";
            OUTPipeResetPending.store(false);
            success = true;
        }
    }
    if (!success)
        OUTRecoveryFailures.fetch_add(1);
    recordTrace('P', seq, int(error), QByteArray(stage));

    const quint64 acksAfter = ACK81.load() + ACK82.load();
    appendUsbWriteDiagnostic(
        QStringLiteral("[USB OUT RECOVERY] seq=%1 attempt=%2 stage=%3 success=%4 error=%5 elapsedMs=%6\n"
                       "pipe=0x01 RX81BytesDuringRecovery=%7 ACKsDuringRecovery=%8 resetPending=%9 "
                       "deviceRecoveryNeeded=%10\n"
                       "Only OUT 0x01 was aborted/reset. IN 0x81 and command OUT 0x02 were not reset.\n"
                       "ResetPipe success is not CAN success; subsequent USB write and MCU ACK must confirm recovery.")
            .arg(seq)
            .arg(attempt)
            .arg(QLatin1String(stage))
            .arg(success ? 1 : 0)
            .arg(error)
            .arg(timer.elapsed())
            .arg(RX81Bytes.load() - rxBefore)
            .arg(acksAfter - acksBefore)
            .arg(OUTPipeResetPending.load() ? 1 : 0)
            .arg(deviceRecoveryNeeded.load() ? 1 : 0));
    setLastError(error);
    return success;
}

bool usbdevice::beginSynchronousTx()
{
    // From here on IN 0x82 is read by the command polling on the transmit worker.
    commandWorkerRunning.store(false);
    cancelReadOf(kLoop82);
    {
        annotated::Locker lock(commandWorkerMutex);
        if (commandWorker) {
            commandWorker->wait();
            commandWorker.reset();
        }
    }

    const drivers::InterfaceHandle iface = link.winUsbHandle.load();
    const PipeIds ids = link.pipeIds.load();
    if (!iface || ids.dataIn != kPipeDataIn || ids.dataOut != kPipeDataOut || ids.commandOut != kPipeCommandOut) {
        setLastError(err::InvalidHandle);
        return false;
    }
    {
        annotated::Locker lock(writeMutex);
        const quint32 timeout = kSyncTxPipeTimeoutMs;
        if (!link.ops.setPipePolicy(iface, ids.dataOut, drivers::policy::PipeTransferTimeout, 4, &timeout))
            return false;
        configuredPipeTimeoutMs.store(qint32(timeout));
    }
    if (ids.legacyIn) {
        const quint32 none = 0;
        if (!link.ops.setPipePolicy(iface, ids.legacyIn, drivers::policy::PipeTransferTimeout, 4, &none))
            return false;
    }
    commands.restart();
    link.synchronousTx.store(true);

    qCInfo(lcUsbTx) << "[USB TX] OUT 0x01; command OUT 0x02; CAN/ACK/control on shared IN 0x81; legacy 0x82 present="
                    << (ids.legacyIn != 0) << "; OUT timeoutMs=" << kSyncTxPipeTimeoutMs << "; ACK timeout=5000 ms";
    qCInfo(lcUsbTx).noquote() << "[USB WRITE LOG] failure diagnostics:" << writeErrorsLogPath;
    setLastError(0);
    return true;
}

void usbdevice::allowDataWrites()
{
    // A read left over from before the cancellation is dropped unread.
    commands.cancelRead(false);
    link.cancelRequested.store(false);
}

void usbdevice::cancelDataWrites()
{
    if (link.cancelRequested.exchange(true))
        return;
    const drivers::InterfaceHandle iface = link.winUsbHandle.load();
    if (!iface)
        return;
    const PipeIds ids = link.pipeIds.load();
    if (ids.dataOut)
        link.ops.abortPipe(iface, ids.dataOut);
    if (link.synchronousTx.load() && ids.legacyIn)
        link.ops.abortPipe(iface, ids.legacyIn);
}

} // namespace usbdev
