// The adapter unplugged at the USB level while a host sends, receives and waits: every waiting
// call returns within a second of the unplug with "not connected", every accepted frame gets
// exactly one result, the frames received stay readable; plugged in again, it is found and
// opened anew.
#include "api_over_usb.h"

#include "api/api_helpers.h"

#include <atomic>
#include <chrono>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

using namespace apitest;
using Clock = std::chrono::steady_clock;

namespace {

struct Moment {
    const char* name;
    int afterMs; // after the traffic started; -1: a moment drawn for this run (0..499 ms)
};

int momentMs(const Moment& m)
{
    if (m.afterMs >= 0)
        return m.afterMs;
    std::random_device seed;
    return int(std::uniform_int_distribution<int>(0, 499)(seed));
}

class UnplugOverUsb : public ::testing::TestWithParam<Moment> {};

// The time from `since` to when `ended` was stored, in milliseconds.
int64_t msFrom(Clock::time_point since, const std::atomic<int64_t>& ended)
{
    return (ended.load() - since.time_since_epoch().count()) / 1000000;
}

void stamp(std::atomic<int64_t>& at)
{
    at = Clock::now().time_since_epoch().count();
}

TEST_P(UnplugOverUsb, EveryWaiterEndsAndFrameSettles)
{
    SimSession s("echo=1,traffic=2000,diag_interval_ms=50");
    ASSERT_EQ(s.rc, ZORVIK_OK);
    const ZORVIK_Handle h = s.handle;
    std::atomic<bool> unplugged{false};
    std::atomic<uint64_t> accepted{0};
    std::vector<uint32_t> issued; // sender thread only, read after join
    std::atomic<int32_t> senderEnd{99}, receiverEnd{99}, waiterEnd{99}, resultsEnd{99};
    std::atomic<int64_t> senderAt{0}, receiverAt{0}, waiterAt{0}, resultsAt{0};
    std::map<uint32_t, int> results; // results thread only, read after join
    uint64_t received = 0;           // receiver thread only

    std::thread sender([&] {
        std::vector<ZORVIK_Frame> frames(8, dataFrame(0x321, 8));
        uint32_t ids[8];
        for (;;) {
            uint32_t n = 0;
            const int32_t rc = ZORVIK_SendBatch(h, frames.data(), 8, ids, &n);
            accepted += n;
            issued.insert(issued.end(), ids, ids + n);
            if (rc < 0) {
                senderEnd = rc;
                stamp(senderAt);
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    std::thread resultsReader([&] {
        std::vector<ZORVIK_TxResult> r(256);
        for (;;) {
            uint32_t n = 0;
            const int32_t rc = ZORVIK_ReadTxResults(h, r.data(), 256, &n, -1);
            if (rc != ZORVIK_OK) {
                resultsEnd = rc;
                stamp(resultsAt);
                return;
            }
            for (uint32_t i = 0; i < n; ++i)
                ++results[r[i].trackId];
        }
    });
    std::thread receiver([&] {
        std::vector<ZORVIK_Frame> in(1024);
        for (;;) {
            uint32_t n = 0;
            const int32_t rc = ZORVIK_ReceiveBatch(h, in.data(), 1024, &n, -1);
            if (rc != ZORVIK_OK) {
                // Frames received before the unplug are read first, then "not connected".
                if (!unplugged.load())
                    ADD_FAILURE() << "receive ended before the unplug: " << rc;
                receiverEnd = rc;
                stamp(receiverAt);
                return;
            }
            received += n;
        }
    });
    std::thread waiter([&] {
        ZORVIK_BaudScanResult r;
        uint32_t n = 0;
        // No scan runs: this waits without limit until the adapter is gone.
        const int32_t rc = ZORVIK_ReadBaudScan(h, &r, 1, &n, -1);
        waiterEnd = rc;
        stamp(waiterAt);
    });

    const int afterMs = momentMs(GetParam());
    SCOPED_TRACE("unplugged " + std::to_string(afterMs) + " ms into the traffic");
    std::this_thread::sleep_for(std::chrono::milliseconds(afterMs));
    unplugged = true;
    const auto unplugAt = Clock::now();
    overusb::bus()->unplug(0);
    sender.join();
    resultsReader.join();
    receiver.join();
    waiter.join();

    // Also a send that comes after its own batch write met the unplug, before the session has
    // taken in the disconnection, is told "not connected".
    EXPECT_EQ(senderEnd.load(), ZORVIK_ERR_NOT_CONNECTED);
    EXPECT_EQ(resultsEnd.load(), ZORVIK_ERR_NOT_CONNECTED);
    EXPECT_EQ(receiverEnd.load(), ZORVIK_ERR_NOT_CONNECTED);
    EXPECT_EQ(waiterEnd.load(), ZORVIK_ERR_NOT_CONNECTED);
    for (const std::atomic<int64_t>* at : {&senderAt, &resultsAt, &receiverAt, &waiterAt})
        EXPECT_LT(msFrom(unplugAt, *at), 1000);

    // Every accepted frame: exactly one result.
    EXPECT_EQ(issued.size(), accepted.load());
    for (uint32_t id : issued) {
        auto it = results.find(id);
        ASSERT_NE(it, results.end()) << "no result for track id " << id;
        EXPECT_EQ(it->second, 1) << "track id " << id;
    }
    EXPECT_EQ(results.size(), issued.size());
    const ZORVIK_Statistics st = statistics(h);
    EXPECT_EQ(st.connected, 0u);
    EXPECT_EQ(st.txSubmitted, accepted.load());
    EXPECT_EQ(st.txAcknowledged + st.txFailed + st.txCancelled + st.txOtherResults, st.txSubmitted);
    // The receiver read everything that came before the unplug.
    EXPECT_EQ(st.rxQueued, 0u);
    if (afterMs >= 100)
        EXPECT_GT(received, 0u);
    s.close();

    // Plugged in again: found under the same path, opened, and it works.
    overusb::bus()->replug(0);
    uint32_t count = 0;
    EXPECT_TRUE(eventually([&] { return ZORVIK_Enumerate(nullptr, 0, &count) == ZORVIK_OK && count == 1; }, 5000));
    ZORVIK_Device device{};
    ASSERT_EQ(ZORVIK_Enumerate(&device, 1, &count), ZORVIK_OK);
    EXPECT_NE(std::string(device.path).find("#bus1-port1#"), std::string::npos) << device.path;
    const ZORVIK_Config config = classicConfig();
    ZORVIK_Handle again = 0;
    ASSERT_EQ(ZORVIK_Open(device.path, &config, &again), ZORVIK_OK);
    const ZORVIK_Frame f = dataFrame(0x5, 1);
    ZORVIK_TxResult r{};
    EXPECT_EQ(ZORVIK_SendFrame(again, &f, 1000, 0, &r), ZORVIK_OK);
    EXPECT_EQ(r.status, ZORVIK_TX_ACKNOWLEDGED);
    EXPECT_EQ(ZORVIK_Close(again), ZORVIK_OK);
}

INSTANTIATE_TEST_SUITE_P(Moments, UnplugOverUsb,
                         ::testing::Values(Moment{"AtOnce", 0}, Moment{"EarlyInTraffic", 15},
                                           Moment{"InTraffic", 120}, Moment{"LaterInTraffic", 400},
                                           Moment{"AnyMoment", -1}),
                         [](const ::testing::TestParamInfo<Moment>& info) { return std::string(info.param.name); });

} // namespace
