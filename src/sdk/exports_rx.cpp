// Receive exports.
#include "zorvik.h"

#include "sdk/export_session.h"

using sdk::SdkSession;
using sdk::fillArray;

extern "C" {

ZORVIK_API int32_t ZORVIK_CALL ZORVIK_ReceiveBatch(ZORVIK_Handle handle, ZORVIK_Frame* frames, uint32_t capacity,
                                                   uint32_t* count, int32_t timeoutMs)
{
    // By the time the lambda runs, fillArray has refused a null array or zero capacity and zeroed
    // the count; `received` is the caller's own counter. The timeout is not checked here but
    // handed to the session as it is.
    return fillArray(handle, frames, capacity, count, [&](SdkSession& session, uint32_t& received) {
        return session.receive(frames, nullptr, capacity, received, timeoutMs);
    });
}

ZORVIK_API int32_t ZORVIK_CALL ZORVIK_ReceiveDetailed(ZORVIK_Handle handle, ZORVIK_DetailedFrame* frames,
                                                      uint32_t capacity, uint32_t* count, int32_t timeoutMs)
{
    return fillArray(handle, frames, capacity, count, [&](SdkSession& session, uint32_t& received) {
        // Both receive exports share SdkSession::receive, and the one array that is not null tells
        // it which record type to fill.
        return session.receive(nullptr, frames, capacity, received, timeoutMs);
    });
}

} // extern "C"
