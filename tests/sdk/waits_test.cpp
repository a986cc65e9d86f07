// The waits of the exports: a waiter is woken for what it waits for, not for every change of
// the session, and every wait ends at once when the session closes, the adapter is lost, or the
// frames it waits for are cancelled or aborted, each with its code.
#include "sim_session_fixture.h"

#include "sdk/registry.h"
#include "session_peer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace virtual_adapter = drivers::virtual_adapter;

using sdk::SdkSession;
using sdk::lookupSession;

namespace {

using namespace sdktest;

// Two payload bytes are sent: A5, and a zero from the cleared structure.
ZORVIK_Frame txFrame(uint32_t id)
{
    ZORVIK_Frame f{};
    f.id = id;
    f.length = 2;
    f.data[0] = 0xA5;
    return f;
}

virtual_adapter::Frame peerFrame(uint32_t id)
{
    virtual_adapter::Frame f;
    f.id = id;
    f.length = 1;
    return f;
}

// Each test calls open() itself, because the adapter's behaviour must be configured before the
// session opens on it. TearDown closes whatever handle is left.
class SdkWaits : public SimSessionFixture {};

TEST_F(SdkWaits, SendFrameWakesForItsOwnResultNotForReceivedFrames)
{
    virtual_adapter::Config c;
    c.diagIntervalMs = 0;
    // The traffic below lasts about 15 x 30 = 450 ms, well within this one second, so it all falls
    // inside the wait for the result.
    c.ackDelayUs = 1000000; // the frame stays unacknowledged while frames arrive
    open(c);
    const std::shared_ptr<SdkSession> session = lookupSession(handle);
    ASSERT_NE(session, nullptr);

    std::atomic<int32_t> rc{99};
    ZORVIK_TxResult result{};
    std::thread sender([&] {
        const ZORVIK_Frame f = txFrame(0x100);
        rc = ZORVIK_SendFrame(handle, &f, 5000, 0, &result);
    });
    // Traffic starts only once the frame is submitted; otherwise part of it could pass before the
    // sender waits, and the wake-up count would prove less.
    ASSERT_TRUE(eventually([&] { return statistics().txSubmitted == 1; }));
    // Fifteen received batches while the result is outstanding, each one a change of the session
    // (far enough apart that the receive side delivers each on its own).
    for (int i = 0; i < 15; ++i) {
        EXPECT_EQ(adapter->peerSend({peerFrame(0x200 + i)}), 1);
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
    }
    // Sampled before the join, when the call may still be pending, but asserted after it: a failed
    // ASSERT returns from the test, and destroying a thread that is still joinable ends the
    // process.
    const bool receivedWhileWaiting = rc.load() == 99;
    sender.join();
    ASSERT_EQ(rc.load(), ZORVIK_OK);
    EXPECT_EQ(result.status, ZORVIK_TX_ACKNOWLEDGED);
    ASSERT_TRUE(receivedWhileWaiting) << "the frame was acknowledged before the traffic ended";
    // Confirms that all fifteen frames reached the session, so the low wake-up count is not due to
    // missing traffic.
    EXPECT_TRUE(eventually([&] { return statistics().rxQueued == 15; }));
    // Its own result, and at most a spurious wake-up or two of the condition variable.
    EXPECT_LE(SdkSessionTestPeer::sendWaitWakeups(*session), 3u);
}

TEST_F(SdkWaits, SendsQueueTheirFramesWithoutCrossingToTheSessionThread)
{
    virtual_adapter::Config c;
    c.diagIntervalMs = 0;
    open(c);
    const std::shared_ptr<SdkSession> session = lookupSession(handle);
    ASSERT_NE(session, nullptr);
    // Taken after open(), so that crossings made while connecting are not counted against the
    // sends.
    const uint64_t before = SdkSessionTestPeer::crossings(*session);
    uint32_t lastTrack = 0;
    for (int i = 0; i < 20; ++i) {
        const ZORVIK_Frame f = txFrame(0x100 + uint32_t(i));
        uint32_t track = 0, accepted = 0;
        ASSERT_EQ(ZORVIK_SendBatch(handle, &f, 1, &track, &accepted), ZORVIK_OK);
        ASSERT_EQ(accepted, 1u);
        // lastTrack carries over between the two kinds of send, so batch and single sends must
        // draw rising ids from one sequence. Starting from 0 also requires the first id to be
        // nonzero.
        EXPECT_GT(track, lastTrack) << "track ids follow the calls";
        lastTrack = track;
        ZORVIK_TxResult r{};
        ASSERT_EQ(ZORVIK_SendFrame(handle, &f, 1000, 0, &r), ZORVIK_OK);
        EXPECT_EQ(r.status, ZORVIK_TX_ACKNOWLEDGED);
        EXPECT_GT(r.trackId, lastTrack);
        lastTrack = r.trackId;
    }
    // Compared before statistics() is asked, since reading the statistics is itself one of the
    // crossings exercised in the session unit tests.
    EXPECT_EQ(SdkSessionTestPeer::crossings(*session), before);
    // 20 batch frames plus 20 SendFrame frames. The batch calls do not wait for acknowledgement,
    // hence the polling.
    EXPECT_TRUE(eventually([&] { return statistics().txAcknowledged == 40; }));
}

TEST_F(SdkWaits, ReceiverIsNotWokenByResultsDeliveredToSendFrameCallers)
{
    virtual_adapter::Config c;
    c.diagIntervalMs = 0;
    open(c);
    const std::shared_ptr<SdkSession> session = lookupSession(handle);
    ASSERT_NE(session, nullptr);

    std::atomic<int32_t> rc{99};
    std::atomic<uint32_t> got{0};
    std::thread receiver([&] {
        ZORVIK_Frame frames[4];
        uint32_t n = 0;
        rc = ZORVIK_ReceiveBatch(handle, frames, 4, &n, -1);
        got = n;
    });
    // Lets the receiver block before the results start, so that they arrive during its wait.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    for (int i = 0; i < 30; ++i) {
        const ZORVIK_Frame f = txFrame(0x300 + i);
        ZORVIK_TxResult r{};
        ASSERT_EQ(ZORVIK_SendFrame(handle, &f, 1000, 0, &r), ZORVIK_OK);
        ASSERT_EQ(r.status, ZORVIK_TX_ACKNOWLEDGED);
    }
    // Thirty results have been delivered and the receiver is still blocked; only the peer's frame
    // below may end its call.
    EXPECT_EQ(rc.load(), 99);
    EXPECT_EQ(adapter->peerSend({peerFrame(0x400)}), 1);
    receiver.join();
    EXPECT_EQ(rc.load(), ZORVIK_OK);
    EXPECT_EQ(got.load(), 1u);
    // The one frame, and at most a spurious wake-up or two.
    EXPECT_LE(SdkSessionTestPeer::queueWaitWakeups(*session), 3u);
}

} // namespace

namespace {

using namespace sdktest;

// Threads blocked in the exports, each recording its code once its call returns.
class BlockedCalls {
public:
    // Joins whatever allReturnWithin did not, because a joinable std::thread may not be destroyed.
    // It therefore blocks until those calls return.
    ~BlockedCalls()
    {
        for (std::thread& t : threads_)
            if (t.joinable())
                t.join();
    }
    // `call` runs on a thread of its own; its code lands in the returned slot.
    std::atomic<int32_t>& start(std::function<int32_t()> call)
    {
        // Each code has its own heap allocation, so the reference handed out and the pointer held
        // by the thread stay valid when the vector grows. It is set to kRunning before the thread
        // exists and so cannot overwrite a real code.
        codes_.push_back(std::make_unique<std::atomic<int32_t>>(kRunning));
        std::atomic<int32_t>* code = codes_.back().get();
        // The code is stored last, after the call has written its outputs. Whoever reads a code
        // other than kRunning may therefore also read those outputs, even before the thread is
        // joined.
        threads_.emplace_back([call = std::move(call), code] { code->store(call()); });
        return *code;
    }
    // True once every call has returned, within a watchdog far longer than any of them should
    // take and far shorter than what the calls wait for by themselves.
    bool allReturnWithin(std::chrono::milliseconds watchdog)
    {
        const bool ended = eventually(
            [&] {
                for (const auto& code : codes_)
                    if (code->load() == kRunning)
                        return false;
                return true;
            },
            static_cast<int>(watchdog.count()));
        // Joins only when all codes are in, so it cannot block for long. On a timeout the threads
        // are left to the destructor. After a success the threads are no longer joinable, so this
        // must not be called again on the same object.
        if (ended)
            for (std::thread& t : threads_)
                t.join();
        return ended;
    }
    // Must differ from every code the calls can return; a call that returned 99 would look as if
    // it were still blocked.
    static constexpr int32_t kRunning = 99;

private:
    std::vector<std::unique_ptr<std::atomic<int32_t>>> codes_;
    std::vector<std::thread> threads_;
};

// Three SendFrame callers (identifiers from firstId on) and a receiver blocked without limit.
struct SendersAndReceiver {
    static constexpr int kSenders = 3;
    // The receiver is started while the members are being initialised, which works only because
    // calls is declared, and so constructed, before receiver.
    SendersAndReceiver(ZORVIK_Handle h, uint32_t firstId)
        : receiver(startReceiver(h))
    {
        // The sender threads keep this and write into results, so the object must stay where it
        // was built until they end.
        for (int i = 0; i < kSenders; ++i)
            senders.push_back(&calls.start([this, h, firstId, i] {
                const ZORVIK_Frame f = txFrame(firstId + i);
                return ZORVIK_SendFrame(h, &f, 5000, 4, &results[i]);
            }));
    }
    // Leaves the receiver out on purpose: it is expected to stay blocked after the senders have
    // returned.
    bool sendersReturned() const
    {
        for (std::atomic<int32_t>* s : senders)
            if (s->load() == BlockedCalls::kRunning)
                return false;
        return true;
    }

    // Declared before the calls, whose end joins the threads that write them.
    ZORVIK_TxResult results[kSenders]{};
    std::vector<std::atomic<int32_t>*> senders;
    BlockedCalls calls;
    std::atomic<int32_t>& receiver;

private:
    std::atomic<int32_t>& startReceiver(ZORVIK_Handle h)
    {
        return calls.start([h] {
            ZORVIK_Frame frames[4];
            uint32_t n = 0;
            return ZORVIK_ReceiveBatch(h, frames, 4, &n, -1);
        });
    }
};

enum class Ending { Close, Disconnect, AdapterLost };

struct EndingRow {
    const char* name;
    Ending ending;
};

// GoogleTest finds this by argument-dependent lookup and prints the row's name in failure messages
// instead of its raw bytes.
void PrintTo(const EndingRow& row, std::ostream* os)
{
    *os << row.name;
}

class EveryWaitEnds : public SimSessionFixture, public ::testing::WithParamInterface<EndingRow> {};
class FirmwareStepWaitEnds : public SimSessionFixture, public ::testing::WithParamInterface<EndingRow> {};

// Close sets the caller's handle to 0 so that TearDown does not close it a second time. The other
// two endings leave the handle open, and TearDown closes it.
void endConnection(Ending ending, ZORVIK_Handle& handle, virtual_adapter::VirtualAdapter& adapter)
{
    switch (ending) {
    case Ending::Close:
        EXPECT_EQ(ZORVIK_Close(handle), ZORVIK_OK);
        handle = 0;
        break;
    case Ending::Disconnect:
        EXPECT_EQ(ZORVIK_Disconnect(handle), ZORVIK_OK);
        break;
    case Ending::AdapterLost:
        adapter.vanish();
        break;
    }
}

TEST_P(EveryWaitEnds, WithItsCodeWhenTheConnectionEnds)
{
    virtual_adapter::Config c;
    c.diagIntervalMs = 0;
    c.dropAckEvery = 1; // no frame is ever acknowledged: SendFrame would wait 5 s x 5 attempts
    open(c);
    // This pointer keeps the session object alive after ZORVIK_Close, which the last check of the
    // test relies on in the Close row.
    const std::shared_ptr<SdkSession> session = lookupSession(handle);
    ASSERT_NE(session, nullptr);
    adapter->holdRepliesFor(0x16); // the filter exchange waits for its reply

    BlockedCalls calls;
    // The threads use a copy, because endConnection overwrites the fixture's handle while they are
    // still running.
    const ZORVIK_Handle h = handle;
    constexpr int kSenders = 3;
    ZORVIK_TxResult results[kSenders]{};
    std::vector<std::atomic<int32_t>*> senders;
    for (int i = 0; i < kSenders; ++i)
        senders.push_back(&calls.start([h, &results, i] {
            const ZORVIK_Frame f = txFrame(0x500 + i);
            return ZORVIK_SendFrame(h, &f, 5000, 4, &results[i]);
        }));
    std::atomic<int32_t>& receiver = calls.start([h] {
        ZORVIK_Frame frames[4];
        uint32_t n = 0;
        return ZORVIK_ReceiveBatch(h, frames, 4, &n, -1);
    });
    std::atomic<int32_t>& resultReader = calls.start([h] {
        ZORVIK_TxResult r[4];
        uint32_t n = 0;
        return ZORVIK_ReadTxResults(h, r, 4, &n, -1);
    });
    std::atomic<int32_t>& scanReader = calls.start([h] {
        ZORVIK_BaudScanResult r;
        uint32_t n = 0;
        return ZORVIK_ReadBaudScan(h, &r, 1, &n, -1);
    });
    std::atomic<int32_t>& exchange = calls.start([h] {
        ZORVIK_HardwareFilter f{};
        // 30 s, three times the watchdog below, so a return within the watchdog cannot be this
        // call's own timeout.
        return ZORVIK_GetHardwareFilter(h, 0, &f, 30000);
    });
    // Seven waits: three senders, the receiver, the result reader, the scan reader and the filter
    // exchange. All must be blocked before the connection ends; a call arriving later would be
    // refused without having waited, and the test would prove nothing about waking it.
    ASSERT_TRUE(eventually([&] { return SdkSessionTestPeer::waiting(*session) == kSenders + 4; }, 10000))
        << SdkSessionTestPeer::waiting(*session) << " threads waiting";
    EXPECT_EQ(statistics().txSubmitted, static_cast<uint64_t>(kSenders));

    endConnection(GetParam().ending, handle, *adapter);
    ASSERT_TRUE(calls.allReturnWithin(std::chrono::seconds(10)));

    // The frames were settled before the connection ended, so each SendFrame has its result;
    // every other wait ends with "not connected".
    for (int i = 0; i < kSenders; ++i) {
        EXPECT_EQ(senders[i]->load(), ZORVIK_OK) << "sender " << i;
        // Either status is accepted, since which one a frame gets depends on how it was settled.
        // What matters is that no sender is left without a result.
        EXPECT_TRUE(results[i].status == ZORVIK_TX_CANCELLED || results[i].status == ZORVIK_TX_NOT_ACKNOWLEDGED)
            << "sender " << i << ": " << results[i].status;
    }
    EXPECT_EQ(receiver.load(), ZORVIK_ERR_NOT_CONNECTED);
    EXPECT_EQ(resultReader.load(), ZORVIK_ERR_NOT_CONNECTED);
    EXPECT_EQ(scanReader.load(), ZORVIK_ERR_NOT_CONNECTED);
    EXPECT_EQ(exchange.load(), ZORVIK_ERR_NOT_CONNECTED);
    // No waiter may stay registered after its call has returned, whichever way the connection
    // ended.
    EXPECT_EQ(SdkSessionTestPeer::waiting(*session), 0u);
}

INSTANTIATE_TEST_SUITE_P(Rows, EveryWaitEnds,
                         ::testing::Values(EndingRow{"Close", Ending::Close}, EndingRow{"Disconnect", Ending::Disconnect},
                                           EndingRow{"AdapterLost", Ending::AdapterLost}),
                         [](const ::testing::TestParamInfo<EndingRow>& info) { return std::string(info.param.name); });
// The generator names each case after its row, as in
// Rows/FirmwareStepWaitEnds.WithNotConnected/Close. GoogleTest requires these names to be unique
// and free of spaces.
INSTANTIATE_TEST_SUITE_P(Rows, FirmwareStepWaitEnds,
                         ::testing::Values(EndingRow{"Close", Ending::Close}, EndingRow{"Disconnect", Ending::Disconnect},
                                           EndingRow{"AdapterLost", Ending::AdapterLost}),
                         [](const ::testing::TestParamInfo<EndingRow>& info) { return std::string(info.param.name); });

TEST_P(EveryWaitEnds, AlsoAnFdScanRead)
{
    open(quietScanConfig()); // the scan sends no report of its own
    const std::shared_ptr<SdkSession> session = lookupSession(handle);
    ASSERT_NE(session, nullptr);
    uint32_t scanId = 0;
    ASSERT_EQ(ZORVIK_StartFdBaudScan(handle, 0, &scanId, 5000), ZORVIK_OK);

    BlockedCalls calls;
    const ZORVIK_Handle h = handle;
    // The read names the scan just started and has no limit of its own, so only the end of the
    // connection can release it here.
    std::atomic<int32_t>& scanRead = calls.start([h, scanId] {
        ZORVIK_FdScanResult r{};
        return ZORVIK_ReadFdBaudScan(h, scanId, &r, -1);
    });
    ASSERT_TRUE(eventually([&] { return SdkSessionTestPeer::waiting(*session) == 1; }, 10000));

    endConnection(GetParam().ending, handle, *adapter);
    ASSERT_TRUE(calls.allReturnWithin(std::chrono::seconds(10)));
    EXPECT_EQ(scanRead.load(), ZORVIK_ERR_NOT_CONNECTED);
}

TEST_P(FirmwareStepWaitEnds, WithNotConnected)
{
    virtual_adapter::Config c;
    c.diagIntervalMs = 0;
    open(c);
    adapter->holdRepliesFor(0xF1); // the step waits for its reply

    BlockedCalls calls;
    const ZORVIK_Handle h = handle;
    std::atomic<int32_t>& step = calls.start(
        [h] { return ZORVIK_Iap(h, ZORVIK_IAP_START, 0x08000000, 64, nullptr, 0, nullptr, 30000); });
    // Byte 2 of a packet on OUT 0x02 is its command. Once the last one is 0xF1, the step has been
    // sent and can only be waiting for the held reply. The empty check must come first, as back()
    // on an empty list is undefined.
    ASSERT_TRUE(eventually(
        [&] { return !adapter->writes(0x02).empty() && adapter->writes(0x02).back()[2] == 0xF1; }, 10000));

    endConnection(GetParam().ending, handle, *adapter);
    ASSERT_TRUE(calls.allReturnWithin(std::chrono::seconds(10)));
    EXPECT_EQ(step.load(), ZORVIK_ERR_NOT_CONNECTED);
}

TEST_F(SdkWaits, CancelEndsTheSendFrameCallsWhoseFramesWereQueued)
{
    virtual_adapter::Config c;
    c.diagIntervalMs = 0;
    c.dropAckEvery = 1;
    open(c);
    const std::shared_ptr<SdkSession> session = lookupSession(handle);
    ASSERT_NE(session, nullptr);
    // Ten unacknowledged frames fill the transmit window, so what follows stays queued.
    std::vector<ZORVIK_Frame> window(10, txFrame(0x600));
    uint32_t ids[10];
    uint32_t accepted = 0;
    ASSERT_EQ(ZORVIK_SendBatch(handle, window.data(), 10, ids, &accepted), ZORVIK_OK);

    SendersAndReceiver blocked(handle, 0x610);
    // Three senders and the receiver make four waits. The batch above adds none, because it
    // returns once its frames are accepted.
    ASSERT_TRUE(eventually([&] { return SdkSessionTestPeer::waiting(*session) == SendersAndReceiver::kSenders + 1; },
                           10000));

    EXPECT_EQ(ZORVIK_CancelTx(handle), ZORVIK_OK);
    // Unaided, a sender would take 5 s x 5 attempts = 25 s, so returning within 10 s shows that
    // the cancel ended the call.
    ASSERT_TRUE(eventually([&] { return blocked.sendersReturned(); }, 10000));
    for (int i = 0; i < SendersAndReceiver::kSenders; ++i) {
        EXPECT_EQ(blocked.senders[i]->load(), ZORVIK_OK) << "sender " << i;
        // Only "cancelled" will do here, because these frames were still queued behind the full
        // window; the abort test, whose frames are already out, accepts two outcomes.
        EXPECT_EQ(blocked.results[i].status, ZORVIK_TX_CANCELLED) << "sender " << i;
    }
    // A cancel ends no other wait.
    EXPECT_EQ(blocked.receiver.load(), BlockedCalls::kRunning);
    EXPECT_EQ(statistics().connected, 1u);
    // Closing is what releases the receiver, which has no time limit. The handle is then cleared
    // so that TearDown skips it.
    EXPECT_EQ(ZORVIK_Close(handle), ZORVIK_OK);
    handle = 0;
    ASSERT_TRUE(blocked.calls.allReturnWithin(std::chrono::seconds(10)));
    EXPECT_EQ(blocked.receiver.load(), ZORVIK_ERR_NOT_CONNECTED);
}

TEST_F(SdkWaits, AbortEndsTheSendFrameCallsWhoseFramesWereInFlight)
{
    virtual_adapter::Config c;
    c.diagIntervalMs = 0;
    c.dropAckEvery = 1;
    open(c);
    const std::shared_ptr<SdkSession> session = lookupSession(handle);
    ASSERT_NE(session, nullptr);

    // Nothing fills the transmit window first, unlike in the cancel test, so the three frames can
    // go out at once.
    SendersAndReceiver blocked(handle, 0x700);
    ASSERT_TRUE(eventually([&] { return SdkSessionTestPeer::waiting(*session) == SendersAndReceiver::kSenders + 1; },
                           10000));
    // All three on the bus, none acknowledged.
    ASSERT_TRUE(eventually([&] { return adapter->writes(0x01).size() >= 1 && statistics().txSubmitted == 3; }));

    EXPECT_EQ(ZORVIK_AbortTx(handle), ZORVIK_OK);
    ASSERT_TRUE(eventually([&] { return blocked.sendersReturned(); }, 10000));
    for (int i = 0; i < SendersAndReceiver::kSenders; ++i) {
        EXPECT_EQ(blocked.senders[i]->load(), ZORVIK_OK) << "sender " << i;
        EXPECT_TRUE(blocked.results[i].status == ZORVIK_TX_CANCELLED ||
                    blocked.results[i].status == ZORVIK_TX_NOT_ACKNOWLEDGED)
            << "sender " << i << ": " << blocked.results[i].status;
    }
    // The abort settles the frames only: the receiver is still blocked and the session still
    // connected, until the close below ends the wait.
    EXPECT_EQ(blocked.receiver.load(), BlockedCalls::kRunning);
    EXPECT_EQ(statistics().connected, 1u);
    EXPECT_EQ(ZORVIK_Close(handle), ZORVIK_OK);
    handle = 0;
    ASSERT_TRUE(blocked.calls.allReturnWithin(std::chrono::seconds(10)));
    EXPECT_EQ(blocked.receiver.load(), ZORVIK_ERR_NOT_CONNECTED);
}

} // namespace
