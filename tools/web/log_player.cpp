#include "log_player.h"

#include "cli/dump_format.h"

#include <QFileInfo>

#include <chrono>
#include <fstream>
#include <vector>

namespace zweb {

LogPlayer::LogPlayer(std::string path, LiveState& state, bool fd, const QJsonObject& timings)
    : path_(std::move(path)), state_(state), fd_(fd), info_(timings)
{
    info_.insert("log", QFileInfo(QString::fromStdString(path_)).fileName());
    info_.insert("identity", "recording " + QFileInfo(QString::fromStdString(path_)).fileName());
}

LogPlayer::~LogPlayer()
{
    stop();
}

bool LogPlayer::start(std::string& error)
{
    std::ifstream probe(path_, std::ios::binary);
    if (!probe) {
        error = "cannot read the log '" + path_ + "'";
        return false;
    }
    state_.setConnected(true);
    thread_ = std::thread([this] { run(); });
    return true;
}

void LogPlayer::stop()
{
    stop_ = true;
    if (thread_.joinable())
        thread_.join();
}

void LogPlayer::refuse(int client, int64_t ref)
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (outcomes_.size() < 256)
        outcomes_.push_back({client, ref, false, "log mode", "a recording is shown: nothing goes to a bus"});
}

std::vector<TxOutcome> LogPlayer::takeOutcomes()
{
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<TxOutcome> out(outcomes_.begin(), outcomes_.end());
    outcomes_.clear();
    return out;
}

QJsonObject LogPlayer::info() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return info_;
}

void LogPlayer::run()
{
    using Clock = std::chrono::steady_clock;
    std::ifstream in(path_, std::ios::binary);
    const Clock::time_point start = Clock::now();
    auto hostUs = [&] { return std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start).count(); };
    std::string line;
    bool first = true;
    uint64_t firstUs = 0;
    uint64_t frames = 0;
    uint64_t skipped = 0;
    uint64_t lineNo = 0;
    std::vector<ZORVIK_Frame> batch;
    auto flush = [&] {
        const int64_t us = hostUs();
        state_.addFrames(batch.data(), batch.size(), us / 1000, us);
        batch.clear();
    };
    while (!stop_ && std::getline(in, line)) {
        ++lineNo;
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (line.empty())
            continue;
        zcli::LogRecord record;
        std::string why;
        if (!zcli::parseLogLine(line, record, why)) {
            if (skipped++ == 0) {
                std::lock_guard<std::mutex> lock(mutex_);
                info_.insert("firstSkipped", QString("line %1: %2").arg(lineNo).arg(QString::fromStdString(why)));
            }
            continue;
        }
        if (first) {
            firstUs = record.timeUs;
            first = false;
        }
        ZORVIK_Frame f = record.frame;
        f.timestampUs = record.timeUs >= firstUs ? record.timeUs - firstUs : 0;
        // At the recorded pace: wait for the frame's time, handing over what is due first.
        while (!stop_ && int64_t(f.timestampUs) > hostUs()) {
            if (!batch.empty())
                flush();
            const int64_t wait = std::min<int64_t>(int64_t(f.timestampUs) - hostUs(), 20000);
            if (wait > 0)
                std::this_thread::sleep_for(std::chrono::microseconds(wait));
        }
        batch.push_back(f);
        ++frames;
        if (batch.size() >= 1024)
            flush();
    }
    if (!batch.empty())
        flush();
    std::lock_guard<std::mutex> lock(mutex_);
    info_.insert("logFrames", static_cast<double>(frames));
    info_.insert("logSkippedLines", static_cast<double>(skipped));
    info_.insert("logDone", true);
    finished_ = true;
}

} // namespace zweb
