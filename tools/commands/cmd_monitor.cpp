// monitor: the bus live, one row per identifier under a header with the bus load (cansniffer and
// canbusload in one), until q or Ctrl-C; --once prints one snapshot for scripts instead.
#include "commands.h"
#include "session.h"
#include "terminal.h"

#include "cli/bus_load.h"
#include "cli/monitor_view.h"
#include <hostcan/error_frames.h>

#include <algorithm>
#include <chrono>
#include <vector>

namespace ztool {

namespace {

// How often the bus report and the statistics are asked for: each is one request to the session.
constexpr int64_t kStatusPollMs = 250;

class Clock {
public:
    int64_t us() const
    {
        return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start_).count();
    }
    int64_t ms() const { return us() / 1000; }

private:
    std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
};

// A failed call, reported once the screen is back (on the full screen it would vanish with it).
struct Failure {
    const char* call = nullptr;
    int32_t code = 0;
};

// Reads the bus report and the receive overflow into the header; false when a call failed (the
// adapter is gone).
bool pollStatus(ZORVIK_Handle handle, zcli::MonitorStatus& status, Failure& failure)
{
    // The library hands out the changes oldest first: read until the report repeats, so the
    // header shows the newest state, not one a burst left behind (bounded by the library's queue).
    ZORVIK_BusStatus bus;
    int32_t rc = ZORVIK_OK;
    for (int reads = 0; reads <= 1024; ++reads) {
        rc = ZORVIK_GetBusStatus(handle, &bus);
        if (rc != ZORVIK_OK)
            break;
        const bool repeated = status.haveBus && hostcan::sameReport(bus, status.bus);
        status.bus = bus;
        status.haveBus = true;
        if (repeated)
            break;
    }
    if (rc != ZORVIK_OK && rc != ZORVIK_NO_DATA) {
        failure = {"ZORVIK_GetBusStatus", rc};
        return false;
    }
    ZORVIK_Statistics stats;
    rc = ZORVIK_GetStatistics(handle, &stats);
    if (rc != ZORVIK_OK) {
        failure = {"ZORVIK_GetStatistics", rc};
        return false;
    }
    status.rxOverflow = stats.rxOverflow;
    return true;
}

} // namespace

int runMonitor(const zcli::GlobalOptions& global, const zcli::ParsedArgs& args)
{
    zcli::MonitorOptions options;
    std::string error;
    if (!zcli::parseMonitorOptions(args, options, error))
        return complain(error, kExitUsage);
    if (!options.once && !stdoutIsTerminal())
        return complain("monitor draws on a terminal; use --once for a snapshot", kExitUsage);

    Session session;
    if (int rc = session.open(global))
        return rc;
    zcli::MonitorStatus status;
    status.nominalBitrate = static_cast<uint32_t>(global.config.nominalTiming.bitrate);
    status.dataBitrate = session.fd() ? static_cast<uint32_t>(global.config.dataTiming.bitrate) : 0;
    zcli::BusLoadMeter meter(status.nominalBitrate, status.dataBitrate ? status.dataBitrate : status.nominalBitrate);
    zcli::MonitorTable table;

    FullScreen screen;
    if (!options.once && !screen.enter(error))
        return complain(error);

    const Clock clock;
    std::vector<ZORVIK_Frame> frames(1024);
    // The adapter's clock at the latest frame and the host's then: the live load's window ends
    // at the adapter time that corresponds to now, so it drains when the bus falls silent.
    bool stamped = false;
    uint64_t lastStampUs = 0;
    int64_t lastStampHostUs = 0;
    int64_t nextDrawMs = 0;
    int64_t nextPollMs = 0;
    const int64_t endMs = options.once ? int64_t(options.durationMs) : INT64_MAX;
    int exitCode = kExitOk;
    Failure failure;
    bool running = true;
    while (running && !interrupted()) {
        const int64_t nowMs = clock.ms();
        if (nowMs >= endMs)
            break;
        if (nowMs >= nextPollMs) {
            if (!pollStatus(session.handle(), status, failure))
                break;
            nextPollMs = nowMs + kStatusPollMs;
        }
        if (!options.once) {
            for (int key = screen.key(); key >= 0; key = screen.key())
                if (key == 'q' || key == 'Q')
                    running = false;
            if (!running)
                break;
            if (nowMs >= nextDrawMs) {
                table.expire(nowMs, options.timeoutMs);
                const uint64_t adapterNowUs =
                    stamped ? lastStampUs + uint64_t(std::max<int64_t>(clock.us() - lastStampHostUs, 0)) : 0;
                status.loadPercent = meter.recentLoadPercent(adapterNowUs);
                status.framesPerSecond = meter.recentFramesPerSecond(adapterNowUs);
                zcli::ScreenSize size;
                terminalSize(size.width, size.height);
                if (!writeStdout(zcli::renderScreen(table, status, nowMs, size))) {
                    exitCode = kExitFailure;
                    break;
                }
                nextDrawMs = nowMs + options.intervalMs;
            }
        }
        const int64_t next = std::min({nextPollMs, options.once ? endMs : nextDrawMs, nowMs + 50});
        const int32_t waitMs = static_cast<int32_t>(std::max<int64_t>(next - clock.ms(), 0));
        uint32_t n = 0;
        const int32_t rc =
            ZORVIK_ReceiveBatch(session.handle(), frames.data(), static_cast<uint32_t>(frames.size()), &n, waitMs);
        if (rc == ZORVIK_TIMEOUT)
            continue;
        if (rc != ZORVIK_OK) {
            failure = {"ZORVIK_ReceiveBatch", rc};
            break;
        }
        const int64_t hostMs = clock.ms();
        for (uint32_t i = 0; i < n; ++i) {
            table.add(frames[i], hostMs);
            meter.add(frames[i]);
        }
        if (n > 0) {
            stamped = true;
            lastStampUs = frames[n - 1].timestampUs;
            lastStampHostUs = clock.us();
        }
    }
    screen.leave();
    if (failure.call)
        exitCode = fail(failure.call, failure.code);

    if (options.once && exitCode == kExitOk) {
        if (!pollStatus(session.handle(), status, failure))
            return fail(failure.call, failure.code);
        status.frames = meter.totalFrames();
        status.loadPercent = meter.totalLoadPercent();
        status.spanSeconds = double(meter.lastUs() - meter.firstUs()) / 1e6;
        status.framesPerSecond = status.spanSeconds > 0 ? double(status.frames - 1) / status.spanSeconds : 0.0;
        if (!writeStdout(zcli::renderSnapshot(table, status)))
            exitCode = kExitFailure;
    }
    if (session.close() != ZORVIK_OK && exitCode == kExitOk)
        exitCode = kExitFailure;
    return exitCode;
}

} // namespace ztool
