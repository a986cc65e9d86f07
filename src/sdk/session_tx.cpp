// Transmit calls and the transmit-result store.
#include "sdk/sdk_session.h"

#include "sdk/export_guard.h"

#include "usbdevice/usbdevice.h"
#include "transport/transport_session.h"

#include <QEventLoop>
#include <QMetaObject>

#include <algorithm>

namespace sdk {

using transport::TransportSession;
using transport::TxStatus;
using transport::TxTask;
using usbdev::usbdevice;

// The transport's results are the C interface's codes.
static_assert(static_cast<int>(TxStatus::Acknowledged) == ZORVIK_TX_ACKNOWLEDGED);
static_assert(static_cast<int>(TxStatus::WriteFailed) == ZORVIK_TX_WRITE_FAILED);
static_assert(static_cast<int>(TxStatus::Cancelled) == ZORVIK_TX_CANCELLED);
static_assert(static_cast<int>(TxStatus::NotAcknowledged) == ZORVIK_TX_NOT_ACKNOWLEDGED);

namespace {

bool isFdLength(unsigned length)
{
    return length <= 8 || length == 12 || length == 16 || length == 20 || length == 24 || length == 32 ||
           length == 48 || length == 64;
}

} // namespace

int32_t SdkSession::checkFrame(const ZORVIK_Frame& frame, bool canFd) const
{
    if (frame.flags > 0x0F) // the receive-only bits are refused
        return ZORVIK_ERR_INVALID_ARG;
    const bool extended = (frame.flags & ZORVIK_FLAG_EXTENDED) != 0;
    if (frame.id > (extended ? 0x1FFFFFFFu : 0x7FFu))
        return ZORVIK_ERR_INVALID_ARG;
    if (frame.channel != config_.channel)
        return ZORVIK_ERR_INVALID_ARG;
    const bool remote = (frame.flags & ZORVIK_FLAG_REMOTE) != 0;
    if (!canFd || remote) {
        if ((frame.flags & (ZORVIK_FLAG_FD | ZORVIK_FLAG_BRS)) != 0 || frame.length > 8)
            return ZORVIK_ERR_INVALID_ARG;
    } else if ((frame.flags & ZORVIK_FLAG_FD) == 0 || !isFdLength(frame.length)) {
        return ZORVIK_ERR_INVALID_ARG;
    }
    return ZORVIK_OK;
}

int32_t SdkSession::send(const ZORVIK_Frame* frames, uint32_t count, uint32_t* trackIds, uint32_t& accepted,
                         bool continueOnTimeout)
{
    // The body runs on the caller's thread: the queue is any thread's, and the command mutex
    // keeps the sends in call order with each other and out of every crossing that changes what
    // a send may do (cancel, disconnect, close). A lone frame then costs no trip through the
    // session thread and back.
    annotated::Locker lock(commandMutex_);
    if (!runningLoopLocked())
        return ZORVIK_ERR_NOT_CONNECTED;
    return guarded([&] {
        commandMutex_.assertHeld(); // the body runs before the lock above goes
        return sendBody(frames, count, trackIds, accepted, nullptr, 0, 0, continueOnTimeout);
    });
}

int32_t SdkSession::sendFrame(const ZORVIK_Frame& frame, int32_t timeoutMs, int32_t retries, ZORVIK_TxResult* result)
{
    // The body runs here as for a batch; the caller then sleeps once, on its own condition,
    // until the frame's result is written or the connection ends.
    const auto call = std::make_shared<SendCall>(result);
    {
        annotated::Locker lock(commandMutex_);
        if (!runningLoopLocked())
            return ZORVIK_ERR_NOT_CONNECTED;
        uint32_t trackId = 0;
        uint32_t accepted = 0;
        const int32_t rc = guarded([&] {
            commandMutex_.assertHeld(); // the body runs before the lock above goes
            return sendBody(&frame, 1, &trackId, accepted, call, timeoutMs, retries, false);
        });
        if (rc != ZORVIK_OK)
            return rc; // nothing was registered
        annotated::Locker state(stateMutex_);
        call->bodyEnded = true;
        call->bodyRc = rc;
        call->trackId = trackId;
    }

    annotated::UniqueLock lock(stateMutex_);
    ++sendWaiters_;
    struct Leave {
        uint32_t& waiters;
        ~Leave() { --waiters; }
    } leave{sendWaiters_};
    // The entry goes when the callback has written the result into the caller's record.
    for (;;) {
        if (call->settled)
            return ZORVIK_OK;
        if (!connected_) {
            auto it = pendingResults_.find(call->trackId);
            if (it != pendingResults_.end() && it->second == call)
                pendingResults_.erase(it);
            return ZORVIK_ERR_NOT_CONNECTED;
        }
        call->changed.wait(lock.native());
        ++sendWaitWakeups_;
    }
}

void SdkSession::wakeSendCallersLocked()
{
    for (const auto& entry : pendingResults_)
        entry.second->changed.notify_one();
}

int32_t SdkSession::sendBody(const ZORVIK_Frame* frames, uint32_t count, uint32_t* trackIds, uint32_t& accepted,
                             const std::shared_ptr<SendCall>& call, int32_t timeoutMs, int32_t retries,
                             bool continueOnTimeout)
{
    TransportSession* transport = transport_.load();
    bool canFd = false;
    bool scanActive = false;
    {
        annotated::Locker lock(stateMutex_);
        if (!connected_ || !transport)
            return ZORVIK_ERR_NOT_CONNECTED;
        canFd = fdSession_;
        scanActive = classicScanActive_;
    }
    if (transport->pipelineState().disconnecting)
        return ZORVIK_ERR_NOT_CONNECTED;

    // Every frame is checked before any is accepted.
    for (uint32_t i = 0; i < count; ++i) {
        const int32_t rc = checkFrame(frames[i], canFd);
        if (rc != ZORVIK_OK)
            return rc;
    }
    if (scanActive)
        return ZORVIK_ERR_BUSY;
    const int32_t stopped = stoppedPipelineCode(*transport);
    if (stopped != ZORVIK_OK)
        return stopped;

    // The frames are numbered, registered and counted first, then queued in one step: their
    // results, which the session thread delivers, can come as soon as they are queued.
    QList<TxTask> tasks;
    uint32_t firstTrackId = 0;
    {
        annotated::Locker lock(stateMutex_);
        if (opActive_ || applyInProgress_)
            return ZORVIK_ERR_BUSY;
        if (!channelOpen_)
            return ZORVIK_ERR_IO;

        // Admission by result room: every admitted frame has a slot for its result.
        const uint64_t used = txResults_.size() + inFlight_;
        const uint64_t capacity = txResults_.capacity();
        const uint64_t room = capacity > used ? capacity - used : 0;
        const uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(count, room));

        tasks.reserve(n);
        for (uint32_t i = 0; i < n; ++i) {
            const ZORVIK_Frame& frame = frames[i];
            TxTask task;
            task.canId = frame.id;
            task.extended = (frame.flags & ZORVIK_FLAG_EXTENDED) != 0;
            task.remote = (frame.flags & ZORVIK_FLAG_REMOTE) != 0;
            task.bitrateSwitch = (frame.flags & ZORVIK_FLAG_BRS) != 0;
            if (task.remote)
                task.data = QByteArray(frame.length, '\0');
            else
                task.data = QByteArray(reinterpret_cast<const char*>(frame.data), frame.length);
            task.timeoutMs = timeoutMs;
            task.maxRetries = retries;
            task.continueOnTimeout = continueOnTimeout;
            tasks.append(task);
        }

        // Numbers in call order, none that a waiting caller still holds.
        firstTrackId = lastTrackId_;
        for (TxTask& task : tasks) {
            do {
                ++lastTrackId_;
                if (lastTrackId_ == 0)
                    ++lastTrackId_;
            } while (pendingResults_.count(lastTrackId_) != 0);
            task.trackId = lastTrackId_;
        }
        if (call) {
            try {
                for (const TxTask& task : std::as_const(tasks))
                    pendingResults_[task.trackId] = call;
            } catch (...) {
                forgetPendingResultsLocked(tasks);
                lastTrackId_ = firstTrackId;
                throw;
            }
        }
        inFlight_ += static_cast<uint32_t>(tasks.size());
        txSubmitted_ += static_cast<uint32_t>(tasks.size());
    }

    // Nothing queued (the connection began to go meanwhile, or the queue could not grow): no
    // frame of this call is accepted, and its numbers are free again.
    const auto unregister = [&] {
        annotated::Locker lock(stateMutex_);
        forgetPendingResultsLocked(tasks);
        inFlight_ -= static_cast<uint32_t>(tasks.size());
        txSubmitted_ -= static_cast<uint32_t>(tasks.size());
        lastTrackId_ = firstTrackId;
    };
    bool queued = false;
    try {
        queued = transport->enqueue(tasks);
    } catch (...) {
        unregister();
        throw;
    }
    if (!queued) {
        unregister();
        return ZORVIK_ERR_NOT_CONNECTED;
    }

    const uint32_t taken = static_cast<uint32_t>(tasks.size());
    for (uint32_t i = 0; i < taken; ++i)
        trackIds[i] = tasks.at(i).trackId;
    accepted += taken;
    return taken == count ? ZORVIK_OK : ZORVIK_PARTIAL;
}

int32_t SdkSession::stoppedPipelineCode(const TransportSession& transport)
{
    const TransportSession::PipelineState state = transport.pipelineState();
    if (state.txRunning && !state.txFaulted)
        return ZORVIK_OK;
    // A write that found the adapter gone stops the pipeline before the session thread has run
    // the loss it posted there; the caller is told what it will be told from then on. So does a
    // loss the receive side saw: it marks the connection as going before it aborts the write
    // whose failure faults the pipeline, so a fresh look after the fault sees the mark even when
    // the look before came just before it.
    if (state.writeLostDevice != 0 || usbdevice::isUsbDisconnectedError(state.lastTxError) ||
        transport.pipelineState().disconnecting)
        return ZORVIK_ERR_NOT_CONNECTED;
    return ZORVIK_ERR_IO;
}

void SdkSession::forgetPendingResultsLocked(const QList<TxTask>& tasks)
{
    for (const TxTask& task : tasks)
        pendingResults_.erase(task.trackId);
}

void SdkSession::onTxResult(uint32_t trackId, int status, uint32_t errorCode, uint64_t timestampUs, int retries)
{
    // Only the one caller waiting for this frame, or the waiters of the queue, are woken.
    std::shared_ptr<SendCall> caller;
    bool wakeQueueWaiters = false;
    {
        annotated::Locker lock(stateMutex_);
        ZORVIK_TxResult record{};
        record.timestampUs = timestampUs;
        record.trackId = trackId;
        record.status = status;
        record.errorCode = errorCode;
        record.retries = retries;

        auto it = pendingResults_.find(trackId);
        if (it != pendingResults_.end()) {
            caller = std::move(it->second);
            *caller->record = record;
            caller->settled = true;
            pendingResults_.erase(it);
        } else {
            txResults_.push(record); // full: dropped, admission keeps this from happening
            wakeQueueWaiters = stateWaiters_ > 0;
        }
        if (inFlight_ > 0)
            --inFlight_;
        switch (status) {
        case ZORVIK_TX_ACKNOWLEDGED:
            ++txAcknowledged_;
            break;
        case ZORVIK_TX_WRITE_FAILED:
            ++txFailed_;
            break;
        case ZORVIK_TX_CANCELLED:
            ++txCancelled_;
            break;
        default:
            ++txOtherResults_;
            break;
        }
    }
    if (caller)
        caller->changed.notify_one();
    if (wakeQueueWaiters)
        stateChanged_.notify_all();
}

int32_t SdkSession::readTxResults(ZORVIK_TxResult* results, uint32_t capacity, uint32_t& count, int32_t timeoutMs)
{
    return takeOldest(&SdkSession::txResults_, capacity, count, timeoutMs,
                      [results](std::size_t i, const ZORVIK_TxResult& entry) { results[i] = entry; });
}

int32_t SdkSession::cancel(bool abort)
{
    return invoke([this, abort] {
        TransportSession* transport = transport_.load();
        if (!transport || !transport->snapshot().connected)
            return ZORVIK_ERR_NOT_CONNECTED;
        transport->cancelTx(abort);
        return ZORVIK_OK;
    });
}

int32_t SdkSession::lastTxError(uint32_t& error)
{
    return invoke([this, &error] {
        // Also answers after the adapter was lost.
        TransportSession* transport = transport_.load();
        error = transport ? transport->snapshot().lastTxError : 0;
        return ZORVIK_OK;
    });
}

} // namespace sdk
