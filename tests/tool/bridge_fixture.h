// The bridge between a session on the virtual adapter and one end of a SOCK_SEQPACKET socket
// pair; the test holds the other end and plays the SocketCAN side: it reads what the bridge
// writes and writes struct can_frame / struct canfd_frame messages as other programs would.
// Linux only.
#pragma once

#include "bridge/can_bridge.h"

#include "support/test_env.h"
#include "support/eventually.h"

#include <gtest/gtest.h>

#include <linux/can.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

ZORVIK_Config config(bool fd)
{
    ZORVIK_Config c{};
    c.structSize = sizeof c;
    c.mode = fd ? ZORVIK_MODE_FD : ZORVIK_MODE_CLASSIC;
    c.nominalTiming = ZORVIK_BitTiming{500000, 6, 13, 2, 1};
    c.dataTiming = ZORVIK_BitTiming{2000000, 1, 7, 2, 2};
    return c;
}

using testsupport::eventually;

std::vector<uint8_t> classicMessage(canid_t id, const std::vector<uint8_t>& data)
{
    struct can_frame m;
    std::memset(&m, 0, sizeof m);
    m.can_id = id;
    m.can_dlc = static_cast<uint8_t>(data.size());
    if (!(id & CAN_RTR_FLAG) && !data.empty())
        std::memcpy(m.data, data.data(), data.size());
    const uint8_t* p = reinterpret_cast<const uint8_t*>(&m);
    return std::vector<uint8_t>(p, p + sizeof m);
}

std::vector<uint8_t> remoteMessage(canid_t id, uint8_t length)
{
    std::vector<uint8_t> m = classicMessage(id | CAN_RTR_FLAG, {});
    m[4] = length;
    return m;
}

std::vector<uint8_t> fdMessage(canid_t id, uint8_t flags, const std::vector<uint8_t>& data)
{
    struct canfd_frame m;
    std::memset(&m, 0, sizeof m);
    m.can_id = id;
    m.flags = flags;
    m.len = static_cast<uint8_t>(data.size());
    if (!data.empty())
        std::memcpy(m.data, data.data(), data.size());
    const uint8_t* p = reinterpret_cast<const uint8_t*>(&m);
    return std::vector<uint8_t>(p, p + sizeof m);
}

std::vector<uint8_t> pattern(size_t n, uint8_t seed)
{
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; ++i)
        v[i] = static_cast<uint8_t>(seed + 3 * i);
    return v;
}

// A session on the virtual adapter, a socket pair, and the bridge on one end of it.
class BridgeTest : public ::testing::Test {
protected:
    void open(const char* simulator, bool fd)
    {
        testenv::set("ZORVIK_SIMULATOR", simulator);
        const ZORVIK_Config c = config(fd);
        ASSERT_EQ(ZORVIK_Open(nullptr, &c, &handle_), ZORVIK_OK);
        int pair[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair), 0);
        bridgeEnd_ = pair[0];
        testEnd_ = pair[1];
        bridge_.reset(new zbridge::Bridge(handle_, bridgeEnd_, fd));
        bridge_->start();
    }

    void TearDown() override
    {
        stopReader();
        if (bridge_)
            bridge_->stop(0);
        bridge_.reset();
        if (testEnd_ >= 0)
            ::close(testEnd_);
        if (bridgeEnd_ >= 0)
            ::close(bridgeEnd_);
        if (handle_)
            ZORVIK_Close(handle_);
    }

    void send(const std::vector<uint8_t>& message)
    {
        ASSERT_EQ(::send(testEnd_, message.data(), message.size(), MSG_NOSIGNAL), static_cast<ssize_t>(message.size()));
    }

    // Reads on a thread of its own until stopReader(); every message goes to `sink`.
    void startReader(std::function<void(const uint8_t*, size_t)> sink)
    {
        readerStop_ = false;
        reader_ = std::thread([this, sink] {
            uint8_t buffer[128];
            while (!readerStop_) {
                pollfd p{testEnd_, POLLIN, 0};
                if (::poll(&p, 1, 20) != 1)
                    continue;
                const ssize_t n = ::recv(testEnd_, buffer, sizeof buffer, MSG_DONTWAIT);
                if (n > 0)
                    sink(buffer, static_cast<size_t>(n));
                else if (n == 0)
                    return;
            }
        });
    }
    void stopReader()
    {
        readerStop_ = true;
        if (reader_.joinable())
            reader_.join();
    }

    // Every message that arrives within ms.
    std::vector<std::vector<uint8_t>> collect(int ms)
    {
        std::vector<std::vector<uint8_t>> got;
        const auto end = Clock::now() + std::chrono::milliseconds(ms);
        uint8_t buffer[128];
        while (Clock::now() < end) {
            pollfd p{testEnd_, POLLIN, 0};
            if (::poll(&p, 1, 10) != 1)
                continue;
            const ssize_t n = ::recv(testEnd_, buffer, sizeof buffer, MSG_DONTWAIT);
            if (n > 0)
                got.emplace_back(buffer, buffer + n);
        }
        return got;
    }

    ZORVIK_Statistics statistics()
    {
        ZORVIK_Statistics s{};
        EXPECT_EQ(ZORVIK_GetStatistics(handle_, &s), ZORVIK_OK);
        return s;
    }

    ZORVIK_Handle handle_ = 0;
    int bridgeEnd_ = -1;
    int testEnd_ = -1;
    std::unique_ptr<zbridge::Bridge> bridge_;
    std::thread reader_;
    std::atomic<bool> readerStop_{false};
};

// What the test end saw of the two streams: the virtual adapter's counting traffic (standard ids,
// an 8-byte counter) and the echoes of the frames the test sent (one extended id, a 32-bit
// sequence number). Each must arrive complete, once and in order.
// The reader thread alone counts; the test's thread reads the counts while it runs, and the first
// fault's text only after the reader was joined.
struct Streams {
    static constexpr uint32_t kEchoId = 0x1ABCDE00;
    std::atomic<uint64_t> traffic{0};
    std::atomic<uint64_t> echoes{0};
    std::atomic<uint64_t> faults{0};
    std::string firstFault;

    void fault(const std::string& what)
    {
        if (faults++ == 0)
            firstFault = what;
    }
    void take(const uint8_t* bytes, size_t size)
    {
        if (size != sizeof(struct can_frame))
            return fault("a message of " + std::to_string(size) + " bytes");
        struct can_frame m;
        std::memcpy(&m, bytes, sizeof m);
        if (m.can_id & CAN_EFF_FLAG) {
            uint32_t seq = 0;
            std::memcpy(&seq, m.data, sizeof seq);
            if ((m.can_id & CAN_EFF_MASK) != kEchoId || m.can_dlc != 8 || seq != echoes)
                return fault("echo " + std::to_string(seq) + " where " + std::to_string(echoes.load()) + " was due");
            ++echoes;
            return;
        }
        uint64_t counter = 0;
        std::memcpy(&counter, m.data, sizeof counter);
        if (counter != traffic || m.can_id != 0x100 + counter % 0x700 || m.can_dlc != 8)
            return fault("traffic frame " + std::to_string(counter) + " where " + std::to_string(traffic.load()) +
                         " was due");
        ++traffic;
    }
};

} // namespace

// Both ways at once for `seconds`: the adapter's traffic at 10 000 frames/s to the interface, and
// 10 000 frames/s from the interface to the adapter, whose peer echoes them back (so they come
// out of the bridge again, as frames of another node). Nothing may be lost, doubled or looped:
// exactly the frames written reach the adapter, and exactly the frames received reach the
// interface.
class BridgeBothWays : public BridgeTest {
protected:
    void run(int seconds)
    {
        open("traffic=10000,realtime=0,echo=1,diag_interval_ms=0", false);
        Streams streams;
        startReader([&streams](const uint8_t* b, size_t n) { streams.take(b, n); });

        // 10 frames each millisecond, paced by the clock (a late writer catches up).
        const uint64_t total = static_cast<uint64_t>(seconds) * 10000;
        const auto start = Clock::now();
        for (uint64_t i = 0; i < total; ++i) {
            if (i % 10 == 0)
                std::this_thread::sleep_until(start + std::chrono::microseconds(i * 100));
            std::vector<uint8_t> data(8, 0);
            const uint32_t seq = static_cast<uint32_t>(i);
            std::memcpy(data.data(), &seq, sizeof seq);
            send(classicMessage(Streams::kEchoId | CAN_EFF_FLAG, data));
            if (HasFatalFailure())
                return;
        }
        const double writeSeconds = std::chrono::duration<double>(Clock::now() - start).count();
        EXPECT_TRUE(eventually([&] { return bridge_->counts().acknowledged == total; }, 20000))
            << bridge_->counts().acknowledged << " of " << total << " acknowledged";
        EXPECT_TRUE(eventually([&] { return streams.echoes == total; }, 20000))
            << streams.echoes.load() << " of " << total << " echoes";
        // Let the traffic go on a little, then stop it at its source and drain what is on its way.
        ASSERT_EQ(ZORVIK_Disconnect(handle_), ZORVIK_OK);
        EXPECT_TRUE(eventually([&] { return bridge_->counts().toInterface == statistics().rxFrames; }, 20000));
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        stopReader();
        const ZORVIK_Statistics s = statistics();
        const zbridge::BridgeCounts c = bridge_->counts();
        std::printf("both ways for %.2f s: %llu frames to the adapter, %llu traffic frames and %llu echoes to the "
                    "interface\n",
                    writeSeconds, static_cast<unsigned long long>(c.toAdapter),
                    static_cast<unsigned long long>(streams.traffic.load()),
                    static_cast<unsigned long long>(streams.echoes.load()));

        EXPECT_EQ(streams.faults.load(), 0u) << streams.firstFault;
        EXPECT_EQ(s.rxOverflow, 0u);
        EXPECT_GT(streams.traffic.load(), 1000u);
        // Interface -> adapter: every frame once, no more (nothing the bridge wrote came back).
        EXPECT_EQ(s.txSubmitted, total);
        EXPECT_EQ(c.toAdapter, total);
        EXPECT_EQ(c.acknowledged, total);
        EXPECT_EQ(c.notAcknowledged, 0u);
        // Adapter -> interface: every frame the session received, once.
        EXPECT_EQ(c.toInterface, s.rxFrames);
        EXPECT_EQ(streams.traffic.load() + streams.echoes.load(), s.rxFrames);
        for (int i = 0; i < zbridge::kRefusalKinds; ++i)
            EXPECT_EQ(c.refused[i], 0u) << zbridge::refusalText(static_cast<zbridge::Refusal>(i));
    }
};
