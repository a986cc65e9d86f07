// Settlement of frames in flight: acknowledgements, deadlines, retransmission scans, results,
// cancellation and delivery to the session.
#include "transport/transport_session.h"

#include "transport/transport_log.h"
#include "drivers/usb_platform.h"
#include "usbdevice/usbdevice.h"

namespace transport {

using usbdev::usbdevice;

using usbdev::diagnostics::AckDecision;

namespace {

// Renders bytes as lower-case hex pairs split by spaces, so 0x0A 0x1F becomes "0a 1f".
QString hexPairs(const QByteArray& bytes)
{
    return QString::fromLatin1(bytes.toHex(' '));
}

// One diagnostic line for a frame that timed out alone. The arg calls fill the lowest remaining
// place marker in turn, so their order must follow the numbering in the text.
QString frameTimeoutLine(quint16 seq, const PendingTxInfo& info, qint64 now)
{
    return QStringLiteral("frameTimeout seq=%1 baseSeq=%2 frameIndex=%3 trackId=%4 elapsedMs=%5 canId=0x%6 "
                          "retries=%7 lastWriteError=%8\n")
        .arg(seq)
        .arg(info.baseSeq)
        .arg(info.frameIndex)
        .arg(info.trackId)
        .arg(now - info.createdAtMs)
        .arg(info.frame.id, 0, 16)
        .arg(info.retries)
        .arg(info.lastWriteError);
}

// Opens the report of a pipeline time-out. The caller counts outstanding before it removes the
// overdue frame, so that frame is included.
QString timeoutHeaderLine(quint16 seq, const PendingTxInfo& info, qint64 now, int outstanding)
{
    return QStringLiteral("timeoutSeq=%1 baseSeq=%2 frameIndex=%3 trackId=%4 elapsedMs=%5 outstanding=%6\n")
        .arg(seq)
        .arg(info.baseSeq)
        .arg(info.frameIndex)
        .arg(info.trackId)
        .arg(now - info.createdAtMs)
        .arg(outstanding);
}

// Describes one frame still in flight for the pipeline time-out report. lastAckStatus prints -1
// when no acknowledgement has been applied, because 0 already means success.
QString waitBlock(quint16 seq, const PendingTxInfo& info, qint64 now)
{
    return QStringLiteral("WAIT seq=%1 baseSeq=%2 index=%3 trackId=%4 ageMs=%5 usbCompleted=%6 ackReceived=%7 "
                          "canId=0x%8 data=%9\noriginalBatchHex=%10\nretries=%11 lastWriteError=%12 "
                          "lastAckStatus=%13\n")
        .arg(seq)
        .arg(info.baseSeq)
        .arg(info.frameIndex)
        .arg(info.trackId)
        .arg(now - info.createdAtMs)
        .arg(info.usbCompleted ? 1 : 0)
        .arg(info.ackReceived ? 1 : 0)
        .arg(info.frame.id, 0, 16)
        .arg(hexPairs(info.frame.data))
        .arg(hexPairs(info.originalBatch))
        .arg(info.retries)
        .arg(info.lastWriteError)
        .arg(info.ackReceived ? info.lastAckStatus : -1);
}

// Size of a frame's record in a packet: 8 bytes plus the data. A frame with 8 data bytes costs 16,
// a remote frame 8, since its data conveys a length and is not sent.
int recordBytes(const protocol::CanFrame& frame)
{
    return 8 + (frame.remote ? 0 : static_cast<int>(frame.data.size()));
}

} // namespace

// Erasing invalidates the iterator passed in, so callers must copy what they need into a result
// first and continue from the iterator returned. Exactly one permit is released per frame erased;
// a second release would widen the window beyond kTxWindowFrames.
QHash<quint16, PendingTxInfo>::iterator
TransportSession::removeSettledLocked(QHash<quint16, PendingTxInfo>::iterator it)
{
    auto next = pendingTx.erase(it);
    if (pendingTx.isEmpty())
        holdNewBatches = false;
    txWindow.release();
    return next;
}

// Copies the record into the result, so the caller may erase the pending entry straight
// afterwards. Delivery happens later, in serviceTx.
void TransportSession::appendTxResults(const PendingTxInfo& info, TxStatus status, unsigned error,
                                       std::optional<quint64> timestampUs)
{
    txResults.append(TxResult{info, status, error, timestampUs});
    wakeServiceLocked();
}

void TransportSession::wakeServiceLocked()
{
    // The caller holds pendingMutex, which serviceTx also holds when it decides to go idle, so
    // either that decision saw what the caller changed or this wake-up sees the decision.
    if (serviceIdle.exchange(false))
        QMetaObject::invokeMethod(
            this,
            [this] {
                // Queued because a QTimer must be started on its own thread, while results are
                // also appended on USB threads. The exchange lets one caller per idle period post
                // this, and the direct serviceTx call delivers without waiting for the first tick.
                serviceTimer.start();
                serviceTx();
            },
            Qt::QueuedConnection);
}

void TransportSession::onMcuAcksReceived(const protocol::ZorvikTxAckBatch& acks, quint64 baseTimeUs)
{
    bool wake = false;
    {
        annotated::Locker lock(pendingMutex);
        std::optional<qint64> t;
        for (const protocol::ZorvikTxAckPayload& entry : acks.entries)
            wake = applyAckLocked(entry.seq, entry.status, baseTimeUs + entry.timeOffsetUs, t) || wake;
    }
    // A settled frame gives its window slot back; the worker has something to do with it only
    // when a task waits for room. Otherwise its next wait ends by its own period, or the next
    // task's kick.
    if (wake && tasksQueued.load())
        workerWake.kick();
}

bool TransportSession::applyAckLocked(unsigned short seq, int resultCode, quint64 timestampUs,
                                      std::optional<qint64>& tNs)
{
    usbdevice* device = usbdevice::instance();
    auto it = pendingTx.find(seq);
    if (it == pendingTx.end()) {
        device->recordAckDecision(seq, resultCode, AckDecision::UnknownSequence);
        return false;
    }
    if (disconnecting.load()) {
        device->recordAckDecision(seq, resultCode, AckDecision::Disconnecting);
        return false;
    }
    // A success after a recorded failure is taken; a second failure, or anything after a
    // success, is not.
    if (it->ackReceived && (it->lastAckStatus == 0 || resultCode != 0)) {
        device->recordAckDecision(seq, resultCode, AckDecision::Duplicate);
        return false;
    }
    if (sessionClock.isValid()) {
        // One clock reading serves a whole packet: its entries arrived together.
        if (!tNs)
            tNs = sessionClock.nsecsElapsed();
        if (*tNs / 1000000 >= it->ackDeadline()) {
            device->recordAckDecision(seq, resultCode, AckDecision::AfterDeadline);
            return false;
        }
        if (resultCode == 0 && it->retries == 0 && it->firstSendUs >= 0 && it->busUsThrough > 0) {
            // An adapter on a real bus acknowledges a frame after it has crossed the bus, so the
            // answer takes at least that long; one that answers in a fraction of it is not paced.
            const qint64 tookUs = *tNs / 1000 - it->firstSendUs;
            busPaced.store(2 * tookUs >= it->busUsThrough);
        }
    }
    device->recordAckDecision(seq, resultCode, AckDecision::Matched);
    it->ackReceived = true;
    it->lastAckStatus = resultCode;
    it->ackTimestampUs = timestampUs;
    if (resultCode != 0) {
        // Stays pending for its resend, due at its retry time, or its deadline; nothing new goes
        // out meanwhile. The worker, which watches the frames in flight every few milliseconds,
        // needs no wake-up for it: the hold only keeps it from starting a batch.
        it->ackFailed = true;
        holdNewBatches = true;
        return false;
    }
    return settleAvailableAcks(seq);
}

// Settles the frame if its last acknowledgement was a success. True means a permit came back,
// which is the reason to wake the worker.
bool TransportSession::settleAvailableAcks(unsigned short seq)
{
    auto it = pendingTx.find(seq);
    if (it == pendingTx.end() || !it->ackReceived || it->lastAckStatus != 0)
        return false;
    appendTxResults(*it, TxStatus::Acknowledged, 0, it->ackTimestampUs);
    // A retransmitted frame may still see a late acknowledgement of an earlier copy.
    if ((it->timeoutMs != 0 || it->continueOnTimeout) && it->retries > 0)
        retiredSequences.insert(seq);
    removeSettledLocked(it);
    return true;
}

bool TransportSession::checkTxAckDeadline(qint64 t)
{
    QString text;
    bool pipelineTimedOut = false;
    {
        annotated::Locker lock(pendingMutex);
        for (auto it = pendingTx.begin(); it != pendingTx.end();) {
            if (t < it->ackDeadline()) {
                ++it;
                continue;
            }
            const quint16 seq = it.key();
            if (it->hasIsolatedAckTimeout()) {
                if (it->continueOnTimeout)
                    text += frameTimeoutLine(seq, *it, t);
                appendTxResults(*it, TxStatus::NotAcknowledged, drivers::err::SemTimeout, std::nullopt);
                retiredSequences.insert(seq);
                it = removeSettledLocked(it);
                continue;
            }

            // Without an isolated time-out the whole pipeline stops on this frame.
            text = timeoutHeaderLine(seq, *it, t, static_cast<int>(pendingTx.size()));
            for (auto w = pendingTx.cbegin(); w != pendingTx.cend(); ++w)
                text += waitBlock(w.key(), *w, t);
            ZORVIK_LOG_WARNING(lcTransport) << "[USB TX] ACK timeout: seq=" << seq << "elapsedMs=" << (t - it->createdAtMs);
            appendTxResults(*it, TxStatus::NotAcknowledged, drivers::err::SemTimeout, std::nullopt);
            removeSettledLocked(it);
            txFaulted.store(true);
            lastTxError.store(drivers::err::SemTimeout);
            txRunning.store(false);
            pipelineTimedOut = true;
            break;
        }
    }
    if (!text.isEmpty())
        usbdevice::instance()->saveAckTimeoutDiagnostic(text);
    return !pipelineTimedOut;
}

// Picks the longest-due frame that may be resent, extends it to a run of consecutive numbers and
// writes that as one packet. Handles one run per call; other due frames wait for a later scan.
bool TransportSession::retryPendingTx(qint64 t, bool* attempted)
{
    if (attempted)
        *attempted = false;
    QList<protocol::CanFrame> list;
    QByteArray packet;
    quint16 candidate = 0;
    bool hold = false;
    {
        annotated::Locker lock(pendingMutex);
        bool haveCandidate = false;
        qint64 candidateAt = 0;
        quint16 candidateBehind = 0;
        for (auto it = pendingTx.cbegin(); it != pendingTx.cend(); ++it) {
            const qint64 r = it->retryAt();
            // A frame that was refused or already resent holds back new batches even before its
            // next resend is due; an untouched frame does so only from its retry time. For a batch
            // frame numbered at 1000 ms that is 2000.
            if (it->ackFailed || it->retries > 0) {
                holdNewBatches = true;
                if (t < r)
                    continue;
            } else {
                if (t < r)
                    continue;
                holdNewBatches = true;
            }
            const bool inTime = it->timeoutMs != 0 || t < it->createdAtMs + PendingTxInfo::kBatchAckDeadlineMs;
            // A frame out of retries or time is not resent, but the hold it set above stays until
            // it is settled.
            if (it->retries >= it->maxRetries || !inTime)
                continue;
            // Distance back from lastSequence, modulo 65536, so age survives the wrap: with
            // lastSequence 2, number 65534 is 4 behind and number 1 is 1 behind. On equal due
            // times the one further behind wins.
            const quint16 behind = static_cast<quint16>(lastSequence - it.key());
            if (!haveCandidate || r < candidateAt || (r == candidateAt && behind > candidateBehind)) {
                haveCandidate = true;
                candidate = it.key();
                candidateAt = r;
                candidateBehind = behind;
            }
        }
        if (pendingTx.isEmpty())
            holdNewBatches = false;
        hold = holdNewBatches;
        if (!haveCandidate)
            return hold;

        // Starts from the packet's fixed overhead, the part of the maximum size that is not
        // payload.
        int bytes = protocol::kMaxBatchBytes - protocol::kMaxBatchPayload;
        for (int k = 0; k < protocol::kMaxBatchFrames; ++k) {
            // The packet is built from a first number and a list, so the frames must be
            // consecutive; a settled, not yet due or exhausted neighbour ends the run. The cast
            // wraps 65535 to 0.
            auto it = pendingTx.constFind(static_cast<quint16>(candidate + k));
            if (it == pendingTx.cend() || t < it->retryAt() || it->retries >= it->maxRetries)
                break;
            if (it->timeoutMs == 0 && t >= it->createdAtMs + PendingTxInfo::kBatchAckDeadlineMs)
                break;
            const int cost = recordBytes(it->frame);
            if (bytes + cost > protocol::kMaxBatchBytes)
                break;
            bytes += cost;
            list.append(it->frame);
        }
        packet = protocol::packTxBatch(list, candidate);
    }

    // The write happens with pendingMutex released, and not at all once a stop, reset or
    // disconnection is under way. The frames then simply stay pending.
    if (!list.isEmpty() && txRunning.load() && !resetRequested.load() && !disconnecting.load()) {
        if (attempted)
            *attempted = true;
        submitTxPacket(packet, candidate, static_cast<int>(list.size()), true);
    }
    return hold;
}

// Settles one frame with a given outcome. A number no longer pending is ignored, which keeps it to
// one result per frame when another path settled it first.
void TransportSession::completeTx(unsigned short seq, TxStatus status, unsigned error,
                                  std::optional<quint64> timestampUs)
{
    annotated::Locker lock(pendingMutex);
    auto it = pendingTx.find(seq);
    if (it == pendingTx.end())
        return;
    appendTxResults(*it, status, error, timestampUs);
    if (it->timeoutMs != 0 || it->continueOnTimeout)
        retiredSequences.insert(seq);
    // Zero does not clear an earlier error.
    if (error != 0)
        lastTxError.store(error);
    removeSettledLocked(it);
    workerWake.kick();
}

// Empties pendingTx in one step. Frames that some write carried, or may have carried, end as
// NotAcknowledged and the others as Cancelled.
void TransportSession::settleOutstandingTx()
{
    annotated::Locker lock(pendingMutex);
    // Counted before the clear, because all permits are returned together rather than through
    // removeSettledLocked.
    const int settled = static_cast<int>(pendingTx.size());
    for (auto it = pendingTx.cbegin(); it != pendingTx.cend(); ++it) {
        appendTxResults(*it, it->statusWithoutAck(), 0, std::nullopt);
        if (it->timeoutMs != 0 || it->continueOnTimeout)
            retiredSequences.insert(it.key());
    }
    pendingTx.clear();
    holdNewBatches = false;
    if (settled > 0)
        txWindow.release(settled);
    workerWake.kick();
}

void TransportSession::cancelTx(bool abortInFlight)
{
    QList<quint32> cancelled;
    {
        annotated::Locker lock(queueMutex);
        cancelled.reserve(txQueue.size());
        for (const TxTask& task : std::as_const(txQueue))
            cancelled.append(task.trackId);
        txQueue.clear();
        tasksQueued.store(false);
        if (abortInFlight && txRunning.load() && !disconnecting.load()) {
            resetRequested.store(true);
            usbdevice::instance()->cancelDataWrites();
        }
    }
    workerWake.kick();
    if (!txResultCallback)
        return;
    for (quint32 trackId : std::as_const(cancelled))
        txResultCallback(trackId, TxStatus::Cancelled, 0, 0, 0);
}

// Swaps the collected results out under a short lock and runs the callbacks with none held, so USB
// threads can keep settling meanwhile.
void TransportSession::serviceTx()
{
    if (txFaulted.load())
        cancelTx(false);
    // The list delivered last time goes back as the collecting one, so neither grows anew
    // for every tick.
    QList<TxResult> results = std::move(spareResults);
    results.clear();
    {
        annotated::Locker lock(pendingMutex);
        results.swap(txResults);
    }
    if (!txResultCallback)
        return;
    for (const TxResult& result : std::as_const(results))
        txResultCallback(result.info.trackId, result.status, result.error, result.timestampUs.value_or(0),
                         result.info.retries);
    results.clear();
    spareResults = std::move(results);

    // Nothing to deliver now or later: stop ticking until the next result is queued. Tasks
    // enter the queue on this thread, so it cannot fill between this test and the decision, and
    // every frame the worker holds meanwhile ends in a result, which restarts the timer. A
    // faulted pipeline keeps ticking so that frames reaching its queue are cancelled promptly.
    bool queueEmpty;
    {
        // Scoped so that queueMutex is released before pendingMutex is taken; the two are never
        // held together.
        annotated::Locker lock(queueMutex);
        queueEmpty = txQueue.isEmpty();
    }
    annotated::Locker lock(pendingMutex);
    // txResults is tested again because frames may have been settled while the callbacks ran.
    if (queueEmpty && txResults.isEmpty() && pendingTx.isEmpty() && !txFaulted.load()) {
        serviceIdle.store(true);
        serviceTimer.stop();
    }
}

} // namespace transport
