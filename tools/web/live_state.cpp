#include "live_state.h"

#include "cli/dump_format.h"

#include <QJsonValue>

#include <algorithm>
#include <cstdio>

namespace zweb {

LiveState::LiveState(uint32_t nominalBitrate, uint32_t dataBitrate) : meter_(nominalBitrate, dataBitrate) {}

void LiveState::addFrames(const ZORVIK_Frame* frames, size_t count, int64_t hostMs, int64_t hostUs)
{
    if (count == 0)
        return;
    std::lock_guard<std::mutex> lock(mutex_);
    for (size_t i = 0; i < count; ++i) {
        table_.add(frames[i], hostMs);
        meter_.add(frames[i]);
    }
    const size_t keep = std::min(count, kTraceKeep);
    const size_t drop = trace_.size() + keep > kTraceKeep ? trace_.size() + keep - kTraceKeep : 0;
    trace_.erase(trace_.begin(), trace_.begin() + std::min(drop, trace_.size()));
    trace_.insert(trace_.end(), frames + (count - keep), frames + count);
    traceEndSeq_ += count;
    stamped_ = true;
    lastStampUs_ = frames[count - 1].timestampUs;
    lastStampHostUs_ = hostUs;
}

void LiveState::setBus(const ZORVIK_BusStatus& bus)
{
    std::lock_guard<std::mutex> lock(mutex_);
    bus_ = bus;
    haveBus_ = true;
}

void LiveState::setStatistics(uint64_t rxFrames, uint64_t rxOverflow)
{
    std::lock_guard<std::mutex> lock(mutex_);
    rxFrames_ = rxFrames;
    rxOverflow_ = rxOverflow;
}

void LiveState::setConnected(bool connected)
{
    std::lock_guard<std::mutex> lock(mutex_);
    connected_ = connected;
}

BusSample LiveState::sample(int64_t hostMs, int64_t hostUs)
{
    std::lock_guard<std::mutex> lock(mutex_);
    // The window ends at the adapter time that corresponds to now, so it drains on a silent bus.
    const uint64_t adapterNowUs = stamped_ ? lastStampUs_ + uint64_t(std::max<int64_t>(hostUs - lastStampHostUs_, 0)) : 0;
    BusSample s;
    s.hostMs = hostMs;
    s.loadPercent = meter_.recentLoadPercent(adapterNowUs);
    s.framesPerSecond = meter_.recentFramesPerSecond(adapterNowUs);
    s.txErrors = bus_.txErrorCount;
    s.rxErrors = bus_.rxErrorCount;
    s.busState = bus_.busState;
    series_.push_back(s);
    while (series_.size() > kSeriesKeep)
        series_.pop_front();
    return s;
}

namespace {

QJsonArray frameJson(const ZORVIK_Frame& f)
{
    char stamp[32];
    std::snprintf(stamp, sizeof stamp, "%llu.%06llu", static_cast<unsigned long long>(f.timestampUs / 1000000),
                  static_cast<unsigned long long>(f.timestampUs % 1000000));
    return QJsonArray{QString::fromLatin1(stamp), static_cast<double>(f.id), (f.flags & ZORVIK_FLAG_EXTENDED) != 0,
                      QString::fromStdString(zcli::formatScreenLine(f))};
}

QString hexData(const uint8_t* data, size_t n)
{
    static const char digits[] = "0123456789ABCDEF";
    QString s;
    s.reserve(int(n * 2));
    for (size_t i = 0; i < n; ++i) {
        s += QLatin1Char(digits[data[i] >> 4]);
        s += QLatin1Char(digits[data[i] & 15]);
    }
    return s;
}

} // namespace

QJsonArray LiveState::traceFor(TraceCursor& cursor) const
{
    std::lock_guard<std::mutex> lock(mutex_);
    QJsonArray out;
    if (cursor.nextSeq >= traceEndSeq_)
        return out;
    const uint64_t available = traceEndSeq_ - cursor.nextSeq;
    const uint64_t sendCount = std::min<uint64_t>({available, kFramesPerUpdate, trace_.size()});
    cursor.skipped += available - sendCount;
    for (size_t i = trace_.size() - sendCount; i < trace_.size(); ++i)
        out.append(frameJson(trace_[i]));
    cursor.nextSeq = traceEndSeq_;
    return out;
}

uint64_t LiveState::framesAfter(uint64_t& seq, std::vector<ZORVIK_Frame>& out) const
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (seq >= traceEndSeq_)
        return 0;
    const uint64_t available = traceEndSeq_ - seq;
    const uint64_t held = std::min<uint64_t>(available, trace_.size());
    out.insert(out.end(), trace_.end() - std::ptrdiff_t(held), trace_.end());
    seq = traceEndSeq_;
    return available - held;
}

TraceCursor LiveState::cursorAtEnd() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    TraceCursor c;
    c.nextSeq = traceEndSeq_;
    return c;
}

QJsonObject LiveState::table(int64_t nowMs)
{
    std::lock_guard<std::mutex> lock(mutex_);
    table_.expire(nowMs, kRowQuietMs);
    QJsonArray rows;
    for (const auto& entry : table_.rows()) {
        if (size_t(rows.size()) >= kTableRowsSent)
            break;
        const zcli::MonitorTable::Row& r = entry.second;
        const size_t n = (r.flags & ZORVIK_FLAG_REMOTE) ? 0 : r.length;
        QJsonArray changed;
        for (size_t i = 0; i < n; ++i)
            if (r.changedAtMs[i] != zcli::MonitorTable::kNever && nowMs - r.changedAtMs[i] <= kChangedHoldMs)
                changed.append(int(i));
        rows.append(QJsonObject{{"id", static_cast<double>(r.id)},
                                {"ext", r.extended},
                                {"flags", r.flags},
                                {"len", r.length},
                                {"data", hexData(r.data.data(), n)},
                                {"changed", changed},
                                {"count", static_cast<double>(r.count)},
                                {"periodMs", r.periodUs() / 1000.0},
                                {"quietMs", static_cast<double>(nowMs - r.lastSeenMs)}});
    }
    return QJsonObject{{"rows", rows}, {"total", static_cast<double>(table_.rows().size())}};
}

QJsonObject LiveState::bus() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    QJsonObject o{{"connected", connected_},
                  {"frames", static_cast<double>(traceEndSeq_)},
                  {"rxFrames", static_cast<double>(rxFrames_)},
                  {"rxOverflow", static_cast<double>(rxOverflow_)}};
    if (haveBus_) {
        o.insert("state", QString::fromStdString(zcli::busStateName(bus_.busState)));
        o.insert("lastError", QString::fromStdString(zcli::lastErrorName(bus_.lastErrorCode)));
        o.insert("txErrors", static_cast<double>(bus_.txErrorCount));
        o.insert("rxErrors", static_cast<double>(bus_.rxErrorCount));
    }
    return o;
}

QJsonObject LiveState::sampleJson(const BusSample& s)
{
    return QJsonObject{{"t", static_cast<double>(s.hostMs) / 1000.0},
                       {"load", s.loadPercent},
                       {"fps", s.framesPerSecond},
                       {"tx", static_cast<double>(s.txErrors)},
                       {"rx", static_cast<double>(s.rxErrors)},
                       {"state", static_cast<double>(s.busState)}};
}

QJsonArray LiveState::series() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    QJsonArray out;
    for (const BusSample& s : series_)
        out.append(sampleJson(s));
    return out;
}

uint64_t LiveState::framesSeen() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return traceEndSeq_;
}

} // namespace zweb
