// dump: received frames in candump's screen or log format until Ctrl-C or -n COUNT.
#include "commands.h"
#include "log_file.h"
#include "session.h"

#include "cli/dump_format.h"

#include <cinttypes>
#include <cstdio>
#include <vector>

namespace ztool {

int runDump(const zcli::GlobalOptions& global, const zcli::ParsedArgs& args)
{
    zcli::DumpOptions options;
    std::string error;
    if (!zcli::parseDumpOptions(args, options, error))
        return complain(error, kExitUsage);
    // The log file is created before the adapter is touched, so a bad path costs nothing.
    LogFile log;
    if (!options.logFile.empty() && !log.open(options.logFile, error))
        return complain(error);

    Session session;
    if (int rc = session.open(global))
        return rc;

    // Both stampers anchor the first frame at the host clock when it arrives.
    zcli::TimeStamper screenTime(options.time);
    zcli::TimeStamper logTime(zcli::TimeMode::None);
    bool anchored = false;

    std::vector<ZORVIK_Frame> frames(512);
    uint64_t received = 0;
    int exitCode = kExitOk;
    std::string out;
    while (!interrupted() && (options.count == 0 || received < options.count)) {
        uint32_t n = 0;
        int32_t rc = ZORVIK_ReceiveBatch(session.handle(), frames.data(), static_cast<uint32_t>(frames.size()), &n, 100);
        if (rc == ZORVIK_TIMEOUT)
            continue;
        if (rc != ZORVIK_OK) {
            exitCode = fail("ZORVIK_ReceiveBatch", rc);
            break;
        }
        if (!anchored && n > 0) {
            const uint64_t anchor = zcli::wallClockEpochUs();
            screenTime.setAnchor(anchor);
            logTime.setAnchor(anchor);
            anchored = true;
        }
        out.clear();
        for (uint32_t i = 0; i < n && (options.count == 0 || received < options.count); ++i, ++received) {
            const ZORVIK_Frame& f = frames[i];
            const uint64_t epoch = logTime.epochUs(f.timestampUs);
            if (options.logLines) {
                out += zcli::formatLogLine(epoch, f);
            } else {
                std::string stamp = screenTime.screenStamp(f.timestampUs);
                if (!stamp.empty())
                    out += " " + stamp;
                out += zcli::formatScreenLine(f);
            }
            out += '\n';
            if (log.isOpen() && !log.write(zcli::formatLogLine(epoch, f))) {
                exitCode = complain(log.error());
                break;
            }
        }
        if (!writeStdout(out))
            exitCode = kExitFailure;
        if (exitCode != kExitOk)
            break;
    }

    ZORVIK_Statistics stats;
    const bool haveStats = ZORVIK_GetStatistics(session.handle(), &stats) == ZORVIK_OK;
    session.close();
    const bool logWasFailing = log.failed();
    if (!log.close() && !logWasFailing)
        exitCode = complain(log.error());
    std::fprintf(stderr, "%" PRIu64 " frame(s) received", received);
    if (haveStats && stats.rxOverflow > 0)
        std::fprintf(stderr, ", %" PRIu64 " dropped because the receive queue was full", stats.rxOverflow);
    if (!options.logFile.empty())
        std::fprintf(stderr, log.failed() ? ", the log %s is incomplete" : ", log written to %s", options.logFile.c_str());
    std::fprintf(stderr, "\n");
    return exitCode;
}

} // namespace ztool
