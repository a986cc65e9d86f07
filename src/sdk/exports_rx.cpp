// Receive exports.
#include "zorvik.h"

#include "sdk/export_guard.h"
#include "sdk/registry.h"
#include "sdk/sdk_session.h"

#include <memory>

extern "C" {

ZORVIK_API int32_t ZORVIK_CALL ZORVIK_ReceiveBatch(ZORVIK_Handle handle, ZORVIK_Frame* frames, uint32_t capacity,
                                                   uint32_t* count, int32_t timeoutMs)
{
    return guarded([&]() -> int32_t {
        if (!count)
            return ZORVIK_ERR_INVALID_ARG;
        *count = 0;
        if (!frames || capacity == 0)
            return ZORVIK_ERR_INVALID_ARG;
        std::shared_ptr<SdkSession> session = lookupSession(handle);
        if (!session)
            return ZORVIK_ERR_INVALID_HANDLE;
        return session->receive(frames, nullptr, capacity, *count, timeoutMs);
    });
}

ZORVIK_API int32_t ZORVIK_CALL ZORVIK_ReceiveDetailed(ZORVIK_Handle handle, ZORVIK_DetailedFrame* frames,
                                                      uint32_t capacity, uint32_t* count, int32_t timeoutMs)
{
    return guarded([&]() -> int32_t {
        if (!count)
            return ZORVIK_ERR_INVALID_ARG;
        *count = 0;
        if (!frames || capacity == 0)
            return ZORVIK_ERR_INVALID_ARG;
        std::shared_ptr<SdkSession> session = lookupSession(handle);
        if (!session)
            return ZORVIK_ERR_INVALID_HANDLE;
        return session->receive(nullptr, frames, capacity, *count, timeoutMs);
    });
}

} // extern "C"
