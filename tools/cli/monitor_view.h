// The live view of `zorvik monitor`, cansniffer and canbusload in one: a table with one row per
// identifier (the latest data with the bytes that changed marked, the period and the count) under
// a header with the bus load, the frame rate, the bus state, the error counters and the receive
// overflow. Everything here is a plain model and its text; the command feeds it frames and draws
// the text.
#pragma once

#include "command_line.h"

#include <zorvik.h>

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace zcli {

struct MonitorOptions {
    bool once = false;
    uint32_t durationMs = 2000;  // how long --once watches the bus
    uint32_t timeoutMs = 5000;   // rows quiet this long disappear (0: never)
    uint32_t intervalMs = 200;   // redraw interval
};
bool parseMonitorOptions(const ParsedArgs& args, MonitorOptions& out, std::string& error);

// "error active", "error warning", "error passive", "bus off", or "state N".
std::string busStateName(uint32_t state);
// The controller's last error code: "none", "stuff", "form", "acknowledgement", "bit 1",
// "bit 0", "CRC", "unchanged", or "code N".
std::string lastErrorName(uint32_t code);

class MonitorTable {
public:
    static constexpr size_t kPeriodFrames = 17; // the period is the mean of the last 16 intervals

    struct Row {
        uint32_t id = 0;
        bool extended = false;
        uint8_t flags = 0;  // of the latest frame
        uint8_t length = 0; // of the latest frame
        std::array<uint8_t, 64> data{};
        // Host time (ms) at which each byte last changed; kNever when it has not since the first
        // frame of the row.
        std::array<int64_t, 64> changedAtMs{};
        uint64_t count = 0;
        int64_t lastSeenMs = 0;
        // Adapter time stamps of the latest frames, oldest first once the ring is full.
        std::array<uint64_t, kPeriodFrames> stamps{};
        size_t stampCount = 0;
        size_t stampNext = 0;

        // The mean interval in microseconds of the latest frames; 0 until two were seen.
        double periodUs() const;
    };
    static constexpr int64_t kNever = INT64_MIN;

    // One received frame, seen by the host at hostMs.
    void add(const ZORVIK_Frame& frame, int64_t hostMs);
    // Drops the rows quiet for longer than timeoutMs (0: none).
    void expire(int64_t nowMs, uint32_t timeoutMs);
    // Rows quiet for longer than three periods (at least 500 ms; 1 s while the period is unknown)
    // are shown faded, as they are about to disappear.
    static bool faded(const Row& row, int64_t nowMs);

    // Sorted by identifier, standard before extended at the same number.
    const std::map<uint64_t, Row>& rows() const { return rows_; }

private:
    std::map<uint64_t, Row> rows_;
};

// What the header shows.
struct MonitorStatus {
    uint32_t nominalBitrate = 0;
    uint32_t dataBitrate = 0; // 0 in a classic session
    double loadPercent = 0;
    double framesPerSecond = 0;
    bool haveBus = false; // a bus report has arrived
    ZORVIK_BusStatus bus{};
    uint64_t rxOverflow = 0;
    uint64_t frames = 0;       // frames seen in all
    double spanSeconds = 0;    // the snapshot's time covered (adapter clock)
};

// "500 kbit/s", "83.333 kbit/s", "2 Mbit/s".
std::string formatRate(uint32_t bitsPerSecond);
// "10.00ms", "1000.0ms", "12345ms"; "-" for 0.
std::string formatPeriod(double periodUs);

struct ScreenSize {
    int width = 80;
    int height = 24;
};

// A line a caller adds under a row (the tool: a decoded message's name and signals), in pieces
// of which the marked ones are drawn as changed bytes are.
struct MonitorDetailPiece {
    std::string text;
    bool marked = false;
};
using MonitorRowDetail =
    std::function<std::vector<std::vector<MonitorDetailPiece>>(const MonitorTable::Row& row, int64_t nowMs, int64_t holdMs)>;

// The whole screen for a terminal that understands ANSI sequences: cursor home, the lines (each
// cleared to its end, none longer than the width), the rest of the screen cleared. The last line
// ends without a line feed so that a full screen does not scroll. Changed bytes are marked for
// holdMs after their change; faded rows are drawn grey.
std::string renderScreen(const MonitorTable& table, const MonitorStatus& status, int64_t nowMs, ScreenSize size,
                         int64_t holdMs = 1000, const MonitorRowDetail* detail = nullptr);

// The snapshot of --once: plain text without escape sequences, every row (and its detail lines).
std::string renderSnapshot(const MonitorTable& table, const MonitorStatus& status,
                           const MonitorRowDetail* detail = nullptr);

} // namespace zcli
