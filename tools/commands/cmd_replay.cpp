// replay: a candump log sent again with its original spacing (canplayer).
#include "commands.h"
#include "log_file.h"
#include "session.h"
#include "tx_pump.h"

#include "cli/dump_format.h"
#include "cli/files.h"
#include "cli/frame_text.h"
#include "cli/log_reader.h"

#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <vector>

namespace ztool {

namespace {

// After the last result, frames of the bus (an echo) may still be on their way.
constexpr uint32_t kCaptureQuietMs = 500;

// Goes through the whole log once without keeping it: a bad line sends nothing, and a log of any
// size needs memory for one line only. Returns the number of frames.
bool checkLog(zcli::LogReader& reader, const std::string& path, uint64_t& frames, std::string& error)
{
    frames = 0;
    zcli::LogRecord record;
    zcli::LogReader::Result result;
    while ((result = reader.next(record, error)) == zcli::LogReader::Result::Record)
        ++frames;
    if (result == zcli::LogReader::Result::Error)
        return false;
    if (frames == 0) {
        error = "'" + path + "' holds no frames";
        return false;
    }
    return true;
}

// Writes received frames to the capture file, if there is one.
class Capture {
public:
    Capture(ZORVIK_Handle handle, LogFile& file) : handle_(handle), file_(file) { stamper_.setAnchor(zcli::wallClockEpochUs()); }
    // Takes what has arrived; returns the number of frames or a negative code. A failed write of
    // the file shows in file().failed().
    int64_t poll(int32_t timeoutMs)
    {
        if (!file_.isOpen() || file_.failed())
            return 0;
        uint32_t n = 0;
        int32_t rc = ZORVIK_ReceiveBatch(handle_, frames_, 256, &n, timeoutMs);
        if (rc == ZORVIK_TIMEOUT)
            return 0;
        if (rc != ZORVIK_OK)
            return rc;
        for (uint32_t i = 0; i < n && file_.write(zcli::formatLogLine(stamper_.epochUs(frames_[i].timestampUs), frames_[i])); ++i)
            ++count_;
        return n;
    }
    uint64_t count() const { return count_; }
    const LogFile& file() const { return file_; }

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
    const bool fd = global.config.mode == ZORVIK_MODE_FD;
    // The whole log is read and checked first: a bad line sends nothing. Then it is read again
    // as it is sent, so it must be a file that can be read twice.
    zcli::LogReader reader;
    if (!reader.open(options.file, fd, error))
        return complain(error);
    if (!zcli::isRegularFile(options.file))
        return complain("'" + options.file + "' is not a regular file; replay reads the log twice (to check it, then to send it)");
    uint64_t logFrames = 0;
    if (!checkLog(reader, options.file, logFrames, error))
        return complain(error);
    // Opening the capture truncates it: it must not be the log itself under another name.
    if (!options.captureFile.empty() && zcli::sameFile(options.captureFile, options.file))
        return complain("--capture " + options.captureFile + " is the log being replayed ('" + options.file +
                        "'); capture into another file");
    LogFile captureFile;
    if (!options.captureFile.empty() && !captureFile.open(options.captureFile, error))
        return complain(error);

    Session session;
    if (int rc = session.open(global))
        return rc;
    TxPump pump(session.handle(), txCallsOfLibrary());
    Capture capture(session.handle(), captureFile);

    std::vector<ZORVIK_Frame> batch;
    batch.reserve(kBurst);
    int32_t rc = ZORVIK_OK;
    const char* failedCall = "";
    std::string readError; // the log could not be read again as it was checked
    auto stopped = [&] { return rc != ZORVIK_OK || !readError.empty() || captureFile.failed(); };
    for (uint64_t loop = 0; (options.loops == 0 || loop < options.loops) && !interrupted() && !stopped(); ++loop) {
        zcli::LogRecord pending;
        bool have = false;
        // Reads the record after pending; false at the end of the log or on an error.
        auto advance = [&] {
            const zcli::LogReader::Result result = reader.next(pending, readError);
            have = result == zcli::LogReader::Result::Record;
            return have;
        };
        if (!reader.rewind(readError) || !advance()) {
            if (readError.empty())
                readError = "'" + options.file + "' changed while it was replayed: it holds no frames now";
            break;
        }
        const auto start = std::chrono::steady_clock::now();
        const uint64_t firstUs = pending.timeUs;
        // When a record is due: its distance from the first record, from the start of this loop.
        auto dueAt = [&](uint64_t timeUs) {
            const uint64_t offset = timeUs > firstUs ? timeUs - firstUs : 0;
            return start + std::chrono::microseconds(offset);
        };
        while (have && !interrupted()) {
            batch.clear();
            const auto now = std::chrono::steady_clock::now();
            // Every frame that is due goes out in one call; frames out of order in the log are due at once.
            while (have && batch.size() < kBurst) {
                if (!options.ignoreTiming && dueAt(pending.timeUs) > now)
                    break;
                batch.push_back(pending.frame);
                advance();
            }
            if (!readError.empty())
                break; // nothing more is sent from a log that no longer reads as it did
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
            if (captureFile.failed())
                break;
            if (have && batch.empty()) {
                auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(dueAt(pending.timeUs) - std::chrono::steady_clock::now());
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
        if ((interrupted() || stopped()) && pump.tally().outstanding() > 0)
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
        while (rc == ZORVIK_OK && captureFile.isOpen() && !captureFile.failed() && !interrupted()) {
            int64_t got = capture.poll(static_cast<int32_t>(kCaptureQuietMs));
            if (got < 0) {
                rc = static_cast<int32_t>(got);
                failedCall = "ZORVIK_ReceiveBatch";
            } else if (got == 0) {
                break;
            }
        }
    }
    // A lost adapter still settles every frame it had taken; the summary counts them.
    if (rc == ZORVIK_ERR_NOT_CONNECTED)
        pump.collectAfterLoss(kResultWaitMs);
    if (rc != ZORVIK_OK)
        exitCode = fail(*failedCall ? failedCall : "ZORVIK_ReadTxResults", rc);
    if (!readError.empty())
        exitCode = complain(readError);
    session.close();
    const bool captureWasFailing = captureFile.failed();
    if (!captureFile.close() || captureWasFailing)
        exitCode = complain(captureFile.error());
    std::printf("%s\n", pump.summary().c_str());
    if (!options.captureFile.empty())
        std::printf(captureFile.failed() ? "%" PRIu64 " frame(s) received, the capture %s is incomplete\n"
                                         : "%" PRIu64 " frame(s) received, written to %s\n",
                    capture.count(), options.captureFile.c_str());
    std::fflush(stdout);
    if (exitCode == kExitOk && pump.tally().shortfall(interrupted()))
        exitCode = complain("not every frame was acknowledged");
    return exitCode;
}

} // namespace ztool
