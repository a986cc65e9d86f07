// Seeded randomised runs through adapter faults, aborts, cancellations, fatal write errors,
// unplugs and closes: every frame that enters the queue gets exactly one result, never more than
// ten frames are in flight, permits come back, and nothing is delivered after the loss of the
// connection has been reported.
#include "session_harness.h"

#include "usbdevice/usbdevice.h"

#include <QMutexLocker>

#include <gtest/gtest.h>

#include <atomic>
#include <random>

using transport::TransportSession;
using transport::TxTask;
using usbdev::usbdevice;

using namespace transport_test;

namespace {

enum class Ending { None, FatalWrite, ShortWrite, Unplug, Close };

// The whole plan is drawn before the harness exists, so a failing round can print its settings
// before the first frame is sent.
struct RoundPlan {
    drivers::virtual_adapter::Config config;
    bool batchFrames = false;  // batch-rule frames (only in rounds without lost acknowledgements)
    int frames = 0;
    int aborts = 0;
    int cancels = 0;
    bool stall = false;
    Ending ending = Ending::None;
};

// All draws come from the one generator the rounds share, so adding, removing or reordering a pick
// here changes every later choice for a given seed.
RoundPlan planRound(std::mt19937& rng)
{
    auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
    RoundPlan plan;
    plan.config = fastConfig();
    plan.config.ackDelayUs = static_cast<uint32_t>(pick(20, 3000));
    plan.config.legacyIn = pick(0, 2) == 0; // acknowledgements polled by the worker itself
    const bool lossy = pick(0, 2) != 0;
    if (lossy) {
        // pick(0, 3) is non-zero in three cases out of four, so each fault is left at 0 in a
        // quarter of the lossy rounds. Both can be 0 at once, and such a round still counts as
        // lossy and gets no batch-rule frames.
        plan.config.nackEvery = pick(0, 3) ? static_cast<uint32_t>(pick(3, 25)) : 0;
        plan.config.dropAckEvery = pick(0, 3) ? static_cast<uint32_t>(pick(10, 60)) : 0;
    }
    plan.batchFrames = !lossy;
    plan.frames = pick(150, 400);
    plan.aborts = pick(0, 2);
    plan.cancels = pick(0, 2);
    plan.stall = pick(0, 5) == 0;
    // Values 4 to 7 reach the default, so half of the rounds have no forced ending.
    switch (pick(0, 7)) {
    case 0: plan.ending = Ending::FatalWrite; break;
    case 1: plan.ending = Ending::ShortWrite; break;
    case 2: plan.ending = Ending::Unplug; break;
    case 3: plan.ending = Ending::Close; break;
    default: plan.ending = Ending::None; break;
    }
    return plan;
}

TxTask randomTask(std::mt19937& rng, bool batchFrames)
{
    auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
    TxTask task = pick(0, 9) == 0 ? remoteTask(static_cast<quint32>(pick(0, 0x7FF)), pick(0, 8))
                                  : dataTask(static_cast<quint32>(pick(0, 0x7FF)), pick(0, 8));
    // Kind 0 sets its own time-out and retry limit, kind 1 keeps what the task builder set, and
    // kind 2 adds continueOnTimeout. Lossy rounds use kind 0 without drawing a number for it.
    const int kind = batchFrames ? pick(0, 2) : 0;
    if (kind == 0) {
        task.timeoutMs = pick(3, 15);
        task.maxRetries = pick(0, 4);
    } else {
        task.continueOnTimeout = kind == 2;
    }
    return task;
}

// Totals over all rounds. byStatus is indexed by the status itself, 1 to 4, so slot 0 stays
// unused.
struct RoundResult {
    int frames = 0;
    int maxInFlight = 0;
    int byStatus[5] = {};
};

void runRound(std::mt19937& rng, RoundResult& total)
{
    RoundPlan plan = planRound(rng);
    SCOPED_TRACE(::testing::Message() << "ack_delay_us=" << plan.config.ackDelayUs << " legacy_in=" << plan.config.legacyIn
                                      << " nack_every=" << plan.config.nackEvery << " drop_ack_every=" << plan.config.dropAckEvery
                                      << " frames=" << plan.frames << " ending=" << static_cast<int>(plan.ending));
    auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };

    Harness h(plan.config);
    ASSERT_TRUE(h.open());

    // Checked on the receive thread right after every acknowledgement has been applied.
    std::atomic<int> maxInFlight{0};
    TransportSession* session = h.session.get();
    // Declared after the harness and maxInFlight, so an early return from an ASSERT destroys it
    // first. That drops the connection before the things its lambda reads are gone.
    QObject context;
    QObject::connect(
        usbdevice::instance(), &usbdevice::mcuAckReceived, &context,
        [session, &maxInFlight](unsigned short, int, quint64) {
            TransportSessionTestPeer state(*session);
            QMutexLocker lock(&state.pendingMutex);
            const int n = static_cast<int>(state.pendingTx.size());
            int seen = maxInFlight.load();
            // A failed exchange reloads seen. With n = 7 and seen = 5, if the other thread stores
            // 8 meanwhile, the exchange fails, seen becomes 8 and the loop ends with the higher
            // value kept.
            while (n > seen && !maxInFlight.compare_exchange_weak(seen, n)) {
            }
        },
        Qt::DirectConnection);

    QList<quint32> accepted;
    // Positions are counted in frames sent. With 300 frames this draws 100 to 300, and a draw of
    // exactly 300 is never crossed, so that round runs to its end. The -1 is never crossed either.
    const int endingAt = plan.ending == Ending::None ? -1 : pick(plan.frames / 3, plan.frames);
    QList<int> abortAt, cancelAt;
    for (int i = 0; i < plan.aborts; ++i)
        abortAt.append(pick(0, plan.frames));
    for (int i = 0; i < plan.cancels; ++i)
        cancelAt.append(pick(0, plan.frames));
    const int stallAt = plan.stall ? pick(0, plan.frames) : -1;
    bool ended = false;

    int sent = 0;
    while (sent < plan.frames) {
        const TransportSession::Snapshot state = h.session->snapshot();
        const bool canSend = state.connected && !state.disconnecting && state.txRunning && !state.txFaulted;
        // A closed, stopped or faulted session ends the sending early. The checks below compare
        // against accepted, not plan.frames, so unsent frames are not missed.
        if (!canSend)
            break;
        QList<TxTask> chunk;
        const int n = std::min(pick(1, 25), plan.frames - sent);
        for (int i = 0; i < n; ++i)
            chunk.append(randomTask(rng, plan.batchFrames));
        accepted += h.send(chunk);
        const int before = sent;
        sent += n;
        // The range is half open, so each position fires in one chunk at most. With before = 40
        // and n = 12, positions 40 to 51 fire now and 52 waits for the next chunk.
        auto crossed = [&](int at) { return at >= before && at < sent; };

        for (int at : abortAt) {
            if (crossed(at))
                h.session->cancelTx(true);
        }
        for (int at : cancelAt) {
            if (crossed(at))
                h.session->cancelTx(false);
        }
        if (crossed(stallAt))
            h.adapter()->stallWrites(0x01, 1);
        if (crossed(endingAt)) {
            switch (plan.ending) {
            case Ending::FatalWrite: h.adapter()->failNext(drivers::virtual_adapter::Op::WritePipe01, 31); break;
            case Ending::ShortWrite: h.adapter()->shortWriteNext(1); break;
            case Ending::Unplug: h.adapter()->vanish(); break;
            case Ending::Close: h.session->disconnectDevice(); break;
            case Ending::None: break;
            }
            ended = true;
        }
        h.pump(pick(0, 8));
        // A second sample from this thread. The one in the lambda sees the count only after an
        // acknowledgement has removed its frames, and sees nothing while no acknowledgement
        // arrives.
        const int inFlight = h.pendingCount();
        int seen = maxInFlight.load();
        while (inFlight > seen && !maxInFlight.compare_exchange_weak(seen, inFlight)) {
        }
    }

    // Everything accepted must come back without closing: by acknowledgement, time-out, abort,
    // a stopping pipeline or the loss of the device.
    const bool allBack = h.waitFor([&] { return h.outcomes.size() >= accepted.size(); }, 30000);
    EXPECT_TRUE(allBack) << h.outcomes.size() << " of " << accepted.size() << " results";
    // Permits are checked only on a pipeline that still runs; after a fault, unplug or close only
    // the results are compared.
    const bool stillRunning = h.session->snapshot().txRunning;
    if (stillRunning) {
        ASSERT_TRUE(h.waitFor([&] { return h.peer().txWindow.available() == TransportSession::kTxWindowFrames; },
                              2000))
            << "permits leaked: " << h.peer().txWindow.available();
        EXPECT_EQ(h.pendingCount(), 0);
    }
    // The lambda holds a raw session pointer and the signal belongs to a shared instance, so it
    // must be disconnected before the session is destroyed.
    QObject::disconnect(&context, nullptr, nullptr, nullptr);
    // Destroying the session before the final comparison means a result handed out during teardown
    // is counted too, and would show up as a duplicate or a surplus.
    h.destroySession();

    EXPECT_TRUE(h.duplicates().isEmpty()) << "track id " << h.duplicates().value(0) << " got more than one result";
    // Three checks together prove one result per frame: no duplicates, no unknown ids and equal
    // counts. With three ids accepted and three distinct known results, none can be missing.
    QSet<quint32> expected(accepted.begin(), accepted.end());
    for (const Outcome& outcome : h.outcomes) {
        EXPECT_TRUE(expected.contains(outcome.trackId)) << "result for unknown track id " << outcome.trackId;
        EXPECT_FALSE(outcome.afterDisconnected) << "track id " << outcome.trackId;
        EXPECT_TRUE(outcome.status >= 1 && outcome.status <= 4);
        // EXPECT does not stop the test, so the range is tested again to keep the array index in
        // bounds.
        if (outcome.status >= 1 && outcome.status <= 4)
            ++total.byStatus[outcome.status];
        if (outcome.status == 1) {
            EXPECT_EQ(outcome.error, 0u);
        }
    }
    EXPECT_EQ(h.outcomes.size(), accepted.size());
    EXPECT_EQ(h.stateChanges, (QList<bool>{true, false})) << (ended ? "ended early" : "ran to the end");
    total.frames += static_cast<int>(accepted.size());
    total.maxInFlight = std::max(total.maxInFlight, maxInFlight.load());
}

} // namespace

TEST(TransportInvariants, ExactlyOneResultPerFrameThroughRandomFaults)
{
    unsigned seed = 20261220;
    if (qEnvironmentVariableIsSet("ZORVIK_TEST_SEED"))
        seed = qEnvironmentVariableIntValue("ZORVIK_TEST_SEED");
    SCOPED_TRACE(::testing::Message() << "seed=" << seed << " (set ZORVIK_TEST_SEED to replay)");
    std::mt19937 rng(seed);
    RoundResult total;
    for (int round = 0; round < 12; ++round) {
        SCOPED_TRACE(::testing::Message() << "round " << round);
        runRound(rng, total);
        // A failed ASSERT leaves only runRound, so without this check the remaining rounds would
        // still run.
        if (::testing::Test::HasFatalFailure())
            return;
    }
    ::testing::Test::RecordProperty("frames", total.frames);
    ::testing::Test::RecordProperty("maxInFlight", total.maxInFlight);
    for (int status = 1; status <= 4; ++status)
        ::testing::Test::RecordProperty("status" + std::to_string(status), total.byStatus[status]);
    EXPECT_LE(total.maxInFlight, 10);
    // Twelve rounds plan at least 150 frames each. Even if every one ended at a third of that, 12
    // times 50 would give 600.
    EXPECT_GE(total.frames, 500) << "the runs carried too few frames to mean much";
}
