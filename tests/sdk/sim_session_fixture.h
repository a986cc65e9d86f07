// A session on the virtual adapter installed programmatically, with helpers to inject adapter
// packets on IN 0x81 and to read what the adapter received.
#pragma once

#include "zorvik.h"

#include "drivers/virtual/virtual_adapter.h"
#include "support/eventually.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

namespace sdktest {

inline ZORVIK_Config classicConfig()
{
    ZORVIK_Config c{};
    c.structSize = sizeof c;
    c.nominalTiming = ZORVIK_BitTiming{500000, 6, 13, 2, 1};
    return c;
}

inline void put16(std::vector<uint8_t>& v, std::size_t at, uint32_t value)
{
    v[at] = static_cast<uint8_t>(value);
    v[at + 1] = static_cast<uint8_t>(value >> 8);
}

inline void put32(std::vector<uint8_t>& v, std::size_t at, uint32_t value)
{
    for (int i = 0; i < 4; ++i)
        v[at + i] = static_cast<uint8_t>(value >> (8 * i));
}

// One adapter packet as it arrives on IN 0x81: sync, code, payload length, device time, payload.
inline std::vector<uint8_t> framed(uint8_t code, const std::vector<uint8_t>& payload)
{
    std::vector<uint8_t> out(9, 0);
    out[0] = 0x5A;
    out[1] = 0xA5;
    out[2] = code;
    put16(out, 3, static_cast<uint32_t>(payload.size()));
    put32(out, 5, 1000);
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
}

struct Timing {
    uint32_t bitrate;
    uint16_t prescaler;
    uint8_t seg1, seg2, sjw;
};

// A CAN FD scan report or reply (command 0x18, 28 bytes).
inline std::vector<uint8_t> fdReport(uint16_t seq, uint16_t opId, uint8_t kind, uint8_t status, uint8_t index,
                                     uint8_t total, Timing nominal, Timing data, uint8_t sub = 0)
{
    std::vector<uint8_t> p(28, 0);
    put16(p, 0, seq);
    p[2] = sub;
    p[4] = kind;
    p[5] = status;
    put16(p, 6, opId);
    p[8] = index;
    p[9] = total;
    put32(p, 10, nominal.bitrate);
    put32(p, 14, data.bitrate);
    put16(p, 18, nominal.prescaler);
    p[20] = nominal.seg1;
    p[21] = nominal.seg2;
    p[22] = nominal.sjw;
    put16(p, 23, data.prescaler);
    p[25] = data.seg1;
    p[26] = data.seg2;
    p[27] = data.sjw;
    return framed(0x18, p);
}

constexpr Timing kNominal{500000, 6, 13, 2, 2};
constexpr Timing kData{2000000, 2, 7, 4, 3};
constexpr Timing kNoData{0, 0, 0, 0, 0};

using testsupport::eventually;

// Sequence numbers of the extended requests with `command` the adapter received on OUT 0x02.
inline std::vector<uint16_t> extendedSequences(const drivers::virtual_adapter::VirtualAdapter& a, uint8_t command)
{
    std::vector<uint16_t> seqs;
    for (const std::vector<uint8_t>& w : a.writes(0x02))
        if (w.size() >= 7 && w[0] == 0x5A && w[1] == 0xA5 && w[2] == command)
            seqs.push_back(static_cast<uint16_t>(w[5] | (w[6] << 8)));
    return seqs;
}

class SimSessionFixture : public ::testing::Test {
protected:
    void open(const drivers::virtual_adapter::Config& simConfig, const ZORVIK_Config& config = classicConfig())
    {
        drivers::virtual_adapter::install(simConfig);
        adapter = drivers::virtual_adapter::adapter(0);
        ASSERT_NE(adapter, nullptr);
        ASSERT_EQ(ZORVIK_Open(nullptr, &config, &handle), ZORVIK_OK);
    }
    void TearDown() override
    {
        if (handle) {
            EXPECT_EQ(ZORVIK_Close(handle), ZORVIK_OK);
        }
        drivers::virtual_adapter::uninstall();
    }
    ZORVIK_Statistics statistics()
    {
        ZORVIK_Statistics s{};
        EXPECT_EQ(ZORVIK_GetStatistics(handle, &s), ZORVIK_OK);
        return s;
    }
    // Starts a CAN FD scan on an adapter whose own reports are far away, so the test supplies them.
    uint32_t startQuietScan()
    {
        uint32_t scanId = 0;
        EXPECT_EQ(ZORVIK_StartFdBaudScan(handle, 0, &scanId, 1000), ZORVIK_OK);
        return scanId;
    }
    void inject(const std::vector<uint8_t>& packet) { adapter->injectIn(0x81, packet); }

    ZORVIK_Handle handle = 0;
    std::shared_ptr<drivers::virtual_adapter::VirtualAdapter> adapter;
};

inline drivers::virtual_adapter::Config quietScanConfig()
{
    drivers::virtual_adapter::Config c;
    c.fdScanStepMs = 60000;
    c.diagIntervalMs = 0;
    return c;
}

} // namespace sdktest
