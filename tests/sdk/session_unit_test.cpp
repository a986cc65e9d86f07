// SdkSession internals without a session thread: the receive slot and queue, the transmit-result
// store, the waits, and the crossings of a session whose thread never ran.
#include "sdk/sdk_session.h"

#include "protocol/protocol.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

using sdk::SdkSession;

namespace {

// A capacity left at 0 does not mean a queue without room: the disconnection test below stores
// four frames with both capacities at 0.
ZORVIK_Config config(uint32_t rxCapacity = 0, uint32_t txCapacity = 0)
{
    ZORVIK_Config c{};
    c.structSize = sizeof c;
    c.nominalTiming = ZORVIK_BitTiming{500000, 6, 13, 2, 1};
    c.rxQueueCapacity = rxCapacity;
    c.txResultCapacity = txCapacity;
    return c;
}

// The payload counts up from the low byte of the identifier, so canFrame(0x101, 8) carries 01 to
// 08. The declared length and the number of data bytes agree here; tests that need them to differ
// build their frame by hand.
protocol::CanFrame canFrame(quint32 id, int length)
{
    protocol::CanFrame f;
    f.id = id;
    f.length = static_cast<quint8>(length);
    for (int i = 0; i < length; ++i)
        f.data.append(static_cast<char>(id + i));
    return f;
}

// Identifiers are consecutive, so a test can tell from the identifiers it reads which frames of a
// batch were kept and in what order.
QList<protocol::CanFrame> batch(int count, quint32 firstId)
{
    QList<protocol::CanFrame> frames;
    for (int i = 0; i < count; ++i)
        frames.append(canFrame(firstId + i, 8));
    return frames;
}

// Reads the counters directly from the session. stats() would not do here, since it answers
// ZORVIK_ERR_NOT_CONNECTED when the session thread never ran.
ZORVIK_Statistics counters(const SdkSession& s)
{
    ZORVIK_Statistics st{};
    s.snapshotCounters(st);
    return st;
}

// Ten frames meet a queue of three: 0x100 to 0x102 are kept and the other seven counted as
// overflow. rxFrames counts all ten, so it equals stored plus dropped.
TEST(SessionReceive, FullQueueKeepsTheOldestAndCountsTheRest)
{
    SdkSession s(config(3), QString());
    // Without this call the session would ignore the frames, because reception is gated on the
    // connection state.
    s.onConnectionStateChanged(true);
    s.onFramesReceived(batch(10, 0x100));
    const ZORVIK_Statistics st = counters(s);
    EXPECT_EQ(st.rxFrames, 10u);
    EXPECT_EQ(st.rxOverflow, 7u);
    EXPECT_EQ(st.rxQueued, 3u);

    ZORVIK_Frame one[1];
    uint32_t n = 0;
    ASSERT_EQ(s.receive(one, nullptr, 1, n, 0), ZORVIK_OK);
    EXPECT_EQ(n, 1u);
    EXPECT_EQ(one[0].id, 0x100u);
    // Detailed and plain reads drain the same queue, oldest first.
    ZORVIK_DetailedFrame rest[8];
    // Room for eight but only two frames left: a read returns what is there and does not wait to
    // fill the array.
    ASSERT_EQ(s.receive(nullptr, rest, 8, n, 0), ZORVIK_OK);
    ASSERT_EQ(n, 2u);
    EXPECT_EQ(rest[0].frame.id, 0x101u);
    EXPECT_EQ(rest[1].frame.id, 0x102u);
    // An empty queue on a live connection gives a timeout even with a limit of 0; "not connected"
    // is kept for a lost connection.
    EXPECT_EQ(s.receive(one, nullptr, 1, n, 0), ZORVIK_TIMEOUT);

    // Room again: the ring wraps around correctly.
    s.onFramesReceived(batch(2, 0x200));
    ASSERT_EQ(s.receive(nullptr, rest, 8, n, 0), ZORVIK_OK);
    ASSERT_EQ(n, 2u);
    EXPECT_EQ(rest[0].frame.id, 0x200u);
    EXPECT_EQ(rest[1].frame.id, 0x201u);
}

TEST(SessionReceive, ConversionOfEveryField)
{
    SdkSession s(config(), QString());
    s.onConnectionStateChanged(true);

    protocol::CanFrame remote;
    remote.id = 0x1ABCDEF;
    remote.extended = true;
    remote.remote = true;
    // Eight bytes are declared but no data is attached, so the converted payload must come out as
    // zeros.
    remote.length = 8;
    remote.timestampUs = 0x123456789ull;
    remote.seq = 0xBEEF;
    remote.dlc = 8;
    remote.detailFlag = 0;
    remote.busState = 2;
    remote.lastErrorCode = 3;
    remote.txErrors = 4;
    remote.rxErrors = 5;
    remote.channel = 0x102; // only the low byte is kept
    remote.trackId = 77;    // not copied
    remote.direction = 1;

    // dlc and detailFlag are not set on this frame; the checks at the end expect 0xFF and 1 for
    // them.
    protocol::CanFrame longData;
    longData.id = 0x10;
    longData.fd = true;
    longData.bitrateSwitch = true;
    longData.errorStateIndicator = true;
    longData.errorFlag = true;
    longData.length = 64;
    // Six bytes more than the declared length, so the copy must stop at 64.
    longData.data = QByteArray(70, '\x5A');

    s.onFramesReceived({remote, longData});
    ZORVIK_DetailedFrame out[2];
    // Filling the output with 0xEE first makes a field that receive() leaves unwritten show up,
    // above all the reserved bytes and the unused data, which must read 0.
    std::memset(out, 0xEE, sizeof out);
    uint32_t n = 0;
    ASSERT_EQ(s.receive(nullptr, out, 2, n, 0), ZORVIK_OK);
    ASSERT_EQ(n, 2u);

    const ZORVIK_DetailedFrame& r = out[0];
    EXPECT_EQ(r.frame.timestampUs, 0x123456789ull);
    EXPECT_EQ(r.frame.id, 0x1ABCDEFu);
    EXPECT_EQ(r.frame.flags, ZORVIK_FLAG_EXTENDED | ZORVIK_FLAG_REMOTE);
    EXPECT_EQ(r.frame.length, 8);
    EXPECT_EQ(r.frame.channel, 0x02);
    EXPECT_EQ(r.frame.reserved, 0);
    for (int i = 0; i < 64; ++i)
        ASSERT_EQ(r.frame.data[i], 0) << i;
    EXPECT_EQ(r.seq, 0xBEEFu);
    EXPECT_EQ(r.dlc, 8);
    EXPECT_EQ(r.detailFlag, 0);
    EXPECT_EQ(r.busState, 2);
    EXPECT_EQ(r.lastErrorCode, 3);
    EXPECT_EQ(r.txErrors, 4);
    EXPECT_EQ(r.rxErrors, 5);
    for (int i = 0; i < 6; ++i)
        EXPECT_EQ(r.reserved[i], 0);

    const ZORVIK_DetailedFrame& d = out[1];
    EXPECT_EQ(d.frame.flags, ZORVIK_FLAG_FD | ZORVIK_FLAG_BRS | ZORVIK_FLAG_ESI | ZORVIK_FLAG_ERROR);
    EXPECT_EQ(d.frame.length, 64);
    for (int i = 0; i < 64; ++i)
        ASSERT_EQ(d.frame.data[i], 0x5A) << i;
    EXPECT_EQ(d.dlc, 0xFF);
    EXPECT_EQ(d.detailFlag, 1);
}

// The same batch is offered before, during and after the connection, and only the middle one
// counts: four frames, not twelve.
TEST(SessionReceive, NothingIsStoredWhileDisconnected)
{
    SdkSession s(config(), QString());
    s.onFramesReceived(batch(4, 1));
    EXPECT_EQ(counters(s).rxFrames, 0u);
    s.onConnectionStateChanged(true);
    s.onFramesReceived(batch(4, 1));
    s.onConnectionStateChanged(false);
    s.onFramesReceived(batch(4, 1));
    const ZORVIK_Statistics st = counters(s);
    EXPECT_EQ(st.rxFrames, 4u);
    EXPECT_EQ(st.rxQueued, 4u);
    // Frames queued before the loss stay readable, then -5 at once even without a limit.
    ZORVIK_Frame frames[8];
    uint32_t n = 0;
    ASSERT_EQ(s.receive(frames, nullptr, 8, n, -1), ZORVIK_OK);
    EXPECT_EQ(n, 4u);
    EXPECT_EQ(s.receive(frames, nullptr, 8, n, -1), ZORVIK_ERR_NOT_CONNECTED);
    EXPECT_EQ(s.receive(frames, nullptr, 8, n, 100), ZORVIK_ERR_NOT_CONNECTED);
}

TEST(SessionReceive, InfiniteWaitEndsWithAFrameOrTheConnection)
{
    SdkSession s(config(), QString());
    s.onConnectionStateChanged(true);
    // 99 marks a call that has not returned yet; it differs from the codes expected below.
    std::atomic<int32_t> first{99};
    std::atomic<uint32_t> got{0};
    std::thread reader([&] {
        ZORVIK_Frame frames[4];
        uint32_t n = 0;
        first = s.receive(frames, nullptr, 4, n, -1);
        got = n;
    });
    // Gives the reader time to block. A reader that starts late would find the two frames queued
    // and get the same result, so the delay only makes the test exercise the wait.
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_EQ(first.load(), 99);
    s.onFramesReceived(batch(2, 0x40));
    reader.join();
    EXPECT_EQ(first.load(), ZORVIK_OK);
    EXPECT_EQ(got.load(), 2u);

    std::atomic<int32_t> second{99};
    std::thread waiter([&] {
        ZORVIK_Frame frames[4];
        uint32_t n = 0;
        second = s.receive(frames, nullptr, 4, n, -1);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    s.onConnectionStateChanged(false);
    waiter.join();
    EXPECT_EQ(second.load(), ZORVIK_ERR_NOT_CONNECTED);
}

TEST(SessionReceive, TimedWaitReturnsOnceTheDeadlinePasses)
{
    SdkSession s(config(), QString());
    s.onConnectionStateChanged(true);
    ZORVIK_Frame frames[1];
    uint32_t n = 0;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(s.receive(frames, nullptr, 1, n, 40), ZORVIK_TIMEOUT);
    const auto elapsed = std::chrono::steady_clock::now() - start;
    // The floor is 2 ms under the requested 40 ms as slack for timing, while the ceiling is loose
    // enough for a busy machine.
    EXPECT_GE(elapsed, std::chrono::milliseconds(38));
    EXPECT_LT(elapsed, std::chrono::seconds(5));
    // Unrelated wake-ups (another queue changing) do not end the wait early.
    std::thread noise([&] {
        for (int i = 0; i < 10; ++i) {
            s.onTxResult(1000 + i, 1, 0, 1, 0);
            std::this_thread::sleep_for(std::chrono::milliseconds(3));
        }
    });
    const auto again = std::chrono::steady_clock::now();
    EXPECT_EQ(s.receive(frames, nullptr, 1, n, 60), ZORVIK_TIMEOUT);
    EXPECT_GE(std::chrono::steady_clock::now() - again, std::chrono::milliseconds(58));
    noise.join();
}

TEST(SessionTxResults, StoredInDeliveryOrderCountedByStatusDroppedWhenFull)
{
    SdkSession s(config(0, 4), QString());
    s.onConnectionStateChanged(true);
    struct Delivery {
        uint32_t trackId;
        int status;
        uint32_t error;
        uint64_t timestamp;
        int retries;
    };
    // Track ids are deliberately out of numeric order, so reading back 9, 3, 7, 1 proves delivery
    // order and not sorting. Status 1 appears twice, which gives two acknowledged.
    const Delivery deliveries[] = {{9, 1, 0, 111, 0}, {3, 2, 29, 0, 1}, {7, 3, 0, 0, 0}, {1, 4, 121, 0, 2}, {5, 1, 0, 5, 0}};
    for (const Delivery& d : deliveries)
        s.onTxResult(d.trackId, d.status, d.error, d.timestamp, d.retries);

    const ZORVIK_Statistics st = counters(s);
    EXPECT_EQ(st.txAcknowledged, 2u);
    EXPECT_EQ(st.txFailed, 1u);
    EXPECT_EQ(st.txCancelled, 1u);
    EXPECT_EQ(st.txOtherResults, 1u);
    // The counters add up to five while four results are stored: a result that finds no room is
    // still counted by its status.
    EXPECT_EQ(st.txResultsQueued, 4u); // the fifth found no room

    ZORVIK_TxResult out[8];
    uint32_t n = 0;
    ASSERT_EQ(s.readTxResults(out, 8, n, 0), ZORVIK_OK);
    ASSERT_EQ(n, 4u);
    for (uint32_t i = 0; i < n; ++i) {
        EXPECT_EQ(out[i].trackId, deliveries[i].trackId);
        EXPECT_EQ(out[i].status, deliveries[i].status);
        EXPECT_EQ(out[i].errorCode, deliveries[i].error);
        EXPECT_EQ(out[i].timestampUs, deliveries[i].timestamp);
        EXPECT_EQ(out[i].retries, deliveries[i].retries);
    }
    EXPECT_EQ(s.readTxResults(out, 8, n, 0), ZORVIK_TIMEOUT);
    s.onConnectionStateChanged(false);
    // The same empty store gave a timeout while connected; the connection state decides which code
    // an empty read returns.
    EXPECT_EQ(s.readTxResults(out, 8, n, 0), ZORVIK_ERR_NOT_CONNECTED);
}

// The session is only constructed, never started, so a call that handed work to its thread and
// waited could hang. Each must notice this and return at once, whatever its time limit.
TEST(SessionCrossing, WithoutARunningThreadEveryCrossingIsNotConnected)
{
    SdkSession s(config(), QString());
    ZORVIK_Frame frame{};
    frame.length = 1;
    uint32_t id = 0;
    uint32_t accepted = 0;
    EXPECT_EQ(s.send(&frame, 1, &id, accepted, false), ZORVIK_ERR_NOT_CONNECTED);
    ZORVIK_TxResult result{};
    EXPECT_EQ(s.sendFrame(frame, 1000, 0, &result), ZORVIK_ERR_NOT_CONNECTED);
    // The caller's result stays zeroed when the frame was never taken, so status 0 cannot be
    // mistaken for an outcome.
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(accepted, 0u);
    ZORVIK_Statistics st{};
    EXPECT_EQ(s.stats(st), ZORVIK_ERR_NOT_CONNECTED);
    EXPECT_EQ(s.cancel(true), ZORVIK_ERR_NOT_CONNECTED);
    EXPECT_EQ(s.disconnect(), ZORVIK_ERR_NOT_CONNECTED);
    uint32_t version = 0;
    EXPECT_EQ(s.iapStep(0, 0, 0, nullptr, 0, &version, 100), ZORVIK_ERR_NOT_CONNECTED);
    EXPECT_EQ(s.applyFdScanResult(1, 100), ZORVIK_ERR_NOT_CONNECTED);
    ZORVIK_HardwareFilter filter{};
    EXPECT_EQ(s.getHardwareFilter(filter, 100), ZORVIK_ERR_NOT_CONNECTED);
    s.stop(); // nothing to stop
}

} // namespace
