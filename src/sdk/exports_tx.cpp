// Transmit exports: argument checks, early clearing of outputs, handle lookup.
#include "zorvik.h"

#include "sdk/export_session.h"

#include <cstring>

using sdk::SdkSession;
using sdk::fillArray;
using sdk::guarded;
using sdk::withSession;

namespace {

// The bounds zorvik.h documents for the transmit calls' arguments.
constexpr uint32_t kMaxBatchFrames = 65536;      // frames of one batch call
constexpr int32_t kMinAckTimeoutMs = 200;        // SendFrame's time for each acknowledgement
constexpr int32_t kMaxAckTimeoutMs = 5000;
constexpr uint32_t kMaxSendFrameRetries = 4;     // SendFrame's retransmissions

int32_t sendBatch(ZORVIK_Handle handle, const ZORVIK_Frame* frames, uint32_t count, uint32_t* trackIds,
                  uint32_t* accepted, bool continueOnTimeout)
{
    return guarded([&]() -> int32_t {
        if (!accepted)
            return ZORVIK_ERR_INVALID_ARG;
        *accepted = 0;
        if (!frames || !trackIds || count < 1 || count > kMaxBatchFrames)
            return ZORVIK_ERR_INVALID_ARG;
        return withSession(handle, [&](SdkSession& session) {
            return session.send(frames, count, trackIds, *accepted, continueOnTimeout);
        });
    });
}

} // namespace

extern "C" {

ZORVIK_API int32_t ZORVIK_CALL ZORVIK_SendFrame(ZORVIK_Handle handle, const ZORVIK_Frame* frame, int32_t ackTimeoutMs,
                                                uint32_t retries, ZORVIK_TxResult* result)
{
    return guarded([&]() -> int32_t {
        if (!result)
            return ZORVIK_ERR_INVALID_ARG;
        std::memset(result, 0, sizeof *result);
        if (!frame || ackTimeoutMs < kMinAckTimeoutMs || ackTimeoutMs > kMaxAckTimeoutMs ||
            retries > kMaxSendFrameRetries)
            return ZORVIK_ERR_INVALID_ARG;
        return withSession(handle, [&](SdkSession& session) {
            return session.sendFrame(*frame, ackTimeoutMs, static_cast<int32_t>(retries), result);
        });
    });
}

ZORVIK_API int32_t ZORVIK_CALL ZORVIK_SendBatch(ZORVIK_Handle handle, const ZORVIK_Frame* frames, uint32_t count,
                                                uint32_t* trackIds, uint32_t* accepted)
{
    // The two batch exports share every check in sendBatch() and differ only in this flag, so a
    // change to the checks affects both.
    return sendBatch(handle, frames, count, trackIds, accepted, false);
}

ZORVIK_API int32_t ZORVIK_CALL ZORVIK_SendBatchContinuingOnTimeout(ZORVIK_Handle handle, const ZORVIK_Frame* frames,
                                                                   uint32_t count, uint32_t* trackIds,
                                                                   uint32_t* accepted)
{
    return sendBatch(handle, frames, count, trackIds, accepted, true);
}

ZORVIK_API int32_t ZORVIK_CALL ZORVIK_ReadTxResults(ZORVIK_Handle handle, ZORVIK_TxResult* results, uint32_t capacity,
                                                    uint32_t* count, int32_t timeoutMs)
{
    return fillArray(handle, results, capacity, count, [&](SdkSession& session, uint32_t& filled) {
        return session.readTxResults(results, capacity, filled, timeoutMs);
    });
}

ZORVIK_API int32_t ZORVIK_CALL ZORVIK_CancelTx(ZORVIK_Handle handle)
{
    return guarded([&]() -> int32_t {
        // The false is the abort argument of SdkSession::cancel(); ZORVIK_AbortTx makes the same
        // call with true.
        return withSession(handle, [](SdkSession& session) { return session.cancel(false); });
    });
}

ZORVIK_API int32_t ZORVIK_CALL ZORVIK_AbortTx(ZORVIK_Handle handle)
{
    return guarded([&]() -> int32_t {
        return withSession(handle, [](SdkSession& session) { return session.cancel(true); });
    });
}

ZORVIK_API int32_t ZORVIK_CALL ZORVIK_GetLastTxError(ZORVIK_Handle handle, uint32_t* error)
{
    // The error is a plain number, not a struct, but fits the same helper because lastTxError()
    // also fills its output by reference.
    return fillRecord(handle, error, &SdkSession::lastTxError);
}

} // extern "C"
