// Bit-rate scan exports.
#include "zorvik.h"

#include "sdk/export_session.h"

#include <cstring>

using sdk::SdkSession;
using sdk::fillArray;
using sdk::guarded;
using sdk::withSession;

namespace {
// Scan ids span 1 to 65535, the nonzero 16-bit values. Zero is what ZORVIK_StartFdBaudScan stores
// before it tries anything, so an id left at 0 by a failed start is refused by the read, cancel
// and apply calls.
bool validScanId(uint32_t scanId)
{
    return scanId >= 1 && scanId <= 65535;
}

// Cancelling and applying a CAN FD scan take the same arguments and refuse the same ones.
int32_t fdScanStep(ZORVIK_Handle handle, uint32_t scanId, int32_t timeoutMs,
                   int32_t (SdkSession::*step)(uint32_t, int32_t))
{
    // The caller picks the session method through `step`; the argument checks stay here so that
    // both exports answer a bad id or timeout with -1 before the handle is looked up.
    return guarded([&]() -> int32_t {
        if (!validScanId(scanId) || timeoutMs < 1)
            return ZORVIK_ERR_INVALID_ARG;
        return withSession(handle, [&](SdkSession& session) { return (session.*step)(scanId, timeoutMs); });
    });
}
} // namespace

extern "C" {

ZORVIK_API int32_t ZORVIK_CALL ZORVIK_StartBaudScan(ZORVIK_Handle handle)
{
    // withSession uses std::invoke, so the member function can be passed directly when it needs no
    // argument beyond the session.
    return guarded([&]() -> int32_t { return withSession(handle, &SdkSession::startScan); });
}

ZORVIK_API int32_t ZORVIK_CALL ZORVIK_ReadBaudScan(ZORVIK_Handle handle, ZORVIK_BaudScanResult* results,
                                                   uint32_t capacity, uint32_t* count, int32_t timeoutMs)
{
    // `filled` refers to the caller's *count, already zero here, so a call that fails before the
    // session writes it reports no results.
    return fillArray(handle, results, capacity, count, [&](SdkSession& session, uint32_t& filled) {
        return session.readBaudScan(results, capacity, filled, timeoutMs);
    });
}

ZORVIK_API int32_t ZORVIK_CALL ZORVIK_StartFdBaudScan(ZORVIK_Handle handle, uint32_t channel, uint32_t* scanId,
                                                      int32_t timeoutMs)
{
    return guarded([&]() -> int32_t {
        // The pointer must be tested first because the next step writes through it. The other
        // arguments are judged after the clearing, so a call with channel 1 returns -1 and still
        // leaves the id at 0.
        if (!scanId)
            return ZORVIK_ERR_INVALID_ARG;
        *scanId = 0;
        if (channel != 0 || timeoutMs < 1)
            return ZORVIK_ERR_INVALID_ARG;
        return withSession(handle, [&](SdkSession& session) { return session.startFdScan(*scanId, timeoutMs); });
    });
}

ZORVIK_API int32_t ZORVIK_CALL ZORVIK_ReadFdBaudScan(ZORVIK_Handle handle, uint32_t scanId,
                                                     ZORVIK_FdScanResult* result, int32_t timeoutMs)
{
    return guarded([&]() -> int32_t {
        // A null result or an id outside the range returns before the record is touched. Past this
        // point the record is zeroed, so an unknown handle gives -2 with no stale data left in it.
        if (!result || !validScanId(scanId))
            return ZORVIK_ERR_INVALID_ARG;
        std::memset(result, 0, sizeof *result);
        return withSession(handle,
                           [&](SdkSession& session) { return session.readFdScan(scanId, *result, timeoutMs); });
    });
}

ZORVIK_API int32_t ZORVIK_CALL ZORVIK_CancelFdBaudScan(ZORVIK_Handle handle, uint32_t scanId, int32_t timeoutMs)
{
    return fdScanStep(handle, scanId, timeoutMs, &SdkSession::cancelFdScan);
}

ZORVIK_API int32_t ZORVIK_CALL ZORVIK_ApplyFdBaudScanResult(ZORVIK_Handle handle, uint32_t scanId, int32_t timeoutMs)
{
    return fdScanStep(handle, scanId, timeoutMs, &SdkSession::applyFdScanResult);
}

} // extern "C"
