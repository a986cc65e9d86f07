// The pump that gen and replay send through, against stand-ins for the three calls it makes:
// a library with little room for results, so partial acceptance happens all the time.
#include "commands/tx_pump.h"

#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <thread>
#include <vector>

namespace {

struct FakeLibrary {
    uint32_t room = 4;              // results queued + frames in flight may not exceed this
    std::deque<ZORVIK_TxResult> results;
    std::deque<ZORVIK_TxResult> inFlight; // taken, result not yet delivered
    std::vector<uint32_t> offeredIds; // ids of frames accepted, in order
    uint32_t nextTrack = 1;
    int32_t sendError = 0;           // non-zero: SendBatch fails with it
    uint32_t sendCalls = 0;
    uint32_t reads = 0; // ReadTxResults calls
    uint32_t zeroWaitReads = 0; // of them with a time-out of 0
    // ReadTxResults waits out its time-out when no result is there, as the library does.
    bool waitsForResults = false;
    bool loseResults = false;        // accepted frames never get a result
    // Results come back a few at a time, as the adapter acknowledges (0: at once).
    uint32_t settledPerRead = 0;
    // Frames stay in flight for good (an adapter that stopped acknowledging): the room never returns.
    bool neverSettle = false;
    // The adapter vanishes at this SendBatch call (0: never): every frame in flight is settled as
    // cancelled, and from then on the send calls say NOT_CONNECTED.
    uint32_t vanishAtSendCall = 0;
    bool connected = true;
    // Transmission stops at this SendBatch call (0: never), as after a frame that went
    // unacknowledged: from then on the send calls say IO, while the frames in flight still get
    // their results as they settle.
    uint32_t stopAtSendCall = 0;
    bool stopped = false;
    // status of the n-th accepted frame
    int32_t statusFor(uint32_t n) const
    {
        switch (n % 7) {
        case 5: return ZORVIK_TX_WRITE_FAILED;
        case 6: return ZORVIK_TX_NOT_ACKNOWLEDGED;
        default: return ZORVIK_TX_ACKNOWLEDGED;
        }
    }
    void settle(uint32_t count, int32_t status)
    {
        for (uint32_t i = 0; i < count && !inFlight.empty(); ++i) {
            ZORVIK_TxResult r = inFlight.front();
            inFlight.pop_front();
            if (status != 0)
                r.status = status;
            results.push_back(r);
        }
    }
};
FakeLibrary* fake = nullptr;

int32_t ZORVIK_CALL fakeSendBatch(ZORVIK_Handle, const ZORVIK_Frame* frames, uint32_t count, uint32_t* trackIds,
                                  uint32_t* accepted)
{
    *accepted = 0;
    ++fake->sendCalls;
    if (fake->sendError != 0)
        return fake->sendError;
    if (fake->sendCalls == fake->vanishAtSendCall) {
        fake->settle(static_cast<uint32_t>(fake->inFlight.size()), ZORVIK_TX_CANCELLED);
        fake->connected = false;
    }
    if (!fake->connected)
        return ZORVIK_ERR_NOT_CONNECTED;
    if (fake->sendCalls == fake->stopAtSendCall)
        fake->stopped = true;
    if (fake->stopped)
        return ZORVIK_ERR_IO;
    const uint32_t used = static_cast<uint32_t>(fake->results.size() + fake->inFlight.size());
    const uint32_t free = fake->room - used;
    const uint32_t n = count < free ? count : free;
    for (uint32_t i = 0; i < n; ++i) {
        trackIds[i] = fake->nextTrack++;
        ZORVIK_TxResult r{};
        r.trackId = trackIds[i];
        r.status = fake->statusFor(static_cast<uint32_t>(fake->offeredIds.size()));
        fake->offeredIds.push_back(frames[i].id);
        if (fake->loseResults)
            continue;
        if (fake->settledPerRead > 0 || fake->neverSettle)
            fake->inFlight.push_back(r);
        else
            fake->results.push_back(r);
    }
    *accepted = n;
    return n == count ? ZORVIK_OK : ZORVIK_PARTIAL;
}

int32_t ZORVIK_CALL fakeReadTxResults(ZORVIK_Handle, ZORVIK_TxResult* results, uint32_t capacity, uint32_t* count,
                                      int32_t timeoutMs)
{
    *count = 0;
    ++fake->reads;
    fake->zeroWaitReads += timeoutMs == 0;
    if (fake->waitsForResults && fake->results.empty() && timeoutMs > 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(timeoutMs));
    if (fake->connected)
        fake->settle(fake->settledPerRead, 0);
    if (fake->results.empty())
        return fake->connected ? ZORVIK_TIMEOUT : ZORVIK_ERR_NOT_CONNECTED;
    while (*count < capacity && !fake->results.empty()) {
        results[(*count)++] = fake->results.front();
        fake->results.pop_front();
    }
    return ZORVIK_OK;
}

int32_t ZORVIK_CALL fakeCancelTx(ZORVIK_Handle)
{
    return ZORVIK_OK;
}

const ztool::TxCalls kFakeCalls{fakeSendBatch, fakeReadTxResults, fakeCancelTx};

} // namespace

namespace {

class TxPumpTest : public ::testing::Test {
protected:
    void SetUp() override { fake = &lib; }
    void TearDown() override { fake = nullptr; }
    FakeLibrary lib;
};

std::vector<ZORVIK_Frame> framesWithIds(uint32_t first, uint32_t count)
{
    std::vector<ZORVIK_Frame> frames(count);
    for (uint32_t i = 0; i < count; ++i) {
        frames[i] = ZORVIK_Frame{};
        frames[i].id = first + i;
    }
    return frames;
}

TEST_F(TxPumpTest, OffersTheRestAgainUntilEveryFrameIsTakenInOrder)
{
    ztool::TxPump pump(1, kFakeCalls);
    const auto a = framesWithIds(0, 300);
    const auto b = framesWithIds(300, 5);
    ASSERT_EQ(pump.submit(a.data(), static_cast<uint32_t>(a.size())), ZORVIK_OK);
    ASSERT_EQ(pump.submit(b.data(), static_cast<uint32_t>(b.size())), ZORVIK_OK);
    ASSERT_EQ(pump.finish(1000), ZORVIK_OK);

    ASSERT_EQ(lib.offeredIds.size(), 305u);
    for (uint32_t i = 0; i < lib.offeredIds.size(); ++i)
        ASSERT_EQ(lib.offeredIds[i], i) << "a frame was skipped or sent twice";
    EXPECT_GT(lib.sendCalls, 305u / 4); // it really had to come back for the rest

    const ztool::TxTally& t = pump.tally();
    uint64_t acknowledged = 0, failed = 0, timedOut = 0;
    for (uint32_t n = 0; n < 305; ++n) {
        int32_t s = lib.statusFor(n);
        acknowledged += s == ZORVIK_TX_ACKNOWLEDGED;
        failed += s == ZORVIK_TX_WRITE_FAILED;
        timedOut += s == ZORVIK_TX_NOT_ACKNOWLEDGED;
    }
    EXPECT_EQ(t.sent, 305u);
    EXPECT_EQ(t.acknowledged, acknowledged);
    EXPECT_EQ(t.failed, failed);
    EXPECT_EQ(t.timedOut, timedOut);
    EXPECT_EQ(t.outstanding(), 0u);
    const std::string summary = pump.summary();
    EXPECT_NE(summary.find("sent 305, acknowledged " + std::to_string(acknowledged) + ", failed " +
                           std::to_string(failed) + ", cancelled 0, timed out " + std::to_string(timedOut) + " in "),
              std::string::npos)
        << summary;
    EXPECT_EQ(summary.find("without result"), std::string::npos);
}

TEST_F(TxPumpTest, AFailingSendIsReportedWithTheCallsName)
{
    lib.sendError = ZORVIK_ERR_NOT_CONNECTED;
    ztool::TxPump pump(1, kFakeCalls);
    const auto frames = framesWithIds(0, 3);
    EXPECT_EQ(pump.submit(frames.data(), 3), ZORVIK_ERR_NOT_CONNECTED);
    EXPECT_STREQ(pump.failedCall(), "ZORVIK_SendBatch");
    EXPECT_EQ(pump.tally().sent, 0u);
}

TEST_F(TxPumpTest, MissingResultsShowInTheSummaryAfterTheWaitEnds)
{
    ztool::TxPump pump(1, kFakeCalls);
    const auto frames = framesWithIds(0, 3);
    ASSERT_EQ(pump.submit(frames.data(), 3), ZORVIK_OK); // drains what is there at once
    // A frame whose result never comes.
    lib.loseResults = true;
    const auto more = framesWithIds(3, 1);
    ASSERT_EQ(pump.submit(more.data(), 1), ZORVIK_OK);
    EXPECT_EQ(pump.finish(100), ZORVIK_OK);
    EXPECT_EQ(pump.tally().outstanding(), 1u);
    EXPECT_NE(pump.summary().find(", without result 1 in "), std::string::npos) << pump.summary();
}

// Results come back slowly, so many frames are in flight when the send calls start failing; the
// library settles them all and hands their results out after the send call failed, whatever the
// error: the adapter gone (in flight: cancelled) or transmission stopped (in flight: as they settle).
TEST_F(TxPumpTest, AfterASendCallFailsEveryHeldResultIsStillCounted)
{
    for (const int32_t error : {ZORVIK_ERR_NOT_CONNECTED, ZORVIK_ERR_IO}) {
        SCOPED_TRACE(error);
        lib = FakeLibrary{};
        lib.room = 64;
        lib.settledPerRead = 2;
        (error == ZORVIK_ERR_IO ? lib.stopAtSendCall : lib.vanishAtSendCall) = 40;
        ztool::TxPump pump(1, kFakeCalls);
        const auto frames = framesWithIds(0, 5000);
        EXPECT_EQ(pump.submit(frames.data(), static_cast<uint32_t>(frames.size())), error);
        EXPECT_STREQ(pump.failedCall(), "ZORVIK_SendBatch");
        const ztool::TxTally& t = pump.tally();
        EXPECT_EQ(t.sent, lib.offeredIds.size());
        EXPECT_GT(t.sent, 40u);
        EXPECT_EQ(t.outstanding(), 0u) << pump.summary();
        EXPECT_EQ(t.results(), t.sent);
        EXPECT_EQ(pump.summary().find("without result"), std::string::npos) << pump.summary();
        EXPECT_TRUE(lib.results.empty());
        EXPECT_TRUE(lib.inFlight.empty());
        if (error == ZORVIK_ERR_NOT_CONNECTED) {
            EXPECT_GT(t.cancelled, 0u) << "frames were in flight when the adapter vanished";
        }
        // The same through offer (gen -i).
        lib = FakeLibrary{};
        lib.room = 64;
        lib.settledPerRead = 2;
        (error == ZORVIK_ERR_IO ? lib.stopAtSendCall : lib.vanishAtSendCall) = 3;
        ztool::TxPump offering(1, kFakeCalls);
        int32_t rc = ZORVIK_OK;
        for (int i = 0; i < 10 && rc == ZORVIK_OK; ++i)
            rc = offering.offer(frames.data(), 50);
        EXPECT_EQ(rc, error);
        EXPECT_GT(offering.tally().sent, 0u);
        EXPECT_EQ(offering.tally().outstanding(), 0u) << offering.summary();
    }
}

// A run stopped by a failure collects once: the second call does not wait again for results that
// did not come.
TEST_F(TxPumpTest, CollectingAfterAFailureWaitsOnlyOnce)
{
    ztool::TxPump pump(1, kFakeCalls);
    lib.loseResults = true;
    const auto frames = framesWithIds(0, 2);
    ASSERT_EQ(pump.submit(frames.data(), 2), ZORVIK_OK);
    const auto start = std::chrono::steady_clock::now();
    pump.collectOutstanding(50);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(50));
    EXPECT_EQ(pump.tally().outstanding(), 2u);
    const uint32_t reads = lib.reads;
    pump.collectOutstanding(50);
    EXPECT_EQ(lib.reads, reads) << "the second call read again";
}

} // namespace

namespace {

std::vector<ZORVIK_Frame> numberedFrames(uint32_t count)
{
    std::vector<ZORVIK_Frame> frames(count);
    for (uint32_t i = 0; i < count; ++i)
        frames[i].id = i;
    return frames;
}

// gen -g: the wait for the next frame sleeps (inside the library for whole milliseconds, the rest
// on its own) instead of asking the library again and again without waiting.
TEST_F(TxPumpTest, WaitingForTheNextFrameNeitherPollsNorEndsEarly)
{
    lib.waitsForResults = true;
    ztool::TxPump pump(1, kFakeCalls);
    constexpr int kFrames = 50;
    auto due = std::chrono::steady_clock::now();
    for (int i = 0; i < kFrames; ++i) {
        // gaps of 0.4 to 2.3 ms: below a millisecond, between two and above
        due += std::chrono::microseconds(400 + 950 * (i % 3));
        ASSERT_EQ(pump.waitUntil(due), ZORVIK_OK);
        ASSERT_GE(std::chrono::steady_clock::now(), due) << "frame " << i << " would go out early";
    }
    EXPECT_EQ(lib.zeroWaitReads, 0u) << "the library was polled";
    // A late machine may need a few waits per frame; a polling loop needs hundreds.
    EXPECT_LE(lib.reads, 3u * kFrames);
}

// -i: what finds the queue full is dropped and counted, never offered again.
TEST_F(TxPumpTest, OfferDropsWhatFindsTheQueueFullAndCountsIt)
{
    lib.room = 4;
    lib.neverSettle = true;
    ztool::TxPump pump(1, kFakeCalls);
    const auto frames = numberedFrames(10);
    ASSERT_EQ(pump.offer(frames.data(), 10), ZORVIK_OK);
    ASSERT_EQ(pump.offer(frames.data(), 10), ZORVIK_OK);
    EXPECT_EQ(pump.tally().sent, 4u);
    EXPECT_EQ(pump.tally().dropped, 16u);
    EXPECT_EQ(lib.sendCalls, 2u) << "dropped frames are not offered again";
    EXPECT_NE(pump.summary().find(", dropped 16 (queue full)"), std::string::npos) << pump.summary();
}

// -p MS: the wait for room ends after MS without progress, the rest not queued.
TEST_F(TxPumpTest, SubmitGivesUpWhenNoRoomComesWithinTheBound)
{
    lib.room = 4;
    lib.neverSettle = true;
    ztool::TxPump pump(1, kFakeCalls);
    const auto frames = numberedFrames(10);
    EXPECT_EQ(pump.submit(frames.data(), 10, 30), ZORVIK_PARTIAL);
    EXPECT_STREQ(pump.failedCall(), "ZORVIK_SendBatch");
    EXPECT_EQ(pump.tally().sent, 4u);
    EXPECT_EQ(pump.tally().dropped, 0u);
    // with room the bound never matters
    FakeLibrary roomy;
    roomy.room = 100;
    fake = &roomy;
    ztool::TxPump fine(1, kFakeCalls);
    EXPECT_EQ(fine.submit(frames.data(), 10, 0), ZORVIK_OK);
    EXPECT_EQ(fine.tally().sent, 10u);
    fake = &lib;
}

} // namespace
