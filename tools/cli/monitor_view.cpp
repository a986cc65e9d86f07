#include "monitor_view.h"

#include <hostcan/numbers.h>
#include "hostcan_names.h"

#include <algorithm>
#include <cstdio>

namespace zcli {

namespace {

// An option that was not given leaves value untouched, so the default set by the caller stands.
// Both limits are inclusive, and value is written only once the number has passed them.
bool msOption(const ParsedArgs& args, const char* key, uint64_t min, uint64_t max, uint32_t& value,
              std::string& error)
{
    if (!args.has(key))
        return true;
    uint64_t v = 0;
    if (!parseUnsigned(args.last(key), v, max) || v < min) {
        error = std::string("--") + key + " takes milliseconds from " + std::to_string(min) + " to " +
                std::to_string(max);
        return false;
    }
    value = static_cast<uint32_t>(v);
    return true;
}

// Fixed columns of a row; together 79 characters, so a row fits an 80-column terminal.
constexpr int kIdWidth = 8;
constexpr int kKindWidth = 5;
constexpr int kLengthWidth = 4;
// Twelve bytes take 24 digits and 11 spaces, 35 characters; " +52" for the rest of a 64-byte frame
// brings it to 39.
constexpr int kDataWidth = 39;
constexpr size_t kDataBytesShown = 12; // 12 bytes and " +52" fill the data column
constexpr int kPeriodWidth = 9;
constexpr int kCountWidth = 9;

// Text wider than the column is returned whole, not cut, so an oversized value pushes the later
// columns to the right.
std::string padRight(std::string s, int width)
{
    if (static_cast<int>(s.size()) < width)
        s.append(static_cast<size_t>(width) - s.size(), ' ');
    return s;
}

std::string padLeft(const std::string& s, int width)
{
    if (static_cast<int>(s.size()) >= width)
        return s;
    return std::string(static_cast<size_t>(width) - s.size(), ' ') + s;
}

std::string hexByte(uint8_t b)
{
    char text[3];
    std::snprintf(text, sizeof text, "%02X", b);
    return text;
}

// Letters are appended in a fixed order, so an extended CAN FD frame with bit-rate switch reads
// "EFB". A frame with none of these flags gets "-", which keeps the column from looking empty.
std::string kindText(uint8_t flags)
{
    std::string kind;
    if (flags & ZORVIK_FLAG_EXTENDED)
        kind += 'E';
    if (flags & ZORVIK_FLAG_REMOTE)
        kind += 'R';
    if (flags & ZORVIK_FLAG_FD)
        kind += 'F';
    if (flags & ZORVIK_FLAG_BRS)
        kind += 'B';
    if (flags & ZORVIK_FLAG_ESI)
        kind += 'I';
    if (flags & ZORVIK_FLAG_ERROR)
        kind += '!';
    return kind.empty() ? "-" : kind;
}

std::string idText(const MonitorTable::Row& row)
{
    char text[16];
    // The digit count shows the identifier's format: 0x12 is "012" as standard and "00000012" as
    // extended.
    std::snprintf(text, sizeof text, row.extended ? "%08X" : "%03X", row.id);
    return padLeft(text, kIdWidth);
}

// A piece of a line; marked pieces are the bytes that changed lately.
struct Piece {
    std::string text;
    bool marked = false;
};

// Builds a row as separate pieces so that a style can cover a changed byte alone; the spaces
// between bytes are pieces of their own and stay unmarked. The variable part is counted in used,
// from which the padding before the period follows.
std::vector<Piece> rowPieces(const MonitorTable::Row& row, int64_t nowMs, int64_t holdMs)
{
    std::vector<Piece> pieces;
    char length[8];
    std::snprintf(length, sizeof length, "[%u]", row.length);
    pieces.push_back({idText(row) + " " + padRight(kindText(row.flags), kKindWidth) + " " +
                      padLeft(length, kLengthWidth) + " "});
    int used = 0;
    if (row.flags & ZORVIK_FLAG_REMOTE) {
        pieces.push_back({"remote request"});
        used = 14;
    } else {
        const size_t shown = std::min<size_t>(row.length, kDataBytesShown);
        for (size_t i = 0; i < shown; ++i) {
            if (i > 0) {
                pieces.push_back({" "});
                ++used;
            }
            // kNever must be ruled out first: subtracting the smallest 64-bit value from the time
            // would overflow.
            const bool marked = row.changedAtMs[i] != MonitorTable::kNever && nowMs - row.changedAtMs[i] < holdMs;
            pieces.push_back({hexByte(row.data[i]), marked});
            used += 2;
        }
        // With 64 bytes, 12 are shown and " +52" stands for the others.
        if (row.length > shown) {
            const std::string more = " +" + std::to_string(row.length - shown);
            pieces.push_back({more});
            used += static_cast<int>(more.size());
        }
    }
    char count[24];
    std::snprintf(count, sizeof count, "%llu", static_cast<unsigned long long>(row.count));
    // Fills the data column up to its width: 3 bytes use 8 characters, so 31 spaces follow. The
    // lower bound of 0 keeps a negative difference from becoming a huge size.
    pieces.push_back({std::string(static_cast<size_t>(std::max(kDataWidth - used, 0)), ' ') + " " +
                      padLeft(formatPeriod(row.periodUs()), kPeriodWidth) + " " + padLeft(count, kCountWidth)});
    return pieces;
}

std::string columnHeader()
{
    return padLeft("ID", kIdWidth) + " " + padRight("KIND", kKindWidth) + " " + padLeft("LEN", kLengthWidth) + " " +
           padRight("DATA", kDataWidth) + " " + padLeft("PERIOD", kPeriodWidth) + " " + padLeft("COUNT", kCountWidth);
}

std::string fixed(double value, int decimals)
{
    char text[64];
    std::snprintf(text, sizeof text, "%.*f", decimals, value);
    return text;
}

// The bus report; at most 75 characters on the screen, where the overflow goes to the footer.
std::string busText(const MonitorStatus& s, const char* separator, bool withOverflow)
{
    std::string text;
    // The fields of s.bus mean nothing until a report has arrived, so they are read only in the
    // other branch.
    if (!s.haveBus)
        text = "bus no report yet";
    else
        text = "bus " + busStateName(s.bus.busState) + separator + "tx errors " + std::to_string(s.bus.txErrorCount) +
               separator + "rx errors " + std::to_string(s.bus.rxErrorCount) + separator + "last error " +
               lastErrorName(s.bus.lastErrorCode);
    if (withOverflow)
        text += std::string(separator) + (s.haveBus ? "overflow " : "receive overflow ") + std::to_string(s.rxOverflow);
    return text;
}

std::string ratesText(const MonitorStatus& s)
{
    std::string text = formatRate(s.nominalBitrate);
    if (s.dataBitrate)
        text += ", data " + formatRate(s.dataBitrate);
    return text;
}

// One line of the screen: visible text up to the width, with escape sequences that do not count.
class ScreenLine {
public:
    // The base style is written once at the start and does not use up any of the width.
    ScreenLine(int width, const char* baseStyle) : left_(width), base_(baseStyle ? baseStyle : "")
    {
        text_ += base_;
    }
    void add(const std::string& s, const char* style = nullptr)
    {
        if (left_ <= 0 || s.empty())
            return;
        // Only visible text is charged against the width. Cutting before the style is added means
        // an escape sequence is never split.
        const std::string part = s.substr(0, static_cast<size_t>(left_));
        left_ -= static_cast<int>(part.size());
        // The reset ends every style, the line's own included, so the base has to be set again for
        // the text that follows.
        if (style)
            text_ += std::string(style) + part + "\x1b[0m" + base_;
        else
            text_ += part;
    }
    // The style is reset before the rest of the line is cleared, so that a reverse-video heading
    // does not colour the cleared part.
    std::string finish() const { return text_ + (base_.empty() ? "" : "\x1b[0m") + "\x1b[K"; }

private:
    int left_;
    std::string base_;
    std::string text_;
};

constexpr const char* kMarked = "\x1b[1;31m"; // bold red, as cansniffer marks changes
constexpr const char* kFaded = "\x1b[90m";    // grey; also shown by consoles without a faint style
constexpr const char* kHeading = "\x1b[7m";   // reverse video

} // namespace

// Starts from the defaults, so a reused out keeps nothing from an earlier call. After a failure it
// may hold some of the new values and should not be used.
bool parseMonitorOptions(const ParsedArgs& args, MonitorOptions& out, std::string& error)
{
    out = MonitorOptions{};
    if (!args.positionals.empty()) {
        error = "monitor takes no argument '" + args.positionals.front() + "'";
        return false;
    }
    out.once = args.has("once");
    if (!msOption(args, "duration", 100, 3600000, out.durationMs, error) ||
        !msOption(args, "timeout", 0, 3600000, out.timeoutMs, error) ||
        !msOption(args, "interval", 20, 10000, out.intervalMs, error))
        return false;
    // Asks whether the option was given, not what it holds, since durationMs has a default either
    // way.
    if (args.has("duration") && !out.once) {
        error = "--duration applies to --once only";
        return false;
    }
    return true;
}

std::string busStateName(uint32_t state)
{
    static const char* const names[] = {"error active", "error warning", "error passive", "bus off"};
    // The value comes from the device, so it is checked against the table size before it is used
    // as an index.
    return state < 4 ? names[state] : "state " + std::to_string(state);
}

std::string lastErrorName(uint32_t code)
{
    static const char* const names[] = {"none", "stuff", "form", "acknowledgement", "bit 1", "bit 0", "CRC",
                                        "unchanged"};
    return code < 8 ? names[code] : "code " + std::to_string(code);
}

double MonitorTable::Row::periodUs() const
{
    if (stampCount < 2)
        return 0.0;
    // Until the ring is full, slot 0 holds the oldest stamp; after that it is the slot to be
    // overwritten next. With 17 stamps and stampNext at 3, the oldest is in slot 3 and the newest
    // in slot 2.
    const size_t oldest = stampCount < kPeriodFrames ? 0 : stampNext;
    // Adding kPeriodFrames - 1 steps back one slot without the unsigned index passing below 0.
    const size_t newest = (stampNext + kPeriodFrames - 1) % kPeriodFrames;
    const uint64_t first = stamps[oldest];
    const uint64_t last = stamps[newest];
    // The intervals add up to last minus first, so the stamps between are not needed: 0, 10000 and
    // 20000 give 20000 / 2 = 10000. Stamps that stand still or run backwards give 0, which callers
    // treat as an unknown period.
    return last > first ? double(last - first) / double(stampCount - 1) : 0.0;
}

void MonitorTable::add(const ZORVIK_Frame& frame, int64_t hostMs)
{
    const bool extended = (frame.flags & ZORVIK_FLAG_EXTENDED) != 0;
    // The lowest bit holds the format, so equal numbers in both formats get separate, neighbouring
    // rows: 0x123 becomes key 0x246 as standard and 0x247 as extended.
    const uint64_t key = (uint64_t(frame.id) << 1) | (extended ? 1u : 0u);
    auto found = rows_.find(key);
    const bool fresh = found == rows_.end();
    Row& row = fresh ? rows_[key] : found->second;
    const bool remote = (frame.flags & ZORVIK_FLAG_REMOTE) != 0;
    // The row's arrays hold 64 bytes; a larger length would make the loop below and rowPieces()
    // run past them.
    const uint8_t length = std::min<uint8_t>(frame.length, 64);
    if (fresh) {
        row.id = frame.id;
        row.extended = extended;
        // The array starts out as zeros, which would read as a change at time 0. With kNever the
        // first frame of a row marks nothing.
        row.changedAtMs.fill(kNever);
    } else if (!remote) {
        // A byte counts as changed when its value differs from the last data frame's, or when it
        // is new because the frame grew.
        const bool wasRemote = (row.flags & ZORVIK_FLAG_REMOTE) != 0;
        // This has to run before the row takes over the new flags, length and data, as it compares
        // against the old ones. When a frame grows from 2 to 4 bytes, bytes 2 and 3 are marked
        // whatever their values. After a remote frame all bytes are, since the row was showing no
        // data.
        for (size_t i = 0; i < length; ++i)
            if (wasRemote || i >= row.length || row.data[i] != frame.data[i])
                row.changedAtMs[i] = hostMs;
    }
    row.flags = frame.flags;
    row.length = length;
    // A remote frame carries no data, so the bytes of the last data frame stay in the row.
    if (!remote)
        std::copy(frame.data, frame.data + 64, row.data.begin());
    ++row.count;
    row.lastSeenMs = hostMs;
    row.stamps[row.stampNext] = frame.timestampUs;
    row.stampNext = (row.stampNext + 1) % kPeriodFrames;
    // The count stops at the ring size; periodUs() relies on that to tell a full ring from one
    // still filling.
    row.stampCount = std::min(row.stampCount + 1, kPeriodFrames);
}

void MonitorTable::expire(int64_t nowMs, uint32_t timeoutMs)
{
    if (timeoutMs == 0)
        return;
    // erase() returns the following element, so the loop must not step on its own after it. A row
    // quiet for exactly the timeout stays.
    for (auto it = rows_.begin(); it != rows_.end();)
        it = nowMs - it->second.lastSeenMs > int64_t(timeoutMs) ? rows_.erase(it) : std::next(it);
}

bool MonitorTable::faded(const Row& row, int64_t nowMs)
{
    const double period = row.periodUs();
    // A 10 ms period gives 30 ms, raised to 500 so that small delays do not make the row flicker;
    // a 1 s period gives 3000 ms.
    const int64_t quietMs = period > 0 ? std::max<int64_t>(int64_t(3 * period / 1000.0), 500) : 1000;
    return nowMs - row.lastSeenMs > quietMs;
}

std::string formatRate(uint32_t bitsPerSecond)
{
    auto trimmed = [](double value) {
        std::string text = fixed(value, 3);
        // The text has three decimals, so the loop stops at the point at the latest and zeros
        // before it survive: "500.000" becomes "500." and then "500", while "83.333" stays.
        while (text.back() == '0')
            text.pop_back();
        if (text.back() == '.')
            text.pop_back();
        return text;
    };
    if (bitsPerSecond >= 1000000)
        return trimmed(bitsPerSecond / 1e6) + " Mbit/s";
    if (bitsPerSecond >= 1000)
        return trimmed(bitsPerSecond / 1e3) + " kbit/s";
    return std::to_string(bitsPerSecond) + " bit/s";
}

std::string formatPeriod(double periodUs)
{
    if (periodUs <= 0)
        return "-";
    const double ms = periodUs / 1000.0;
    // The limits sit where rounding would carry into another digit: 999.996 is printed as
    // "1000.0ms", not "1000.00ms". Dropping decimals as the value grows keeps the text within its
    // column.
    if (ms < 999.995)
        return fixed(ms, 2) + "ms";
    if (ms < 9999.95)
        return fixed(ms, 1) + "ms";
    return fixed(ms, 0) + "ms";
}

std::string renderScreen(const MonitorTable& table, const MonitorStatus& status, int64_t nowMs, ScreenSize size,
                         int64_t holdMs)
{
    // A terminal may report a size of 0; at least one column and one line keep the arithmetic
    // below valid.
    const int width = std::max(size.width, 1);
    const int height = std::max(size.height, 1);
    std::vector<std::string> lines;
    {
        ScreenLine line(width, nullptr);
        line.add("zorvik monitor  " + ratesText(status) + "  load " + padLeft(fixed(status.loadPercent, 1), 5) +
                 " %  " + fixed(status.framesPerSecond, 0) + " frames/s");
        lines.push_back(line.finish());
    }
    {
        ScreenLine line(width, nullptr);
        line.add(busText(status, "  ", false));
        lines.push_back(line.finish());
    }
    {
        ScreenLine line(width, kHeading);
        // Padding carries the reverse video across the terminal, up to one column short of its
        // edge.
        line.add(padRight(columnHeader(), width - 1));
        lines.push_back(line.finish());
    }
    // The last line is the footer; the rows get what is left.
    const int rowLines = std::max(height - static_cast<int>(lines.size()) - 1, 0);
    int shown = 0;
    // The map's order decides which rows fit, so the lowest identifiers are kept and rows do not
    // jump about as traffic changes.
    for (const auto& entry : table.rows()) {
        if (shown >= rowLines)
            break;
        const MonitorTable::Row& row = entry.second;
        ScreenLine line(width, MonitorTable::faded(row, nowMs) ? kFaded : nullptr);
        for (const Piece& p : rowPieces(row, nowMs, holdMs))
            line.add(p.text, p.marked ? kMarked : nullptr);
        lines.push_back(line.finish());
        ++shown;
    }
    {
        ScreenLine line(width, kFaded);
        const size_t ids = table.rows().size();
        std::string footer = "q quits  " + std::to_string(ids) + (ids == 1 ? " id" : " ids");
        if (ids > static_cast<size_t>(shown))
            footer += ", " + std::to_string(ids - static_cast<size_t>(shown)) + " more not shown";
        line.add(footer + "  overflow " + std::to_string(status.rxOverflow));
        lines.push_back(line.finish());
    }
    // Header and footer alone make four lines, so a lower screen loses them from the bottom up.
    if (static_cast<int>(lines.size()) > height)
        lines.resize(static_cast<size_t>(height));
    // The new screen is written over the old one without clearing it first; what the old one
    // leaves over goes with the clear at each line's end and the final one below the last line.
    std::string out = "\x1b[H";
    for (size_t i = 0; i < lines.size(); ++i) {
        out += lines[i];
        if (i + 1 < lines.size())
            out += '\n';
    }
    return out + "\x1b[J";
}

// Every row is listed, with no limit on width or height, so the text can go to a file or a pipe.
std::string renderSnapshot(const MonitorTable& table, const MonitorStatus& status)
{
    std::string out = "bus load " + fixed(status.loadPercent, 2) + " % of " + ratesText(status) + " over " +
                      fixed(status.spanSeconds, 2) + " s, " + std::to_string(status.frames) + " frames, " +
                      fixed(status.framesPerSecond, 1) + " frames/s\n";
    out += busText(status, ", ", true) + "\n";
    const size_t ids = table.rows().size();
    out += std::to_string(ids) + (ids == 1 ? " id\n" : " ids\n");
    std::string header = columnHeader();
    out += header + "\n";
    for (const auto& entry : table.rows()) {
        std::string line;
        // Both times can be 0 because they affect only the marks, and the plain text leaves those
        // out.
        for (const Piece& p : rowPieces(entry.second, 0, 0))
            line += p.text;
        while (!line.empty() && line.back() == ' ')
            line.pop_back();
        out += line + "\n";
    }
    return out;
}

} // namespace zcli
