#include "dump_format.h"

#include "frame_text.h"

#include <chrono>
#include <cstdio>
#include <ctime>

namespace zcli {

std::string interfaceName(unsigned channel)
{
    return "can" + std::to_string(channel);
}

std::string formatScreenLine(const ZORVIK_Frame& frame)
{
    char buf[32];
    std::string out = "  " + interfaceName(frame.channel) + "  " + formatId(frame);
    const bool fd = (frame.flags & ZORVIK_FLAG_FD) != 0 && (frame.flags & ZORVIK_FLAG_REMOTE) == 0;
    unsigned length = frame.length;
    if (fd) {
        std::snprintf(buf, sizeof buf, "##%X  [%02u]  ", fdFlagsNibble(frame), length);
        if (length > 64)
            length = 64;
    } else {
        std::snprintf(buf, sizeof buf, "   [%u]  ", length);
        if (length > 8)
            length = 8;
    }
    out += buf;
    if (frame.flags & ZORVIK_FLAG_REMOTE) {
        out += "remote request";
    } else {
        for (unsigned i = 0; i < length; ++i) {
            std::snprintf(buf, sizeof buf, i == 0 ? "%02X" : " %02X", frame.data[i]);
            out += buf;
        }
    }
    if (frame.flags & ZORVIK_FLAG_ERROR)
        out += "  [bus error]";
    return out;
}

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

uint64_t TimeStamper::epochUs(uint64_t adapterUs)
{
    anchorAt(adapterUs);
    // A frame stamped before the first one (clock oddities) is shown at the anchor, never wrapped.
    return adapterUs >= firstAdapterUs_ ? anchor_ + (adapterUs - firstAdapterUs_) : anchor_;
}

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

std::string formatLogLine(uint64_t epochUs, const ZORVIK_Frame& frame)
{
    char buf[48];
    std::snprintf(buf, sizeof buf, "(%010llu.%06llu) ", static_cast<unsigned long long>(epochUs / 1000000),
                  static_cast<unsigned long long>(epochUs % 1000000));
    return buf + interfaceName(frame.channel) + " " + formatFrame(frame);
}

bool parseLogLine(const std::string& line, LogRecord& record, std::string& error)
{
    record = LogRecord{};
    size_t pos = 0;
    if (line.empty() || line[0] != '(') {
        error = "a log line starts with the time stamp in parentheses";
        return false;
    }
    size_t close = line.find(')');
    if (close == std::string::npos) {
        error = "unterminated time stamp";
        return false;
    }
    const std::string stamp = line.substr(1, close - 1);
    size_t dot = stamp.find('.');
    if (dot == std::string::npos || dot == 0 || stamp.size() - dot - 1 != 6) {
        error = "the time stamp must be seconds.microseconds with six decimals";
        return false;
    }
    uint64_t seconds = 0;
    uint64_t micros = 0;
    for (size_t i = 0; i < stamp.size(); ++i) {
        if (i == dot)
            continue;
        char c = stamp[i];
        if (c < '0' || c > '9') {
            error = "the time stamp must be seconds.microseconds with six decimals";
            return false;
        }
        if (i < dot) {
            if (seconds > 1000000000000ull) {
                error = "the time stamp is out of range";
                return false;
            }
            seconds = seconds * 10 + static_cast<uint64_t>(c - '0');
        } else {
            micros = micros * 10 + static_cast<uint64_t>(c - '0');
        }
    }
    record.timeUs = seconds * 1000000 + micros;
    pos = close + 1;
    auto nextToken = [&](std::string& token) {
        while (pos < line.size() && (line[pos] == ' ' || line[pos] == '\t'))
            ++pos;
        size_t start = pos;
        while (pos < line.size() && line[pos] != ' ' && line[pos] != '\t' && line[pos] != '\r')
            ++pos;
        token = line.substr(start, pos - start);
        return !token.empty();
    };
    std::string frameText;
    if (!nextToken(record.interface) || !nextToken(frameText)) {
        error = "a log line holds a time stamp, an interface and a frame";
        return false;
    }
    std::string extra;
    if (nextToken(extra) && extra != "R" && extra != "T") {
        error = "unexpected text after the frame: " + extra;
        return false;
    }
    if (nextToken(extra)) {
        error = "unexpected text after the frame: " + extra;
        return false;
    }
    if (!parseFrame(frameText, record.frame, error))
        return false;
    const std::string& iface = record.interface;
    if (iface.size() > 3 && iface.compare(0, 3, "can") == 0) {
        unsigned channel = 0;
        bool digits = true;
        for (size_t i = 3; i < iface.size(); ++i) {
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
