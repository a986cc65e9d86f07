// Soak: transmit and receive together through the public interface on the virtual adapter with
// seeded faults, checking every result, every received frame and the counters.
//
// Size: ZORVIK_SOAK_FRAMES received frames in all (default about a million, a tenth under
// ThreadSanitizer), ZORVIK_SOAK_TX_FRAMES transmitted; ZORVIK_SOAK_SECONDS keeps adding phases
// with fresh faults until that many seconds have passed (for runs of hours).
#include "reliability_support.h"

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>
#include <unordered_map>
#include <vector>

using namespace reltest;

namespace {

struct Faults {
    uint32_t nackEvery = 0;
    uint32_t dropAckEvery = 0;
    uint32_t writeTimeoutEvery = 0;
    uint32_t garbageEvery = 0;
    bool fullSpeed = false;
    bool legacyIn = false; // acknowledgements come on IN 0x82, polled by the transmit worker
};

struct PhaseFigures {
    uint64_t received = 0;
    uint64_t submitted = 0;
    uint64_t acknowledged = 0;
    uint64_t retried = 0;       // acknowledged after at least one retransmission
    uint64_t notAcknowledged = 0;
    uint64_t writeFailures = 0; // failed OUT 0x01 writes the statistics saw
};

// A transmit batch carries at most this many frames, so a phase makes at least submitted / 10
// writes.
constexpr uint64_t kMaxFramesPerWrite = 10;

struct TxRecord {
    int32_t status = 0; // 0 while no result came
    uint32_t error = 0;
    int32_t retries = 0;
};

std::string simulatorText(const Faults& f, uint32_t traffic, int phase)
{
    std::ostringstream s;
    s << "realtime=0,traffic=" << traffic << ",traffic_len=8,ack_delay_us=50,serial=5a00000001"
      << std::hex << (0x10 + (phase & 0xEF)) << std::dec;
    if (f.nackEvery)
        s << ",nack_every=" << f.nackEvery;
    if (f.dropAckEvery)
        s << ",drop_ack_every=" << f.dropAckEvery;
    if (f.writeTimeoutEvery)
        s << ",write_timeout_every=" << f.writeTimeoutEvery;
    if (f.garbageEvery)
        s << ",garbage_every=" << f.garbageEvery;
    if (f.fullSpeed)
        s << ",speed=full";
    if (f.legacyIn)
        s << ",legacy_in=1";
    return s.str();
}

// The faults of phase `index`, as periods relative to the phase's transmit amount so that every
// phase meets a handful of each whatever the scale: the first four phases take one family each
// (so their results can be predicted exactly), later ones mix everything.
Faults drawFaults(std::mt19937& rng, int index, uint64_t txPerPhase)
{
    auto pick = [&rng](uint64_t lo, uint64_t hi) {
        return static_cast<uint32_t>(std::uniform_int_distribution<uint64_t>(std::max<uint64_t>(lo, 2),
                                                                             std::max<uint64_t>(hi, 3))(rng));
    };
    const uint64_t tx = txPerPhase;
    Faults f;
    f.garbageEvery = pick(3, 200);
    switch (index) {
    // A refused frame holds the pipeline until its resend a second later: a few refusals each.
    case 0: f.nackEvery = pick(tx / 8, tx / 4); break;
    case 1: f.dropAckEvery = pick(tx / 8, tx / 4); break;
    case 2: f.writeTimeoutEvery = pick(tx / 40, tx / 15); f.fullSpeed = true; break;
    default:
        f.nackEvery = pick(tx / 6, tx / 3);
        f.dropAckEvery = pick(tx / 3, tx);
        f.writeTimeoutEvery = pick(tx / 20, tx / 8);
        f.fullSpeed = rng() % 2 == 1;
        // The first mixed phase always, later ones at random.
        f.legacyIn = index == 3 || rng() % 2 == 1;
        break;
    }
    return f;
}

ZORVIK_Frame randomFrame(std::mt19937& rng)
{
    ZORVIK_Frame f{};
    const uint32_t kind = rng() % 8;
    if (kind == 0) {
        f.flags = ZORVIK_FLAG_EXTENDED;
        f.id = rng() & 0x1FFFFFFF;
    } else {
        f.id = rng() & 0x7FF;
    }
    if (kind == 1)
        f.flags |= ZORVIK_FLAG_REMOTE;
    f.length = static_cast<uint8_t>(rng() % 9);
    if (!(f.flags & ZORVIK_FLAG_REMOTE))
        for (int i = 0; i < f.length; ++i)
            f.data[i] = static_cast<uint8_t>(rng());
    return f;
}

class Phase {
public:
    Phase(int index, const Faults& faults, uint32_t traffic, uint64_t rxTarget, uint64_t txTarget, uint32_t seed,
          std::chrono::seconds limit = std::chrono::seconds(underThreadSanitizer() ? 900 : 300))
        : index_(index), faults_(faults), traffic_(traffic), rxTarget_(rxTarget), txTarget_(txTarget), seed_(seed),
          limit_(limit)
    {
    }

    // Runs the phase; the returned figures are valid when no assertion failed.
    PhaseFigures run(uint64_t* memoryAtWarmUp, uint64_t* memoryAtEnd)
    {
        const std::string text = simulatorText(faults_, traffic_, index_);
        std::printf("[soak] phase %d: %s rx=%llu tx=%llu\n", index_, text.c_str(),
                    static_cast<unsigned long long>(rxTarget_), static_cast<unsigned long long>(txTarget_));
        useSimulator(text);
        const ZORVIK_Config config = classicConfig();
        EXPECT_EQ(ZORVIK_Open(nullptr, &config, &handle_), ZORVIK_OK);
        if (handle_ == 0)
            return {};

        std::thread reader([this] { readLoop(); });
        std::thread results([this] { resultLoop(); });
        std::thread sender([this] { sendLoop(); });

        const auto start = Clock::now();
        bool warmSampled = false;
        while (!failed_.load()) {
            if (memoryAtWarmUp && !warmSampled && received_.load() >= rxTarget_ / 5) {
                *memoryAtWarmUp = liveMemoryBytes();
                warmSampled = true;
            }
            if (received_.load() >= rxTarget_ && sendingDone_.load())
                break;
            if (Clock::now() - start > limit_) {
                ADD_FAILURE() << "phase " << index_ << " made no way: received " << received_.load() << " of "
                              << rxTarget_ << ", submitted " << submittedSnapshot() << " of " << txTarget_
                              << ", results " << resolved_.load();
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        stopSending_.store(true);
        sender.join();

        // Every accepted frame gets its result: dropped acknowledgements take their 5 s deadline.
        testsupport::eventually([&] { return resolved_.load() >= submittedSnapshot() || failed_.load(); }, 30000,
                                testsupport::Sleep{10});
        stopResults_.store(true);
        results.join();
        EXPECT_EQ(resolved_.load(), submittedSnapshot()) << "frames without a result in phase " << index_;

        ZORVIK_Statistics open{};
        EXPECT_EQ(ZORVIK_GetStatistics(handle_, &open), ZORVIK_OK);
        stoppedOnAFailedLastWrite_ = open.transmitReady == 0 && pipelineStoppedOnAFailedLastWrite();
        if (memoryAtEnd)
            *memoryAtEnd = liveMemoryBytes();

        // Disconnect stops the flow; the reader drains what is queued and then sees -5.
        EXPECT_EQ(ZORVIK_Disconnect(handle_), ZORVIK_OK);
        reader.join();
        ZORVIK_Statistics closed{};
        EXPECT_EQ(ZORVIK_GetStatistics(handle_, &closed), ZORVIK_OK);
        EXPECT_EQ(ZORVIK_Close(handle_), ZORVIK_OK);
        handle_ = 0;
        std::printf("[soak] phase %d closed: live memory %llu bytes, RSS %llu bytes\n", index_,
                    static_cast<unsigned long long>(liveMemoryBytes()),
                    static_cast<unsigned long long>(residentBytes()));

        const PhaseFigures fig = check(open, closed);
        std::printf("[soak] phase %d figures: received=%llu submitted=%llu acknowledged=%llu retransmitted=%llu "
                    "notAcknowledged=%llu writeTimeouts=%llu\n",
                    index_, static_cast<unsigned long long>(fig.received),
                    static_cast<unsigned long long>(fig.submitted), static_cast<unsigned long long>(fig.acknowledged),
                    static_cast<unsigned long long>(fig.retried), static_cast<unsigned long long>(fig.notAcknowledged),
                    static_cast<unsigned long long>(fig.writeFailures));
        return fig;
    }

private:
    uint64_t submittedSnapshot()
    {
        std::lock_guard<std::mutex> lock(txMutex_);
        return submitted_;
    }

    // A frame whose last write timed out has no isolated time-out: when its deadline passes with
    // no acknowledgement, the whole pipeline stops and what waits behind it is cancelled. Only a
    // frame whose acknowledgements the adapter drops reaches its deadline here, and only when its
    // last retransmission also met an injected write time-out: rare, and the library's rule, not
    // a fault. The check below then holds the stop to that rule exactly.
    bool pipelineStoppedOnAFailedLastWrite()
    {
        if (!faults_.dropAckEvery || !faults_.writeTimeoutEvery)
            return false;
        uint32_t error = 0;
        ZORVIK_Statistics stats{};
        return ZORVIK_GetLastTxError(handle_, &error) == ZORVIK_OK && error == 121 &&
               ZORVIK_GetStatistics(handle_, &stats) == ZORVIK_OK && stats.transmitReady == 0;
    }

    void fail(const std::string& what)
    {
        std::lock_guard<std::mutex> lock(failMutex_);
        if (!failed_.exchange(true))
            firstFailure_ = what;
    }

    void readLoop()
    {
        std::vector<ZORVIK_Frame> frames(4096);
        bool haveExpected = false;
        uint64_t expected = 0;
        uint64_t lastTime = 0;
        for (;;) {
            uint32_t n = 0;
            const int32_t rc = ZORVIK_ReceiveBatch(handle_, frames.data(), static_cast<uint32_t>(frames.size()), &n, 200);
            if (rc == ZORVIK_ERR_NOT_CONNECTED)
                return;
            if (rc == ZORVIK_TIMEOUT)
                continue;
            if (rc != ZORVIK_OK) {
                fail("ZORVIK_ReceiveBatch returned " + std::to_string(rc));
                return;
            }
            for (uint32_t i = 0; i < n; ++i) {
                const ZORVIK_Frame& f = frames[i];
                uint64_t counter = 0;
                for (int b = 0; b < 8; ++b)
                    counter |= static_cast<uint64_t>(f.data[b]) << (8 * b);
                if (!haveExpected) {
                    haveExpected = true;
                    expected = counter;
                }
                std::ostringstream why;
                if (counter != expected)
                    why << "frame counter " << counter << " where " << expected << " was due (lost or duplicated)";
                else if (f.id != 0x100 + counter % 0x700 || f.length != 8 || f.flags != 0 || f.channel != 0 ||
                         f.reserved != 0)
                    why << "frame " << counter << " corrupted: id 0x" << std::hex << f.id << " length " << std::dec
                        << int(f.length) << " flags " << int(f.flags);
                else if (f.timestampUs < lastTime)
                    why << "time stamp went back at frame " << counter << ": " << f.timestampUs << " < " << lastTime;
                else
                    for (int b = 8; b < 64; ++b)
                        if (f.data[b] != 0) {
                            why << "frame " << counter << " has data beyond its length";
                            break;
                        }
                if (!why.str().empty()) {
                    fail(why.str());
                    return;
                }
                lastTime = f.timestampUs;
                ++expected;
            }
            received_.fetch_add(n);
        }
    }

    void sendLoop()
    {
        std::mt19937 rng(seed_);
        std::vector<ZORVIK_Frame> batch;
        std::vector<uint32_t> ids;
        while (!stopSending_.load() && !failed_.load()) {
            if (submittedSnapshot() >= txTarget_)
                break;
            const uint32_t count = 1 + rng() % 40;
            batch.resize(count);
            ids.assign(count, 0);
            for (ZORVIK_Frame& f : batch)
                f = randomFrame(rng);
            uint32_t accepted = 0;
            const int32_t rc = ZORVIK_SendBatchContinuingOnTimeout(handle_, batch.data(), count, ids.data(), &accepted);
            if (rc == ZORVIK_ERR_IO && accepted == 0 && pipelineStoppedOnAFailedLastWrite()) {
                // See pipelineStoppedOnAFailedLastWrite(): nothing more can be sent this phase.
                break;
            }
            if (rc != ZORVIK_OK && rc != ZORVIK_PARTIAL) {
                fail("ZORVIK_SendBatchContinuingOnTimeout returned " + std::to_string(rc));
                break;
            }
            if (accepted > count) {
                fail("accepted more frames than offered");
                break;
            }
            {
                std::lock_guard<std::mutex> lock(txMutex_);
                for (uint32_t i = 0; i < accepted; ++i) {
                    // The result may have been read before this thread got back from the call.
                    TxRecord record{};
                    if (auto early = early_.find(ids[i]); early != early_.end()) {
                        record = early->second;
                        early_.erase(early);
                    }
                    if (!records_.emplace(ids[i], record).second) {
                        fail("track id " + std::to_string(ids[i]) + " issued twice");
                        break;
                    }
                }
                submitted_ += accepted;
            }
            if (rc == ZORVIK_PARTIAL)
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        sendingDone_.store(true);
    }

    void resultLoop()
    {
        std::vector<ZORVIK_TxResult> results(512);
        while (!failed_.load()) {
            uint32_t n = 0;
            const int32_t rc = ZORVIK_ReadTxResults(handle_, results.data(), static_cast<uint32_t>(results.size()), &n, 50);
            if (rc == ZORVIK_TIMEOUT) {
                if (stopResults_.load())
                    return;
                continue;
            }
            if (rc != ZORVIK_OK) {
                fail("ZORVIK_ReadTxResults returned " + std::to_string(rc));
                return;
            }
            std::lock_guard<std::mutex> lock(txMutex_);
            for (uint32_t i = 0; i < n; ++i) {
                const ZORVIK_TxResult& r = results[i];
                auto it = records_.find(r.trackId);
                if (it == records_.end()) {
                    // Issued by a send call that has not returned to the sender yet; the sender
                    // takes it over. Whatever is left here at the end was never issued.
                    if (!early_.emplace(r.trackId, TxRecord{r.status, r.errorCode, r.retries}).second) {
                        fail("second result for track id " + std::to_string(r.trackId));
                        return;
                    }
                    continue;
                }
                if (it->second.status != 0) {
                    fail("second result for track id " + std::to_string(r.trackId));
                    return;
                }
                it->second = TxRecord{r.status, r.errorCode, r.retries};
            }
            resolved_.fetch_add(n);
        }
    }

    PhaseFigures check(const ZORVIK_Statistics& open, const ZORVIK_Statistics& closed)
    {
        EXPECT_FALSE(failed_.load()) << firstFailure_;
        for (const auto& [trackId, r] : early_)
            ADD_FAILURE() << "result for track id " << trackId << " that was never issued";
        PhaseFigures fig;
        fig.received = received_.load();
        fig.submitted = submitted_;
        std::map<int32_t, uint64_t> byStatus;
        for (const auto& [trackId, r] : records_) {
            ++byStatus[r.status];
            if (r.status == ZORVIK_TX_ACKNOWLEDGED) {
                ++fig.acknowledged;
                if (r.retries > 0)
                    ++fig.retried;
                EXPECT_EQ(r.error, 0u) << "track " << trackId;
            } else if (r.status == ZORVIK_TX_NOT_ACKNOWLEDGED) {
                ++fig.notAcknowledged;
                // A never acknowledged frame used up its retransmissions before its deadline.
                EXPECT_EQ(r.error, 121u) << "track " << trackId;
                EXPECT_EQ(r.retries, 4) << "track " << trackId;
            }
        }
        // No write is refused for good and nothing is cancelled: every frame is acknowledged,
        // except those whose acknowledgements the adapter drops. The one exception is the stop
        // of pipelineStoppedOnAFailedLastWrite(): then the frames behind the one that stopped it
        // are cancelled, each with its one result, and the pipeline says why.
        const bool stopped = stoppedOnAFailedLastWrite_;
        EXPECT_EQ(byStatus[ZORVIK_TX_WRITE_FAILED], 0u);
        if (stopped) {
            std::printf("[soak] phase %d: a frame whose acknowledgements were dropped met a write time-out on its "
                        "last retransmission; the pipeline stopped at its deadline and %llu frames were cancelled\n",
                        index_, static_cast<unsigned long long>(byStatus[ZORVIK_TX_CANCELLED]));
            EXPECT_GE(fig.notAcknowledged, 1u) << "the frame that stopped the pipeline";
        } else {
            EXPECT_EQ(byStatus[ZORVIK_TX_CANCELLED], 0u);
        }
        EXPECT_EQ(byStatus[0], 0u) << "frames without a result";

        // The adapter counts frames on their first transmission; each of them was sent.
        if (faults_.dropAckEvery && !faults_.nackEvery && !faults_.writeTimeoutEvery) {
            EXPECT_EQ(fig.notAcknowledged, fig.submitted / faults_.dropAckEvery);
        } else if (!faults_.dropAckEvery) {
            EXPECT_EQ(fig.notAcknowledged, 0u);
        } else {
            EXPECT_LE(fig.notAcknowledged, fig.submitted / faults_.dropAckEvery + 1);
        }
        if (faults_.nackEvery && !faults_.dropAckEvery) {
            EXPECT_GE(fig.retried, fig.submitted / faults_.nackEvery);
        }
        if (faults_.writeTimeoutEvery == 0 && faults_.nackEvery == 0) {
            // Only a slow acknowledgement could cause a retransmission here; a few at most.
            EXPECT_LE(fig.retried, fig.submitted / 1000 + 10);
        }

        // Counters agree with what the test saw.
        EXPECT_EQ(open.txSubmitted, fig.submitted);
        EXPECT_EQ(open.txAcknowledged, fig.acknowledged);
        EXPECT_EQ(open.txFailed, 0u);
        EXPECT_EQ(open.txCancelled, byStatus[ZORVIK_TX_CANCELLED]);
        EXPECT_EQ(open.txOtherResults, fig.notAcknowledged);
        EXPECT_EQ(open.txResultsQueued, 0u);
        EXPECT_EQ(open.connected, 1u);
        EXPECT_EQ(open.transmitReady, stopped ? 0u : 1u);
        EXPECT_EQ(open.usbWritesRequested, open.usbWritesSucceeded + open.usbWritesFailed);
        if (faults_.writeTimeoutEvery == 0) {
            EXPECT_EQ(open.usbWriteFailures, 0u);
        } else if (fig.submitted / kMaxFramesPerWrite >= faults_.writeTimeoutEvery) {
            // So many frames took at least that many writes: the fault was met, whatever the scale.
            EXPECT_GE(open.usbWriteFailures, 1u) << "no write time-out was met in phase " << index_;
        }
        fig.writeFailures = open.usbWriteFailures;
        // The reader kept up, so nothing overflowed, and every stored frame was read.
        EXPECT_EQ(closed.rxOverflow, 0u);
        EXPECT_EQ(closed.rxFrames, fig.received);
        EXPECT_EQ(closed.rxQueued, 0u);
        EXPECT_EQ(closed.connected, 0u);
        EXPECT_EQ(closed.txSubmitted, fig.submitted);
        return fig;
    }

    const int index_;
    const Faults faults_;
    const uint32_t traffic_;
    const uint64_t rxTarget_;
    const uint64_t txTarget_;
    const uint32_t seed_;
    const std::chrono::seconds limit_;
    ZORVIK_Handle handle_ = 0;

    std::atomic<uint64_t> received_{0};
    std::atomic<uint64_t> resolved_{0};
    std::atomic<bool> stopSending_{false};
    std::atomic<bool> sendingDone_{false};
    bool stoppedOnAFailedLastWrite_ = false; // read while the session is open, for check()
    std::atomic<bool> stopResults_{false};
    std::atomic<bool> failed_{false};
    std::mutex failMutex_;
    std::string firstFailure_;

    std::mutex txMutex_; // guards records_, early_ and submitted_
    std::unordered_map<uint32_t, TxRecord> records_;
    // Results read before the sender recorded their track id (the send call had not returned yet).
    std::unordered_map<uint32_t, TxRecord> early_;
    uint64_t submitted_ = 0;
};

// Frames a second the receive path takes on this machine now at full speed, where a frame costs
// the most reads (one 64-byte packet each): the peer sends far more than that, and the reader
// counts what reaches it during one second after a warm-up.
uint32_t measuredFullSpeedReceiveRate()
{
    useSimulator("realtime=0,traffic=200000,traffic_len=8,speed=full,serial=5a00000001ff");
    const ZORVIK_Config config = classicConfig();
    ZORVIK_Handle handle = 0;
    if (ZORVIK_Open(nullptr, &config, &handle) != ZORVIK_OK || handle == 0) {
        ADD_FAILURE() << "the virtual adapter did not open for the receive-rate measurement";
        return 0;
    }
    std::vector<ZORVIK_Frame> frames(4096);
    const auto warmUp = std::chrono::milliseconds(500);
    const auto window = std::chrono::milliseconds(1000);
    const auto start = Clock::now();
    uint64_t counted = 0;
    for (;;) {
        const auto elapsed = Clock::now() - start;
        if (elapsed >= warmUp + window)
            break;
        uint32_t n = 0;
        const int32_t rc = ZORVIK_ReceiveBatch(handle, frames.data(), static_cast<uint32_t>(frames.size()), &n, 50);
        if (rc != ZORVIK_OK && rc != ZORVIK_TIMEOUT) {
            ADD_FAILURE() << "ZORVIK_ReceiveBatch returned " << rc << " while the receive rate was measured";
            break;
        }
        if (elapsed >= warmUp)
            counted += n;
    }
    EXPECT_EQ(ZORVIK_Close(handle), ZORVIK_OK);
    return static_cast<uint32_t>(counted * 1000 / static_cast<uint64_t>(window.count()));
}

// The peer's traffic in frames a second. Acknowledgements share IN 0x81 with it, and the virtual
// adapter keeps up to 8 MiB the host has not read yet: a receive path slower than the traffic puts
// every acknowledgement behind that backlog, seconds after its frame's deadline, and the phases
// then stall on the machine instead of on their faults. How much the receive path takes depends
// on the machine and on what else runs there (under Wine every read is several round trips to
// the one Wine server that all programs of the prefix share; a busy server takes a fraction of
// its quiet rate), so the traffic is a quarter of what it took in the same run, within a ceiling
// per platform and a floor that keeps the phases short. ZORVIK_SOAK_TRAFFIC sets it outright.
uint32_t soakTraffic()
{
    static const uint32_t traffic = [] {
        if (const uint64_t fixed = envNumber("ZORVIK_SOAK_TRAFFIC", 0))
            return static_cast<uint32_t>(fixed);
        const uint32_t ceiling = underWine() ? 5000 : underThreadSanitizer() ? 10000 : 40000;
        constexpr uint32_t kFloor = 500;
        constexpr uint32_t kHeadroom = 4;
        const uint32_t rate = measuredFullSpeedReceiveRate();
        const uint32_t chosen = std::clamp(rate / kHeadroom, kFloor, ceiling);
        std::printf("[soak] the receive path took %u frames/s at full speed; the peer sends %u frames/s\n", rate,
                    chosen);
        return chosen;
    }();
    return traffic;
}

// The soak's load without any fault at full speed, where a frame of traffic costs the most reads:
// every frame is acknowledged in time and hardly any is sent twice. Where the receive path cannot
// take the peer's traffic, acknowledgements come after their deadlines and the fault phases stall
// on that instead of on their faults; this names the cause within a minute.
TEST(ReliabilitySoak, AcknowledgementsKeepPaceWithPeerTrafficAtFullSpeed)
{
    const uint32_t traffic = soakTraffic();
    const uint32_t seed = runSeed();
    Watchdog watchdog("the full-speed pace check", std::chrono::seconds(300));
    Faults none;
    none.fullSpeed = true;
    // Three seconds of traffic at least, long enough for a backlog to push acknowledgements past
    // the 1 s retransmission interval.
    Phase phase(0, none, traffic, uint64_t(traffic) * 3, 5000, seed, std::chrono::seconds(60));
    const PhaseFigures fig = phase.run(nullptr, nullptr);
    EXPECT_EQ(fig.acknowledged, fig.submitted);
}

TEST(ReliabilitySoak, TransmitAndReceiveUnderSeededFaults)
{
    const bool tsan = underThreadSanitizer();
    const bool reduced = reducedScale();
    const uint32_t traffic = soakTraffic();
    // About 20 s of the peer's traffic in all (25 s at full size), fewer frames where the traffic
    // had to be lowered.
    const uint64_t rxDefault = std::min<uint64_t>(reduced ? 100000 : 1000000, uint64_t(traffic) * (reduced ? 20 : 25));
    const uint64_t rxTotal = envNumber("ZORVIK_SOAK_FRAMES", rxDefault);
    const uint64_t txTotal = envNumber("ZORVIK_SOAK_TX_FRAMES", reduced ? 20000 : 200000);
    const uint64_t seconds = envNumber("ZORVIK_SOAK_SECONDS", 0);
    const uint32_t seed = runSeed();
    std::mt19937 rng(seed);

    const int basePhases = 4;
    Watchdog watchdog("the soak", std::chrono::seconds(seconds + (tsan ? 3000 : 1200)));
    const auto start = Clock::now();
    PhaseFigures total;
    uint64_t nacksDue = 0, dropsDue = 0;
    uint64_t warmMemory = 0, endMemory = 0;
    int phases = 0;
    for (int i = 0;; ++i) {
        const bool more = i < basePhases ||
                          (seconds && Clock::now() - start < std::chrono::seconds(seconds));
        if (!more)
            break;
        const Faults faults = drawFaults(rng, i, txTotal / basePhases);
        Phase phase(i, faults, traffic, rxTotal / basePhases, txTotal / basePhases, rng());
        const bool first = i == 0;
        uint64_t endSample = 0;
        const PhaseFigures fig = phase.run(first ? &warmMemory : nullptr, &endSample);
        endMemory = endSample;
        ++phases;
        if (::testing::Test::HasFailure())
            break;
        total.received += fig.received;
        total.submitted += fig.submitted;
        total.acknowledged += fig.acknowledged;
        total.retried += fig.retried;
        total.notAcknowledged += fig.notAcknowledged;
        total.writeFailures += fig.writeFailures;
        if (faults.nackEvery)
            nacksDue += fig.submitted / faults.nackEvery;
        if (faults.dropAckEvery)
            dropsDue += fig.submitted / faults.dropAckEvery;
    }
    const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    std::printf("[soak] figures: phases=%d seconds=%.1f received=%llu transmitted=%llu acknowledged=%llu "
                "retransmitted=%llu notAcknowledged=%llu nacksInjected~%llu acksDropped~%llu writeTimeouts=%llu "
                "liveMemoryWarm=%llu liveMemoryEnd=%llu\n",
                phases, elapsed, static_cast<unsigned long long>(total.received),
                static_cast<unsigned long long>(total.submitted), static_cast<unsigned long long>(total.acknowledged),
                static_cast<unsigned long long>(total.retried), static_cast<unsigned long long>(total.notAcknowledged),
                static_cast<unsigned long long>(nacksDue), static_cast<unsigned long long>(dropsDue),
                static_cast<unsigned long long>(total.writeFailures), static_cast<unsigned long long>(warmMemory),
                static_cast<unsigned long long>(endMemory));

    // The same kind of session holds about the same memory at the end of the run as after the
    // warm-up of the first phase; a leak per frame would show as many megabytes here.
    // Live heap under a sanitizer (tight); resident size otherwise (looser: the allocator
    // keeps freed pages).
#if defined(ZORVIK_REL_ALLOCATOR_COUNT)
    const uint64_t memoryBound = 32ull * 1024 * 1024; // the adapter may hold up to 8 MiB unread
#else
    const uint64_t memoryBound = 64ull * 1024 * 1024;
#endif
    EXPECT_GT(warmMemory, 0u);
    EXPECT_LT(endMemory, warmMemory + memoryBound)
        << "memory grew from " << warmMemory << " to " << endMemory << " bytes";
}

} // namespace
