// What the page sees of the bus, kept on the server so that the page's pace never reaches the
// receive path: the receiving thread adds frames here, the server thread takes a snapshot at its
// own rate (at most kMaxUpdatesPerSecond) and sends each page the newest of it. Memory is bounded
// whatever the pages do: the trace keeps the newest kTraceKeep frames, the table one row per id,
// the series kSeriesKeep samples.
#pragma once

#include "cli/bus_load.h"
#include "cli/monitor_view.h"

#include <zorvik.h>

#include <QJsonArray>
#include <QJsonObject>

#include <cstdint>
#include <deque>
#include <mutex>
#include <vector>

namespace zweb {

constexpr int kMaxUpdatesPerSecond = 20;
constexpr size_t kTraceKeep = 2000;      // newest frames held for the trace
constexpr size_t kFramesPerUpdate = 200; // at most this many trace lines per update and page
constexpr size_t kSeriesKeep = 1200;     // five minutes of samples at 4 per second
constexpr int64_t kChangedHoldMs = 1000; // bytes changed this recently are marked
constexpr size_t kTableRowsSent = 512;   // rows per update at most (by id); the count says how many
constexpr uint32_t kRowQuietMs = 10000;  // rows quiet this long leave the table

struct BusSample {
    int64_t hostMs = 0;
    double loadPercent = 0;
    double framesPerSecond = 0;
    uint32_t txErrors = 0;
    uint32_t rxErrors = 0;
    uint32_t busState = 0;
};

// One page's view of the trace: where it stands, what it was not sent.
struct TraceCursor {
    uint64_t nextSeq = 0; // the first frame the page has not had yet
    uint64_t skipped = 0; // frames that went past without being sent to it, in all
};

class LiveState {
public:
    LiveState(uint32_t nominalBitrate, uint32_t dataBitrate);

    // Receiving thread: frames in arrival order, seen by the host at hostMs.
    void addFrames(const ZORVIK_Frame* frames, size_t count, int64_t hostMs, int64_t hostUs);
    void setBus(const ZORVIK_BusStatus& bus);
    void setStatistics(uint64_t rxFrames, uint64_t rxOverflow);
    void setConnected(bool connected);

    // Server thread: one sample of the bus for the charts (kept in the series).
    BusSample sample(int64_t hostMs, int64_t hostUs);
    // The frames after the cursor (at most kFramesPerUpdate, the newest), moving it on; the
    // frames left out are counted in the cursor's skipped.
    QJsonArray traceFor(TraceCursor& cursor) const;
    // The frames after sequence number `seq` that are still held (appended to out), moving seq
    // past the newest; returns how many went by that are no longer held.
    uint64_t framesAfter(uint64_t& seq, std::vector<ZORVIK_Frame>& out) const;
    // A cursor at the newest frame, for a page that has just come.
    TraceCursor cursorAtEnd() const;
    // The per-id table (at most kTableRowsSent rows; "total" says how many there are) after the
    // rows quiet for kRowQuietMs have gone.
    QJsonObject table(int64_t nowMs);
    QJsonObject bus() const;
    QJsonArray series() const;
    static QJsonObject sampleJson(const BusSample& s);

    uint64_t framesSeen() const;

private:
    // Guards every member below: the receiving thread writes, the server thread reads.
    mutable std::mutex mutex_;
    std::deque<ZORVIK_Frame> trace_;
    uint64_t traceEndSeq_ = 0; // sequence number after the newest frame in trace_
    zcli::MonitorTable table_;
    zcli::BusLoadMeter meter_;
    bool stamped_ = false;
    uint64_t lastStampUs_ = 0; // the adapter's time of the newest frame ...
    int64_t lastStampHostUs_ = 0; // ... and the host's then
    bool haveBus_ = false;
    ZORVIK_BusStatus bus_{};
    uint64_t rxFrames_ = 0;
    uint64_t rxOverflow_ = 0;
    bool connected_ = false;
    std::deque<BusSample> series_;
};

} // namespace zweb
