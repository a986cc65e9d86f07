// scan: the adapter's classic bit-rate scan, or the CAN FD scan with --fd (and --apply).
#include "commands.h"
#include "session.h"

#include <hostcan/timing.h>
#include "cli/progress.h"

#include <chrono>
#include <cstdio>
#include <memory>

namespace ztool {

namespace {

using Clock = std::chrono::steady_clock;

// Runs a bit-rate scan on one opened session and turns what the adapter reports into printed lines
// and an exit code. runScan parses the options, opens the session in classic mode and hands it to
// one of two polling loops. Both loops read with a short wait so that an interrupt is noticed
// soon, but they bound the scan differently: the classic one by total time, the CAN FD one by time
// without news. Found rates and candidates go to stdout, progress and notes to stderr, so
// redirected output holds results only.
zcli::Progress::Sink stderrSink()
{
    return [](const std::string& s) {
        std::fputs(s.c_str(), stderr);
        std::fflush(stderr);
    };
}

std::string timingText(const ZORVIK_BitTiming& t)
{
    return hostcan::describeTiming(t);
}

const char* finalStatusText(uint32_t status)
{
    switch (status) {
    case 0x10: return "nominal and data-phase rates found";
    case 0x11: return "only a nominal rate found";
    case 0x14: return "the adapter closed the channel";
    default: return "no rate found";
    }
}

int classicScan(Session& session, const zcli::ScanOptions& options)
{
    int32_t rc = ZORVIK_StartBaudScan(session.handle());
    if (rc != ZORVIK_OK)
        return fail("ZORVIK_StartBaudScan", rc);
    std::fprintf(stderr, "scanning (up to %u ms)...\n", options.timeoutMs);
    // The bar counts whole seconds, and the division rounds up so that a part second still gets a
    // step: 2500 ms gives (2500 + 999) / 1000 = 3.
    zcli::Progress progress((options.timeoutMs + 999) / 1000, "s", stderrIsTerminal(), stderrSink());
    const auto start = Clock::now();
    // Not const, because the first report replaces this limit with a shorter collecting window.
    auto end = start + std::chrono::milliseconds(options.timeoutMs);
    bool found = false;
    while (!interrupted() && Clock::now() < end) {
        ZORVIK_BaudScanResult results[16];
        uint32_t n = 0;
        rc = ZORVIK_ReadBaudScan(session.handle(), results, 16, &n, 100);
        if (!found)
            progress.update(static_cast<uint64_t>(
                std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - start).count()));
        // This is only the 100 ms poll running out; the loop condition decides whether the whole
        // scan is over.
        if (rc == ZORVIK_TIMEOUT)
            continue;
        if (rc != ZORVIK_OK) {
            progress.finish();
            return fail("ZORVIK_ReadBaudScan", rc);
        }
        for (uint32_t i = 0; i < n; ++i) {
            if (!found)
                progress.finish();
            std::printf("found %u kbit/s (adapter status %u)\n", results[i].bitrateKbps, results[i].status);
            std::fflush(stdout);
        }
        if (n > 0 && !found) {
            // More reports may follow the first one closely; collect them briefly, then stop.
            found = true;
            // Counted from the first report, so it can also run past the original limit: with
            // 10000 ms and a report at 9800 ms, the loop ends at about 10300 ms. Later reports
            // don't move it again, since found is already set.
            end = Clock::now() + std::chrono::milliseconds(500);
        }
    }
    // found is tested before the interrupt flag, so Ctrl-C during the collecting window still
    // counts as success.
    if (!found) {
        progress.finish();
        return complain(interrupted() ? "scan interrupted" : "the adapter reported no bit rate in time");
    }
    std::fprintf(stderr, "note: the adapter receives and sends nothing more in this session after a scan\n");
    return kExitOk;
}

int fdScan(Session& session, const zcli::ScanOptions& options)
{
    // Starts at zero so that the check after the call can tell a timeout that yielded an id from
    // one that did not.
    uint32_t scanId = 0;
    int32_t rc = ZORVIK_StartFdBaudScan(session.handle(), 0, &scanId, 1000);
    // Without a reply the scan may still run; its id is then returned all the same.
    if (rc != ZORVIK_OK && !(rc == ZORVIK_TIMEOUT && scanId != 0))
        return fail("ZORVIK_StartFdBaudScan", rc);
    std::fprintf(stderr, "CAN FD scan %u running (up to %u ms without news)...\n", scanId, options.timeoutMs);
    // The adapter says how many candidates it will try once it reports the first one.
    std::unique_ptr<zcli::Progress> progress;
    // A limit on silence, not on the whole scan, because each record read moves it forward. With
    // 5000 ms, twenty candidates arriving 3 s apart take about a minute without timing out.
    auto deadline = Clock::now() + std::chrono::milliseconds(options.timeoutMs);
    ZORVIK_FdScanResult result;
    bool final = false;
    while (!interrupted()) {
        rc = ZORVIK_ReadFdBaudScan(session.handle(), scanId, &result, 100);
        if (rc == ZORVIK_TIMEOUT) {
            // The deadline is looked at only when a poll brings nothing, so a record that is
            // already waiting is still taken after it has passed.
            if (Clock::now() >= deadline)
                break;
            continue;
        }
        if (rc == ZORVIK_NO_DATA)
            break; // ended without a final record (an error status, or cancelled)
        if (rc != ZORVIK_OK) {
            if (progress)
                progress->finish();
            return fail("ZORVIK_ReadFdBaudScan", rc);
        }
        deadline = Clock::now() + std::chrono::milliseconds(options.timeoutMs);
        if (result.kind == ZORVIK_FD_SCAN_CANDIDATE) {
            if (!progress)
                progress = std::make_unique<zcli::Progress>(result.total, "candidates", stderrIsTerminal(), stderrSink());
            // The bar is cleared before the candidate is printed and drawn again after stdout is
            // flushed, which keeps the two streams from mixing on a terminal.
            progress->clear();
            std::printf("candidate %u of %u: nominal %s\n", result.index, result.total,
                        timingText(result.nominalTiming).c_str());
            // A zero data bit rate means the candidate has no data phase to show.
            if (result.dataTiming.bitrate != 0)
                std::printf("                  data    %s\n", timingText(result.dataTiming).c_str());
            std::fflush(stdout);
            progress->update(result.index + 1);
            continue;
        }
        final = true;
        break;
    }
    if (progress)
        progress->finish();
    if (!final) {
        // rc still holds the outcome of the last read. A timeout here means the silence limit
        // passed with the scan possibly still running, so it has to be cancelled; after
        // ZORVIK_NO_DATA it has ended by itself.
        if (interrupted() || rc == ZORVIK_TIMEOUT) {
            int32_t crc = ZORVIK_CancelFdBaudScan(session.handle(), scanId, 1000);
            // A failed cancel doesn't decide the exit code; that comes from the complaint below.
            if (crc < 0)
                fail("ZORVIK_CancelFdBaudScan", crc);
        }
        return complain(interrupted()          ? "scan interrupted and cancelled"
                        : rc == ZORVIK_TIMEOUT ? "no result from the adapter in time; scan cancelled"
                                               : "the scan ended without a result");
    }
    std::printf("result: status 0x%02x (%s)\n", result.status, finalStatusText(result.status));
    if (result.status == 0x10 || result.status == 0x11)
        std::printf("  nominal %s\n", timingText(result.nominalTiming).c_str());
    if (result.status == 0x10)
        std::printf("  data    %s\n", timingText(result.dataTiming).c_str());
    std::fflush(stdout);
    // Without --apply a nominal rate alone (0x11) is a success; with it, the same result fails
    // below because both phases are needed.
    if (!options.apply)
        return result.status == 0x10 || result.status == 0x11 ? kExitOk : kExitFailure;
    if (result.status != 0x10)
        return complain("--apply needs a result with both phases (status 0x10); nothing applied");
    rc = ZORVIK_ApplyFdBaudScanResult(session.handle(), scanId, 1000);
    if (rc != ZORVIK_OK)
        return fail("ZORVIK_ApplyFdBaudScanResult", rc);
    ZORVIK_DeviceInfo info;
    // The mode is read back from the session, so the message tells what is in effect after
    // applying rather than what was asked for.
    rc = ZORVIK_GetDeviceInfo(session.handle(), &info);
    if (rc != ZORVIK_OK)
        return fail("ZORVIK_GetDeviceInfo", rc);
    std::printf("applied: the session now runs %s\n", info.mode == ZORVIK_MODE_FD ? "CAN FD" : "classic CAN");
    return kExitOk;
}

} // namespace

int runScan(const zcli::GlobalOptions& global, const zcli::ParsedArgs& args)
{
    zcli::ScanOptions options;
    std::string error;
    // Checked before the session is opened, so a usage error never reaches the adapter.
    if (!zcli::parseScanOptions(args, options, error))
        return complain(error, kExitUsage);
    // Here --fd selects the scan, not the session mode: the classic scan needs a classic session,
    // and the CAN FD scan works from one too (an applied result switches it to CAN FD).
    ZORVIK_Config config = global.config;
    config.mode = ZORVIK_MODE_CLASSIC;
    // global is const, so the changed mode goes into a copy and the caller's options stay as they
    // were.
    zcli::GlobalOptions opened = global;
    opened.config = config;
    Session session;
    if (int rc = session.open(opened))
        return rc;
    return options.fd ? fdScan(session, options) : classicScan(session, options);
}

} // namespace ztool
