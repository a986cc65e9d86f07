// Device control exports: information, bus status, statistics, terminator, hardware filter.
#include "zorvik.h"

#include "sdk/export_guard.h"
#include "sdk/registry.h"
#include "sdk/sdk_session.h"

#include <cstring>
#include <memory>

extern "C" {

ZORVIK_API int32_t ZORVIK_CALL ZORVIK_GetDeviceInfo(ZORVIK_Handle handle, ZORVIK_DeviceInfo* info)
{
    return guarded([&]() -> int32_t {
        if (!info)
            return ZORVIK_ERR_INVALID_ARG;
        std::memset(info, 0, sizeof *info);
        std::shared_ptr<SdkSession> session = lookupSession(handle);
        if (!session)
            return ZORVIK_ERR_INVALID_HANDLE;
        return session->info(*info);
    });
}

ZORVIK_API int32_t ZORVIK_CALL ZORVIK_GetBusStatus(ZORVIK_Handle handle, ZORVIK_BusStatus* status)
{
    return guarded([&]() -> int32_t {
        if (!status)
            return ZORVIK_ERR_INVALID_ARG;
        std::memset(status, 0, sizeof *status);
        std::shared_ptr<SdkSession> session = lookupSession(handle);
        if (!session)
            return ZORVIK_ERR_INVALID_HANDLE;
        return session->bus(*status);
    });
}

ZORVIK_API int32_t ZORVIK_CALL ZORVIK_GetStatistics(ZORVIK_Handle handle, ZORVIK_Statistics* stats)
{
    return guarded([&]() -> int32_t {
        if (!stats)
            return ZORVIK_ERR_INVALID_ARG;
        std::memset(stats, 0, sizeof *stats);
        std::shared_ptr<SdkSession> session = lookupSession(handle);
        if (!session)
            return ZORVIK_ERR_INVALID_HANDLE;
        return session->stats(*stats);
    });
}

ZORVIK_API int32_t ZORVIK_CALL ZORVIK_SetTermination(ZORVIK_Handle handle, uint32_t enable)
{
    return guarded([&]() -> int32_t {
        if (enable > 1)
            return ZORVIK_ERR_INVALID_ARG;
        std::shared_ptr<SdkSession> session = lookupSession(handle);
        if (!session)
            return ZORVIK_ERR_INVALID_HANDLE;
        return session->termination(enable);
    });
}

ZORVIK_API int32_t ZORVIK_CALL ZORVIK_SetHardwareFilter(ZORVIK_Handle handle, uint32_t channel,
                                                        const ZORVIK_HardwareFilter* filter, int32_t timeoutMs)
{
    return guarded([&]() -> int32_t {
        if (!filter || channel != 0 || timeoutMs < 1)
            return ZORVIK_ERR_INVALID_ARG;
        std::shared_ptr<SdkSession> session = lookupSession(handle);
        if (!session)
            return ZORVIK_ERR_INVALID_HANDLE;
        return session->setHardwareFilter(*filter, timeoutMs);
    });
}

ZORVIK_API int32_t ZORVIK_CALL ZORVIK_GetHardwareFilter(ZORVIK_Handle handle, uint32_t channel,
                                                        ZORVIK_HardwareFilter* filter, int32_t timeoutMs)
{
    return guarded([&]() -> int32_t {
        if (!filter || channel != 0 || timeoutMs < 1)
            return ZORVIK_ERR_INVALID_ARG;
        std::memset(filter, 0, sizeof *filter);
        std::shared_ptr<SdkSession> session = lookupSession(handle);
        if (!session)
            return ZORVIK_ERR_INVALID_HANDLE;
        return session->getHardwareFilter(*filter, timeoutMs);
    });
}

} // extern "C"
