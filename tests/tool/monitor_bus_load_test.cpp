// The bus-load estimate: frame lengths in bits (worst-case stuffing, canbusload's numbers for
// classic frames), their time at the session's rates, and the load over a window of time stamps.
#include "cli/bus_load.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

ZORVIK_Frame frame(uint32_t id, uint8_t flags, uint8_t length, uint64_t timestampUs = 0)
{
    ZORVIK_Frame f;
    std::memset(&f, 0, sizeof f);
    f.id = id;
    f.flags = flags;
    f.length = length;
    f.timestampUs = timestampUs;
    return f;
}

constexpr uint8_t kExt = ZORVIK_FLAG_EXTENDED;
constexpr uint8_t kRtr = ZORVIK_FLAG_REMOTE;
constexpr uint8_t kFd = ZORVIK_FLAG_FD;
constexpr uint8_t kBrs = ZORVIK_FLAG_BRS;

TEST(BusLoad, FrameBitsCountTheWorstCaseStuffing)
{
    struct Case {
        const char* what;
        uint8_t flags;
        uint8_t length;
        uint32_t nominal;
        uint32_t data;
    };
    // Classic: 47 + 8n (67 + 8n) fixed bits plus floor((34 + 8n - 1) / 4) (floor((54 + 8n - 1) / 4))
    // stuff bits. CAN FD: see bus_load.h; e.g. 11-bit id, 8 bytes: SOF..BRS 17 + 4 stuff bits,
    // ACK..intermission 12, at the nominal rate; ESI, DLC, 64 data bits, stuff count 4, CRC 17,
    // 6 fixed stuff bits, CRC delimiter and 1 + 2n dynamic stuff bits in the data phase.
    const Case cases[] = {
        {"classic 11-bit, empty", 0, 0, 55, 0},
        {"classic 11-bit, 1 byte", 0, 1, 65, 0},
        {"classic 11-bit, 8 bytes", 0, 8, 135, 0},
        {"classic 29-bit, empty", kExt, 0, 80, 0},
        {"classic 29-bit, 8 bytes", kExt, 8, 160, 0},
        {"remote 11-bit asking for 8 bytes carries none", kRtr, 8, 55, 0},
        {"remote 29-bit asking for 4 bytes carries none", kExt | kRtr, 4, 80, 0},
        {"classic length above 8 counts 8", 0, 15, 135, 0},
        {"FD 11-bit, 8 bytes, no BRS: all nominal", kFd, 8, 33 + 34 + 80, 0},
        {"FD 11-bit, empty, BRS", kFd | kBrs, 0, 33, 34},
        {"FD 11-bit, 8 bytes, BRS", kFd | kBrs, 8, 33, 114},
        {"FD 11-bit, 16 bytes: still the short CRC", kFd | kBrs, 16, 33, 194},
        {"FD 11-bit, 20 bytes: the 21-bit CRC", kFd | kBrs, 20, 33, 239},
        {"FD 11-bit, 64 bytes, BRS", kFd | kBrs, 64, 33, 679},
        {"FD 29-bit, 8 bytes, BRS", kExt | kFd | kBrs, 8, 56, 115},
        {"FD 29-bit, 64 bytes, BRS", kExt | kFd | kBrs, 64, 56, 680},
        {"FD 29-bit, 12 bytes, no BRS", kExt | kFd, 12, 56 + 35 + 120, 0},
    };
    for (const Case& c : cases) {
        const zcli::FrameBitCount bits = zcli::frameBitCount(frame(0x123, c.flags, c.length));
        EXPECT_EQ(bits.nominal, c.nominal) << c.what;
        EXPECT_EQ(bits.data, c.data) << c.what;
    }
}

TEST(BusLoad, FrameTimeUsesTheRateOfEachPhase)
{
    // 135 bits at 500 kbit/s.
    EXPECT_EQ(zcli::frameTimeNs(frame(0x123, 0, 8), 500000, 2000000), 270000u);
    // The data rate does not apply without BRS: 147 bits at 500 kbit/s.
    EXPECT_EQ(zcli::frameTimeNs(frame(0x123, kFd, 8), 500000, 2000000), 294000u);
    // 33 bits at 500 kbit/s and 679 at 2 Mbit/s.
    EXPECT_EQ(zcli::frameTimeNs(frame(0x123, kFd | kBrs, 64), 500000, 2000000), 66000u + 339500u);
    // 83.333 kbit/s: 55 bits take 660.00264 us, rounded to the nanosecond.
    EXPECT_EQ(zcli::frameTimeNs(frame(0x1, 0, 0), 83333, 83333), 660003u);
    // A bit rate of 0 cannot divide.
    EXPECT_GT(zcli::frameTimeNs(frame(0x1, 0, 0), 0, 0), 0u);
}

TEST(BusLoad, PeriodicFramesGiveTheirShareOfTheBus)
{
    // One 8-byte frame every millisecond at 500 kbit/s: 270 us of every 1000.
    zcli::BusLoadMeter meter(500000, 500000);
    const uint64_t start = 5000000;
    for (uint64_t i = 0; i < 3000; ++i)
        meter.add(frame(0x100, 0, 8, start + i * 1000));
    const uint64_t now = start + 3000 * 1000;
    EXPECT_NEAR(meter.recentLoadPercent(now), 27.0, 0.01);
    EXPECT_NEAR(meter.recentFramesPerSecond(now), 1000.0, 0.5);
    EXPECT_NEAR(meter.totalLoadPercent(), 27.0, 0.01);
    EXPECT_EQ(meter.totalFrames(), 3000u);
    EXPECT_EQ(meter.firstUs(), start);
    EXPECT_EQ(meter.lastUs(), start + 2999 * 1000);

    // A quiet bus: the window moves on and the load falls to nothing; the totals stay.
    EXPECT_NEAR(meter.recentLoadPercent(now + 500000), 13.5, 0.1);
    EXPECT_EQ(meter.recentLoadPercent(now + 1100000), 0.0);
    EXPECT_EQ(meter.recentFramesPerSecond(now + 1100000), 0.0);
    EXPECT_NEAR(meter.totalLoadPercent(), 27.0, 0.01);
}

TEST(BusLoad, TheSlotStillFillingIsLeftOut)
{
    zcli::BusLoadMeter meter(500000, 500000);
    // Ten frames in one 10 ms slot, then the question asked while that slot is current.
    for (uint64_t i = 0; i < 10; ++i)
        meter.add(frame(0x100, 0, 8, 2000000 + i * 100));
    EXPECT_EQ(meter.recentFramesPerSecond(2005000), 0.0);
    EXPECT_NEAR(meter.recentFramesPerSecond(2010000), 10.0, 1e-9);
    // A second later that slot has left the window.
    EXPECT_NEAR(meter.recentFramesPerSecond(3000000), 10.0, 1e-9);
    EXPECT_EQ(meter.recentFramesPerSecond(3010001), 0.0);
}

TEST(BusLoad, MixedFramesAddUpAndTheTotalSpansFirstToLastStamp)
{
    zcli::BusLoadMeter meter(500000, 2000000);
    // Every 10 ms one classic 8-byte frame (270 us) and one FD 64-byte frame with BRS (405.5 us).
    for (uint64_t i = 0; i < 200; ++i) {
        meter.add(frame(0x100, 0, 8, i * 10000 + 1000));
        meter.add(frame(0x200, kFd | kBrs, 64, i * 10000 + 2000));
    }
    EXPECT_NEAR(meter.recentLoadPercent(2000000), 6.755, 0.001);
    // Over the span from the first stamp to the last the first frame's own time is left out:
    // (199 * 675.5 + 405.5) us in 1991 ms.
    EXPECT_NEAR(meter.totalLoadPercent(), (199 * 675.5 + 405.5) / 19910.0, 1e-9);
    EXPECT_EQ(meter.totalBusyNs(), 200u * (270000u + 405500u));
}

TEST(BusLoad, AFrameOlderThanTheWindowCountsOnlyInTheTotals)
{
    zcli::BusLoadMeter meter(500000, 500000);
    meter.add(frame(0x100, 0, 8, 10000000));
    meter.add(frame(0x100, 0, 8, 7000000)); // late by three seconds
    EXPECT_NEAR(meter.recentFramesPerSecond(10010000), 1.0, 1e-9);
    EXPECT_EQ(meter.totalFrames(), 2u);
    EXPECT_EQ(meter.firstUs(), 7000000u);
    EXPECT_EQ(meter.totalLoadPercent(), 270000.0 * 100.0 / 3e9);
}

TEST(BusLoad, NoLoadWithoutASpan)
{
    zcli::BusLoadMeter meter(500000, 500000);
    EXPECT_EQ(meter.totalLoadPercent(), 0.0);
    meter.add(frame(0x100, 0, 8, 1000));
    EXPECT_EQ(meter.totalLoadPercent(), 0.0);
    meter.add(frame(0x101, 0, 8, 1000));
    EXPECT_EQ(meter.totalLoadPercent(), 0.0);
}

} // namespace
