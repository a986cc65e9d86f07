// send: frames in cansend syntax, one at a time, each waiting for its acknowledgement.
#include "commands.h"
#include "session.h"

#include "cli/dump_format.h"
#include <hostcan/codes.h>
#include <hostcan/frame_text.h>

#include <chrono>
#include <cinttypes>
#include <cstdio>

namespace ztool {

// Succeeds only when every frame came back acknowledged. A failing library call ends the run at
// once; a frame that merely goes unacknowledged is remembered in exitCode, and the frames after it
// are still sent.
int runSend(const zcli::GlobalOptions& global, const zcli::ParsedArgs& args)
{
    zcli::SendOptions options;
    std::string error;
    // Every frame is checked before the adapter is opened: a typo sends nothing.
    if (!zcli::parseSendOptions(args, global.config.mode == ZORVIK_MODE_FD, options, error))
        return complain(error, kExitUsage);
    for (const std::string& note : options.notes)
        std::fprintf(stderr, "zorvik: note: %s\n", note.c_str());
    Session session;
    if (int rc = session.open(global))
        return rc;

    int exitCode = kExitOk;
    for (const ZORVIK_Frame& frame : options.frames) {
        ZORVIK_TxResult result;
        int32_t rc = ZORVIK_SendFrame(session.handle(), &frame, options.timeoutMs, options.retries, &result);
        if (rc != ZORVIK_OK)
            return fail("ZORVIK_SendFrame", rc);
        std::printf("%s  status %d (%s)  retries %d  time %" PRIu64 " us", hostcan::formatFrame(frame).c_str(),
                    result.status, hostcan::txStatusName(result.status).c_str(), result.retries, result.timestampUs);
        if (result.errorCode != 0)
            std::printf("  error %u", result.errorCode);
        std::printf("\n");
        // The next send may block for its whole timeout and retries, so the line is pushed out
        // first; through a pipe it would otherwise sit in the buffer.
        std::fflush(stdout);
        if (result.status != ZORVIK_TX_ACKNOWLEDGED)
            exitCode = kExitFailure;
    }

    if (options.listenMs > 0) {
        // Show what the bus sent back meanwhile (an echoing peer's copy, replies), candump style.
        ZORVIK_Frame frames[64];
        zcli::ScreenFormatter screen;
        // One deadline serves the whole window, and each receive gets only what is left of it.
        // With listenMs 500 and a batch handled by 120 ms, the next call waits at most 380 ms, so
        // steady traffic cannot prolong the listening.
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(options.listenMs);
        while (!interrupted()) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
            if (left.count() <= 0)
                break;
            uint32_t n = 0;
            int32_t rc = ZORVIK_ReceiveBatch(session.handle(), frames, 64, &n, static_cast<int32_t>(left.count()));
            // The call was given all the remaining time, so a timeout means the window is over and
            // is no error.
            if (rc == ZORVIK_TIMEOUT)
                break;
            if (rc != ZORVIK_OK)
                return fail("ZORVIK_ReceiveBatch", rc);
            for (uint32_t i = 0; i < n; ++i)
                std::printf("%s\n", screen.line(hostcan::toSocketCan(frames[i]), frames[i].channel).c_str());
            std::fflush(stdout);
        }
    }
    // Reported after the listening, so the summary stands last; the exit code was settled in the
    // send loop.
    if (exitCode != kExitOk)
        complain("not every frame was acknowledged");
    return exitCode;
}

} // namespace ztool
