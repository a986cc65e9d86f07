// The transmit worker: batch assembly from the queue, sequence numbering, first sends and
// retransmissions through the USB device, and what a failed write does to the pipeline.
#include "transport/transport_session.h"

#include "transport/transport_log.h"
#include "drivers/usb_platform.h"
#include "usbdevice/usbdevice.h"

#include <algorithm>
#include <mutex>
#include <string>

namespace transport {

using usbdev::usbdevice;

namespace {

// Moves queued tasks to the USB device in batches and tracks each sent frame in pendingTx until it
// gets a result. One pass of the worker loop handles a cancel first, then acknowledgement
// deadlines, then due resends, and takes new tasks only when none of these claims the turn. A
// batch becomes a run of consecutive 16-bit sequence numbers, table entries and one packed packet;
// first sends and resends share the same write path. queueMutex covers the queue and the reset
// request, pendingMutex the table and the sequence counter. Entries are made before the write,
// because acknowledgements may arrive while it runs.
constexpr std::chrono::milliseconds kWorkerWaitMs{5};
constexpr int kBatchHeaderBytes = 8;
constexpr int kRecordHeaderBytes = 8;
// Upper limits for a single write, which submitTxPacket lowers further to the acknowledgement time
// left: with 300 ms left, a first send may take 300 ms and a resend 50 ms.
constexpr qint64 kFirstSendWriteCapMs = 1000;
constexpr qint64 kRetryWriteCapMs = 50;
constexpr quint32 kSequenceSpace = 65536;

// Bytes one task adds to the batch budget. An 8-byte data frame costs 16, while a remote frame
// costs 8 whatever its data holds, since processBatch does not copy that data.
int recordCost(const TxTask& task)
{
    return kRecordHeaderBytes + (task.remote ? 0 : static_cast<int>(task.data.size()));
}

} // namespace

void TransportSession::txThreadWorker()
{
    usbdevice* device = usbdevice::instance();
    {
        // Said once per process: the answer is the same for every worker of it.
        static std::once_flag told;
        const std::string priority = drivers::raiseThreadPriority(drivers::ThreadRole::TransmitWorker);
        std::call_once(told, [&] { qCInfo(lcTransport) << "[USB TX] transmit worker priority:" << priority.c_str(); });
    }
    for (;;) {
        if (!txRunning.load())
            break;

        bool reset = false;
        {
            // cancelTx sets the request and aborts the write under this lock, so a request seen
            // here always comes with its abort already done.
            annotated::Locker lock(queueMutex);
            reset = resetRequested.exchange(false);
        }
        if (reset) {
            settleOutstandingTx();
            device->allowDataWrites();
        }

        if (!checkTxAckDeadline(now()))
            break;

        bool resent = false;
        const bool hold = retryPendingTx(now(), &resent);
        if (resent) {
            // More may be due: look again before sleeping.
            device->pollCommandResponses(0);
            continue;
        }

        if (!hold) {
            QList<TxTask> batch = takeBatch();
            if (!batch.isEmpty()) {
                const bool goOn = processBatch(std::move(batch));
                if (!goOn && !txRunning.load())
                    break;
                device->pollCommandResponses(0);
                continue;
            }
        }
        if (!txRunning.load())
            break;

        device->pollCommandResponses(0);
        // With nothing in flight there is no deadline or retry to watch and, without IN 0x82, no
        // acknowledgement to poll: sleep until kicked. Otherwise the deadlines and resends are
        // looked at every few milliseconds, so a resend goes out within one wait of falling
        // due; a settled frame, new tasks, a cancel and a stop all kick. Only this thread puts
        // frames in flight, so the count cannot grow before the wait.
        bool nothingInFlight;
        {
            annotated::Locker lock(pendingMutex);
            nothingInFlight = pendingTx.isEmpty();
        }
        const bool untimed = nothingInFlight && device->linkState().pipeIds.legacyIn == 0;
        workerWake.wait(untimed ? std::nullopt : std::optional<std::chrono::milliseconds>(kWorkerWaitMs));
    }

    settleOutstandingTx();
    {
        // Frames can reach the queue after the service last looked at it and went idle, for
        // instance while a failing write's frames were acknowledged during the write. With the
        // worker gone only the service gives them their result, so it must be ticking; it does
        // not go idle again while the pipeline is faulted.
        annotated::Locker lock(pendingMutex);
        wakeServiceLocked();
    }
    device->finishCommandRead();
}

QList<TxTask> TransportSession::takeBatch()
{
    QList<TxTask> batch;
    annotated::Locker lock(queueMutex);
    if (!txRunning.load() || txQueue.isEmpty() || resetRequested.load())
        return batch;
    if (!txWindow.tryAcquire())
        return batch;
    const int limit = busPaced.load() ? kHalfWindowFrames : protocol::kMaxBatchFrames;
    batch.reserve(limit);
    batch.append(txQueue.takeFirst());
    int budget = kBatchHeaderBytes + recordCost(batch.first());
    while (batch.size() < limit && !txQueue.isEmpty()) {
        const int cost = recordCost(txQueue.first());
        if (budget + cost > protocol::kMaxBatchBytes)
            break;
        if (!txWindow.tryAcquire())
            break;
        batch.append(txQueue.takeFirst());
        budget += cost;
    }
    tasksQueued.store(!txQueue.isEmpty());
    return batch;
}

bool TransportSession::processBatch(QList<TxTask> batch)
{
    const int n = static_cast<int>(batch.size());
    const bool fdMode = canFd.load();

    QList<protocol::CanFrame> frames;
    frames.reserve(n);
    for (const TxTask& task : batch) {
        protocol::CanFrame frame;
        frame.timestampUs = 0;
        frame.id = task.canId;
        frame.trackId = task.trackId;
        frame.channel = channel;
        frame.direction = 1;
        frame.txFlag = 1;
        frame.length = static_cast<quint8>(task.data.size() & 0xFF);
        frame.dlc = 0xFF;
        frame.extended = task.extended;
        frame.remote = task.remote;
        frame.bitrateSwitch = task.bitrateSwitch;
        frame.fd = fdMode && !task.remote;
        frame.detailFlag = 1;
        if (!task.remote)
            frame.data = task.data;
        frames.append(frame);
    }

    quint16 base = 0;
    QByteArray packet;
    {
        annotated::Locker lock(pendingMutex);
        if (holdNewBatches) {
            lock.unlock();
            giveBatchBack(batch, frames);
            return true;
        }

        base = static_cast<quint16>(lastSequence + 1);
        quint32 skipped = 0;
        int k = 0;
        while (k < n) {
            const quint16 candidate = static_cast<quint16>(base + k);
            if (pendingTx.contains(candidate) || retiredSequences.contains(candidate)) {
                skipped += static_cast<quint32>(k) + 1;
                if (skipped >= kSequenceSpace) {
                    txFaulted.store(true);
                    lastTxError.store(drivers::err::NoSystemResources);
                    txRunning.store(false);
                    lock.unlock();
                    giveBatchBack(batch, frames);
                    return false;
                }
                base = static_cast<quint16>(base + k + 1);
                k = 0;
                continue;
            }
            ++k;
        }
        lastSequence = static_cast<quint16>(base + n - 1);

        for (int i = 0; i < n; ++i)
            frames[i].seq = static_cast<quint16>(base + i);
        // Packed here, so the frames enter the table with their batch in one hold of the lock.
        packet = protocol::packTxBatch(frames, base);

        const qint64 t = now();
        qint64 busUs = 0;
        for (int i = 0; i < n; ++i) {
            const quint16 seq = static_cast<quint16>(base + i);
            const TxTask& task = batch.at(i);
            PendingTxInfo info;
            info.trackId = task.trackId;
            info.frame = frames.at(i);
            info.createdAtMs = t;
            info.lastSendMs = t;
            info.timeoutMs = task.timeoutMs;
            info.continueOnTimeout = task.continueOnTimeout;
            info.maxRetries = task.timeoutMs != 0 ? task.maxRetries : 4;
            info.baseSeq = base;
            info.frameIndex = static_cast<quint8>(i);
            busUs += estimatedBusUs(frames.at(i), nominalBitrate, dataBitrate);
            info.busUsThrough = busUs;
            info.originalBatch = packet;
            pendingTx.insert(seq, info);
        }
    }

    return submitTxPacket(packet, base, n, false);
}

void TransportSession::giveBatchBack(const QList<TxTask>& batch, const QList<protocol::CanFrame>& frames)
{
    annotated::Locker queueLock(queueMutex);
    if (txRunning.load() && !resetRequested.load() && !disconnecting.load()) {
        for (auto it = batch.crbegin(); it != batch.crend(); ++it)
            txQueue.prepend(*it);
        tasksQueued.store(!txQueue.isEmpty());
        queueLock.unlock();
    } else {
        queueLock.unlock();
        annotated::Locker lock(pendingMutex);
        for (int i = 0; i < batch.size(); ++i) {
            PendingTxInfo info;
            info.trackId = batch.at(i).trackId;
            info.frame = frames.at(i);
            appendTxResults(info, TxStatus::Cancelled, 0, std::nullopt);
        }
    }
    txWindow.release(static_cast<int>(batch.size()));
}

// Gives the milliseconds this run of numbers may still wait for acknowledgement, or nothing when
// none of them is pending any more. Frames with their own time-out count as pending but do not
// shorten the result. A batch created 200 ms ago has the batch deadline less 200; the result can
// be zero or negative, so callers test for less than 1.
std::optional<qint64> TransportSession::remainingAckBudget(unsigned short baseSeq, int count)
{
    annotated::Locker lock(pendingMutex);
    const qint64 t = now();
    bool anyPending = false;
    qint64 budget = PendingTxInfo::kBatchAckDeadlineMs;
    for (int k = 0; k < count; ++k) {
        auto it = pendingTx.constFind(static_cast<quint16>(baseSeq + k));
        if (it == pendingTx.constEnd())
            continue;
        anyPending = true;
        if (it->timeoutMs == 0)
            budget = std::min(budget, it->createdAtMs + PendingTxInfo::kBatchAckDeadlineMs - t);
    }
    if (!anyPending)
        return std::nullopt;
    return budget;
}

bool TransportSession::failRecovery(unsigned error)
{
    if (!resetRequested.load() && !disconnecting.load() && txRunning.load()) {
        txFaulted.store(true);
        lastTxError.store(error != 0 ? error : drivers::err::GenFailure);
        txRunning.store(false);
        if (usbdevice::isUsbDisconnectedError(error))
            postUsbDisconnected(error);
    }
    return false;
}

bool TransportSession::submitTxPacket(QByteArray packet, unsigned short baseSeq, int count, bool isRetry)
{
    usbdevice* device = usbdevice::instance();
    auto stopped = [this] { return !txRunning.load() || resetRequested.load() || disconnecting.load(); };

    if (stopped())
        return false;

    std::optional<qint64> budget = remainingAckBudget(baseSeq, count);
    if (!budget)
        return true;
    if (*budget < 1)
        return checkTxAckDeadline(now());

    if (device->writeState().OUTPipeResetPending) {
        if (!device->recoverDataOutPipe(baseSeq))
            return failRecovery(drivers::lastError());
        budget = remainingAckBudget(baseSeq, count);
        if (!budget)
            return true;
        if (*budget < 1)
            return checkTxAckDeadline(now());
    }

    if (stopped())
        return false;

    qint64 cap = kFirstSendWriteCapMs;
    {
        annotated::Locker lock(pendingMutex);
        const qint64 tNs = sessionClock.isValid() ? sessionClock.nsecsElapsed() : 0;
        const qint64 t = tNs / 1000000;
        if (!isRetry) {
            for (int k = 0; k < count; ++k) {
                auto it = pendingTx.find(static_cast<quint16>(baseSeq + k));
                if (it == pendingTx.end())
                    continue;
                if (it->timeoutMs != 0)
                    it->lastSendMs = t;
                if (it->firstSendUs < 0)
                    it->firstSendUs = tNs / 1000;
            }
        } else {
            QList<protocol::CanFrame> collected;
            quint16 newBase = baseSeq;
            for (int k = 0; k < count; ++k) {
                const quint16 seq = static_cast<quint16>(baseSeq + k);
                auto it = pendingTx.constFind(seq);
                const bool resendable = it != pendingTx.constEnd() && it->retries < it->maxRetries;
                if (!resendable) {
                    if (!collected.isEmpty())
                        break;
                    continue;
                }
                if (collected.isEmpty())
                    newBase = seq;
                collected.append(it->frame);
            }
            if (collected.isEmpty())
                return true;

            baseSeq = newBase;
            count = static_cast<int>(collected.size());
            packet = protocol::packTxBatch(collected, baseSeq);

            for (int k = 0; k < count; ++k) {
                if (t >= pendingTx.value(static_cast<quint16>(baseSeq + k)).ackDeadline())
                    return true;
            }
            for (int k = 0; k < count; ++k) {
                const quint16 seq = static_cast<quint16>(baseSeq + k);
                PendingTxInfo& info = pendingTx[seq];
                info.retries += 1;
                info.lastSendMs = t;
                info.ackFailed = false;
                info.ackReceived = false;
                info.lastAckStatus = 0;
                const qint64 interval = info.timeoutMs != 0 ? info.timeoutMs : PendingTxInfo::kBatchRetryIntervalMs;
                ZORVIK_LOG_WARNING(lcTransport).noquote()
                    << QStringLiteral("[USB TX RETRY] seq=%1 (0x%2) retry=%3/%4 scheduledAgeMs=%5 ageMs=%6 "
                                      "batchFrames=%7 bytes=%8")
                           .arg(seq)
                           .arg(seq, 4, 16, QLatin1Char('0'))
                           .arg(info.retries)
                           .arg(info.maxRetries)
                           .arg(static_cast<qint64>(info.retries) * interval)
                           .arg(t - info.createdAtMs)
                           .arg(count)
                           .arg(packet.size());
            }
            cap = kRetryWriteCapMs;
        }
    }

    bool written = false;
    unsigned error = 0;
    if (packet.isEmpty()) {
        error = drivers::err::InvalidData;
    } else {
        const unsigned long timeoutMs = static_cast<unsigned long>(std::min(cap, *budget));
        written = device->writeTxPacket(reinterpret_cast<const unsigned char*>(packet.constData()),
                                        static_cast<unsigned long>(packet.size()), baseSeq, timeoutMs);
        if (!written)
            error = drivers::lastError();
    }

    // What each frame of this batch gets if the pipeline stops now, decided by the writes before
    // this one: the same results the stopping worker gives.
    QList<TxStatus> withoutAck(count, TxStatus::Cancelled);
    {
        annotated::Locker lock(pendingMutex);
        for (int k = 0; k < count; ++k) {
            auto it = pendingTx.find(static_cast<quint16>(baseSeq + k));
            if (it == pendingTx.end())
                continue;
            withoutAck[k] = it->statusWithoutAck();
            if (written) {
                it->usbCompleted = true;
                it->lastWriteError = 0;
            } else if (error == drivers::err::SemTimeout) {
                it->lastWriteError = static_cast<int>(error);
                it->ackFailed = true;
                holdNewBatches = true;
            } else {
                it->lastWriteError = static_cast<int>(error);
            }
        }
    }

    if (traceWrites.load()) {
        qCInfo(lcTransport) << "TX USB batch baseSeq=" << baseSeq << "frames=" << count << "written=" << written
                            << "packet=" << QString::fromLatin1(packet.toHex(' '));
    }

    if (written)
        return true;

    if (!disconnecting.load()) {
        bool wasReset = false;
        {
            annotated::Locker lock(queueMutex);
            wasReset = resetRequested.exchange(false);
        }
        if (wasReset) {
            // An abort cancelled this write: everything in flight is settled, the pipeline goes on.
            settleOutstandingTx();
            device->allowDataWrites();
            return true;
        }
    }

    const bool deviceGone = usbdevice::isUsbDisconnectedError(error);
    if (!txRunning.load() || deviceGone) {
        // A resent frame whose earlier write completed or failed may well be on the bus: it is
        // reported as not acknowledged, never as not sent.
        for (int k = 0; k < count; ++k)
            completeTx(static_cast<quint16>(baseSeq + k), withoutAck.at(k), 0, std::nullopt);
        if (deviceGone)
            postUsbDisconnected(error);
        txRunning.store(false);
        return false;
    }

    if (error == drivers::err::SemTimeout) {
        ZORVIK_LOG_WARNING(lcTransport) << "[USB TX] write timeout; recover OUT 0x01 before retrying original seq=" << baseSeq;
        const std::optional<qint64> left = remainingAckBudget(baseSeq, count);
        if (!left || *left < 1)
            return true;
        if (device->recoverDataOutPipe(baseSeq))
            return true;
        return failRecovery(drivers::lastError());
    }

    txFaulted.store(true);
    if (error == 0)
        error = drivers::err::WriteFault;
    // Set here as well: acknowledgements taken during the write may have settled every frame of
    // the batch, and a faulted pipeline must still report why.
    lastTxError.store(error);
    for (int k = 0; k < count; ++k)
        completeTx(static_cast<quint16>(baseSeq + k), TxStatus::WriteFailed, error, std::nullopt);
    txRunning.store(false);
    return false;
}

} // namespace transport
