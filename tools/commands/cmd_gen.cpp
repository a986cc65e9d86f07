// gen: cangen-like load through ZORVIK_SendBatch, ending with a summary of the results.
#include "commands.h"
#include "session.h"
#include "tx_pump.h"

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
    uint64_t generated = 0;
    int32_t rc = ZORVIK_OK;
    auto nextSend = std::chrono::steady_clock::now();
    while (!interrupted() && (options.count == 0 || generated < options.count)) {
        uint64_t n = options.gapMs == 0 ? kBurst : 1;
        if (options.count != 0 && options.count - generated < n)
            n = options.count - generated;
        burst.clear();
        for (uint64_t i = 0; i < n; ++i)
            burst.push_back(generator.next());
        generated += n;
        rc = pump.submit(burst.data(), static_cast<uint32_t>(burst.size()));
        if (rc != ZORVIK_OK)
            break;
        const bool last = options.count != 0 && generated >= options.count;
        if (options.gapMs > 0 && !last) {
            // Keep the pace from the schedule, not from the end of the call, so the rate holds.
            nextSend += std::chrono::milliseconds(options.gapMs);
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
    if (exitCode == kExitOk && pump.tally().shortfall(interrupted()))
        exitCode = complain("not every frame was acknowledged");
    return exitCode;
}

} // namespace ztool
