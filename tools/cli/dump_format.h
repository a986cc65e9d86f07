// candump's two outputs: the screen line ("  can0  123   [8]  11 22 ...") and the log line
// ("(1436509052.249713) can0 123#DEADBEEF"), and the reader of such log lines for replay.
#pragma once

#include <zorvik.h>

#include <cstdint>
#include <string>

namespace zcli {

// Interface name shown for a frame's channel: "can0", "can1", ...
std::string interfaceName(unsigned channel);

// Screen line without time stamp. CAN FD frames show their flags in the ## notation after the id
// and a two-digit length; frames that arrived with a bus error end in "  [bus error]".
std::string formatScreenLine(const ZORVIK_Frame& frame);

// Time stamp styles of candump -t.
enum class TimeMode { None, Absolute, AbsoluteDate, Delta, Zero };
bool parseTimeMode(const std::string& text, TimeMode& mode);

// Turns the adapter's microsecond clock into candump's time stamps. The adapter's clock has no
// epoch, so absolute times anchor the first frame at the host's wall clock and follow the
// adapter's clock from there; this keeps the spacing of frames exact.
class TimeStamper {
public:
    explicit TimeStamper(TimeMode mode) : mode_(mode) {}
    // Epoch microseconds of the host clock to anchor the first frame to (tests pass a fixed one).
    void setAnchor(uint64_t wallEpochUs) { anchor_ = wallEpochUs; anchored_ = true; }
    // The "(...)" text for the screen, or "" for TimeMode::None. Call once per frame, in order.
    std::string screenStamp(uint64_t adapterUs);
    // Epoch microseconds of the frame for log lines.
    uint64_t epochUs(uint64_t adapterUs);

private:
    void anchorAt(uint64_t adapterUs);
    TimeMode mode_;
    bool anchored_ = false;
    bool started_ = false;
    uint64_t anchor_ = 0;
    uint64_t firstAdapterUs_ = 0;
    uint64_t previousUs_ = 0;
};

// "(seconds.micro) can0 FRAME"
std::string formatLogLine(uint64_t epochUs, const ZORVIK_Frame& frame);

struct LogRecord {
    uint64_t timeUs = 0;
    std::string interface;
    ZORVIK_Frame frame{};
};

// One candump log line. A trailing direction marker (" R" or " T") of newer logs is accepted.
bool parseLogLine(const std::string& line, LogRecord& record, std::string& error);

uint64_t wallClockEpochUs();

} // namespace zcli
