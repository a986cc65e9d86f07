// candump's two outputs: the screen line ("  can0  123   [8]  11 22 ...") and the log line
// ("(1436509052.249713) can0 123#DEADBEEF"), and the reader of such log lines for replay.
// The screen line follows candump 2020.11 byte for byte: classic frames show their length as
// " [N] ", CAN FD frames as "[NN] " (their flags only with -x), standard identifiers move to the
// 8-digit column once an extended frame was shown, and error frames end in "ERRORFRAME".
#pragma once

#include <hostcan/frame_text.h>
#include "hostcan_names.h"

#include <zorvik.h>

#include <cstdint>
#include <string>

namespace zcli {

// Interface name shown for a frame's channel: "can0", "can1", ...
std::string interfaceName(unsigned channel);

// The frame part of a screen line (can-utils' long format): identifier, length, data; with
// indentSff a standard identifier stands in the 8-digit column; with ascii the printable bytes
// follow in quotes (frames of at most 8 bytes).
std::string formatLongFrame(const SocketCanFrame& frame, bool indentSff, bool ascii);

struct ScreenOptions {
    bool ascii = false;     // -a
    bool extra = false;     // -x: direction and the BRS/ESI flags
    int colour = 0;         // -c given this many times
    bool errorText = false; // -e: error frames explained on the lines after them
};

// Builds candump screen lines; it remembers whether an extended frame was shown, as candump does.
class ScreenFormatter {
public:
    explicit ScreenFormatter(ScreenOptions options = ScreenOptions()) : options_(options) {}
    // One line without its line feed (-e explanations follow on further lines); stamp is the
    // time stamp text ("(...)") or empty.
    std::string line(const SocketCanFrame& frame, unsigned channel, const std::string& stamp = std::string());

private:
    ScreenOptions options_;
    bool indentSff_ = false;
};

// A single screen line without time stamp, as the first line candump shows for the frame.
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
std::string formatLogLine(uint64_t epochUs, unsigned channel, const SocketCanFrame& frame);

struct LogRecord {
    uint64_t timeUs = 0;
    std::string interface;
    std::string frameText; // the frame as written in the log
    ZORVIK_Frame frame{};
};

// One candump log line: "(SECONDS.FRACTION) INTERFACE FRAME", the fraction of 1 to 6 digits
// ("(1700000000.5)" is half a second). A trailing direction marker (" R" or " T") of newer logs
// is accepted.
bool parseLogLine(const std::string& line, LogRecord& record, std::string& error);
// The same, without reading the frame itself (record.frame stays zero).
bool splitLogLine(const std::string& line, LogRecord& record, std::string& error);

uint64_t wallClockEpochUs();

} // namespace zcli
