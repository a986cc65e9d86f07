// Feeds frames to ZORVIK_SendBatch and collects their results: the library admits only as many
// frames as it has room for results, so a partial acceptance is answered by draining results and
// offering the rest again. Used by gen and replay.
#pragma once

#include <zorvik.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace ztool {

// Frames offered per call at most: large enough to keep the adapter busy, small enough that
// Ctrl-C is noticed at once.
constexpr uint32_t kBurst = 256;
// Every frame gets its result within the transport's acknowledgement deadline (5 s) and its
// retries; this is a generous bound on the wait for the last ones.
constexpr uint32_t kResultWaitMs = 30000;

struct TxTally {
    uint64_t sent = 0; // accepted by the library
    uint64_t acknowledged = 0;
    uint64_t failed = 0;    // write failed
    uint64_t cancelled = 0;
    uint64_t timedOut = 0;  // not acknowledged
    uint64_t other = 0;
    uint64_t dropped = 0;   // offered, but the queue was full (never sent)
    uint64_t results() const { return acknowledged + failed + cancelled + timedOut + other; }
    uint64_t outstanding() const { return sent > results() ? sent - results() : 0; }
    // Some frame did not get through: it failed, timed out, had another result, is still without
    // one, or was cancelled without an interruption to explain it.
    bool shortfall(bool interrupted) const
    {
        return failed > 0 || timedOut > 0 || other > 0 || outstanding() > 0 || (cancelled > 0 && !interrupted);
    }
};

// The three library calls the pump makes. The tool passes the library's own (txCallsOfLibrary,
// defined apart from the pump so that the pump's tests link without the library); the tests pass
// stand-ins.
struct TxCalls {
    int32_t(ZORVIK_CALL* sendBatch)(ZORVIK_Handle, const ZORVIK_Frame*, uint32_t, uint32_t*, uint32_t*);
    int32_t(ZORVIK_CALL* readTxResults)(ZORVIK_Handle, ZORVIK_TxResult*, uint32_t, uint32_t*, int32_t);
    int32_t(ZORVIK_CALL* cancelTx)(ZORVIK_Handle);
};
TxCalls txCallsOfLibrary();

class TxPump {
public:
    TxPump(ZORVIK_Handle handle, const TxCalls& calls);

    // Queues all frames, draining results whenever the library is full. Returns 0, or the failing
    // call's code (then failedCall names it); stops early, returning 0, when interrupted. When a
    // send call fails (the adapter lost, transmission stopped by a write that failed or a frame
    // that went unacknowledged), the results of the frames already taken are collected before it
    // returns. roomWaitMs >= 0 bounds the wait for room: when no frame found room for that long,
    // it returns ZORVIK_PARTIAL (failedCall "ZORVIK_SendBatch"), the rest not queued.
    int32_t submit(const ZORVIK_Frame* frames, uint32_t count, int32_t roomWaitMs = -1);
    // Offers the frames once and takes the results available; the frames that found no room are
    // not offered again but counted as dropped. Returns 0 or the failing call's code (results
    // collected as by submit).
    int32_t offer(const ZORVIK_Frame* frames, uint32_t count);
    // Collects the results available now, waiting up to timeoutMs for the first one.
    int32_t drain(int32_t timeoutMs);
    // Collects results while it waits until `due` (a frame's send time), or until interrupted.
    // The wait ends on time to well under a millisecond without polling: whole milliseconds are
    // spent waiting for results inside the library, the rest asleep. Returns 0 or the failing
    // call's code.
    int32_t waitUntil(std::chrono::steady_clock::time_point due);
    // After an interruption: takes back frames not yet sent (they come back cancelled).
    int32_t cancelQueued();
    // Waits until every accepted frame has its result, or until limitMs passes or a second
    // interruption. Returns 0 or the failing call's code.
    int32_t finish(uint32_t limitMs);
    // After a call failed, whatever the error: the library still hands out a result for every
    // frame it had taken (once the adapter is gone it reports NOT_CONNECTED from
    // ZORVIK_ReadTxResults only when none is left); reads them until every accepted frame has
    // its result, reading fails, or limitMs passes. Waits only once: a later call returns at
    // once. Keeps failedCall.
    void collectOutstanding(uint32_t limitMs);

    const TxTally& tally() const { return tally_; }
    const char* failedCall() const { return failedCall_; }
    // Seconds from the first accepted frame to the latest result.
    double elapsedSeconds() const;
    std::string summary() const;

private:
    ZORVIK_Handle handle_;
    TxCalls calls_;
    TxTally tally_;
    std::vector<uint32_t> trackIds_;
    std::vector<ZORVIK_TxResult> results_;
    const char* failedCall_ = "";
    bool started_ = false;
    bool collected_ = false; // collectOutstanding ran
    std::chrono::steady_clock::time_point first_;
    std::chrono::steady_clock::time_point last_;
};

} // namespace ztool
