// Unplug under load: the adapter vanishes at seeded random moments of heavy two-way traffic with
// calls blocked in every waiting export. Each time, every blocked call comes back promptly,
// every accepted frame has exactly one result, the counters add up, and close and reopen work.
//
// ZORVIK_UNPLUG_POINTS sets the number of unplug points (default 24, 12 under ThreadSanitizer).
#include "reliability_support.h"

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

using namespace reltest;

namespace {

using Ms = std::chrono::milliseconds;

// Negative when t lies before t0, which happens for a caller that noticed the loss before the
// polling loop in run() did; such a value passes the upper limits checked there.
int64_t msSince(Clock::time_point t0, Clock::time_point t)
{
    return std::chrono::duration_cast<Ms>(t - t0).count();
}

// One blocked caller: loops on its call until the call reports the lost connection, and notes
// when it came back and with what.
struct Caller {
    // The thread writes the plain fields without a lock, and run() reads them only after joining
    // it. Only done is polled while the thread still runs, hence the atomic.
    std::string name;
    std::thread thread;
    std::atomic<bool> done{false};
    Clock::time_point finishedAt{};
    int32_t lastRc = 0;
    // Empty means that all went as allowed; run() turns any other text into a test failure.
    std::string problem;
};

// Stays all zero, with opened false, when the adapter was already gone during the open.
struct PointOutcome {
    bool opened = false;
    uint64_t accepted = 0;
    uint64_t results = 0;
    uint64_t received = 0;
    int64_t slowestReturnMs = 0; // of the blocked callers, after the loss was seen
};

// Serves one run() only, since the callers, sets and counts are never reset. The threads hold
// this, so run() joins each of them before it returns, or ends the process.
class UnplugPoint {
public:
    UnplugPoint(int index, uint32_t unplugAfterMs, uint32_t seed) : index_(index), unplugAfterMs_(unplugAfterMs), seed_(seed)
    {
    }

    PointOutcome run()
    {
        std::ostringstream sim;
        // The millisecond value must be written before std::hex, which stays in force for the rest
        // of the stream. Masking with 0xEF and adding 0x10 gives 0x10 to 0xFF, so two digits each
        // time: index 5 gives 15, index 23 gives 17. Index 16 gives 10 again, the same serial as
        // index 0.
        sim << "realtime=0,traffic=50000,echo=1,ack_delay_us=200,unplug_after_ms=" << unplugAfterMs_
            << (index_ % 3 == 2 ? ",legacy_in=1" : "") // acknowledgements polled from IN 0x82
            << ",serial=5a00000002" << std::hex << (0x10 + (index_ & 0xEF));
        useSimulator(sim.str());
        const ZORVIK_Config config = classicConfig(0, 2048);
        PointOutcome out;
        const int32_t openRc = ZORVIK_Open(nullptr, &config, &handle_);
        // Nothing has been started yet, so this return leaves no thread to join and no handle to
        // close.
        if (openRc != ZORVIK_OK) {
            // The adapter went during the open itself: a clean refusal, and no session.
            EXPECT_TRUE(openRc == ZORVIK_ERR_NO_DEVICE || openRc == ZORVIK_ERR_IO || openRc == ZORVIK_ERR_NOT_CONNECTED)
                << "open at unplug point " << unplugAfterMs_ << " ms returned " << openRc;
            EXPECT_EQ(handle_, 0u);
            return out;
        }
        out.opened = true;

        startCallers();

        // The moment the session reports the loss; every caller must be back soon after it.
        const auto opened = Clock::now();
        Clock::time_point lost{};
        // Polling every 2 ms dates the loss slightly late, so the return times measured from it
        // come out a little short rather than too long.
        for (;;) {
            ZORVIK_Statistics s{};
            const int32_t rc = ZORVIK_GetStatistics(handle_, &s);
            EXPECT_EQ(rc, ZORVIK_OK);
            if (rc != ZORVIK_OK || s.connected == 0) {
                lost = Clock::now();
                break;
            }
            // The test draws moments of at most 700 ms, so 20 s means that the loss will not come.
            // lost is still set, because the deadline below is reckoned from it.
            if (Clock::now() - opened > std::chrono::seconds(20)) {
                ADD_FAILURE() << "the adapter set to vanish after " << unplugAfterMs_ << " ms was never lost";
                lost = Clock::now();
                break;
            }
            std::this_thread::sleep_for(Ms(2));
        }

        // Two limits apply: allowance is what the test demands of a caller, while waitUntil, 21 s
        // after the loss (23 s under ThreadSanitizer), is when a thread counts as stuck for good.
        const int64_t allowance = underThreadSanitizer() ? 3000 : 1000;
        const auto waitUntil = lost + Ms(allowance + 20000);
        for (auto& c : callers_) {
            // All callers share one deadline, so time spent waiting for the first shortens the
            // wait for the next. The clamp below keeps the remaining time from going negative once
            // the deadline has passed.
            const auto left = std::chrono::duration_cast<Ms>(waitUntil - Clock::now()).count();
            if (!testsupport::eventually([&] { return c->done.load(); }, int(std::max<int64_t>(0, left)))) {
                std::fprintf(stderr, "[unplug] %s still blocked 20 s after the adapter was lost\n", c->name.c_str());
                // _Exit need not flush stdio, so the message has to be pushed out first. Leaving
                // by a return instead would destroy a joinable std::thread, which calls
                // std::terminate.
                std::fflush(stderr);
                std::_Exit(4); // a thread stuck in the library cannot be joined
            }
            c->thread.join();
            out.slowestReturnMs = std::max(out.slowestReturnMs, msSince(lost, c->finishedAt));
            EXPECT_TRUE(c->problem.empty()) << c->name << ": " << c->problem;
            EXPECT_LE(msSince(lost, c->finishedAt), allowance)
                << c->name << " came back " << msSince(lost, c->finishedAt) << " ms after the loss (point "
                << unplugAfterMs_ << " ms)";
        }

        // Every accepted frame has exactly one result, and the counters say the same.
        ZORVIK_Statistics s{};
        // Taken after every caller has been joined, so no send or read of this test can still
        // change the figures compared below.
        EXPECT_EQ(ZORVIK_GetStatistics(handle_, &s), ZORVIK_OK);
        EXPECT_EQ(s.connected, 0u);
        EXPECT_EQ(s.transmitReady, 0u);
        {
            std::lock_guard<std::mutex> lock(mutex_);
            // The operator[] adds a zero entry for an id without a result, which then fails
            // against 1. Two results for one id show as 2.
            for (uint32_t id : accepted_)
                EXPECT_EQ(resultCount_[id], 1) << "track id " << id << " at point " << unplugAfterMs_ << " ms";
            // Results of single sends come back through ZORVIK_SendFrame itself, so their track
            // ids must not turn up in the result queue; one that did would fail here.
            for (const auto& [id, n] : resultCount_)
                EXPECT_TRUE(accepted_.count(id)) << "result for unknown track id " << id;
            // A single send that lost the connection while waiting may or may not have been taken.
            EXPECT_GE(s.txSubmitted, accepted_.size() + singleSends_);
            // With 1000 batch ids, 40 single sends that returned ZORVIK_OK and one that lost the
            // connection, txSubmitted must be 1040 or 1041. Single sends that returned
            // ZORVIK_ERR_IO or ZORVIK_PARTIAL are in neither count, so they must not have been
            // submitted.
            EXPECT_LE(s.txSubmitted, accepted_.size() + singleSends_ + lostSingleSends_);
            out.accepted = accepted_.size();
            out.results = resultCount_.size();
        }
        EXPECT_EQ(s.txAcknowledged + s.txFailed + s.txCancelled + s.txOtherResults, s.txSubmitted)
            << "frames without a result";
        // The reading callers stop only at ZORVIK_ERR_NOT_CONNECTED, so these two checks demand
        // that everything queued was handed out before that code.
        EXPECT_EQ(s.txResultsQueued, 0u);
        EXPECT_EQ(s.rxQueued, 0u);
        out.received = received_.load();

        // Calls on the lost session answer at once and as documented.
        ZORVIK_Frame f{};
        f.id = 0x10;
        // accepted starts at 9 so that the zero expected afterwards proves that the call wrote it.
        uint32_t id = 0, accepted = 9;
        EXPECT_EQ(ZORVIK_SendBatch(handle_, &f, 1, &id, &accepted), ZORVIK_ERR_NOT_CONNECTED);
        EXPECT_EQ(accepted, 0u);
        ZORVIK_Frame in[4];
        uint32_t n = 9;
        // The same time-out as the blocked receiver used: on a lost session it must not begin a
        // new wait.
        EXPECT_EQ(ZORVIK_ReceiveBatch(handle_, in, 4, &n, -1), ZORVIK_ERR_NOT_CONNECTED);

        const auto closeStart = Clock::now();
        EXPECT_EQ(ZORVIK_Close(handle_), ZORVIK_OK);
        EXPECT_LE(msSince(closeStart, Clock::now()), 5000) << "close after the loss took long";
        handle_ = 0;
        return out;
    }

private:
    // Each Caller sits in its own allocation, so the reference stays valid when a later add()
    // makes the vector grow while earlier threads are already using theirs.
    Caller& add(const std::string& name)
    {
        callers_.push_back(std::make_unique<Caller>());
        callers_.back()->name = name;
        return *callers_.back();
    }

    template <typename Body>
    void launch(Caller& c, Body body)
    {
        // The body is copied into the thread and called as const, so it cannot be a mutable
        // lambda; its working state belongs in its own locals. finishedAt must be set before done,
        // which tells run() that the caller is through.
        c.thread = std::thread([&c, body] {
            body(c);
            c.finishedAt = Clock::now();
            c.done.store(true);
        });
    }

    // True tells the caller to leave its loop. Losing the connection is the one regular end; codes
    // in fine mean carry on, and any other code ends the loop with a problem noted.
    static bool endOfSession(Caller& c, int32_t rc, std::initializer_list<int32_t> fine)
    {
        c.lastRc = rc;
        if (rc == ZORVIK_ERR_NOT_CONNECTED)
            return true;
        if (std::find(fine.begin(), fine.end(), rc) == fine.end()) {
            c.problem = "returned " + std::to_string(rc);
            return true;
        }
        return false;
    }

    void startCallers()
    {
        // Copied so that the threads never touch the member, which run() sets back to 0.
        const ZORVIK_Handle h = handle_;
        launch(add("ZORVIK_ReceiveBatch(-1)"), [this, h](Caller& c) {
            std::vector<ZORVIK_Frame> frames(2048);
            for (;;) {
                uint32_t n = 0;
                const int32_t rc = ZORVIK_ReceiveBatch(h, frames.data(), 2048, &n, -1);
                // ZORVIK_TIMEOUT is missing from the list on purpose: with -1 the call has no
                // time-out to report, so that code would be a failure. The callers that pass 5000
                // may see it, where listed.
                if (endOfSession(c, rc, {ZORVIK_OK}))
                    return;
                received_.fetch_add(n);
            }
        });
        launch(add("ZORVIK_ReceiveDetailed(5000)"), [this, h](Caller& c) {
            std::vector<ZORVIK_DetailedFrame> frames(256);
            for (;;) {
                uint32_t n = 0;
                const int32_t rc = ZORVIK_ReceiveDetailed(h, frames.data(), 256, &n, 5000);
                if (endOfSession(c, rc, {ZORVIK_OK, ZORVIK_TIMEOUT}))
                    return;
                received_.fetch_add(n);
            }
        });
        launch(add("ZORVIK_ReadTxResults(-1)"), [this, h](Caller& c) {
            std::vector<ZORVIK_TxResult> results(256);
            for (;;) {
                uint32_t n = 0;
                const int32_t rc = ZORVIK_ReadTxResults(h, results.data(), 256, &n, -1);
                if (endOfSession(c, rc, {ZORVIK_OK}))
                    return;
                // A result can be recorded here before the sending thread has stored its id, so
                // ids and results are matched only in run(), after both threads have ended.
                std::lock_guard<std::mutex> lock(mutex_);
                for (uint32_t i = 0; i < n; ++i) {
                    ++resultCount_[results[i].trackId];
                    const int32_t st = results[i].status;
                    // Relies on these two constants being the lowest and highest valid status. A
                    // bad one is noted without leaving the loop, so the remaining results are
                    // still counted.
                    if (st < ZORVIK_TX_ACKNOWLEDGED || st > ZORVIK_TX_NOT_ACKNOWLEDGED)
                        c.problem = "status " + std::to_string(st);
                }
            }
        });
        launch(add("ZORVIK_SendBatchContinuingOnTimeout"), [this, h](Caller& c) {
            std::mt19937 rng(seed_);
            std::vector<ZORVIK_Frame> frames(64);
            std::vector<uint32_t> ids(64);
            for (;;) {
                // 1 to 64 frames, never more than the two buffers hold. The generator starts from
                // seed_, so a given seed yields the same sequence of frames.
                const uint32_t count = 1 + rng() % 64;
                for (uint32_t i = 0; i < count; ++i) {
                    frames[i] = ZORVIK_Frame{};
                    frames[i].id = rng() & 0x7FF;
                    frames[i].length = static_cast<uint8_t>(rng() % 9);
                }
                uint32_t accepted = 0;
                const int32_t rc = ZORVIK_SendBatchContinuingOnTimeout(h, frames.data(), count, ids.data(), &accepted);
                {
                    // Stored before rc is looked at: a call that ends in an error may still have
                    // accepted some frames, and their results would otherwise count as unknown
                    // ids.
                    std::lock_guard<std::mutex> lock(mutex_);
                    for (uint32_t i = 0; i < accepted; ++i)
                        accepted_.insert(ids[i]);
                }
                // -6: the transmit side stopped first (the loss is being handled).
                if (endOfSession(c, rc, {ZORVIK_OK, ZORVIK_PARTIAL, ZORVIK_ERR_IO}))
                    return;
                if (rc == ZORVIK_PARTIAL)
                    std::this_thread::sleep_for(Ms(1));
                // This code does not end the loop, as the session has yet to report the loss; the
                // pause keeps the thread from spinning until then.
                if (rc == ZORVIK_ERR_IO)
                    std::this_thread::sleep_for(Ms(1));
            }
        });
        launch(add("ZORVIK_SendFrame(5000 ms, 4 retries)"), [this, h](Caller& c) {
            for (uint32_t k = 0;; ++k) {
                ZORVIK_Frame f{};
                // Runs through 0x700 to 0x7FF and starts over at k = 256, so the id stays within
                // 11 bits.
                f.id = 0x700 + (k & 0xFF);
                f.length = 4;
                ZORVIK_TxResult r{};
                const int32_t rc = ZORVIK_SendFrame(h, &f, 5000, 4, &r);
                if (rc == ZORVIK_OK) {
                    // Locked only after the call, which may wait up to 5 s and would otherwise
                    // hold up the batch sender and the result reader.
                    std::lock_guard<std::mutex> lock(mutex_);
                    ++singleSends_;
                    if (r.status < ZORVIK_TX_ACKNOWLEDGED || r.status > ZORVIK_TX_NOT_ACKNOWLEDGED)
                        c.problem = "SendFrame status " + std::to_string(r.status);
                } else if (rc == ZORVIK_ERR_NOT_CONNECTED) {
                    // Lost while waiting: the frame may have been accepted; the counters show it.
                    std::lock_guard<std::mutex> lock(mutex_);
                    // Reaches 1 at most, because the same return code ends this loop just below.
                    lostSingleSends_++;
                }
                if (endOfSession(c, rc, {ZORVIK_OK, ZORVIK_ERR_IO, ZORVIK_PARTIAL}))
                    return;
                if (rc != ZORVIK_OK)
                    std::this_thread::sleep_for(Ms(1));
            }
        });
        launch(add("ZORVIK_GetHardwareFilter(5000)"), [h](Caller& c) {
            for (;;) {
                ZORVIK_HardwareFilter filter{};
                const int32_t rc = ZORVIK_GetHardwareFilter(h, 0, &filter, 5000);
                if (endOfSession(c, rc, {ZORVIK_OK, ZORVIK_TIMEOUT, ZORVIK_ERR_IO, ZORVIK_ERR_BUSY}))
                    return;
                std::this_thread::sleep_for(Ms(5));
            }
        });
    }

    const int index_;
    const uint32_t unplugAfterMs_;
    const uint32_t seed_;
    ZORVIK_Handle handle_ = 0;
    std::vector<std::unique_ptr<Caller>> callers_;
    std::atomic<uint64_t> received_{0};
    std::mutex mutex_; // guards the sets and counts below
    std::set<uint32_t> accepted_;
    // A count for each track id instead of a set, so that a second result for the same frame
    // shows.
    std::map<uint32_t, int> resultCount_;
    uint64_t singleSends_ = 0;
    uint64_t lostSingleSends_ = 0;
};

TEST(ReliabilityUnplug, EveryBlockedCallReturnsAndEveryFrameSettles)
{
    const bool tsan = underThreadSanitizer();
    const uint64_t points = envNumber("ZORVIK_UNPLUG_POINTS", tsan ? 12 : 24);
    const uint32_t seed = runSeed();
    std::mt19937 rng(seed);
    // The limit grows with the work: 24 points get 540 s, and 12 under ThreadSanitizer get 780 s.
    Watchdog watchdog("unplug under load", std::chrono::seconds(60 + points * (tsan ? 60 : 20)));

    uint64_t opened = 0, accepted = 0, received = 0, memoryAfterFirst = 0;
    int64_t slowest = 0;
    std::vector<uint32_t> moments;
    // Of 24 points, numbers 5, 11, 17 and 23 fall within the open. Each of these also satisfies
    // index % 3 == 2 and so runs with legacy_in; points 2, 8, 14 and 20 cover that mode in the
    // middle of traffic.
    for (uint64_t i = 0; i < points && !::testing::Test::HasFailure(); ++i) {
        // Mostly in the middle of the traffic, now and then inside the open itself.
        const uint32_t at = (i % 6 == 5) ? std::uniform_int_distribution<uint32_t>(1, 8)(rng)
                                         : std::uniform_int_distribution<uint32_t>(60, 700)(rng);
        moments.push_back(at);
        // The moment is drawn before this seed, in a fixed order, so one run seed repeats the
        // whole series; an extra draw in between would shift all later points.
        UnplugPoint point(static_cast<int>(i), at, rng());
        const PointOutcome o = point.run();
        opened += o.opened;
        accepted += o.accepted;
        received += o.received;
        slowest = std::max(slowest, o.slowestReturnMs);
        // The baseline comes after the first point, so that memory set up once and kept is not
        // taken for growth.
        if (i == 0)
            memoryAfterFirst = liveMemoryBytes();
    }
    const uint64_t memoryAtEnd = liveMemoryBytes();

    // After all of that a plain session still works.
    useSimulator("realtime=0,echo=1,serial=5a0000000300");
    const ZORVIK_Config config = classicConfig();
    ZORVIK_Handle h = 0;
    // An assertion that ends the test, since nothing below makes sense without an open handle.
    ASSERT_EQ(ZORVIK_Open(nullptr, &config, &h), ZORVIK_OK);
    ZORVIK_Frame f{};
    f.id = 0x55;
    f.length = 2;
    ZORVIK_TxResult r{};
    EXPECT_EQ(ZORVIK_SendFrame(h, &f, 1000, 0, &r), ZORVIK_OK);
    EXPECT_EQ(r.status, ZORVIK_TX_ACKNOWLEDGED);
    ZORVIK_Frame in[1];
    uint32_t n = 0;
    // Only the arrival of one frame within 5 s is checked, not its contents.
    EXPECT_EQ(ZORVIK_ReceiveBatch(h, in, 1, &n, 5000), ZORVIK_OK);
    EXPECT_EQ(n, 1u);
    EXPECT_EQ(ZORVIK_Close(h), ZORVIK_OK);

    std::string list;
    for (uint32_t m : moments)
        list += std::to_string(m) + " ";
    std::printf("[unplug] figures: points=%llu opened=%llu acceptedFrames=%llu receivedFrames=%llu moments(ms)=%s"
                "slowestReturnMs=%lld liveMemoryAfterFirst=%llu liveMemoryEnd=%llu\n",
                static_cast<unsigned long long>(points), static_cast<unsigned long long>(opened),
                static_cast<unsigned long long>(accepted), static_cast<unsigned long long>(received), list.c_str(),
                static_cast<long long>(slowest), static_cast<unsigned long long>(memoryAfterFirst), static_cast<unsigned long long>(memoryAtEnd));
    // With 24 points at least 13 must have opened. The 20 late moments leave room for that even if
    // the open is refused at all four early ones.
    EXPECT_GT(opened, points / 2) << "too few unplug points met a running session";
#if defined(ZORVIK_REL_ALLOCATOR_COUNT)
    const uint64_t bound = 8ull * 1024 * 1024;
#else
    const uint64_t bound = 64ull * 1024 * 1024;
#endif
    EXPECT_LT(memoryAtEnd, memoryAfterFirst + bound) << "memory grew across the unplug points";
}

} // namespace
