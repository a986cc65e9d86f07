#include "tx_pump.h"

#include "console.h"

#include <cstdio>
#include <thread>

namespace ztool {

TxPump::TxPump(ZORVIK_Handle handle, const TxCalls& calls) : handle_(handle), calls_(calls), results_(1024) {}

// Reads buffer by buffer until one comes back short. With 1500 results waiting, the first read
// takes 1024 and the second 476, which ends the loop. Only the first read waits, and running into
// its timeout counts as success.
int32_t TxPump::drain(int32_t timeoutMs)
{
    while (true) {
        uint32_t n = 0;
        int32_t rc = calls_.readTxResults(handle_, results_.data(), static_cast<uint32_t>(results_.size()), &n,
                                          timeoutMs);
        if (rc == ZORVIK_TIMEOUT)
            return ZORVIK_OK;
        if (rc != ZORVIK_OK) {
            failedCall_ = "ZORVIK_ReadTxResults";
            return rc;
        }
        for (uint32_t i = 0; i < n; ++i) {
            switch (results_[i].status) {
            case ZORVIK_TX_ACKNOWLEDGED: ++tally_.acknowledged; break;
            case ZORVIK_TX_WRITE_FAILED: ++tally_.failed; break;
            case ZORVIK_TX_CANCELLED: ++tally_.cancelled; break;
            case ZORVIK_TX_NOT_ACKNOWLEDGED: ++tally_.timedOut; break;
            default: ++tally_.other; break;
            }
        }
        // Moves only when results arrive, so an idle wait at the end does not stretch the elapsed
        // time or lower the rate.
        if (n > 0)
            last_ = std::chrono::steady_clock::now();
        if (n < results_.size())
            return ZORVIK_OK;
        timeoutMs = 0; // a full buffer: more may be waiting
    }
}

int32_t TxPump::waitUntil(std::chrono::steady_clock::time_point due)
{
    using namespace std::chrono;
    while (!interrupted()) {
        const auto left = due - steady_clock::now();
        if (left <= steady_clock::duration::zero())
            return ZORVIK_OK;
        // The library's wait takes whole milliseconds: a shorter rest is slept, not polled.
        const auto wholeMs = duration_cast<milliseconds>(left).count();
        if (wholeMs == 0) {
            // Some platforms' sleeps end on their own timer, a little before the steady
            // clock's time (seen under Wine): the loop looks again rather than end early.
            std::this_thread::sleep_until(due);
            continue;
        }
        // Bounded, so that an interruption is seen soon.
        const int32_t rc = drain(static_cast<int32_t>(wholeMs > 20 ? 20 : wholeMs));
        if (rc != ZORVIK_OK)
            return rc;
    }
    return ZORVIK_OK;
}

int32_t TxPump::offer(const ZORVIK_Frame* frames, uint32_t count)
{
    if (trackIds_.size() < count)
        trackIds_.resize(count);
    uint32_t accepted = 0;
    int32_t rc = calls_.sendBatch(handle_, frames, count, trackIds_.data(), &accepted);
    if (rc != ZORVIK_OK && rc != ZORVIK_PARTIAL) {
        failedCall_ = "ZORVIK_SendBatch";
        collectOutstanding(kResultWaitMs);
        return rc;
    }
    if (accepted > 0 && !started_) {
        started_ = true;
        first_ = std::chrono::steady_clock::now();
        last_ = first_;
    }
    tally_.sent += accepted;
    tally_.dropped += count - accepted;
    return drain(0);
}

int32_t TxPump::submit(const ZORVIK_Frame* frames, uint32_t count, int32_t roomWaitMs)
{
    if (trackIds_.size() < count)
        trackIds_.resize(count);
    uint32_t done = 0;
    auto lastProgress = std::chrono::steady_clock::now();
    while (done < count && !interrupted()) {
        uint32_t accepted = 0;
        int32_t rc = calls_.sendBatch(handle_, frames + done, count - done, trackIds_.data(), &accepted);
        if (rc != ZORVIK_OK && rc != ZORVIK_PARTIAL) {
            failedCall_ = "ZORVIK_SendBatch";
            collectOutstanding(kResultWaitMs);
            return rc;
        }
        if (accepted > 0 && !started_) {
            started_ = true;
            first_ = std::chrono::steady_clock::now();
            last_ = first_;
        }
        tally_.sent += accepted;
        done += accepted;
        if (accepted > 0)
            lastProgress = std::chrono::steady_clock::now();
        // Room for results comes back as results are read; wait for some when nothing fitted.
        rc = drain(done < count ? 20 : 0);
        if (rc != ZORVIK_OK)
            return rc;
        // Only an offer that found no room counts against the bound.
        if (done < count && accepted == 0 && roomWaitMs >= 0 &&
            std::chrono::steady_clock::now() - lastProgress >= std::chrono::milliseconds(roomWaitMs)) {
            failedCall_ = "ZORVIK_SendBatch";
            return ZORVIK_PARTIAL;
        }
    }
    return ZORVIK_OK;
}

int32_t TxPump::cancelQueued()
{
    int32_t rc = calls_.cancelTx(handle_);
    if (rc != ZORVIK_OK)
        failedCall_ = "ZORVIK_CancelTx";
    return rc;
}

int32_t TxPump::finish(uint32_t limitMs)
{
    // The deadline is tested between drains of up to 50 ms, so the wait may overrun by about one
    // such slice. A limit of 0 reads nothing.
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMs);
    while (tally_.outstanding() > 0 && std::chrono::steady_clock::now() < end) {
        int32_t rc = drain(50);
        if (rc != ZORVIK_OK)
            return rc;
    }
    return ZORVIK_OK;
}

void TxPump::collectOutstanding(uint32_t limitMs)
{
    if (collected_)
        return;
    collected_ = true;
    const char* failedCall = failedCall_;
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMs);
    while (tally_.outstanding() > 0 && std::chrono::steady_clock::now() < end) {
        if (drain(50) != ZORVIK_OK)
            break; // NOT_CONNECTED after a loss: nothing is left to read
    }
    failedCall_ = failedCall;
}

double TxPump::elapsedSeconds() const
{
    if (!started_)
        return 0;
    return std::chrono::duration<double>(last_ - first_).count();
}

std::string TxPump::summary() const
{
    auto n = [](uint64_t v) { return std::to_string(v); };
    const double seconds = elapsedSeconds();
    // Guards the division when nothing was accepted or no result has come yet. Otherwise 500
    // acknowledged frames in 2 s give 250 frames/s; failed and cancelled ones do not count.
    const double rate = seconds > 0 ? static_cast<double>(tally_.acknowledged) / seconds : 0;
    std::string out = "sent " + n(tally_.sent) + ", acknowledged " + n(tally_.acknowledged) + ", failed " +
                      n(tally_.failed) + ", cancelled " + n(tally_.cancelled) + ", timed out " + n(tally_.timedOut);
    if (tally_.other > 0)
        out += ", other " + n(tally_.other);
    if (tally_.outstanding() > 0)
        out += ", without result " + n(tally_.outstanding());
    if (tally_.dropped > 0)
        out += ", dropped " + n(tally_.dropped) + " (queue full)";
    char tail[64];
    std::snprintf(tail, sizeof tail, " in %.3f s, %.0f frames/s", seconds, rate);
    return out + tail;
}

} // namespace ztool
