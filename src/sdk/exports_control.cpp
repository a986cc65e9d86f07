// Device control exports: information, bus status, statistics, terminator, hardware filter.
#include "zorvik.h"

#include "sdk/export_session.h"

#include <cstring>

using sdk::SdkSession;
using sdk::guarded;
using sdk::withSession;

extern "C" {

ZORVIK_API int32_t ZORVIK_CALL ZORVIK_GetDeviceInfo(ZORVIK_Handle handle, ZORVIK_DeviceInfo* info)
{
    // fillRecord has no using declaration here: it is found by argument-dependent lookup, because
    // the member pointer's class lives in namespace sdk. It refuses a null record and zeroes it
    // before the handle lookup, so a dead handle yields -2 and an all-zero record.
    return fillRecord(handle, info, &SdkSession::info);
}

ZORVIK_API int32_t ZORVIK_CALL ZORVIK_GetBusStatus(ZORVIK_Handle handle, ZORVIK_BusStatus* status)
{
    return fillRecord(handle, status, &SdkSession::bus);
}

ZORVIK_API int32_t ZORVIK_CALL ZORVIK_GetStatistics(ZORVIK_Handle handle, ZORVIK_Statistics* stats)
{
    return fillRecord(handle, stats, &SdkSession::stats);
}

ZORVIK_API int32_t ZORVIK_CALL ZORVIK_SetTermination(ZORVIK_Handle handle, uint32_t enable)
{
    return guarded([&]() -> int32_t {
        // Only 0 and 1 pass. The value is unsigned, so a caller's -1 arrives as a huge number and
        // is refused too.
        if (enable > 1)
            return ZORVIK_ERR_INVALID_ARG;
        return withSession(handle, [&](SdkSession& session) { return session.termination(enable); });
    });
}

ZORVIK_API int32_t ZORVIK_CALL ZORVIK_SetHardwareFilter(ZORVIK_Handle handle, uint32_t channel,
                                                        const ZORVIK_HardwareFilter* filter, int32_t timeoutMs)
{
    return guarded([&]() -> int32_t {
        // Channel 0 is the only one accepted, and a timeout of 0 or below is refused instead of
        // being read as "do not wait" or "wait forever".
        if (!filter || channel != 0 || timeoutMs < 1)
            return ZORVIK_ERR_INVALID_ARG;
        return withSession(handle,
                           [&](SdkSession& session) { return session.setHardwareFilter(*filter, timeoutMs); });
    });
}

ZORVIK_API int32_t ZORVIK_CALL ZORVIK_GetHardwareFilter(ZORVIK_Handle handle, uint32_t channel,
                                                        ZORVIK_HardwareFilter* filter, int32_t timeoutMs)
{
    return guarded([&]() -> int32_t {
        if (!filter || channel != 0 || timeoutMs < 1)
            return ZORVIK_ERR_INVALID_ARG;
        // Cleared only once the arguments have passed: a refused channel or timeout leaves the
        // caller's record as it was, while a dead handle leaves it zeroed. The set call above has
        // no such step because its filter is input.
        std::memset(filter, 0, sizeof *filter);
        return withSession(handle,
                           [&](SdkSession& session) { return session.getHardwareFilter(*filter, timeoutMs); });
    });
}

} // extern "C"
