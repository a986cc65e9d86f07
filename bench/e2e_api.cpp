// The library's figures, measured only through the 27 exported functions over the virtual
// adapter without bus timing (realtime=0). Process CPU time includes the adapter model's own
// thread and the reading thread; the per-thread split goes to stderr for the reader.
#include "e2e_common.h"
#include "e2e_modes.h"
#include "e2e_session.h"

#include "zorvik.h"

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace e2e {
namespace {

void sleepSeconds(double s)
{
    std::this_thread::sleep_for(std::chrono::duration<double>(s));
}

// The closing snapshot is taken inside the threadCpuDelta call, so call this right after the
// measured interval ends. The percentage is of one core: 1.5 s of CPU over 3 s of wall time prints
// 50 %, and several busy threads can add up to more than 100 %.
void printThreads(const char* title, const std::vector<ThreadCpu>& before, double wallSeconds)
{
    note("%s: CPU by thread over %.2f s", title, wallSeconds);
    for (const ThreadCpu& t : threadCpuDelta(before, threadCpu()))
        note("  %-24s %7.2f %% of a core %9.0f wake-ups/s", t.name.c_str(), 100.0 * t.seconds / wallSeconds,
             t.wakeups / wallSeconds);
}

// Switch-ins between two snapshots, summed over threads (without the main thread unless asked).
double switchIns(const std::vector<ThreadCpu>& before, const std::vector<ThreadCpu>& after, bool withMain)
{
    double sum = 0;
    // Without withMain the caller's own sleeps stay out of the sum. The comparison relies on the
    // exact name that threadCpu() gives the main thread, so both must change together.
    for (const ThreadCpu& t : threadCpuDelta(before, after))
        if (withMain || t.name != "main thread #1")
            sum += t.wakeups;
    return sum;
}

} // namespace

int runReceive(const Options& options)
{
    // traffic at the generator's maximum: the peer sends as fast as the host takes the bytes.
    ZORVIK_Handle h = 0;
    if (!openSession("realtime=0,traffic=20000000,diag_interval_ms=0", &h))
        return 1;
    // Static, because 8192 frames are a lot to put on the stack. It also means that this function
    // must not run twice at the same time.
    static ZORVIK_Frame frames[8192];
    uint32_t count = 0;
    uint64_t received = 0;
    uint64_t gaps = 0;
    bool haveNext = false;
    uint32_t next = 0;
    // Shared by warm-up and measurement. The deadline is checked only between calls, so a run can
    // end a little late; the rates divide by the real t1 - t0, which covers the extra time as well
    // as the extra frames.
    const auto drain = [&](double until, bool measure) {
        while (nowSeconds() < until) {
            const int32_t rc = ZORVIK_ReceiveBatch(h, frames, 8192, &count, 100);
            if (rc < 0) {
                note("ZORVIK_ReceiveBatch failed with %d", rc);
                return false;
            }
            // One jump counts as one gap however many frames it skipped: after 5 a 9 adds 1, and
            // next becomes 10. The unsigned c + 1 wraps from 0xFFFFFFFF to 0, so the counter's own
            // overflow is not taken for a gap.
            for (uint32_t i = 0; i < count; ++i) {
                // The generator's data is its frame counter: a jump means frames went missing.
                uint32_t c = 0;
                std::memcpy(&c, frames[i].data, sizeof c);
                if (haveNext && c != next)
                    ++gaps;
                next = c + 1;
                haveNext = true;
            }
            // Gaps are followed during warm-up too, so that the first measured frame is checked
            // against the last warm-up frame; only the frame count waits for measure.
            if (measure)
                received += count;
        }
        return true;
    };
    // Half a second unmeasured, so that start-up work does not enter the rate or the CPU per
    // frame.
    if (!drain(nowSeconds() + 0.5, false))
        return 1;
    const uint64_t gapsBefore = gaps;
    // The thread snapshot reads more than the clocks do, so it comes first and its cost falls
    // before cpu0 and t0. At the end the order is reversed: clocks first, then the report.
    const auto threads = threadCpu();
    const double cpu0 = processCpuSeconds();
    const double t0 = nowSeconds();
    if (!drain(t0 + options.seconds, true))
        return 1;
    const double t1 = nowSeconds();
    const double cpu1 = processCpuSeconds();
    printThreads("receive", threads, t1 - t0);
    ZORVIK_Statistics stats{};
    // Needs the handle, so it must come before closeSession. No earlier value is subtracted from
    // rxOverflow, unlike the gaps.
    ZORVIK_GetStatistics(h, &stats);
    closeSession(h);
    // Also guards the division by received below.
    if (received == 0) {
        note("no frames received");
        return 1;
    }
    note("receive: %llu frames in %.2f s, rxFrames %llu, rxOverflow %llu, counter gaps %llu",
         (unsigned long long)received, t1 - t0, (unsigned long long)stats.rxFrames,
         (unsigned long long)stats.rxOverflow, (unsigned long long)(gaps - gapsBefore));
    Result r;
    r.add("e2e_rx_frames_per_s", double(received) / (t1 - t0));
    r.add("e2e_rx_overflow", double(stats.rxOverflow));
    r.add("e2e_rx_counter_gaps", double(gaps - gapsBefore));
    // For example, 1.2 s of CPU over 600000 frames gives 2.000 us per frame.
    r.add("cpu_us_per_rx_frame", (cpu1 - cpu0) * 1e6 / double(received), 3);
    r.print();
    return 0;
}

int runTransmit(const Options& options)
{
    // No acknowledgement delay: the rate is the library's, not the model's 100 us turnaround.
    ZORVIK_Handle h = 0;
    std::string keys = "realtime=0,ack_delay_us=0,diag_interval_ms=0";
    // The comma goes in only when there are extra keys; sim must be a string, never null, and is
    // empty by default.
    if (*options.sim)
        keys += std::string(",") + options.sim;
    if (!openSession(keys.c_str(), &h))
        return 1;
    constexpr uint32_t kChunk = 1024;
    constexpr uint64_t kOutstanding = 8192;
    std::vector<ZORVIK_Frame> chunk(kChunk);
    std::vector<uint32_t> trackIds(kChunk);
    std::vector<ZORVIK_TxResult> results(8192);
    uint64_t submitted = 0, settled = 0, acknowledged = 0, failed = 0, acknowledgedAll = 0;
    uint32_t counter = 0;
    // One thread both sends and collects results. Sending stops while the window is full, and
    // reading the results is what opens it again.
    const auto pump = [&](double until, bool measure) {
        while (nowSeconds() < until) {
            // Tested before a whole chunk, so the window can be overshot: 8191 outstanding still
            // lets 1024 more in, 9215 in all.
            if (submitted - settled < kOutstanding) {
                for (ZORVIK_Frame& f : chunk)
                    f = classicFrame(0x123, counter++);
                uint32_t accepted = 0;
                const int32_t rc = ZORVIK_SendBatch(h, chunk.data(), kChunk, trackIds.data(), &accepted);
                if (rc < 0) {
                    note("ZORVIK_SendBatch failed with %d", rc);
                    return false;
                }
                // Only accepted frames count as outstanding. A partly accepted chunk is not sent
                // again; the next round builds new frames with further counter values.
                submitted += accepted;
            }
            uint32_t n = 0;
            const int32_t rc = ZORVIK_ReadTxResults(h, results.data(), uint32_t(results.size()), &n, 5);
            if (rc < 0) {
                note("ZORVIK_ReadTxResults failed with %d", rc);
                return false;
            }
            // Results of every status settle a frame. If only acknowledged ones did, failures
            // would fill the window for good and sending would stop.
            settled += n;
            for (uint32_t i = 0; i < n; ++i)
                acknowledgedAll += results[i].status == ZORVIK_TX_ACKNOWLEDGED;
            // The measured counts go by when a result is read, not by when its frame was sent:
            // some belong to warm-up frames, while frames still outstanding at the end are left
            // out.
            for (uint32_t i = 0; i < n && measure; ++i) {
                if (results[i].status == ZORVIK_TX_ACKNOWLEDGED)
                    ++acknowledged;
                else
                    ++failed;
            }
        }
        return true;
    };
    if (!pump(nowSeconds() + 0.5, false))
        return 1;
    const auto threads = threadCpu();
    const double cpu0 = processCpuSeconds();
    const double t0 = nowSeconds();
    if (!pump(t0 + options.seconds, true))
        return 1;
    const double t1 = nowSeconds();
    const double cpu1 = processCpuSeconds();
    // Taken before the report is printed, so that the printing adds no switch-ins of its own.
    const double switches = switchIns(threads, threadCpu(), true);
    printThreads("transmit", threads, t1 - t0);
    closeSession(h);
    if (acknowledged == 0) {
        note("no frame was acknowledged (%llu other results)", (unsigned long long)failed);
        return 1;
    }
    note("transmit: %llu acknowledged, %llu other results in %.2f s", (unsigned long long)acknowledged,
         (unsigned long long)failed, t1 - t0);
    Result r;
    r.add("e2e_tx_frames_per_s", double(acknowledged) / (t1 - t0));
    r.add("e2e_tx_not_acknowledged", double(failed));
    r.add("cpu_us_per_tx_frame", (cpu1 - cpu0) * 1e6 / double(acknowledged), 3);
    // Every thread's switch-ins, the caller's included: each is a sleep and a wake-up.
    r.add("ctxsw_per_tx_frame", switches / double(acknowledged), 3);
    // With warm-up, open and close: what a counter around the whole process divides by.
    r.add("e2e_tx_acknowledged_all", double(acknowledgedAll));
    r.print();
    return 0;
}

int runLatency(const Options& options)
{
    // The adapter model acknowledges 100 us after taking a batch, as it does by default.
    ZORVIK_Handle h = 0;
    if (!openSession("realtime=0,diag_interval_ms=0", &h))
        return 1;
    std::vector<double> ms;
    ms.reserve(size_t(options.samples));
    int notAcknowledged = 0;
    // One frame at a time: the next is sent only after the previous call has returned, so no
    // sample includes queueing behind another frame of this loop.
    for (int i = 0; i < options.samples; ++i) {
        const ZORVIK_Frame f = classicFrame(0x321, uint32_t(i));
        ZORVIK_TxResult result{};
        const double t0 = nowSeconds();
        const int32_t rc = ZORVIK_SendFrame(h, &f, 1000, 0, &result);
        const double t1 = nowSeconds();
        if (rc != ZORVIK_OK) {
            note("ZORVIK_SendFrame failed with %d", rc);
            closeSession(h);
            return 1;
        }
        // An OK return code does not by itself mean acknowledged, so the status is checked
        // separately. The time of such a call still goes into the samples.
        if (result.status != ZORVIK_TX_ACKNOWLEDGED)
            ++notAcknowledged;
        ms.push_back((t1 - t0) * 1e3);
    }
    closeSession(h);
    double sum = 0;
    for (double v : ms)
        sum += v;
    const double mean = sum / double(ms.size());
    // percentile() sorts ms in place, and ms.back() below is the maximum only because of that;
    // keep this order.
    const double p50 = percentile(ms, 50);
    const double p99 = percentile(ms, 99);
    const double max = ms.back();
    note("latency: %d SendFrame calls, mean %.3f ms, %d not acknowledged", options.samples, mean,
         notAcknowledged);
    Result r;
    r.add("sendframe_p50_ms", p50, 3);
    r.add("sendframe_p99_ms", p99, 3);
    r.add("sendframe_max_ms", max, 3);
    r.add("sendframe_mean_ms", mean, 3);
    r.add("sendframe_not_acknowledged", double(notAcknowledged));
    r.print();
    // The result line is printed even when frames went unacknowledged; the exit code then tells
    // that the run was not a good one.
    return notAcknowledged ? 1 : 0;
}

int runIdle(const Options& options)
{
    // The adapter as it comes: bus timing and its once-a-second diagnostic report.
    ZORVIK_Handle h = 0;
    if (!openSession("1", &h))
        return 1;
    sleepSeconds(0.5); // let the open's aftermath settle
    const auto threads = threadCpu();
    const double cpu0 = processCpuSeconds();
    const double t0 = nowSeconds();
    sleepSeconds(options.seconds);
    const double t1 = nowSeconds();
    const double cpu1 = processCpuSeconds();
    // The main thread only sleeps here; what else woke is the library's.
    const double wakeups = switchIns(threads, threadCpu(), false);
    printThreads("idle", threads, t1 - t0);
    // The close is timed on its own, after cpu1 and the switch-ins were taken, so its work does
    // not count as idle load.
    const double c0 = nowSeconds();
    closeSession(h);
    const double c1 = nowSeconds();
    Result r;
    // Percent of one core: 0.03 s of CPU in 3 s gives 1.000.
    r.add("idle_cpu_percent", 100.0 * (cpu1 - cpu0) / (t1 - t0), 3);
    r.add("idle_wakeups_per_s", wakeups / (t1 - t0), 1);
    r.add("idle_close_ms", (c1 - c0) * 1e3, 2);
    r.print();
    return 0;
}

int runMemory(const Options& options)
{
    // VmHWM is a high-water mark that does not drop when memory is released, so the comparison
    // value has to be read before the session opens.
    const long before = statusKib("VmHWM");
    ZORVIK_Handle h = 0;
    if (!openSession("1", &h))
        return 1;
    // At most one second, whatever --seconds says: with the default of 3.0 it sleeps 1 s.
    sleepSeconds(std::min(options.seconds, 1.0));
    const long peak = statusKib("VmHWM");
    const long resident = statusKib("VmRSS");
    closeSession(h);
    if (peak < 0) {
        note("no VmHWM in /proc/self/status");
        return 1;
    }
    note("memory: VmHWM %ld KiB before the open, %ld KiB with the session open (VmRSS %ld KiB)", before, peak,
         resident);
    Result r;
    r.add("peak_rss_mib", double(peak) / 1024.0, 1);
    r.add("peak_rss_before_open_mib", double(before) / 1024.0, 1);
    r.print();
    return 0;
}

} // namespace e2e
