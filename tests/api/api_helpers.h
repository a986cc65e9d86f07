// Shared helpers of the boundary tests: configurations, frames, polling with generous bounds.
#pragma once

#include "zorvik.h"
#include "support/eventually.h"
#include "../support/test_env.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

namespace apitest {

inline ZORVIK_BitTiming timing(int32_t bitrate, uint32_t prescaler, uint32_t seg1, uint32_t seg2, uint32_t sjw)
{
    return ZORVIK_BitTiming{bitrate, prescaler, seg1, seg2, sjw};
}

inline ZORVIK_Config classicConfig(uint32_t rxCapacity = 0, uint32_t txCapacity = 0)
{
    ZORVIK_Config c{};
    c.structSize = sizeof(ZORVIK_Config);
    c.mode = ZORVIK_MODE_CLASSIC;
    c.nominalTiming = timing(500000, 6, 13, 2, 1);
    c.rxQueueCapacity = rxCapacity;
    c.txResultCapacity = txCapacity;
    return c;
}

inline ZORVIK_Config fdConfig()
{
    ZORVIK_Config c = classicConfig();
    c.mode = ZORVIK_MODE_FD;
    c.dataTiming = timing(2000000, 1, 7, 2, 2);
    return c;
}

inline ZORVIK_Frame dataFrame(uint32_t id, uint8_t length, uint8_t flags = 0, uint8_t seed = 0)
{
    ZORVIK_Frame f{};
    f.id = id;
    f.flags = flags;
    f.length = length;
    for (int i = 0; i < length && i < 64; ++i)
        f.data[i] = static_cast<uint8_t>(seed + i * 7 + 1);
    return f;
}

// How a program that runs these cases over another route to the same device model (adapters
// emulated at the USB level, tests/drivers/libusb) presents adapters instead; nullptr here.
inline void (*&adapterPresenter())(const char* config)
{
    static void (*present)(const char*) = nullptr;
    return present;
}

// Selects the virtual adapter for the next open of this process.
inline void useSimulator(const char* config)
{
    if (adapterPresenter()) {
        adapterPresenter()(config);
        return;
    }
    testenv::set("ZORVIK_SIMULATOR", config);
}

using testsupport::eventually;

inline ZORVIK_Statistics statistics(ZORVIK_Handle h)
{
    ZORVIK_Statistics s{};
    EXPECT_EQ(ZORVIK_GetStatistics(h, &s), ZORVIK_OK);
    return s;
}

// Opens a session on the virtual adapter configured by `simulator`; closes it at the end.
class SimSession {
public:
    explicit SimSession(const char* simulator, const ZORVIK_Config& config = classicConfig())
    {
        useSimulator(simulator);
        rc = ZORVIK_Open(nullptr, &config, &handle);
    }
    ~SimSession()
    {
        if (handle != 0)
            ZORVIK_Close(handle);
    }
    SimSession(const SimSession&) = delete;
    SimSession& operator=(const SimSession&) = delete;

    void close()
    {
        ASSERT_EQ(ZORVIK_Close(handle), ZORVIK_OK);
        handle = 0;
    }

    ZORVIK_Handle handle = 0;
    int32_t rc = -99;
};

} // namespace apitest
