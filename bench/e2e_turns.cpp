// The figures of time to answer, through the public C interface over the virtual adapter: how
// long a received frame takes from the adapter to the application, what one request/response
// turn costs, and the CPU of sending one frame per call at a steady rate.
#include "e2e_common.h"
#include "e2e_modes.h"
#include "e2e_session.h"

#include "zorvik.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace e2e {
namespace {

// 1 Mbit/s at the adapter's 48 MHz clock: the bus then carries 10 000 classic frames/s with room.
constexpr ZORVIK_BitTiming kOneMegabit{1000000, 3, 13, 2, 1};

bool openAt(const std::string& keys, const ZORVIK_BitTiming& timing, ZORVIK_Handle* h)
{
    setenv("ZORVIK_SIMULATOR", keys.c_str(), 1);
    ZORVIK_Config config{};
    config.structSize = sizeof(ZORVIK_Config);
    config.mode = ZORVIK_MODE_CLASSIC;
    config.nominalTiming = timing;
    const int32_t rc = ZORVIK_Open(nullptr, &config, h);
    if (rc != ZORVIK_OK)
        note("ZORVIK_Open failed with %d (ZORVIK_SIMULATOR=%s)", rc, keys.c_str());
    return rc == ZORVIK_OK;
}

// The host's monotonic clock in microseconds: the virtual adapter's clock runs on the same
// clock from its own start, so the two differ by a constant.
uint64_t hostUs()
{
    return uint64_t(std::chrono::duration_cast<std::chrono::microseconds>(
                        std::chrono::steady_clock::now().time_since_epoch())
                        .count());
}

void drainResults(ZORVIK_Handle h)
{
    static ZORVIK_TxResult results[256];
    uint32_t n = 0;
    while (ZORVIK_ReadTxResults(h, results, 256, &n, 0) == ZORVIK_OK && n == 256) {
    }
}

} // namespace

int runRxLatency(const Options& options)
{
    // options.sim chooses the traffic (traffic_profile=mixed, traffic=10000); the bus is timed.
    ZORVIK_Handle h = 0;
    if (!openAt(std::string("diag_interval_ms=0,") + options.sim, kOneMegabit, &h))
        return 1;
    static ZORVIK_Frame frames[1024];
    std::vector<double> offsetsUs;
    offsetsUs.reserve(size_t(options.seconds * 20000) + 1024);
    const auto drain = [&](double until, bool measure) {
        while (nowSeconds() < until) {
            uint32_t count = 0;
            const int32_t rc = ZORVIK_ReceiveBatch(h, frames, 1024, &count, 100);
            const uint64_t now = hostUs();
            if (rc < 0) {
                note("ZORVIK_ReceiveBatch failed with %d", rc);
                return false;
            }
            for (uint32_t i = 0; measure && i < count; ++i) {
                if (frames[i].flags & ZORVIK_FLAG_ERROR)
                    continue;
                offsetsUs.push_back(double(int64_t(now - frames[i].timestampUs)));
            }
        }
        return true;
    };
    if (!drain(nowSeconds() + 0.5, false))
        return 1;
    const double cpu0 = processCpuSeconds();
    const double t0 = nowSeconds();
    if (!drain(t0 + options.seconds, true))
        return 1;
    const double t1 = nowSeconds();
    const double cpu1 = processCpuSeconds();
    ZORVIK_Statistics stats{};
    ZORVIK_GetStatistics(h, &stats);
    closeSession(h);
    if (offsetsUs.size() < 10) {
        note("rx latency: only %zu frames received", offsetsUs.size());
        return 1;
    }
    // The clocks' constant difference is taken as that of the fastest frame: each latency is
    // then how much longer than the fastest frame a frame took (the adapter's own stamping and
    // the transfer of the fastest one are not in it, a few tens of microseconds).
    const double floorUs = *std::min_element(offsetsUs.begin(), offsetsUs.end());
    std::vector<double> ms;
    ms.reserve(offsetsUs.size());
    for (double d : offsetsUs)
        ms.push_back((d - floorUs) / 1000.0);
    note("rx latency: %zu frames in %.2f s (%s), rxOverflow %llu", ms.size(), t1 - t0, options.sim,
         (unsigned long long)stats.rxOverflow);
    Result r;
    r.add("rxlat_p50_ms", percentile(ms, 50), 3);
    r.add("rxlat_p99_ms", percentile(ms, 99), 3);
    r.add("rxlat_max_ms", ms.back(), 3);
    r.add("rxlat_frames_per_s", double(ms.size()) / (t1 - t0));
    r.add("rxlat_cpu_us_per_frame", (cpu1 - cpu0) * 1e6 / double(ms.size()), 3);
    r.print();
    return 0;
}

int runTurn(const Options& options)
{
    // A peer that echoes every frame, on a timed bus, with the default acknowledgement delay:
    // one turn is the send, the bus time of the frame and of its echo, and the way back.
    ZORVIK_Handle h = 0;
    if (!openAt(std::string("echo=1,diag_interval_ms=0") + (*options.sim ? "," : "") + options.sim, kOneMegabit, &h))
        return 1;
    static ZORVIK_Frame frames[64];
    std::vector<double> ms;
    ms.reserve(size_t(options.samples));
    const double cpu0 = processCpuSeconds();
    int lost = 0;
    for (int i = 0; i < options.samples; ++i) {
        const ZORVIK_Frame f = classicFrame(0x321, uint32_t(i));
        uint32_t track = 0, accepted = 0;
        const double t0 = nowSeconds();
        if (ZORVIK_SendBatch(h, &f, 1, &track, &accepted) != ZORVIK_OK || accepted != 1) {
            note("ZORVIK_SendBatch refused the frame");
            closeSession(h);
            return 1;
        }
        bool echoed = false;
        while (!echoed && nowSeconds() - t0 < 1.0) {
            uint32_t count = 0;
            if (ZORVIK_ReceiveBatch(h, frames, 64, &count, 1000) < 0)
                break;
            for (uint32_t k = 0; k < count; ++k)
                echoed = echoed || (frames[k].id == 0x321 && std::memcmp(frames[k].data, f.data, 8) == 0);
        }
        const double t1 = nowSeconds();
        if (!echoed) {
            ++lost;
            continue;
        }
        ms.push_back((t1 - t0) * 1e3);
        drainResults(h);
    }
    const double cpu1 = processCpuSeconds();
    closeSession(h);
    if (ms.empty()) {
        note("turn: no echo came back");
        return 1;
    }
    note("turn: %zu turns, %d without an echo within 1 s", ms.size(), lost);
    Result r;
    r.add("turn_c_cpu_us", (cpu1 - cpu0) * 1e6 / double(ms.size()), 1);
    r.add("turn_c_p50_ms", percentile(ms, 50), 3);
    r.add("turn_c_p99_ms", percentile(ms, 99), 3);
    r.print();
    return lost ? 1 : 0;
}

int runLoneFrames(const Options& options)
{
    // One frame per ZORVIK_SendBatch call at a steady rate, its result read in the same thread
    // without waiting; the CPU of the whole process (every library thread) per frame.
    ZORVIK_Handle h = 0;
    if (!openAt("realtime=0,diag_interval_ms=0", kOneMegabit, &h))
        return 1;
    const auto period = std::chrono::nanoseconds(int64_t(1e9 / options.rate));
    uint32_t counter = 0;
    const auto run = [&](double seconds) {
        const uint64_t frames = uint64_t(seconds * options.rate);
        auto next = std::chrono::steady_clock::now();
        for (uint64_t i = 0; i < frames; ++i) {
            next += period;
            std::this_thread::sleep_until(next);
            const ZORVIK_Frame f = classicFrame(0x123, counter++);
            uint32_t track = 0, accepted = 0;
            if (ZORVIK_SendBatch(h, &f, 1, &track, &accepted) != ZORVIK_OK || accepted != 1)
                return uint64_t(0);
            drainResults(h);
        }
        return frames;
    };
    run(0.3);
    const auto threads = threadCpu();
    const double cpu0 = processCpuSeconds();
    const double t0 = nowSeconds();
    const uint64_t sent = run(options.seconds);
    const double t1 = nowSeconds();
    const double cpu1 = processCpuSeconds();
    for (const ThreadCpu& t : threadCpuDelta(threads, threadCpu()))
        note("  %-24s %7.2f us/frame %6.2f wake-ups/frame", t.name.c_str(), t.seconds * 1e6 / double(sent ? sent : 1),
             t.wakeups / double(sent ? sent : 1));
    closeSession(h);
    if (sent == 0) {
        note("lone frames: ZORVIK_SendBatch refused a frame");
        return 1;
    }
    note("lone frames: %llu frames at %.0f frames/s in %.2f s", (unsigned long long)sent, options.rate, t1 - t0);
    Result r;
    r.add("lone_cpu_us_per_frame", (cpu1 - cpu0) * 1e6 / double(sent), 1);
    r.print();
    return 0;
}

} // namespace e2e
