// gen: cangen-like load through ZORVIK_SendBatch, ending with a summary of the results.
#include "commands.h"
#include "session.h"
#include "tx_pump.h"

#include "cli/dump_format.h"
#include "cli/generators.h"

#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

namespace ztool {

int runGen(const zcli::GlobalOptions& global, const zcli::ParsedArgs& args)
{
    zcli::GenOptions options;
    std::string error;
    if (!zcli::parseGenOptions(args, global.config.mode == ZORVIK_MODE_FD, options, error))
        return complain(error, kExitUsage);
    Session session;
    if (int rc = session.open(global))
        return rc;

    zcli::FrameGenerator generator(options.generator);
    TxPump pump(session.handle(), txCallsOfLibrary());
    std::vector<ZORVIK_Frame> burst;
    std::string printed;
    uint64_t generated = 0;
    int32_t rc = ZORVIK_OK;
    bool queueStayedFull = false;
    const auto gap = std::chrono::microseconds(static_cast<int64_t>(options.gapMs * 1000 + 0.5));
    auto nextSend = std::chrono::steady_clock::now();
    while (!interrupted() && (options.count == 0 || generated < options.count)) {
        uint64_t n = options.gapMs == 0 ? (options.burst > kBurst ? options.burst : kBurst) : options.burst;
        if (options.count != 0 && options.count - generated < n)
            n = options.count - generated;
        burst.clear();
        printed.clear();
        for (uint64_t i = 0; i < n; ++i) {
            burst.push_back(generator.next());
            if (options.verbose == 1)
                printed += "  can0  " + zcli::formatVerboseFrame(burst.back()) + "\n";
            else if (options.verbose > 1)
                printed += "  can0  " + zcli::formatLongFrame(hostcan::toSocketCan(burst.back()), false, options.verbose > 2) +
                           "\n";
        }
        generated += n;
        if (options.dropWhenFull)
            rc = pump.offer(burst.data(), static_cast<uint32_t>(burst.size()));
        else
            rc = pump.submit(burst.data(), static_cast<uint32_t>(burst.size()), options.pollMs);
        if (!printed.empty() && !writeStdout(printed))
            break;
        if (rc == ZORVIK_PARTIAL) {
            queueStayedFull = true;
            rc = ZORVIK_OK;
            break;
        }
        if (rc != ZORVIK_OK)
            break;
        const bool last = options.count != 0 && generated >= options.count;
        if (options.gapMs > 0 && !last) {
            // Keep the pace from the schedule, not from the end of the call, so the rate holds.
            nextSend += gap;
            while (!interrupted() && std::chrono::steady_clock::now() < nextSend) {
                auto left = std::chrono::duration_cast<std::chrono::milliseconds>(nextSend - std::chrono::steady_clock::now());
                rc = pump.drain(static_cast<int32_t>(left.count() > 20 ? 20 : left.count()));
                if (rc != ZORVIK_OK)
                    break;
            }
            if (rc != ZORVIK_OK)
                break;
        }
    }

    int exitCode = kExitOk;
    if (rc != ZORVIK_OK) {
        // A lost adapter still settles every frame it had taken; the summary counts them.
        if (rc == ZORVIK_ERR_NOT_CONNECTED)
            pump.collectAfterLoss(kResultWaitMs);
        exitCode = fail(pump.failedCall(), rc);
    } else {
        if (interrupted() && pump.tally().outstanding() > 0)
            rc = pump.cancelQueued();
        if (rc == ZORVIK_OK)
            rc = pump.finish(kResultWaitMs);
        if (rc != ZORVIK_OK && rc != ZORVIK_ERR_NOT_CONNECTED)
            exitCode = fail(pump.failedCall(), rc);
    }
    session.close();
    std::printf("%s\n", pump.summary().c_str());
    std::fflush(stdout);
    if (exitCode == kExitOk && queueStayedFull)
        exitCode = complain("the queue stayed full for " + std::to_string(options.pollMs) +
                            " ms (-p); the frames not queued were not sent");
    if (exitCode == kExitOk && pump.tally().shortfall(interrupted()))
        exitCode = complain("not every frame was acknowledged");
    return exitCode;
}

} // namespace ztool
