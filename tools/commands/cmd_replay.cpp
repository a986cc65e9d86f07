// replay: a candump log sent again with its original spacing, as canplayer sends it: lines without
// a frame are passed over, frames the adapter or the session cannot send are skipped and counted,
// and canplayer's interface assignments choose which recorded interface goes to can0.
#include "commands.h"
#include "log_file.h"
#include "session.h"
#include "tx_pump.h"

#include "cli/dump_format.h"
#include "cli/files.h"
#include <hostcan/frame_text.h>
#include "cli/log_reader.h"

#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <map>
#include <vector>

namespace ztool {

namespace {

using Clock = std::chrono::steady_clock;
using Result = zcli::LogReader::Result;

// After the last result, frames of the bus (an echo) may still be on their way.
constexpr uint32_t kCaptureQuietMs = 500;

// What was passed over, by kind, with the first case of each for the summary.
class SkipTally {
public:
    void noFrame() { ++noFrame_; }
    void frame(const std::string& kind, const std::string& example)
    {
        Entry& e = kinds_[kind];
        if (e.count++ == 0)
            e.example = example;
        ++frames_;
    }
    uint64_t frames() const { return frames_; }
    // One line per kind, for the summary.
    std::string text() const
    {
        std::string out;
        for (const auto& k : kinds_) {
            out += "skipped " + std::to_string(k.second.count) + " " + k.first;
            if (!k.second.example.empty())
                out += " (first: " + k.second.example + ")";
            out += "\n";
        }
        if (noFrame_ > 0)
            out += "passed over " + std::to_string(noFrame_) + " line(s) without a frame (comments, DROPCOUNT)\n";
        return out;
    }

private:
    struct Entry {
        uint64_t count = 0;
        std::string example;
    };
    std::map<std::string, Entry> kinds_;
    uint64_t noFrame_ = 0;
    uint64_t frames_ = 0;
};

std::string skipKind(zcli::LogReader::Skip skip)
{
    switch (skip) {
    case zcli::LogReader::Skip::ErrorFrame: return "error frame(s), which the adapter cannot send";
    case zcli::LogReader::Skip::Esi: return "frame(s) with the error state indicator (ESI), which the adapter cannot send";
    case zcli::LogReader::Skip::NotAsWritten: return "frame(s) the adapter cannot send as written";
    case zcli::LogReader::Skip::Session: break;
    }
    return "frame(s) the session cannot send";
}

// One line of the log, as the replay acts on it.
struct Item {
    enum Kind { Send, Print, End, Error } kind = End;
    zcli::LogRecord record;
    std::string line;
};

// Reads the log and sorts each line: frames for can0, lines for stdout, and what is passed over
// (counted in the tally when one is given).
class LogWalker {
public:
    LogWalker(zcli::LogReader& reader, const zcli::ReplayOptions& options) : reader_(reader), options_(options) {}

    // The next frame to send or line to print; timeUs of every timed line read on the way is
    // handed to onTime, so that pauses are measured over every line, as canplayer does.
    template <typename OnTime>
    Item next(SkipTally* tally, std::string& error, OnTime onTime)
    {
        Item item;
        while (true) {
            const Result r = reader_.next(item.record, error);
            if (r == Result::End) {
                item.kind = Item::End;
                return item;
            }
            if (r == Result::Error) {
                item.kind = Item::Error;
                return item;
            }
            if (r == Result::NoFrame) {
                if (tally)
                    tally->noFrame();
                continue;
            }
            onTime(item.record.timeUs);
            const std::string target = options_.targetOf(item.record.interface);
            if (target == "stdout") {
                item.kind = Item::Print;
                item.line = reader_.line();
                return item;
            }
            if (target.empty()) {
                if (tally)
                    tally->frame("frame(s) of " + item.record.interface + ", which is not sent here (" +
                                     (options_.assignments.empty() ? "the adapter's channel is can0; send them on it "
                                                                     "with can0=" + item.record.interface
                                                                   : std::string("not assigned")) + ")",
                                 "");
                continue;
            }
            if (r == Result::Skipped) {
                if (tally)
                    tally->frame(skipKind(reader_.skip()), reader_.why());
                continue;
            }
            item.kind = Item::Send;
            return item;
        }
    }

private:
    zcli::LogReader& reader_;
    const zcli::ReplayOptions& options_;
};

// Goes through the whole log once without keeping it: a line that cannot be read sends nothing,
// and a log of any size needs memory for one line only. Counts what will be sent and skipped.
bool checkLog(zcli::LogReader& reader, const zcli::ReplayOptions& options, SkipTally& tally, uint64_t& usable,
              std::string& error)
{
    usable = 0;
    LogWalker walker(reader, options);
    while (true) {
        Item item = walker.next(&tally, error, [](uint64_t) {});
        if (item.kind == Item::Error)
            return false;
        if (item.kind == Item::End)
            break;
        ++usable;
    }
    if (usable == 0) {
        error = "'" + options.file + "' holds no frames to send" + (tally.frames() > 0 ? ":\n" + tally.text() : "");
        if (!error.empty() && error.back() == '\n')
            error.pop_back();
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

// When each line is due: its distance from the first line of the loop, less the pauses left out
// with -s, and no sooner than -g after the frame before.
class Schedule {
public:
    explicit Schedule(const zcli::ReplayOptions& options) : options_(options) {}
    void startLoop()
    {
        started_ = false;
        skippedUs_ = 0;
    }
    void seen(uint64_t timeUs)
    {
        if (!started_) {
            started_ = true;
            start_ = Clock::now();
            firstUs_ = timeUs;
            previousUs_ = timeUs;
            return;
        }
        if (options_.skipGapsS > 0 && timeUs > previousUs_ &&
            static_cast<double>(timeUs - previousUs_) > options_.skipGapsS * 1e6)
            skippedUs_ += timeUs - previousUs_;
        if (timeUs > previousUs_)
            previousUs_ = timeUs;
    }
    // The due time of a line read (seen) last with this time stamp.
    Clock::time_point dueAt(uint64_t timeUs) const
    {
        // Without the log's timing a frame is due at once.
        Clock::time_point due = Clock::time_point::min();
        if (!options_.ignoreTiming) {
            uint64_t offset = timeUs > firstUs_ ? timeUs - firstUs_ : 0;
            offset = offset > skippedUs_ ? offset - skippedUs_ : 0;
            due = start_ + std::chrono::microseconds(offset);
        }
        if (options_.gapMs > 0 && sentAny_) {
            const auto earliest = lastSent_ + std::chrono::microseconds(static_cast<int64_t>(options_.gapMs * 1000));
            if (earliest > due)
                due = earliest;
        }
        return due;
    }
    void sent()
    {
        sentAny_ = true;
        lastSent_ = Clock::now();
    }

private:
    const zcli::ReplayOptions& options_;
    bool started_ = false;
    Clock::time_point start_;
    uint64_t firstUs_ = 0;
    uint64_t previousUs_ = 0;
    uint64_t skippedUs_ = 0;
    bool sentAny_ = false;
    Clock::time_point lastSent_;
};

} // namespace

int runReplay(const zcli::GlobalOptions& global, const zcli::ParsedArgs& args)
{
    zcli::ReplayOptions options;
    std::string error;
    if (!zcli::parseReplayOptions(args, options, error))
        return complain(error, kExitUsage);
    const bool fd = global.config.mode == ZORVIK_MODE_FD;
    const bool standardInput = options.file == "-";
    zcli::LogReader reader;
    if (!reader.open(options.file, fd, error))
        return complain(error);
    // A file is read and checked whole first, so a line that cannot be read sends nothing; then
    // it is read again as it is sent, so it must be a file that can be read twice. Standard input
    // is checked as it comes.
    SkipTally tally;
    if (!standardInput) {
        if (!zcli::isRegularFile(options.file))
            return complain("'" + options.file +
                            "' is not a regular file; replay reads a log twice (to check it, then to send it): "
                            "give - to read standard input once");
        uint64_t usable = 0;
        if (!checkLog(reader, options, tally, usable, error))
            return complain(error);
    }
    // Opening the capture truncates it: it must not be the log itself under another name.
    if (!options.captureFile.empty() && !standardInput && zcli::sameFile(options.captureFile, options.file))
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
    LogWalker walker(reader, options);
    Schedule schedule(options);

    std::vector<ZORVIK_Frame> batch;
    batch.reserve(kBurst);
    std::string printed;
    int32_t rc = ZORVIK_OK;
    const char* failedCall = "";
    std::string readError; // the log could not be read again as it was checked
    uint64_t loopsDone = 0;
    unsigned stoppedAtLine = 0;
    auto stopped = [&] { return rc != ZORVIK_OK || !readError.empty() || captureFile.failed(); };
    for (uint64_t loop = 0; (options.loops == 0 || loop < options.loops) && !interrupted() && !stopped(); ++loop) {
        if (!standardInput && !reader.rewind(readError))
            break;
        schedule.startLoop();
        // Lines of a file are counted by the check; standard input is counted as it is read.
        SkipTally* counting = standardInput ? &tally : nullptr;
        auto fetch = [&] {
            return walker.next(counting, readError, [&](uint64_t timeUs) { schedule.seen(timeUs); });
        };
        Item pending = fetch();
        if (pending.kind == Item::End && !standardInput && readError.empty())
            readError = "'" + options.file + "' changed while it was replayed: it holds no frames now";
        while ((pending.kind == Item::Send || pending.kind == Item::Print) && !interrupted()) {
            batch.clear();
            printed.clear();
            const auto now = Clock::now();
            // Every frame that is due goes out in one call; frames out of order in the log are due
            // at once. With a gap, one frame at a time.
            while ((pending.kind == Item::Send || pending.kind == Item::Print) && batch.size() < kBurst) {
                if (schedule.dueAt(pending.record.timeUs) > now || (options.gapMs > 0 && !batch.empty()))
                    break;
                if (pending.kind == Item::Print) {
                    printed += pending.line + "\n";
                } else {
                    batch.push_back(pending.record.frame);
                    if (options.verbose)
                        printed += "can0 (" + pending.record.interface + ") " +
                                   zcli::formatLongFrame(hostcan::toSocketCan(pending.record.frame), true, false) + "\n";
                    schedule.sent();
                }
                pending = fetch();
            }
            if (!printed.empty() && !writeStdout(printed)) {
                readError = "standard output failed";
                break;
            }
            if (pending.kind == Item::Error) {
                stoppedAtLine = reader.lineNumber();
                break; // nothing more is sent from a log that no longer reads as it did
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
            if (captureFile.failed())
                break;
            if ((pending.kind == Item::Send || pending.kind == Item::Print) && batch.empty() && printed.empty()) {
                const auto due = schedule.dueAt(pending.record.timeUs);
                const auto now = Clock::now();
                const auto wait = due > now ? std::chrono::duration_cast<std::chrono::milliseconds>(due - now).count() : 0;
                rc = pump.drain(static_cast<int32_t>(wait > 10 ? 10 : wait));
                if (rc != ZORVIK_OK) {
                    failedCall = pump.failedCall();
                    break;
                }
            }
        }
        if (pending.kind == Item::Error && readError.empty())
            readError = "reading stopped";
        if (interrupted() && stoppedAtLine == 0)
            stoppedAtLine = reader.lineNumber();
        if (!interrupted() && !stopped())
            ++loopsDone;
    }

    int exitCode = kExitOk;
    if (rc == ZORVIK_OK) {
        if ((interrupted() || stopped()) && pump.tally().outstanding() > 0)
            rc = pump.cancelQueued();
        const auto end = Clock::now() + std::chrono::milliseconds(kResultWaitMs);
        while (rc == ZORVIK_OK && pump.tally().outstanding() > 0 && Clock::now() < end) {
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
    std::string summary = pump.summary() + "\n";
    if (interrupted())
        summary += "interrupted at line " + std::to_string(stoppedAtLine) + " of " +
                   (standardInput ? std::string("standard input") : "'" + options.file + "'") +
                   (options.loops != 1 ? ", in loop " + std::to_string(loopsDone + 1) : std::string()) +
                   ": the rest was not sent\n";
    summary += tally.text();
    std::fputs(summary.c_str(), stdout);
    if (!options.captureFile.empty())
        std::printf(captureFile.failed() ? "%" PRIu64 " frame(s) received, the capture %s is incomplete\n"
                                         : "%" PRIu64 " frame(s) received, written to %s\n",
                    capture.count(), options.captureFile.c_str());
    std::fflush(stdout);
    if (exitCode == kExitOk && pump.tally().shortfall(interrupted()))
        exitCode = complain("not every frame was acknowledged");
    if (exitCode == kExitOk && options.strict && tally.frames() > 0)
        exitCode = complain(std::to_string(tally.frames()) + " frame(s) of the log were skipped (--strict)");
    return exitCode;
}

} // namespace ztool
