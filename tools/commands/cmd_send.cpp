// send: frames in cansend syntax, one at a time, each waiting for its acknowledgement.
#include "commands.h"
#include "send_dbc.h"
#include "session.h"

#include "cli/dump_format.h"
#include "cli/echo_text.h"

#include <hostcan/codes.h>
#include <hostcan/frame_text.h>
#include <hostcan/numbers.h>

#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <thread>

namespace ztool {

int runSend(const zcli::GlobalOptions& global, const zcli::ParsedArgs& args)
{
    zcli::SendOptions options;
    std::string error;
    const bool fdSession = global.config.mode == ZORVIK_MODE_FD;
    // Every frame is checked before the adapter is opened: a typo sends nothing. With --dbc the
    // frame is the message's, encoded from its signals, and is read back as its text once more.
    zcli::ParsedArgs frameArgs = args;
    if (args.has("dbc")) {
        DbcSend dbc;
        int code = kExitUsage;
        if (!buildDbcSend(args, fdSession, dbc, error, code))
            return complain(error, code);
        for (const std::string& w : dbc.warnings)
            std::fprintf(stderr, "zorvik: warning: %s\n", w.c_str());
        frameArgs.positionals = {zcli::formatFrame(dbc.frame)};
    }
    if (!zcli::parseSendOptions(frameArgs, fdSession, options, error))
        return complain(error, kExitUsage);
    // --period MS: the frames again every MS, --count times (default: until Ctrl-C).
    uint64_t periodMs = 0, rounds = 1;
    if (args.has("period") && (!zcli::parseUnsigned(args.last("period"), periodMs, 3600000) || periodMs == 0))
        return complain("--period takes 1 to 3600000 ms", kExitUsage);
    if (args.has("count") && (!periodMs || !zcli::parseUnsigned(args.last("count"), rounds, UINT64_MAX) || rounds == 0))
        return complain("--count takes a number of rounds above 0, with --period", kExitUsage);
    if (periodMs && !args.has("count"))
        rounds = 0;
    for (const std::string& note : options.notes)
        std::fprintf(stderr, "zorvik: note: %s\n", zcli::withoutControls(note).c_str());
    Session session;
    if (int rc = session.open(global))
        return rc;

    int exitCode = kExitOk;
    auto nextRound = std::chrono::steady_clock::now();
    bool stop = false;
    for (uint64_t round = 0; (rounds == 0 || round < rounds) && !stop && !interrupted(); ++round) {
        if (round > 0) {
            nextRound += std::chrono::milliseconds(periodMs);
            while (!interrupted() && std::chrono::steady_clock::now() < nextRound)
                std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(
                    nextRound - std::chrono::steady_clock::now(), std::chrono::milliseconds(50)));
            if (interrupted())
                break;
        }
        for (size_t i = 0; i < options.frames.size(); ++i) {
            const ZORVIK_Frame& frame = options.frames[i];
            if (interrupted()) {
                complain("interrupted: " + std::to_string(options.frames.size() - i) + " frame(s) not sent");
                stop = true;
                break;
            }
            ZORVIK_TxResult result;
            int32_t rc;
            bool cancelled;
            {
                // The call waits for the acknowledgement and its retries (up to 25 s) without
                // looking at Ctrl-C; the watch takes the frame back so that the call returns at once.
                InterruptWatch watch([&session] { ZORVIK_AbortTx(session.handle()); });
                rc = ZORVIK_SendFrame(session.handle(), &frame, options.timeoutMs, options.retries, &result);
                cancelled = watch.fired();
            }
            if (rc != ZORVIK_OK)
                return fail("ZORVIK_SendFrame", rc);
            std::printf("%s  status %d (%s)  retries %d  time %" PRIu64 " us", hostcan::formatFrame(frame).c_str(),
                        result.status, hostcan::txStatusName(result.status).c_str(), result.retries,
                        result.timestampUs);
            if (result.errorCode != 0)
                std::printf("  error %u", result.errorCode);
            std::printf("\n");
            std::fflush(stdout);
            if (cancelled && result.status != ZORVIK_TX_ACKNOWLEDGED) {
                // An interruption ends the run as it ends every command: not a failure of the frames.
                const size_t left = options.frames.size() - i - 1;
                complain("interrupted: " + zcli::formatFrame(frame) +
                         (result.status == ZORVIK_TX_CANCELLED ? " was cancelled before it was sent"
                                                               : " was cancelled while it waited for its "
                                                                 "acknowledgement (it was written and may have "
                                                                 "reached the bus)") +
                         (left > 0 ? "; " + std::to_string(left) + " frame(s) not sent" : std::string()));
                stop = true;
                break;
            }
            if (result.status != ZORVIK_TX_ACKNOWLEDGED)
                exitCode = kExitFailure;
        }
    }

    if (options.listenMs > 0 && !interrupted()) {
        // Show what the bus sent back meanwhile (an echoing peer's copy, replies), candump style.
        ZORVIK_Frame frames[64];
        zcli::ScreenFormatter screen;
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(options.listenMs);
        while (!interrupted()) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
            if (left.count() <= 0)
                break;
            uint32_t n = 0;
            int32_t rc = ZORVIK_ReceiveBatch(session.handle(), frames, 64, &n, static_cast<int32_t>(left.count()));
            if (rc == ZORVIK_TIMEOUT)
                break;
            if (rc != ZORVIK_OK)
                return fail("ZORVIK_ReceiveBatch", rc);
            for (uint32_t i = 0; i < n; ++i)
                std::printf("%s\n", screen.line(hostcan::toSocketCan(frames[i]), frames[i].channel).c_str());
            std::fflush(stdout);
        }
    }
    if (exitCode != kExitOk)
        complain("not every frame was acknowledged");
    return exitCode;
}

} // namespace ztool
