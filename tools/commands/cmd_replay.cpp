// replay: a candump log sent again with its original spacing (canplayer).
#include "commands.h"
#include "log_file.h"
#include "session.h"
#include "tx_pump.h"

#include "cli/dump_format.h"
#include "cli/frame_text.h"

#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <fstream>
#include <vector>

namespace ztool {

namespace {

// After the last result, frames of the bus (an echo) may still be on their way.
constexpr uint32_t kCaptureQuietMs = 500;

bool readLog(const std::string& path, bool fdSession, std::vector<zcli::LogRecord>& records, std::string& error)
{
    std::ifstream in(path);
    if (!in) {
        error = "cannot read '" + path + "'";
        return false;
    }
    std::string line;
    unsigned number = 0;
    while (std::getline(in, line)) {
        ++number;
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (line.find_first_not_of(" \t") == std::string::npos)
            continue;
        zcli::LogRecord r;
        std::string why;
        if (!zcli::parseLogLine(line, r, why)) {
            error = path + ":" + std::to_string(number) + ": " + why;
            return false;
        }
        // Every interface of the log goes to the one channel of the session.
        r.frame.channel = 0;
        r.frame.timestampUs = 0;
        why = zcli::frameRejection(r.frame, fdSession);
        if (!why.empty()) {
            error = path + ":" + std::to_string(number) + ": cannot send " + zcli::formatFrame(r.frame) + ": " + why;
            return false;
        }
        records.push_back(r);
    }
    if (in.bad()) {
        error = "reading '" + path + "' failed";
        return false;
    }
    if (records.empty()) {
        error = "'" + path + "' holds no frames";
        return false;
    }
    return true;
}

// Writes received frames to the capture file, if there is one.
class Capture {
public:
    Capture(ZORVIK_Handle handle, LogFile& file) : handle_(handle), file_(file) { stamper_.setAnchor(zcli::wallClockEpochUs()); }
    // Takes what has arrived; returns the number of frames or a negative code.
    int64_t poll(int32_t timeoutMs)
    {
        if (!file_.isOpen())
            return 0;
        uint32_t n = 0;
        int32_t rc = ZORVIK_ReceiveBatch(handle_, frames_, 256, &n, timeoutMs);
        if (rc == ZORVIK_TIMEOUT)
            return 0;
        if (rc != ZORVIK_OK)
            return rc;
        for (uint32_t i = 0; i < n; ++i)
            file_.write(zcli::formatLogLine(stamper_.epochUs(frames_[i].timestampUs), frames_[i]));
        count_ += n;
        return n;
    }
    uint64_t count() const { return count_; }

private:
    ZORVIK_Handle handle_;
    LogFile& file_;
    zcli::TimeStamper stamper_{zcli::TimeMode::None};
    ZORVIK_Frame frames_[256];
    uint64_t count_ = 0;
};

} // namespace

int runReplay(const zcli::GlobalOptions& global, const zcli::ParsedArgs& args)
{
    zcli::ReplayOptions options;
    std::string error;
    if (!zcli::parseReplayOptions(args, options, error))
        return complain(error, kExitUsage);
    // The whole log is read and checked first: a bad line sends nothing.
    std::vector<zcli::LogRecord> records;
    if (!readLog(options.file, global.config.mode == ZORVIK_MODE_FD, records, error))
        return complain(error);
    LogFile captureFile;
    if (!options.captureFile.empty() && !captureFile.open(options.captureFile, error))
        return complain(error);

    Session session;
    if (int rc = session.open(global))
        return rc;
    TxPump pump(session.handle());
    Capture capture(session.handle(), captureFile);

    std::vector<ZORVIK_Frame> batch;
    int32_t rc = ZORVIK_OK;
    const char* failedCall = "";
    for (uint64_t loop = 0; (options.loops == 0 || loop < options.loops) && !interrupted() && rc == ZORVIK_OK; ++loop) {
        const auto start = std::chrono::steady_clock::now();
        const uint64_t firstUs = records.front().timeUs;
        // When a record is due: its distance from the first record, from the start of this loop.
        auto dueAt = [&](size_t i) {
            const uint64_t offset = records[i].timeUs > firstUs ? records[i].timeUs - firstUs : 0;
            return start + std::chrono::microseconds(offset);
        };
        size_t next = 0;
        while (next < records.size() && !interrupted()) {
            batch.clear();
            const auto now = std::chrono::steady_clock::now();
            // Every frame that is due goes out in one call; frames out of order in the log are due at once.
            while (next < records.size() && batch.size() < kBurst) {
                if (!options.ignoreTiming && dueAt(next) > now)
                    break;
                batch.push_back(records[next].frame);
                ++next;
            }
            if (!batch.empty()) {
                rc = pump.submit(batch.data(), static_cast<uint32_t>(batch.size()));
                if (rc != ZORVIK_OK) {
                    failedCall = pump.failedCall();
                    break;
                }
            }
            int64_t got = capture.poll(0);
            if (got < 0) {
                rc = static_cast<int32_t>(got);
                failedCall = "ZORVIK_ReceiveBatch";
                break;
            }
            if (next < records.size() && batch.empty()) {
                auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(dueAt(next) - std::chrono::steady_clock::now());
                rc = pump.drain(static_cast<int32_t>(wait.count() > 10 ? 10 : (wait.count() < 0 ? 0 : wait.count())));
                if (rc != ZORVIK_OK) {
                    failedCall = pump.failedCall();
                    break;
                }
            }
        }
    }

    int exitCode = kExitOk;
    if (rc == ZORVIK_OK) {
        if (interrupted() && pump.tally().outstanding() > 0)
            rc = pump.cancelQueued();
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(kResultWaitMs);
        while (rc == ZORVIK_OK && pump.tally().outstanding() > 0 && std::chrono::steady_clock::now() < end) {
            rc = pump.drain(20);
            if (rc == ZORVIK_OK) {
                int64_t got = capture.poll(0);
                if (got < 0)
                    rc = static_cast<int32_t>(got);
            }
        }
        failedCall = rc != ZORVIK_OK ? pump.failedCall() : "";
        // Let the last frames of the bus arrive, then stop.
        while (rc == ZORVIK_OK && captureFile.isOpen() && !interrupted()) {
            int64_t got = capture.poll(static_cast<int32_t>(kCaptureQuietMs));
            if (got < 0) {
                rc = static_cast<int32_t>(got);
                failedCall = "ZORVIK_ReceiveBatch";
            } else if (got == 0) {
                break;
            }
        }
    }
    if (rc != ZORVIK_OK)
        exitCode = fail(*failedCall ? failedCall : "ZORVIK_ReadTxResults", rc);
    session.close();
    if (!captureFile.close() && exitCode == kExitOk)
        exitCode = complain("writing '" + options.captureFile + "' failed");
    std::printf("%s\n", pump.summary().c_str());
    if (!options.captureFile.empty())
        std::printf("%" PRIu64 " frame(s) received, written to %s\n", capture.count(), options.captureFile.c_str());
    std::fflush(stdout);
    if (exitCode == kExitOk && pump.tally().shortfall(interrupted()))
        exitCode = complain("not every frame was acknowledged");
    return exitCode;
}

} // namespace ztool
