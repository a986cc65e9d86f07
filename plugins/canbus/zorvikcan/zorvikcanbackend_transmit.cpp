// The device's transmit side: frames written go to the session in batches as far as the library
// has room for their results; results become framesWritten or a WriteError; at the end of a
// session every frame accepted is either written or reported.
#include "zorvikcanbackend.h"
#include "zorvikcan_convert.h"

#include <QtCore/QElapsedTimer>
#include <QtCore/QMetaObject>
#include <QtCore/QStringList>
#include <QtCore/QTimer>

#include <algorithm>
#include <vector>

using namespace zorvikcan;

namespace {

// Frames per library call.
constexpr size_t kTransmitBatch = 4096;
// A transmit call refused for lack of room for results is tried again after this long, unless
// results arrive first.
constexpr int kRetryMs = 10;

} // namespace

bool ZorvikCanBackend::writeFrame(const QCanBusFrame& frame)
{
    if (state() != ConnectedState || !session_) {
        setError(tr("Cannot write a frame: the device is not connected"), OperationError);
        return false;
    }
    ZORVIK_Frame converted;
    QString why;
    if (!toAdapterFrame(frame, session_->fd, converted, why)) {
        setError(tr("Cannot write the frame: %1").arg(why), WriteError);
        return false;
    }
    enqueueOutgoingFrame(frame);
    scheduleFlush();
    return true;
}

void ZorvikCanBackend::scheduleFlush()
{
    // Frames written in one pass of the event loop go to the adapter in one call.
    if (flushScheduled_)
        return;
    flushScheduled_ = true;
    QMetaObject::invokeMethod(
        this,
        [this] {
            flushScheduled_ = false;
            flushOutgoing();
        },
        Qt::QueuedConnection);
}

void ZorvikCanBackend::dropOutgoing()
{
    unsent_.clear();
    while (hasOutgoingFrames())
        dequeueOutgoingFrame();
}

int32_t ZorvikCanBackend::handOver(qint64& refused, QString& refusal, qint64& lost)
{
    std::vector<ZORVIK_Frame> frames;
    frames.swap(unsent_);
    for (;;) {
        while (frames.size() < kTransmitBatch && hasOutgoingFrames()) {
            ZORVIK_Frame converted;
            // Every frame passed this check in writeFrame(), in a session of the same kind
            // (frames queued before a switch of CanFdKey go out before it); kept for safety.
            if (toAdapterFrame(dequeueOutgoingFrame(), session_->fd, converted, refusal))
                frames.push_back(converted);
            else
                ++refused;
        }
        if (frames.empty())
            return ZORVIK_OK;
        const int32_t rc = session_->send(frames);
        if (rc == ZORVIK_OK)
            continue;
        if (rc == ZORVIK_PARTIAL) {
            // No room for more results: the rest waits for results to be read.
            unsent_.swap(frames);
            return rc;
        }
        lost = qsizetype(frames.size()) + framesToWrite();
        dropOutgoing();
        return rc;
    }
}

void ZorvikCanBackend::flushOutgoing()
{
    if (!session_)
        return;
    qint64 refused = 0;
    qint64 lost = 0;
    QString refusal;
    const int32_t rc = handOver(refused, refusal, lost);
    if (rc == ZORVIK_PARTIAL && !retryScheduled_) {
        retryScheduled_ = true;
        QTimer::singleShot(kRetryMs, this, [this] {
            retryScheduled_ = false;
            flushOutgoing();
        });
    } else if (rc != ZORVIK_OK && rc != ZORVIK_PARTIAL) {
        setError(tr("%n frame(s) not written: %1", nullptr, int(lost)).arg(session_->sendFailure(rc)), WriteError);
    }
    if (refused > 0)
        setError(tr("%n frame(s) not written: %1", nullptr, int(refused)).arg(refusal), WriteError);
}

void ZorvikCanBackend::takeResults(const std::vector<ZORVIK_TxResult>& results, Unwritten* tally)
{
    session_->settled += results.size();
    qint64 acknowledged = 0;
    int failed = 0;
    ZORVIK_TxResult firstFailure{};
    for (const ZORVIK_TxResult& r : results) {
        if (r.status == ZORVIK_TX_ACKNOWLEDGED) {
            ++acknowledged;
            continue;
        }
        if (failed++ == 0)
            firstFailure = r;
        if (tally) {
            if (r.status == ZORVIK_TX_CANCELLED)
                ++tally->cancelled;
            else if (r.status == ZORVIK_TX_NOT_ACKNOWLEDGED)
                ++tally->notAcknowledged;
            else
                ++tally->failed;
        }
    }
    if (!tally && !unsent_.empty())
        scheduleFlush(); // the results read made room
    if (acknowledged > 0)
        emit framesWritten(acknowledged);
    if (failed > 0 && !tally) {
        QString text = tr("%n frame(s) not written: %1, error code %2", nullptr, failed)
                           .arg(txStatusText(firstFailure.status))
                           .arg(firstFailure.errorCode);
        if (firstFailure.status == ZORVIK_TX_NOT_ACKNOWLEDGED && firstFailure.errorCode == 121)
            text += tr(" (no acknowledgement within the adapter's time-out; transmission has stopped for this "
                       "connection)");
        setError(text, WriteError);
    }
}

void ZorvikCanBackend::endTransmission(const QString& occasion, int drainMs, bool handOverQueued)
{
    const quint64 generation = session_->generation;
    // A slot of framesWritten may end the session itself (disconnectDevice() from it).
    const auto same = [this, generation] { return session_ && session_->generation == generation; };
    Unwritten tally;
    QString stopReason;
    QElapsedTimer clock;
    clock.start();
    bool handing = handOverQueued;
    for (;;) {
        if (handing) {
            qint64 lost = 0;
            const int32_t rc = handOver(tally.refused, tally.refusal, lost);
            if (rc != ZORVIK_OK && rc != ZORVIK_PARTIAL) {
                handing = false;
                tally.notHandedOver += lost;
                stopReason = session_->sendFailure(rc);
            }
        }
        takeResults(session_->takeTxResults(), &tally);
        if (!same())
            return;
        const bool queued = handing && (!unsent_.empty() || hasOutgoingFrames());
        if (!queued && session_->settled >= session_->submitted)
            break;
        const qint64 left = drainMs - clock.elapsed();
        if (left <= 0)
            break;
        session_->waitForTxResults(int(std::min<qint64>(left, 20)));
    }
    if (handOverQueued) {
        const qint64 queued = qint64(unsent_.size()) + framesToWrite();
        if (queued > 0) {
            tally.notHandedOver += queued;
            if (stopReason.isEmpty())
                stopReason = tr("not handed to the adapter within %1 ms").arg(drainMs);
        }
        dropOutgoing();
    }
    if (session_->settled < session_->submitted) {
        // Nothing of the session goes out later.
        session_->stopTransmission();
        clock.restart();
        while (same() && session_->settled < session_->submitted && clock.elapsed() < kSettleMs) {
            // The status thread may be taking some of them at the same time; both count.
            const std::vector<ZORVIK_TxResult> now = session_->readTxResultsNow();
            if (!now.empty())
                takeResults(now, &tally);
            else
                session_->waitForTxResults(10);
            if (same())
                takeResults(session_->takeTxResults(), &tally);
        }
        if (!same())
            return;
        tally.noResult = qint64(session_->submitted - session_->settled);
    }
    const qint64 total = tally.cancelled + tally.notAcknowledged + tally.failed + tally.noResult
        + tally.notHandedOver + tally.refused;
    if (total == 0)
        return;
    QStringList parts;
    if (tally.notAcknowledged > 0)
        parts << tr("%1 not acknowledged").arg(tally.notAcknowledged);
    if (tally.cancelled > 0)
        parts << tr("%1 cancelled before they were sent").arg(tally.cancelled);
    if (tally.failed > 0)
        parts << tr("%1 failed to be written to the adapter").arg(tally.failed);
    if (tally.noResult > 0)
        parts << tr("%1 without a result from the library").arg(tally.noResult);
    if (tally.notHandedOver > 0)
        parts << tr("%1 %2").arg(tally.notHandedOver).arg(stopReason);
    if (tally.refused > 0)
        parts << tr("%1: %2").arg(tally.refused).arg(tally.refusal);
    setError(tr("%n frame(s) not written %1: %2", nullptr, int(total)).arg(occasion, parts.join(QStringLiteral("; "))),
             WriteError);
}

void ZorvikCanBackend::takeTxResults(quint64 generation)
{
    if (!session_ || session_->generation != generation)
        return;
    takeResults(session_->takeTxResults(), nullptr);
}
