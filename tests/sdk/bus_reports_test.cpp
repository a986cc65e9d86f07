// The adapter's bus reports reach ZORVIK_GetBusStatus one change at a time, in the adapter's
// order: a burst between two reads is not sampled away, identical reports add nothing, and a slow
// reader loses only what does not fit the queue, the oldest first.
#include "sim_session_fixture.h"

#include <tuple>

using namespace sdktest;

namespace {

class BusReports : public SimSessionFixture {
protected:
    void SetUp() override
    {
        drivers::virtual_adapter::Config c;
        c.diagIntervalMs = 0; // only the reports the test sends
        open(c);
    }
    // Waits until every report sent before it has reached the session: a resistor status sent
    // after them goes the same way to the session thread, so once it shows, they have arrived.
    void afterTheReports()
    {
        adapter->sendResistorStatus(true);
        ASSERT_TRUE(eventually([&] {
            ZORVIK_DeviceInfo info{};
            return ZORVIK_GetDeviceInfo(handle, &info) == ZORVIK_OK && info.termination == 1;
        }));
    }
    using Report = std::tuple<uint32_t, uint32_t, uint32_t, uint32_t>;
    Report read()
    {
        ZORVIK_BusStatus b{};
        EXPECT_EQ(ZORVIK_GetBusStatus(handle, &b), ZORVIK_OK);
        return Report{b.busState, b.lastErrorCode, b.txErrorCount, b.rxErrorCount};
    }
    void send(const Report& r)
    {
        adapter->sendDiagnostic(static_cast<uint8_t>(std::get<0>(r)), static_cast<uint8_t>(std::get<1>(r)),
                                static_cast<uint8_t>(std::get<2>(r)), static_cast<uint8_t>(std::get<3>(r)));
    }
};

TEST_F(BusReports, ABurstThroughWarningAndPassiveAndBackIsReadWholeAndInOrder)
{
    ZORVIK_BusStatus none{};
    EXPECT_EQ(ZORVIK_GetBusStatus(handle, &none), ZORVIK_NO_DATA);
    // Sixteen reports within a few milliseconds, stuff and CRC errors alternating, as the
    // adapter reports a burst of receive errors: up to error passive (128) and down again.
    std::vector<Report> burst;
    for (uint32_t rx = 8; rx <= 128; rx += 16)
        burst.push_back(Report{rx >= 128 ? 2u : rx >= 96 ? 1u : 0u, burst.size() % 2 ? 6u : 1u, 0u, rx});
    for (uint32_t rx = 120; rx >= 64; rx -= 8)
        burst.push_back(Report{rx >= 96 ? 1u : 0u, 0u, 0u, rx});
    ASSERT_EQ(burst.size(), 16u);
    for (const Report& r : burst)
        send(r);
    afterTheReports();
    for (size_t i = 0; i < burst.size(); ++i)
        EXPECT_EQ(read(), burst[i]) << "report " << i;
    // Nothing waits: the newest report again.
    EXPECT_EQ(read(), burst.back());
    EXPECT_EQ(read(), burst.back());
}

TEST_F(BusReports, IdenticalReportsAddNothing)
{
    const Report warning{1, 1, 0, 96};
    const Report passive{2, 1, 0, 128};
    send(warning);
    send(warning);
    send(warning);
    send(passive);
    send(passive);
    afterTheReports();
    EXPECT_EQ(read(), warning);
    EXPECT_EQ(read(), passive);
    EXPECT_EQ(read(), passive);
    // The same state again after a change is a change.
    send(warning);
    send(Report{1, 1, 0, 96});
    adapter->sendResistorStatus(false);
    ASSERT_TRUE(eventually([&] {
        ZORVIK_DeviceInfo info{};
        return ZORVIK_GetDeviceInfo(handle, &info) == ZORVIK_OK && info.termination == 0;
    }));
    EXPECT_EQ(read(), warning);
    EXPECT_EQ(read(), warning);
}

TEST_F(BusReports, AReaderThatFallsBehindLosesOnlyTheOldestChangesBeyondTheQueue)
{
    // More changes than the queue holds before the first read (a reader polling once a second
    // meets far fewer): the newest 1024 remain, in order.
    const uint32_t changes = 1100;
    for (uint32_t i = 0; i < changes; ++i)
        send(Report{0, 0, i % 256, i / 256});
    afterTheReports();
    for (uint32_t i = changes - 1024; i < changes; ++i) {
        const Report r = read();
        ASSERT_EQ(r, (Report{0, 0, i % 256, i / 256})) << "change " << i;
    }
    EXPECT_EQ(read(), (Report{0, 0, (changes - 1) % 256, (changes - 1) / 256}));
}

} // namespace
