/*
 * Renders frames as candump screen lines or log lines and reads log lines back into a time, an
 * interface name and a frame. ScreenFormatter and TimeStamper carry state from frame to frame, so
 * one object of each should serve a whole listing, fed in the order of printing. TimeStamper ties
 * the adapter's clock to wall-clock time at the first frame and derives later times from the
 * adapter's clock alone. Reading works in two steps: splitLogLine checks the layout and the time,
 * and parseLogLine adds the frame and its channel.
 */
#include "dump_format.h"

#include <hostcan/frame_text.h>
#include "hostcan_names.h"

#include <chrono>
#include <cstdio>
#include <ctime>

namespace zcli {

// parseLogLine does the reverse, so a channel written to a log comes back as the same number.
std::string interfaceName(unsigned channel)
{
    return "can" + std::to_string(channel);
}

namespace {

const char* const kColourOff = "\33[0m";
// candump's colours, in its order.
const char* const kColours[] = {"\33[1m\33[34m", "\33[1m\33[31m", "\33[1m\33[32m",
                                "\33[1m",         "\33[1m\33[35m", "\33[1m\33[36m"};

// Appends exactly two upper-case digits, keeping a leading zero: 0x0A gives "0A".
void appendHexByte(std::string& out, uint8_t value)
{
    static const char digits[] = "0123456789ABCDEF";
    out += digits[value >> 4];
    out += digits[value & 0x0F];
}

} // namespace

// Builds the part of the line from the identifier on. Apart from its arguments it depends on
// nothing, so the caller has to remember whether standard identifiers are to be indented.
std::string formatLongFrame(const SocketCanFrame& frame, bool indentSff, bool ascii)
{
    char buf[32];
    std::string out;
    // The error flag is tested first and decides over the others: such a frame shows eight digits
    // with the flag kept in the number, and its remote flag is ignored below.
    const bool error = (frame.canId & kCanErrFlag) != 0;
    if (error)
        std::snprintf(buf, sizeof buf, "%08X  ", frame.canId & (kCanEffMask | kCanErrFlag));
    else if (frame.canId & kCanEffFlag)
        std::snprintf(buf, sizeof buf, "%08X  ", frame.canId & kCanEffMask);
    else
        std::snprintf(buf, sizeof buf, indentSff ? "     %03X  " : "%03X  ", frame.canId & kCanSffMask);
    out += buf;
    // The length is capped at what the frame type can carry, which keeps the loops inside the data
    // and makes the single length digit of a classic frame valid.
    const unsigned capacity = frame.fd ? 64 : 8;
    const unsigned length = frame.length > capacity ? capacity : frame.length;
    if (!frame.fd) {
        out += " [";
        out += static_cast<char>('0' + length);
        out += "] ";
        if ((frame.canId & kCanRtrFlag) && !error) {
            out += " remote request";
            return out;
        }
    } else {
        std::snprintf(buf, sizeof buf, "[%02u] ", length);
        out += buf;
    }
    for (unsigned i = 0; i < length; ++i) {
        out += ' ';
        appendHexByte(out, frame.data[i]);
    }
    // The ASCII column and the error mark stand at a fixed place behind eight bytes.
    if (length > 8)
        return out;
    // Each byte takes three columns. With 3 bytes the padding is 15, plus 3 fixed blanks, so the
    // mark starts 9 + 18 = 27 columns after the length, the same as 24 + 3 with a full 8 bytes.
    const size_t pad = 3 * (8 - length);
    if (error) {
        out.append(pad + 3, ' ');
        out += "ERRORFRAME";
    } else if (ascii) {
        out.append(pad + 3, ' ');
        out += '\'';
        for (unsigned i = 0; i < length; ++i)
            out += frame.data[i] > 0x1F && frame.data[i] < 0x7F ? static_cast<char>(frame.data[i]) : '.';
        out += '\'';
    }
    return out;
}

// The result may span several lines, since the explanation of an error frame is added on lines of
// its own.
std::string ScreenFormatter::line(const SocketCanFrame& frame, unsigned channel, const std::string& stamp)
{
    // From the first extended frame on, standard identifiers are indented to its column.
    if (frame.canId & kCanEffFlag)
        indentSff_ = true;
    const int level = options_.colour;
    // The same identifier gets the same colour each time: 0x123 is 291, and 291 mod 6 is 3, the
    // fourth entry. The mask keeps the flag bits out of the choice.
    const char* on = kColours[(frame.canId & kCanEffMask) % (sizeof kColours / sizeof kColours[0])];
    // Level 1 colours the interface and the extra flags, level 2 everything from the interface on,
    // and level 3 the time stamp too. Each level that switches a colour on also resets it, either
    // before the identifier or at the end.
    std::string out = " ";
    if (level > 2)
        out += on;
    if (!stamp.empty())
        out += stamp + " ";
    out += " ";
    if (level > 0 && level < 3)
        out += on;
    out += interfaceName(channel);
    if (options_.extra) {
        out += frame.tx ? "  TX " : "  RX ";
        out += frame.fd && (frame.fdFlags & kCanFdBrs) ? "B " : "- ";
        out += frame.fd && (frame.fdFlags & kCanFdEsi) ? "E" : "-";
    }
    if (level == 1)
        out += kColourOff;
    out += "  ";
    out += formatLongFrame(frame, indentSff_, options_.ascii);
    if (options_.errorText && (frame.canId & kCanErrFlag))
        out += "\n\t" + describeErrorFrame(frame, "\n\t");
    if (level > 1)
        out += kColourOff;
    return out;
}

std::string formatScreenLine(const ZORVIK_Frame& frame)
{
    // A new formatter for each call, so an extended frame seen earlier does not indent this one.
    ScreenFormatter formatter;
    return formatter.line(toSocketCan(frame), frame.channel);
}

// Case matters, as "a" and "A" are different modes. For other text mode is left unchanged;
// TimeMode::None cannot be chosen by text.
bool parseTimeMode(const std::string& text, TimeMode& mode)
{
    if (text == "a")
        mode = TimeMode::Absolute;
    else if (text == "A")
        mode = TimeMode::AbsoluteDate;
    else if (text == "d")
        mode = TimeMode::Delta;
    else if (text == "z")
        mode = TimeMode::Zero;
    else
        return false;
    return true;
}

uint64_t wallClockEpochUs()
{
    using namespace std::chrono;
    return static_cast<uint64_t>(duration_cast<microseconds>(system_clock::now().time_since_epoch()).count());
}

// Acts on the first stamp only. Without an anchor set beforehand the present wall-clock time is
// used; later changes of the system clock do not shift the stamps.
void TimeStamper::anchorAt(uint64_t adapterUs)
{
    if (!started_) {
        if (!anchored_)
            setAnchor(wallClockEpochUs());
        firstAdapterUs_ = adapterUs;
        previousUs_ = adapterUs;
        started_ = true;
    }
}

// With an anchor of 1000 s and a first frame at 5000000 us, a frame at 5250000 us is placed at
// 1000.25 s.
uint64_t TimeStamper::epochUs(uint64_t adapterUs)
{
    anchorAt(adapterUs);
    // A frame stamped before the first one (clock oddities) is shown at the anchor, never wrapped.
    return adapterUs >= firstAdapterUs_ ? anchor_ + (adapterUs - firstAdapterUs_) : anchor_;
}

// Call once per printed frame: in delta mode each call moves the reference for the next. With
// TimeMode::None it returns before anything is anchored.
std::string TimeStamper::screenStamp(uint64_t adapterUs)
{
    char buf[64];
    switch (mode_) {
    case TimeMode::None:
        return "";
    case TimeMode::Absolute: {
        uint64_t us = epochUs(adapterUs);
        std::snprintf(buf, sizeof buf, "(%010llu.%06llu)", static_cast<unsigned long long>(us / 1000000),
                      static_cast<unsigned long long>(us % 1000000));
        return buf;
    }
    case TimeMode::AbsoluteDate: {
        uint64_t us = epochUs(adapterUs);
        std::time_t seconds = static_cast<std::time_t>(us / 1000000);
        std::tm local{};
#if defined(_WIN32)
        // The Windows function takes its two arguments in the opposite order to localtime_r.
        localtime_s(&local, &seconds);
#else
        localtime_r(&seconds, &local);
#endif
        char date[32];
        std::strftime(date, sizeof date, "%Y-%m-%d %H:%M:%S", &local);
        std::snprintf(buf, sizeof buf, "(%s.%06llu)", date, static_cast<unsigned long long>(us % 1000000));
        return buf;
    }
    case TimeMode::Delta:
    case TimeMode::Zero: {
        anchorAt(adapterUs);
        // On the first call both references equal this frame's time, so the first stamp is
        // (000.000000). An earlier time gives zero instead of wrapping around.
        uint64_t base = mode_ == TimeMode::Delta ? previousUs_ : firstAdapterUs_;
        uint64_t diff = adapterUs >= base ? adapterUs - base : 0;
        previousUs_ = adapterUs;
        std::snprintf(buf, sizeof buf, "(%03llu.%06llu)", static_cast<unsigned long long>(diff / 1000000),
                      static_cast<unsigned long long>(diff % 1000000));
        return buf;
    }
    }
    return "";
}

// Six decimals are always written, the resolution splitLogLine reads back.
std::string formatLogLine(uint64_t epochUs, unsigned channel, const SocketCanFrame& frame)
{
    char buf[48];
    std::snprintf(buf, sizeof buf, "(%010llu.%06llu) ", static_cast<unsigned long long>(epochUs / 1000000),
                  static_cast<unsigned long long>(epochUs % 1000000));
    return buf + interfaceName(channel) + " " + formatFrame(frame);
}

std::string formatLogLine(uint64_t epochUs, const ZORVIK_Frame& frame)
{
    return formatLogLine(epochUs, frame.channel, toSocketCan(frame));
}

// Checks the layout only; the frame stays text in record.frameText. On false, record may be partly
// filled.
bool splitLogLine(const std::string& line, LogRecord& record, std::string& error)
{
    record = LogRecord{};
    if (line.empty() || line[0] != '(') {
        error = "a log line starts with the time stamp in parentheses";
        return false;
    }
    const size_t close = line.find(')');
    if (close == std::string::npos) {
        error = "unterminated time stamp";
        return false;
    }
    const std::string stamp = line.substr(1, close - 1);
    const size_t dot = stamp.find('.');
    const size_t fraction = dot == std::string::npos ? 0 : stamp.size() - dot - 1;
    if (dot == std::string::npos || dot == 0 || fraction < 1 || fraction > 6) {
        error = "the time stamp must be seconds.fraction with 1 to 6 decimals";
        return false;
    }
    uint64_t seconds = 0;
    uint64_t micros = 0;
    for (size_t i = 0; i < stamp.size(); ++i) {
        // Only the first dot is skipped, so a second one, as in "1.2.3", fails the digit test.
        if (i == dot)
            continue;
        const char c = stamp[i];
        if (c < '0' || c > '9') {
            error = "the time stamp must be seconds.fraction with 1 to 6 decimals";
            return false;
        }
        if (i < dot) {
            // Tested before the next digit is added, so seconds stays below about 10^13, and
            // multiplied by 1000000 still fits in 64 bits.
            if (seconds > 1000000000000ull) {
                error = "the time stamp is out of range";
                return false;
            }
            seconds = seconds * 10 + static_cast<uint64_t>(c - '0');
        } else {
            micros = micros * 10 + static_cast<uint64_t>(c - '0');
        }
    }
    // A short fraction is a decimal fraction: ".5" is half a second.
    for (size_t i = fraction; i < 6; ++i)
        micros *= 10;
    record.timeUs = seconds * 1000000 + micros;
    size_t pos = close + 1;
    // A carriage return ends a token but is not skipped, so a line with a Windows line end simply
    // has no further token.
    auto nextToken = [&](std::string& token) {
        while (pos < line.size() && (line[pos] == ' ' || line[pos] == '\t'))
            ++pos;
        const size_t start = pos;
        while (pos < line.size() && line[pos] != ' ' && line[pos] != '\t' && line[pos] != '\r')
            ++pos;
        token = line.substr(start, pos - start);
        return !token.empty();
    };
    if (!nextToken(record.interface) || !nextToken(record.frameText)) {
        error = "a log line holds a time stamp, an interface and a frame";
        return false;
    }
    std::string extra;
    // One direction mark, R or T, may follow the frame. It is accepted but not stored.
    if (nextToken(extra) && extra != "R" && extra != "T") {
        error = "unexpected text after the frame: " + extra;
        return false;
    }
    if (nextToken(extra)) {
        error = "unexpected text after the frame: " + extra;
        return false;
    }
    return true;
}

bool parseLogLine(const std::string& line, LogRecord& record, std::string& error)
{
    if (!splitLogLine(line, record, error))
        return false;
    if (!parseFrame(record.frameText, record.frame, error))
        return false;
    const std::string& iface = record.interface;
    // Only "can" followed by digits up to 255 sets the channel. Other names, such as vcan0 or
    // can300, are accepted too and leave the channel as parseFrame set it.
    if (iface.size() > 3 && iface.compare(0, 3, "can") == 0) {
        unsigned channel = 0;
        bool digits = true;
        for (size_t i = 3; i < iface.size(); ++i) {
            // Stopping above 25 keeps the number at 259 or less, so it cannot overflow however
            // many digits follow; 256 to 259 are turned away by the test after the loop.
            if (iface[i] < '0' || iface[i] > '9' || channel > 25) {
                digits = false;
                break;
            }
            channel = channel * 10 + static_cast<unsigned>(iface[i] - '0');
        }
        if (digits && channel <= 255)
            record.frame.channel = static_cast<uint8_t>(channel);
    }
    return true;
}

} // namespace zcli
