// The bridge on a socket pair against the virtual adapter: both ways, a slow reader, the kinds of a
// CAN FD and of a classic session, and how it ends (bridge_fixture.h).
#if defined(__linux__)

#include "bridge_fixture.h"

TEST_F(BridgeBothWays, TenThousandFramesPerSecondEachWayWithoutLossOrLoops)
{
    run(2);
}

TEST_F(BridgeTest, ASlowReaderHoldsTheFramesBackWithoutLosingAny)
{
    open("traffic=10000,realtime=0,diag_interval_ms=0", false);
    // The socket pair holds a few hundred messages; for a second nobody reads.
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    EXPECT_TRUE(bridge_->running()) << bridge_->failure();
    EXPECT_GT(statistics().rxQueued, 0u) << "the bridge could not write, so frames wait in the receive queue";
    Streams streams;
    startReader([&streams](const uint8_t* b, size_t n) { streams.take(b, n); });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ASSERT_EQ(ZORVIK_Disconnect(handle_), ZORVIK_OK);
    EXPECT_TRUE(eventually([&] { return streams.traffic == statistics().rxFrames; }, 20000))
        << streams.traffic.load() << " of " << statistics().rxFrames;
    stopReader();
    EXPECT_EQ(streams.faults.load(), 0u) << streams.firstFault;
    EXPECT_EQ(statistics().rxOverflow, 0u);
}

TEST_F(BridgeTest, FramesQueuedWhenTheSessionEndsAllReachASlowReader)
{
    // The session ends while the bridge cannot write: it must go on draining what the library
    // holds for as long as that takes, not stop at its next look at the bus report, which the
    // ended session no longer gives.
    open("traffic=10000,realtime=0,diag_interval_ms=0", false);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    ASSERT_EQ(ZORVIK_Disconnect(handle_), ZORVIK_OK);
    const uint64_t queued = statistics().rxFrames;
    ASSERT_GT(statistics().rxQueued, 0u) << "nothing waited in the library's queue";
    std::this_thread::sleep_for(std::chrono::milliseconds(300)); // several bus-report looks
    Streams streams;
    startReader([&streams](const uint8_t* b, size_t n) { streams.take(b, n); });
    EXPECT_TRUE(eventually([&] { return streams.traffic == queued; }, 20000))
        << streams.traffic.load() << " of " << queued << "; " << bridge_->failure();
    stopReader();
    EXPECT_EQ(streams.faults.load(), 0u) << streams.firstFault;
    EXPECT_EQ(statistics().rxQueued, 0u);
}

TEST_F(BridgeTest, FdSessionCarriesEveryKindItCanAndCountsTheRest)
{
    open("echo=1,realtime=0,diag_interval_ms=0", true);
    const std::vector<uint8_t> fd64 = fdMessage(0x123, CANFD_FDF | CANFD_BRS, pattern(64, 1));
    const std::vector<uint8_t> fd9 = fdMessage(0x1F00FF00 | CAN_EFF_FLAG, CANFD_FDF, pattern(9, 2));
    const std::vector<uint8_t> rtr = remoteMessage(0x7DF, 3);
    send(fd64);
    send(classicMessage(0x321, pattern(8, 3)));           // classic data: not in a CAN FD session
    send(classicMessage(CAN_ERR_FLAG | 0x004, pattern(8, 0))); // an error frame
    send(fd9);
    send(fdMessage(0x124, CANFD_FDF | CANFD_ESI, pattern(8, 4)));
    send(std::vector<uint8_t>(20, 0));
    send(rtr);
    send(classicMessage(0x800, pattern(1, 5)));
    const std::vector<std::vector<uint8_t>> got = collect(800);

    // The echoes, in order: the 64-byte frame as sent (the kernel's FDF mark included), the
    // 9-byte one padded to 12, the remote request as a classic message.
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0], fd64);
    std::vector<uint8_t> twelve = pattern(9, 2);
    twelve.resize(12, 0);
    EXPECT_EQ(got[1], fdMessage(0x1F00FF00 | CAN_EFF_FLAG, CANFD_FDF, twelve));
    EXPECT_EQ(got[2], rtr);

    const zbridge::BridgeCounts c = bridge_->counts();
    EXPECT_EQ(c.toAdapter, 3u);
    EXPECT_EQ(statistics().txSubmitted, 3u);
    EXPECT_EQ(c.toInterface, 3u);
    using zbridge::Refusal;
    EXPECT_EQ(c.refused[int(Refusal::ClassicDataInFdSession)], 1u);
    EXPECT_EQ(c.refused[int(Refusal::ErrorFrame)], 1u);
    EXPECT_EQ(c.refused[int(Refusal::ErrorStateIndicator)], 1u);
    EXPECT_EQ(c.refused[int(Refusal::Malformed)], 2u);
    EXPECT_EQ(c.refused[int(Refusal::OwnFrame)], 0u);
    EXPECT_TRUE(bridge_->running()) << bridge_->failure();
}

TEST_F(BridgeTest, ClassicSessionRefusesCanFdFramesAndPassesClassicOnes)
{
    open("echo=1,realtime=0,diag_interval_ms=0", false);
    const std::vector<uint8_t> plain = classicMessage(0x1ABCDEF0 | CAN_EFF_FLAG, pattern(5, 7));
    send(fdMessage(0x123, CANFD_FDF, pattern(8, 1)));
    send(plain);
    const std::vector<std::vector<uint8_t>> got = collect(500);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0], plain);
    EXPECT_EQ(bridge_->counts().refused[int(zbridge::Refusal::FdInClassicSession)], 1u);
    EXPECT_EQ(statistics().txSubmitted, 1u);
}

// The mixed traffic's first burst of bus errors (2.5 s after the open): the interface gets an
// error frame for each of its 16 reports, in order, the receive counter 8 to 128, the last one
// error passive; data frames go on between them.
TEST_F(BridgeTest, BusReportsReachTheInterfaceAsErrorFrames)
{
    open("traffic_profile=mixed", false);
    std::vector<struct can_frame> errors;
    const auto until = Clock::now() + std::chrono::seconds(20);
    uint8_t buffer[128];
    while (errors.size() < 16 && Clock::now() < until) {
        pollfd p{testEnd_, POLLIN, 0};
        if (::poll(&p, 1, 20) != 1)
            continue;
        const ssize_t n = ::recv(testEnd_, buffer, sizeof buffer, MSG_DONTWAIT);
        struct can_frame m;
        if (n != static_cast<ssize_t>(sizeof m))
            continue;
        std::memcpy(&m, buffer, sizeof m);
        if (m.can_id & CAN_ERR_FLAG)
            errors.push_back(m);
    }
    ASSERT_EQ(errors.size(), 16u);
    for (unsigned k = 0; k < 16; ++k) {
        SCOPED_TRACE(k);
        EXPECT_EQ(errors[k].can_dlc, 8);
        EXPECT_EQ(errors[k].data[7], 8 * (k + 1)); // rx counter
        EXPECT_EQ(errors[k].data[6], k >= 8 ? 8 * (k - 7) : 0);
        EXPECT_EQ(errors[k].data[2], k % 2 ? 0 : 0x04); // stuff, CRC alternating
        EXPECT_EQ(errors[k].data[3], k % 2 ? 0x08 : 0);
    }
    EXPECT_EQ(errors.back().can_id, CAN_ERR_FLAG | 0x28Cu); // counters, controller, protocol, bus error
    EXPECT_EQ(errors.back().data[1], 0x10);                 // rx error passive
    // counted once written (the 16th may be read before); the fall from 128 may have begun
    EXPECT_TRUE(eventually([&] { return bridge_->counts().errorFrames >= 16u; }));
    EXPECT_TRUE(bridge_->running()) << bridge_->failure();
}

TEST_F(BridgeTest, EndsWhenTheInterfaceGoesAway)
{
    open("traffic=100,diag_interval_ms=0", false);
    ::close(testEnd_);
    testEnd_ = -1;
    EXPECT_TRUE(eventually([&] { return !bridge_->running(); }, 5000));
    const std::string why = bridge_->failure();
    EXPECT_TRUE(why == "the interface's socket was closed" || why.find("writing to the interface failed") == 0) << why;
}

TEST_F(BridgeTest, EndsWhenTheAdapterIsLost)
{
    open("unplug_after_ms=300,diag_interval_ms=0", false);
    EXPECT_TRUE(eventually([&] { return !bridge_->running(); }, 5000));
    // The receive call says so, once it has returned every frame received before the loss.
    const std::string why = bridge_->failure();
    EXPECT_EQ(why.find("ZORVIK_ReceiveBatch failed: ZORVIK_ERR_NOT_CONNECTED"), 0u) << why;
}

#else

#include <gtest/gtest.h>

TEST(BridgeTest, NeedsLinux)
{
    GTEST_SKIP() << "the bridge joins the adapter to SocketCAN, which only Linux has";
}

#endif
