#include "bus_pump.h"

#include <hostcan/codes.h>
#include "cli/monitor_view.h"
#include <hostcan/numbers.h>

#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QJsonArray>
#include <QStandardPaths>
#include <QLoggingCategory>

#include <chrono>
#include <vector>

namespace zweb {

namespace {

constexpr int kStatusPollMs = 250;
constexpr int kReopenEveryMs = 500;
constexpr size_t kMaxJobs = 256;
constexpr size_t kMaxOutcomes = 1024;
constexpr size_t kMaxPending = 4096;
constexpr int kGatherMs = 5;

int64_t nowUs()
{
    using namespace std::chrono;
    static const steady_clock::time_point start = steady_clock::now();
    return duration_cast<microseconds>(steady_clock::now() - start).count();
}

QString timingText(const ZORVIK_BitTiming& t)
{
    return QString("%1 (prescaler %2, seg1 %3, seg2 %4, sjw %5)")
        .arg(QString::fromStdString(zcli::formatRate(static_cast<uint32_t>(t.bitrate))))
        .arg(t.prescaler)
        .arg(t.timeSeg1)
        .arg(t.timeSeg2)
        .arg(t.sjw);
}

} // namespace

BusPump::BusPump(const zcli::GlobalOptions& options, LiveState& state)
    : options_(options), state_(state), fd_(options.config.mode == ZORVIK_MODE_FD)
{
}

BusPump::~BusPump()
{
    stop();
}

bool BusPump::start(ZORVIK_Handle handle)
{
    handle_ = handle;
    state_.setConnected(true);
    readInfo();
    thread_ = std::thread([this] { run(); });
    return true;
}

void BusPump::stop()
{
    stop_ = true;
    if (thread_.joinable())
        thread_.join();
}

void BusPump::queue(const Job& job)
{
    std::lock_guard<std::mutex> lock(mutex_);
    // Every kind of request waits in the one bounded queue, so a page that sends faster than the
    // adapter answers is told so instead of growing the tool's memory.
    if (jobs_.size() >= kMaxJobs) {
        if (outcomes_.size() < kMaxOutcomes) // bounded as outcome() bounds it
            outcomes_.push_back({job.client, job.ref, false, "busy", "too many requests waiting; try again"});
        return;
    }
    jobs_.push_back(job);
}

void BusPump::send(const ZORVIK_Frame& frame, int client, int64_t ref)
{
    Job j;
    j.frame = frame;
    j.client = client;
    j.ref = ref;
    queue(j);
}

void BusPump::periodic(const ZORVIK_Frame& frame, uint32_t periodMs, int client, int64_t ref)
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (periodMs == 0 && periodicClient_ != client && ref < 0)
        return; // a page that goes stops only its own
    periodicFrame_ = frame;
    periodicMs_ = periodMs;
    periodicClient_ = periodMs ? client : 0;
    periodicRef_ = ref;
    if (ref >= 0)
        outcomes_.push_back({client, ref, true, periodMs ? "periodic" : "stopped",
                             periodMs ? QString("every %1 ms").arg(periodMs) : QString()});
}

void BusPump::terminator(bool on, int client, int64_t ref)
{
    Job j;
    j.kind = Job::Kind::Terminator;
    j.on = on;
    j.client = client;
    j.ref = ref;
    queue(j);
}

void BusPump::record(bool on, int client, int64_t ref)
{
    Job j;
    j.kind = Job::Kind::Record;
    j.on = on;
    j.client = client;
    j.ref = ref;
    queue(j);
}

QString BusPump::recordingsFolder() const
{
    return QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation) + "/zorvik/recordings";
}

void BusPump::startRecording(int client, int64_t ref)
{
    if (recording_) {
        outcome({client, ref, true, "recording", recordingName_ + " (already)"});
        return;
    }
    const QString folder = recordingsFolder();
    if (!QDir().mkpath(folder)) {
        outcome({client, ref, false, "cannot record", "cannot make the folder " + folder});
        return;
    }
    const QString stem = "zorvik-" + QDateTime::currentDateTime().toString("yyyyMMdd-HHmmss");
    QString name = stem + ".log";
    for (int i = 1; QFileInfo::exists(folder + "/" + name) && i < 1000; ++i)
        name = stem + "-" + QString::number(i) + ".log";
    auto file = std::make_unique<ztool::LogFile>();
    std::string error;
    if (!file->open((folder + "/" + name).toStdString(), error)) {
        outcome({client, ref, false, "cannot record", QString::fromStdString(error)});
        return;
    }
    recording_ = std::move(file);
    recordingTime_ = std::make_unique<zcli::TimeStamper>(zcli::TimeMode::None);
    recordingTime_->setAnchor(zcli::wallClockEpochUs());
    recordingName_ = name;
    recordedFrames_ = 0;
    recordingClient_ = client;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        info_.insert("recording", name);
    }
    outcome({client, ref, true, "recording", name});
}

void BusPump::stopRecording(int client, int64_t ref)
{
    if (!recording_) {
        if (ref >= 0)
            outcome({client, ref, true, "not recording", QString()});
        return;
    }
    const bool ok = recording_->close() && !recording_->failed();
    const QString detail = ok ? QString("%1 frames in %2").arg(recordedFrames_).arg(recordingName_)
                              : QString::fromStdString(recording_->error());
    recording_.reset();
    recordingTime_.reset();
    {
        std::lock_guard<std::mutex> lock(mutex_);
        info_.remove("recording");
    }
    outcome({client ? client : recordingClient_, ref, ok, ok ? "stopped" : "recording failed", detail});
}

void BusPump::recordFrames(const ZORVIK_Frame* frames, uint32_t n)
{
    if (!recording_)
        return;
    for (uint32_t i = 0; i < n; ++i)
        if (!recording_->write(zcli::formatLogLine(recordingTime_->epochUs(frames[i].timestampUs), frames[i]))) {
            stopRecording(0, -1);
            return;
        }
    recordedFrames_ += n;
}

std::vector<TxOutcome> BusPump::takeOutcomes()
{
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<TxOutcome> out(outcomes_.begin(), outcomes_.end());
    outcomes_.clear();
    return out;
}

QJsonObject BusPump::info() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return info_;
}

void BusPump::outcome(TxOutcome o)
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (outcomes_.size() < kMaxOutcomes)
        outcomes_.push_back(std::move(o));
}

void BusPump::readInfo()
{
    ZORVIK_DeviceInfo device;
    QJsonObject info{{"fd", fd_},
                     {"nominal", timingText(options_.config.nominalTiming)},
                     {"nominalBitrate", options_.config.nominalTiming.bitrate}};
    if (fd_) {
        info.insert("data", timingText(options_.config.dataTiming));
        info.insert("dataBitrate", options_.config.dataTiming.bitrate);
    }
    if (ZORVIK_GetDeviceInfo(handle_, &device) == ZORVIK_OK) {
        info.insert("identity", QString::fromUtf8(device.identity));
        info.insert("terminator", device.termination == 1);
    }
    std::lock_guard<std::mutex> lock(mutex_);
    info_ = info;
}

void BusPump::submit(ZORVIK_Handle h, const ZORVIK_Frame& frame, int client, int64_t ref, int64_t periodicRef)
{
    uint32_t track = 0;
    uint32_t accepted = 0;
    const int32_t rc = ZORVIK_SendBatch(h, &frame, 1, &track, &accepted);
    const bool periodic = ref == -2;
    if (rc == ZORVIK_OK && accepted == 1) {
        if (pending_.size() < kMaxPending)
            pending_[track] = {client, periodic ? -1 : ref, periodic};
        return;
    }
    outcome({client, periodic ? periodicRef : ref, false,
             QString::fromStdString(rc == ZORVIK_OK || rc == ZORVIK_PARTIAL ? "queue full" : hostcan::codeName(rc)),
             QString::fromStdString(hostcan::callExplanation("ZORVIK_SendBatch", rc == ZORVIK_OK ? ZORVIK_PARTIAL : rc))});
}

void BusPump::doJobs(ZORVIK_Handle h)
{
    std::deque<Job> jobs;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        jobs.swap(jobs_);
    }
    for (const Job& j : jobs) {
        if (j.kind == Job::Kind::Send) {
            submit(h, j.frame, j.client, j.ref, -1);
            continue;
        }
        if (j.kind == Job::Kind::Record) {
            if (j.on)
                startRecording(j.client, j.ref);
            else
                stopRecording(j.client, j.ref);
            continue;
        }
        const int32_t rc = ZORVIK_SetTermination(h, j.on ? 1 : 0);
        outcome({j.client, j.ref, rc == ZORVIK_OK, QString::fromStdString(hostcan::codeName(rc)),
                 rc == ZORVIK_OK ? QString(j.on ? "terminator on" : "terminator off")
                                 : QString::fromStdString(hostcan::callExplanation("ZORVIK_SetTermination", rc))});
        if (rc == ZORVIK_OK)
            readInfo();
    }
}

void BusPump::collectResults(ZORVIK_Handle h)
{
    ZORVIK_TxResult results[64];
    uint32_t n = 0;
    while (ZORVIK_ReadTxResults(h, results, 64, &n, 0) == ZORVIK_OK && n > 0) {
        for (uint32_t i = 0; i < n; ++i) {
            auto it = pending_.find(results[i].trackId);
            if (it == pending_.end())
                continue;
            const Pending p = it->second;
            pending_.erase(it);
            const bool ok = results[i].status == ZORVIK_TX_ACKNOWLEDGED;
            if (p.periodic && ok)
                continue;
            QString detail = QString("error code %1, %2 retries").arg(results[i].errorCode).arg(results[i].retries);
            outcome({p.client, p.periodic ? -1 : p.ref, ok, QString::fromStdString(hostcan::txStatusName(results[i].status)),
                     detail});
        }
    }
}

bool BusPump::reopen()
{
    ZORVIK_Handle h = handle_.exchange(0);
    if (h)
        ZORVIK_Close(h);
    std::string path = options_.device;
    uint64_t index = 0;
    if (!path.empty() && hostcan::parseUnsigned(path, index, 0xFFFFFFFFu) && path.find('\\') == std::string::npos) {
        std::vector<ZORVIK_Device> list(index + 1);
        uint32_t count = 0;
        ZORVIK_Enumerate(list.data(), uint32_t(list.size()), &count);
        if (count <= index)
            return false;
        path = list[index].path;
    }
    ZORVIK_Handle fresh = 0;
    if (ZORVIK_Open(path.empty() ? nullptr : path.c_str(), &options_.config, &fresh) != ZORVIK_OK)
        return false;
    handle_ = fresh;
    pending_.clear();
    readInfo();
    state_.setConnected(true);
    return true;
}

void BusPump::run()
{
    std::vector<ZORVIK_Frame> frames(4096);
    int64_t nextPollUs = 0;
    int64_t nextPeriodicUs = 0;
    int64_t nextReopenUs = 0;
    bool connected = true;
    while (!stop_) {
        const int64_t now = nowUs();
        if (!connected) {
            if (now >= nextReopenUs) {
                connected = reopen();
                nextReopenUs = now + kReopenEveryMs * 1000;
            }
            if (!connected) {
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
                continue;
            }
        }
        const ZORVIK_Handle h = handle_;
        doJobs(h);
        {
            ZORVIK_Frame frame;
            uint32_t period = 0;
            int client = 0;
            int64_t periodicRef = -1;
            {
                std::lock_guard<std::mutex> lock(mutex_);
                period = periodicMs_;
                frame = periodicFrame_;
                client = periodicClient_;
                periodicRef = periodicRef_;
            }
            if (period == 0)
                nextPeriodicUs = 0;
            else if (now >= nextPeriodicUs) {
                submit(h, frame, client, -2, periodicRef);
                nextPeriodicUs = (nextPeriodicUs == 0 ? now : nextPeriodicUs) + int64_t(period) * 1000;
                if (nextPeriodicUs < now)
                    nextPeriodicUs = now; // fell behind: no burst to catch up
            }
        }
        collectResults(h);
        if (now >= nextPollUs) {
            ZORVIK_BusStatus bus;
            if (ZORVIK_GetBusStatus(h, &bus) == ZORVIK_OK)
                state_.setBus(bus);
            ZORVIK_Statistics stats;
            if (ZORVIK_GetStatistics(h, &stats) == ZORVIK_OK) {
                state_.setStatistics(stats.rxFrames, stats.rxOverflow);
                if (!stats.connected) {
                    connected = false;
                    state_.setConnected(false);
                    nextReopenUs = now + kReopenEveryMs * 1000;
                    continue;
                }
            }
            nextPollUs = now + kStatusPollMs * 1000;
        }
        int32_t waitMs = 20;
        uint32_t n = 0;
        const int32_t rc = ZORVIK_ReceiveBatch(h, frames.data(), uint32_t(frames.size()), &n, waitMs);
        if (rc == ZORVIK_OK && n > 0) {
            const int64_t us = nowUs();
            state_.addFrames(frames.data(), n, us / 1000, us);
            recordFrames(frames.data(), n);
            // The pages see the bus ten times a second: a short pause lets frames gather into
            // larger batches instead of waking for each few (the library's queue holds them).
            if (n < frames.size() / 4)
                std::this_thread::sleep_for(std::chrono::milliseconds(kGatherMs));
        } else if (rc == ZORVIK_ERR_NOT_CONNECTED) {
            connected = false;
            state_.setConnected(false);
            nextReopenUs = now + kReopenEveryMs * 1000;
        } else if (rc != ZORVIK_OK && rc != ZORVIK_TIMEOUT) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
    stopRecording(0, -1);
}

} // namespace zweb
