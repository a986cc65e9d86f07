// Extended control exchange: numbered requests on the command pipe, replies matched on the
// receive thread, abandoned sequence numbers, and the operation that a CAN FD scan opens.
#include "sdk/sdk_session.h"

#include "common/le_bytes.h"

#include "usbdevice/usbdevice.h"
#include "protocol/protocol.h"
#include "transport/transport_session.h"

namespace sdk {

using transport::TransportSession;
using usbdev::usbdevice;

namespace {

// Codes 3 and 4 mean different things for the two commands: 4 is busy for the filter but no data
// for a scan. Status 0 is success and is handled by the caller before it gets here.
int32_t statusToCode(uint8_t command, uint8_t status)
{
    switch (status) {
    case 1:
    case 2:
        return ZORVIK_ERR_INVALID_ARG;
    case 3:
        return command == kFilterCommand ? ZORVIK_ERR_INVALID_ARG : ZORVIK_ERR_BUSY;
    case 4:
        return command == kFilterCommand ? ZORVIK_ERR_BUSY : ZORVIK_NO_DATA;
    default:
        return ZORVIK_ERR_IO;
    }
}

} // namespace

// Sends one request inside invoke() and then waits for its reply after invoke() has returned.
// onExtendedResponse() places the reply in pendingExt_ and wakes the wait. A nonnull operationId
// marks the request as the start of an operation.
int32_t SdkSession::exchangeExtended(uint8_t command, QByteArray payload, QByteArray& reply, uint32_t timeoutMs,
                                     uint32_t* operationId)
{
    // Held for the whole exchange, because there is only one pendingExt_ slot and a second request
    // would overwrite the first.
    annotated::Locker exchangeLock(extendedMutex_);
    if (payload.size() < 4 || (command == kFdScanCommand && payload.size() < 6))
        return ZORVIK_ERR_INVALID_ARG;
    const uint8_t sub = le::byteAt(payload, 2);
    const uint8_t arg = le::byteAt(payload, 3);
    const uint16_t requestedOp = command == kFdScanCommand ? le::read16(payload, 4) : 0;

    uint16_t seq = 0;
    const int32_t rc = invoke([&] {
        return extendedRequestBody(command, payload, requestedOp, sub, arg, operationId != nullptr, seq);
    });
    if (seq == 0)
        return rc; // nothing was sent

    annotated::UniqueLock lock(stateMutex_);
    // After a failed write there is nothing to wait for, but the code below must still run to
    // clear the slot and retire the number.
    if (rc == ZORVIK_OK && connected_) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        // The receive handlers notify only when this count is above zero, so it must be raised
        // before the wait. A reply that came in before this point is found by the predicate at
        // once.
        ++stateWaiters_;
        stateChanged_.wait_until(lock.native(), deadline, [this] {
            stateMutex_.assertHeld(); // the condition variable asks with the lock held
            return !pendingExt_.reply.isEmpty() || !connected_;
        });
        --stateWaiters_;
    }
    reply = std::move(pendingExt_.reply);
    // With the slot reset, a late reply finds no matching entry.
    pendingExt_ = PendingExtended{};

    // Loss of the connection takes precedence, even over a reply that has already arrived.
    if (!connected_ || rc == ZORVIK_ERR_NOT_CONNECTED)
        return ZORVIK_ERR_NOT_CONNECTED;
    if (reply.isEmpty()) {
        // A late reply to this number must never be taken for the reply to a newer request.
        abandonedSeqs_.set(seq);
        // A start without a reply may still have taken effect. The caller gets the number if the
        // operation is still marked active or a final result is held, so it can refer to that
        // operation.
        if (operationId && (opActive_ || fdFinal_.kind == ZORVIK_FD_SCAN_FINAL))
            *operationId = seq;
        return rc == ZORVIK_OK ? ZORVIK_TIMEOUT : rc;
    }
    // Scan packets have a kind byte at 4, which moves their status to 5. onExtendedResponse() has
    // already ensured that either byte exists.
    const uint8_t status = le::byteAt(reply, command == kFilterCommand ? 4 : 5);
    if (status == 0) {
        if (operationId)
            *operationId = seq;
        return ZORVIK_OK;
    }
    return statusToCode(command, status);
}

int32_t SdkSession::extendedRequestBody(uint8_t command, QByteArray& payload, uint16_t requestedOpId, uint8_t sub,
                                        uint8_t arg, bool operationStart, uint16_t& seq)
{
    TransportSession* transport = transport_.load();
    if (!transportUsable())
        return ZORVIK_ERR_NOT_CONNECTED;

    QByteArray packet;
    uint16_t chosen = 0;
    {
        annotated::Locker lock(stateMutex_);
        if (iapActive_)
            return ZORVIK_ERR_BUSY;
        // A request that names an operation is sent only if that one is active. Operation id 0
        // names none and passes.
        if (!operationStart) {
            if (requestedOpId != 0 && !(opActive_ && activeOpId_ == requestedOpId))
                return ZORVIK_NO_DATA;
        } else {
            // A start needs the bus to itself: no other scan, no frames in flight, and no final
            // result still waiting to be collected, since the start clears it.
            if (classicScanActive_ || opActive_ || inFlight_ > 0 ||
                (fdFinal_.kind == ZORVIK_FD_SCAN_FINAL && !fdFinalConsumed_))
                return ZORVIK_ERR_BUSY;
            if (!channelOpen_)
                return ZORVIK_ERR_IO;
            if (requestedOpId != 0)
                return ZORVIK_NO_DATA;
        }

        // Zero is skipped because it stands for no request, so 65535 is followed by 1. The active
        // operation's id and abandoned numbers are skipped too, so that their packets cannot match
        // this request.
        for (int attempt = 0; attempt < 65535; ++attempt) {
            ++lastSeq_;
            if (lastSeq_ == 0)
                ++lastSeq_;
            if (lastSeq_ != activeOpId_ && !abandonedSeqs_.test(lastSeq_)) {
                chosen = lastSeq_;
                break;
            }
        }
        if (chosen == 0)
            return ZORVIK_ERR_BUSY;

        le::put16(payload, 0, chosen);
        packet = protocol::makeExtendedControlRequest(command, payload);
        seq = chosen;
        // Registered before the write, because the reply can arrive on the receive thread before
        // WriteCommand() returns. The same holds for the operation state below.
        pendingExt_ = PendingExtended{chosen, requestedOpId, command, sub, arg, QByteArray()};
        if (operationStart) {
            activeOpId_ = chosen;
            opActive_ = true;
            progressSeen_ = false;
            fdCandidates_.clear();
            fdFinal_ = ZORVIK_FdScanResult{};
            fdFinalConsumed_ = false;
        }
    }

    // Written with stateMutex_ released, as the reply handler needs that lock.
    if (usbdevice::instance()->WriteCommand(packet))
        return ZORVIK_OK;
    if (operationStart) {
        // The adapter never received the start: an operation left active would hold back
        // transmit and receive for the rest of the session with nothing that could end it.
        annotated::Locker lock(stateMutex_);
        if (opActive_ && activeOpId_ == chosen)
            opActive_ = false;
    }
    return transport->snapshot().disconnecting ? ZORVIK_ERR_NOT_CONNECTED : ZORVIK_ERR_IO;
}

void SdkSession::onExtendedResponse(unsigned char command, const QByteArray& payload)
{
    // Shorter packets cannot carry the echoed header; the reply decoder should not pass them on.
    if (payload.size() < (command == kFdScanCommand ? 8 : 5))
        return;
    const uint16_t seq = le::read16(payload, 0);
    const uint8_t sub = le::byteAt(payload, 2);
    const uint8_t arg = le::byteAt(payload, 3);
    const uint8_t kind = le::byteAt(payload, 4);
    // Only scan packets have their status here. For the filter command byte 5 is the enabled flag,
    // and the value has no effect below: its uses require the scan command or a nonzero p.opId,
    // which only scan requests have.
    const uint8_t status = payload.size() > 5 ? le::byteAt(payload, 5) : 0;
    const uint16_t opId = command == kFdScanCommand ? le::read16(payload, 6) : 0;

    bool wake = false;
    {
        annotated::Locker lock(stateMutex_);
        if (!connected_ || seq == 0)
            return;
        // A nonzero kind is a report from a scan, not the reply to a request, so it bypasses
        // pendingExt_.
        if (command == kFdScanCommand && kind != 0) {
            const bool wake = handleScanReport(payload, seq, sub, arg, kind, status, opId);
            if (!wake)
                return;
        } else {
            if (command == kFdScanCommand && sub == 0) {
                // The reply to a start carries its own number as operation id when accepted.
                if (opId != (status == 0 ? seq : 0))
                    return;
                // Done whether or not a caller still waits, so a late refusal also ends the
                // operation after the start has timed out.
                if (arg == 0 && seq == activeOpId_ && opActive_) {
                    if (status != 0)
                        opActive_ = false;
                    else
                        progressSeen_ = true;
                }
            }
            PendingExtended& p = pendingExt_;
            // All echoed fields must agree with the request, and only the first match is kept; a
            // duplicate leaves the stored reply alone.
            if (p.seq == seq && p.command == command && p.sub == sub && p.arg == arg &&
                (p.opId == 0 || p.opId == opId) && p.reply.isEmpty()) {
                p.reply = payload;
                // Status 4 for a named operation ends it only if no progress was seen, which means
                // its start was never confirmed.
                if (p.opId != 0 && status == 4 && !progressSeen_)
                    opActive_ = false;
            }
        }
        wake = stateWaiters_ > 0;
    }
    if (wake)
        stateChanged_.notify_all();
}

} // namespace sdk
