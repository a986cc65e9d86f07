// Bit-rate scan exports.
#include "zorvik.h"

#include "sdk/export_guard.h"
#include "sdk/registry.h"
#include "sdk/sdk_session.h"

#include <cstring>
#include <memory>

namespace {
bool validScanId(uint32_t scanId)
{
    return scanId >= 1 && scanId <= 65535;
}
} // namespace

extern "C" {

ZORVIK_API int32_t ZORVIK_CALL ZORVIK_StartBaudScan(ZORVIK_Handle handle)
{
    return guarded([&]() -> int32_t {
        std::shared_ptr<SdkSession> session = lookupSession(handle);
        if (!session)
            return ZORVIK_ERR_INVALID_HANDLE;
        return session->startScan();
    });
}

ZORVIK_API int32_t ZORVIK_CALL ZORVIK_ReadBaudScan(ZORVIK_Handle handle, ZORVIK_BaudScanResult* results,
                                                   uint32_t capacity, uint32_t* count, int32_t timeoutMs)
{
    return guarded([&]() -> int32_t {
        if (!count)
            return ZORVIK_ERR_INVALID_ARG;
        *count = 0;
        if (!results || capacity == 0)
            return ZORVIK_ERR_INVALID_ARG;
        std::shared_ptr<SdkSession> session = lookupSession(handle);
        if (!session)
            return ZORVIK_ERR_INVALID_HANDLE;
        return session->readBaudScan(results, capacity, *count, timeoutMs);
    });
}

ZORVIK_API int32_t ZORVIK_CALL ZORVIK_StartFdBaudScan(ZORVIK_Handle handle, uint32_t channel, uint32_t* scanId,
                                                      int32_t timeoutMs)
{
    return guarded([&]() -> int32_t {
        if (!scanId)
            return ZORVIK_ERR_INVALID_ARG;
        *scanId = 0;
        if (channel != 0 || timeoutMs < 1)
            return ZORVIK_ERR_INVALID_ARG;
        std::shared_ptr<SdkSession> session = lookupSession(handle);
        if (!session)
            return ZORVIK_ERR_INVALID_HANDLE;
        return session->startFdScan(*scanId, timeoutMs);
    });
}

ZORVIK_API int32_t ZORVIK_CALL ZORVIK_ReadFdBaudScan(ZORVIK_Handle handle, uint32_t scanId,
                                                     ZORVIK_FdScanResult* result, int32_t timeoutMs)
{
    return guarded([&]() -> int32_t {
        if (!result || !validScanId(scanId))
            return ZORVIK_ERR_INVALID_ARG;
        std::memset(result, 0, sizeof *result);
        std::shared_ptr<SdkSession> session = lookupSession(handle);
        if (!session)
            return ZORVIK_ERR_INVALID_HANDLE;
        return session->readFdScan(scanId, *result, timeoutMs);
    });
}

ZORVIK_API int32_t ZORVIK_CALL ZORVIK_CancelFdBaudScan(ZORVIK_Handle handle, uint32_t scanId, int32_t timeoutMs)
{
    return guarded([&]() -> int32_t {
        if (!validScanId(scanId) || timeoutMs < 1)
            return ZORVIK_ERR_INVALID_ARG;
        std::shared_ptr<SdkSession> session = lookupSession(handle);
        if (!session)
            return ZORVIK_ERR_INVALID_HANDLE;
        return session->cancelFdScan(scanId, timeoutMs);
    });
}

ZORVIK_API int32_t ZORVIK_CALL ZORVIK_ApplyFdBaudScanResult(ZORVIK_Handle handle, uint32_t scanId, int32_t timeoutMs)
{
    return guarded([&]() -> int32_t {
        if (!validScanId(scanId) || timeoutMs < 1)
            return ZORVIK_ERR_INVALID_ARG;
        std::shared_ptr<SdkSession> session = lookupSession(handle);
        if (!session)
            return ZORVIK_ERR_INVALID_HANDLE;
        return session->applyFdScanResult(scanId, timeoutMs);
    });
}

} // extern "C"
