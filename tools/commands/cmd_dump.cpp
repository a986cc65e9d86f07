// dump: received frames in candump's screen or log format until Ctrl-C, -n COUNT or -T MS,
// through candump's filters (in the adapter's hardware filter where they fit), with the bus's
// errors and state changes as error frames when asked for.
#include "commands.h"
#include "dbc_signals.h"
#include "log_file.h"
#include "session.h"

#include <hostcan/error_frames.h>
#include "cli/dump_format.h"
#include "cli/echo_text.h"

#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <vector>

namespace ztool {

namespace {

using Clock = std::chrono::steady_clock;

// How often the adapter's bus report is read for error frames. It reports at its own pace
// (about once a second); reading more often only shortens the delay of a change.
constexpr auto kStatusPoll = std::chrono::milliseconds(50);

// Puts the filter into the adapter for the run and takes the adapter's own filter back at the end.
class HardwareFilterScope {
public:
    explicit HardwareFilterScope(ZORVIK_Handle handle) : handle_(handle) {}
    ~HardwareFilterScope() { restore(); }
    // True when the adapter took the rules; false (and nothing changed) when it cannot hold them.
    bool apply(const hostcan::CanFilters& filters)
    {
        ZORVIK_HardwareFilter current;
        if (ZORVIK_GetHardwareFilter(handle_, 0, &current, 1000) != ZORVIK_OK)
            return false;
        ZORVIK_HardwareFilter wanted;
        if (!filters.hardwareRules(current.capacity, wanted))
            return false;
        if (ZORVIK_SetHardwareFilter(handle_, 0, &wanted, 1000) != ZORVIK_OK)
            return false;
        saved_ = current;
        active_ = true;
        rules_ = wanted.count;
        return true;
    }
    uint32_t rules() const { return rules_; }
    void restore()
    {
        if (!active_)
            return;
        active_ = false;
        ZORVIK_HardwareFilter previous = saved_;
        if (!previous.enabled)
            previous.count = 0;
        const int32_t rc = ZORVIK_SetHardwareFilter(handle_, 0, &previous, 1000);
        if (rc != ZORVIK_OK && rc != ZORVIK_ERR_NOT_CONNECTED)
            fail("ZORVIK_SetHardwareFilter (putting the adapter's own filter back)", rc);
    }

private:
    ZORVIK_Handle handle_;
    ZORVIK_HardwareFilter saved_{};
    bool active_ = false;
    uint32_t rules_ = 0;
};

} // namespace

int runDump(const zcli::GlobalOptions& global, const zcli::ParsedArgs& args)
{
    zcli::DumpOptions options;
    std::string error;
    if (!zcli::parseDumpOptions(args, options, error))
        return complain(error, kExitUsage);
    // The databases load before the adapter is touched: a broken one costs nothing.
    SignalDatabases databases;
    const bool dbcOnly = args.has("dbc-only");
    if (dbcOnly && !args.has("dbc"))
        return complain("--dbc-only needs --dbc FILE", kExitUsage);
    if (args.has("dbc") && !databases.load(args.values.at("dbc"), error))
        return complain(error);
    hostcan::dbc::Decoded decoded;
    // The log file is created before the adapter is touched, so a bad path costs nothing.
    LogFile log;
    if (!options.logFile.empty() && !log.open(options.logFile, error))
        return complain(error);

    Session session;
    if (int rc = session.open(global))
        return rc;
    HardwareFilterScope hardware(session.handle());
    const bool inHardware = !options.filters.rules.empty() && hardware.apply(options.filters);

    // Both stampers anchor the first frame at the host clock when it arrives.
    zcli::TimeStamper screenTime(options.time);
    zcli::TimeStamper logTime(zcli::TimeMode::None);
    zcli::ScreenFormatter screen(options.screen);
    hostcan::BusStateChanges busErrors;
    bool anchored = false;
    uint64_t lastFrameUs = 0;
    bool haveFrameTime = false;

    std::vector<ZORVIK_Frame> frames(512);
    uint64_t received = 0;
    uint64_t errorFrames = 0;
    int exitCode = kExitOk;
    std::string out;
    auto lastReception = Clock::now();
    auto nextStatus = Clock::now();
    const bool wantErrors = options.wantsErrorFrames();

    auto done = [&] { return options.count != 0 && received >= options.count; };
    // Shows one frame (data or error frame) that passed the filters; false when the log failed.
    auto show = [&](const hostcan::SocketCanFrame& f, uint64_t adapterUs) {
        if (!anchored) {
            const uint64_t anchor = zcli::wallClockEpochUs();
            screenTime.setAnchor(anchor);
            logTime.setAnchor(anchor);
            anchored = true;
        }
        const uint64_t epoch = logTime.epochUs(adapterUs);
        const hostcan::dbc::Message* known = databases.empty() ? nullptr : databases.find(f);
        if (!dbcOnly) {
            if (options.logLines) {
                out += zcli::formatLogLine(epoch, 0, f);
                if (options.screen.extra)
                    out += f.tx ? " T" : " R";
            } else {
                out += screen.line(f, 0, screenTime.screenStamp(adapterUs));
            }
            out += '\n';
        }
        if (known) {
            hostcan::dbc::decodeMessage(*known, f.data, f.length, decoded);
            out += dbcOnly ? qualifiedSignalLines(decoded) : signalLines(decoded, "  ");
        }
        ++received;
        if (f.canId & hostcan::kCanErrFlag)
            ++errorFrames;
        if (log.isOpen() && !log.write(zcli::formatLogLine(epoch, 0, f))) {
            exitCode = complain(log.error());
            return false;
        }
        return true;
    };

    while (!interrupted() && !done()) {
        int32_t wait = 100;
        if (options.quietTimeoutMs != 0) {
            const auto quiet = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - lastReception);
            if (quiet.count() >= options.quietTimeoutMs)
                break;
            const int64_t left = options.quietTimeoutMs - quiet.count();
            if (left < wait)
                wait = static_cast<int32_t>(left);
        }
        if (wantErrors && wait > 50)
            wait = 50;
        uint32_t n = 0;
        int32_t rc = ZORVIK_ReceiveBatch(session.handle(), frames.data(), static_cast<uint32_t>(frames.size()), &n, wait);
        if (rc != ZORVIK_OK && rc != ZORVIK_TIMEOUT) {
            exitCode = fail("ZORVIK_ReceiveBatch", rc);
            break;
        }
        out.clear();
        bool shown = false;
        for (uint32_t i = 0; i < n && !done() && exitCode == kExitOk; ++i) {
            const ZORVIK_Frame& f = frames[i];
            lastFrameUs = f.timestampUs;
            haveFrameTime = true;
            const hostcan::SocketCanFrame can = hostcan::toSocketCan(f);
            if (options.filters.passes(can)) {
                shown = true;
                show(can, f.timestampUs);
            }
            if (wantErrors && (f.flags & ZORVIK_FLAG_ERROR) && !done() && exitCode == kExitOk) {
                const hostcan::SocketCanFrame flagged = busErrors.flaggedFrame();
                if (options.filters.passes(flagged)) {
                    shown = true;
                    show(flagged, f.timestampUs);
                }
            }
        }
        if (wantErrors && exitCode == kExitOk && !done() && Clock::now() >= nextStatus) {
            nextStatus = Clock::now() + kStatusPoll;
            // The library queues every change of the bus reports; read them all, until the report
            // repeats (nothing more waits), so a burst between two ticks is shown whole.
            for (;;) {
                ZORVIK_BusStatus status;
                rc = ZORVIK_GetBusStatus(session.handle(), &status);
                if (rc != ZORVIK_OK) {
                    // An ended session has no reports, but what it received is still queued:
                    // the receive call returns all of it first and then says how it ended.
                    if (rc != ZORVIK_NO_DATA && rc != ZORVIK_ERR_NOT_CONNECTED)
                        exitCode = fail("ZORVIK_GetBusStatus", rc);
                    break;
                }
                hostcan::SocketCanFrame errorFrame;
                if (!busErrors.next(status, errorFrame))
                    break;
                if (options.filters.passes(errorFrame)) {
                    const uint64_t at =
                        haveFrameTime ? hostcan::extendReportTime(status.baseTimeUs, lastFrameUs) : status.baseTimeUs;
                    shown = true;
                    show(errorFrame, at);
                    if (done() || exitCode != kExitOk)
                        break;
                }
            }
        }
        if (shown)
            lastReception = Clock::now();
        if (!out.empty() && !writeStdout(out))
            exitCode = kExitFailure;
        if (exitCode != kExitOk)
            break;
    }

    ZORVIK_Statistics stats;
    const bool haveStats = ZORVIK_GetStatistics(session.handle(), &stats) == ZORVIK_OK;
    hardware.restore();
    session.close();
    const bool logWasFailing = log.failed();
    if (!log.close() && !logWasFailing)
        exitCode = complain(log.error());
    std::fprintf(stderr, "%" PRIu64 " frame(s) received", received);
    if (errorFrames > 0)
        std::fprintf(stderr, " (%" PRIu64 " error frame(s))", errorFrames);
    if (!options.filters.rules.empty()) {
        if (inHardware)
            std::fprintf(stderr, ", filtered in the adapter (%u rule(s)) and by the tool", hardware.rules());
        else
            std::fprintf(stderr, ", filtered by the tool");
    }
    if (haveStats && stats.rxOverflow > 0)
        std::fprintf(stderr, ", %" PRIu64 " dropped because the receive queue was full", stats.rxOverflow);
    if (!options.logFile.empty())
        std::fprintf(stderr, log.failed() ? ", the log %s is incomplete" : ", log written to %s",
                     zcli::echoedPath(options.logFile).c_str());
    std::fprintf(stderr, "\n");
    return exitCode;
}

} // namespace ztool
