// The model and the text of the live view: one row per identifier with its changes, period and
// count, rows that fade and go, and a screen that fits the terminal.
#include "cli/monitor_view.h"

#include <gtest/gtest.h>

#include <cstring>
#include <sstream>
#include <string>
#include <vector>

namespace {

// Zeroes the whole struct first, so fields not set here have a known value. The data must fit the
// frame's array; nothing checks it.
ZORVIK_Frame frame(uint32_t id, uint8_t flags, std::vector<uint8_t> data, uint64_t timestampUs)
{
    ZORVIK_Frame f;
    std::memset(&f, 0, sizeof f);
    f.id = id;
    f.flags = flags;
    f.length = static_cast<uint8_t>(data.size());
    // An empty vector may return a null data(), which memcpy must not be given even for zero
    // bytes.
    if (!data.empty())
        std::memcpy(f.data, data.data(), data.size());
    f.timestampUs = timestampUs;
    return f;
}

// The length is set after frame() because that takes it from the data, which is empty here: a
// request has a length code but no bytes.
ZORVIK_Frame remote(uint32_t id, uint8_t length, uint64_t timestampUs)
{
    ZORVIK_Frame f = frame(id, ZORVIK_FLAG_REMOTE, {}, timestampUs);
    f.length = length;
    return f;
}

// The text a terminal shows: escape sequences (ESC [ ... letter) take no room.
std::string visible(const std::string& line)
{
    std::string out;
    for (size_t i = 0; i < line.size(); ++i) {
        if (line[i] == '\x1b' && i + 1 < line.size() && line[i + 1] == '[') {
            // Steps over ESC and '[' before looking for the final byte, because '[' itself lies in
            // the range '@' to '~' and would end the search at once.
            i += 2;
            while (i < line.size() && !(line[i] >= '@' && line[i] <= '~'))
                ++i;
            // i rests on the final letter, and the loop's own increment passes it: "\x1b[90m100"
            // comes out as "100".
            continue;
        }
        out.push_back(line[i]);
    }
    return out;
}

// A line feed at the very end adds no empty line, and a last line without one still counts, so the
// result is the number of terminal lines used.
std::vector<std::string> split(const std::string& text)
{
    std::vector<std::string> out;
    std::string line;
    std::stringstream s(text);
    while (std::getline(s, line))
        out.push_back(line);
    return out;
}

// Builds the table's key: the identifier shifted left by one with the extended flag in the lowest
// bit. Standard 0x100 gives 0x200, extended 0x100 gives 0x201 and standard 0x200 gives 0x400,
// which is the sort order the first test expects. An identifier without a row makes at() throw,
// which fails the test.
const zcli::MonitorTable::Row& row(const zcli::MonitorTable& table, uint32_t id, bool extended = false)
{
    return table.rows().at((uint64_t(id) << 1) | (extended ? 1u : 0u));
}

// The frames arrive unsorted, and 0x100 comes in both formats, which must stay two rows. The
// second argument of add() is the host's time in milliseconds, separate from the frame's own stamp
// in microseconds; it plays no part here and stays 0.
TEST(MonitorTable, OneRowPerIdentifierSortedStandardBeforeExtended)
{
    zcli::MonitorTable table;
    table.add(frame(0x200, 0, {1}, 1000), 0);
    table.add(frame(0x100, ZORVIK_FLAG_EXTENDED, {2}, 2000), 0);
    table.add(frame(0x7FF, 0, {3}, 3000), 0);
    table.add(frame(0x100, 0, {4}, 4000), 0);
    table.add(frame(0x200, 0, {5}, 5000), 0);
    std::vector<std::pair<uint32_t, bool>> order;
    for (const auto& e : table.rows())
        order.emplace_back(e.second.id, e.second.extended);
    const std::vector<std::pair<uint32_t, bool>> expected = {{0x100, false}, {0x100, true}, {0x200, false}, {0x7FF, false}};
    EXPECT_EQ(order, expected);
    EXPECT_EQ(row(table, 0x200).count, 2u);
    EXPECT_EQ(row(table, 0x200).data[0], 5);
    EXPECT_EQ(row(table, 0x100, true).data[0], 2);
}

TEST(MonitorTable, PeriodIsTheMeanOfTheLatestIntervals)
{
    zcli::MonitorTable table;
    table.add(frame(0x100, 0, {}, 1000000), 0);
    // One stamp makes no interval, so the period is 0, which formatPeriod shows as "-".
    EXPECT_EQ(row(table, 0x100).periodUs(), 0.0);
    // Intervals of 9, 11, 9, 11 ... ms average to 10.
    uint64_t t = 1000000;
    // The intervals alternate, so the latest 16 hold eight of each length and average exactly
    // 10000 us.
    for (int i = 0; i < 40; ++i) {
        t += (i % 2) ? 11000 : 9000;
        table.add(frame(0x100, 0, {}, t), 0);
    }
    EXPECT_DOUBLE_EQ(row(table, 0x100).periodUs(), 10000.0);
    // The rate changes: 16 intervals later only the new one counts.
    for (int i = 0; i < 16; ++i) {
        t += 100000;
        table.add(frame(0x100, 0, {}, t), 0);
    }
    // The 16 new intervals have pushed out all the older ones; a mean over the whole history would
    // lie far below 100 ms.
    EXPECT_DOUBLE_EQ(row(table, 0x100).periodUs(), 100000.0);
    // Part way: 8 of 16 intervals at 20 ms.
    for (int i = 0; i < 8; ++i) {
        t += 20000;
        table.add(frame(0x100, 0, {}, t), 0);
    }
    // Eight intervals of 100 ms are left beside eight of 20 ms: (800000 + 160000) / 16 = 60000 us.
    EXPECT_DOUBLE_EQ(row(table, 0x100).periodUs(), 60000.0);
    // The first frame plus 40, 16 and 8 more: the count covers every frame, not just those in the
    // averaging window.
    EXPECT_EQ(row(table, 0x100).count, 65u);
}

TEST(MonitorTable, ChangedBytesAreMarkedWithTheTimeOfTheirChange)
{
    zcli::MonitorTable table;
    table.add(frame(0x100, 0, {0x11, 0x22, 0x33}, 1000), 10);
    // Later checks read through this reference, so add() has to update the row in place for them
    // to see the new state.
    const auto& r = row(table, 0x100);
    // The first frame marks nothing.
    for (size_t i = 0; i < 3; ++i)
        EXPECT_EQ(r.changedAtMs[i], zcli::MonitorTable::kNever) << i;
    table.add(frame(0x100, 0, {0x11, 0x99, 0x33}, 2000), 20);
    EXPECT_EQ(r.changedAtMs[0], zcli::MonitorTable::kNever);
    EXPECT_EQ(r.changedAtMs[1], 20);
    EXPECT_EQ(r.changedAtMs[2], zcli::MonitorTable::kNever);
    // Growing by two bytes marks those; an equal value keeps the old mark.
    table.add(frame(0x100, 0, {0x11, 0x99, 0x33, 0x00, 0x00}, 3000), 30);
    // The mark holds the host time of the last change, not of the last frame: byte 1 came again as
    // 0x99 at 30 and stays at 20.
    EXPECT_EQ(r.changedAtMs[1], 20);
    EXPECT_EQ(r.changedAtMs[3], 30);
    EXPECT_EQ(r.changedAtMs[4], 30);
    EXPECT_EQ(r.length, 5);
    // A remote request keeps the data shown before; the next data frame is compared with that.
    table.add(remote(0x100, 2, 4000), 40);
    // The length shown is the one the request asks for, while the stored bytes stay untouched.
    EXPECT_EQ(r.length, 2);
    EXPECT_EQ(r.data[1], 0x99);
    EXPECT_TRUE(r.flags & ZORVIK_FLAG_REMOTE);
    table.add(frame(0x100, 0, {0x11, 0x99}, 5000), 50);
    // Byte 0 is 0x11 as before the request and is marked all the same.
    EXPECT_EQ(r.changedAtMs[0], 50) << "after a remote request every data byte is news";
}

// Uses two clocks: the period comes from the frame stamps, the age of a row from the host times
// given to add(), faded() and expire(). The checks sit on both sides of each limit, since a row is
// still fresh when its age equals the limit.
TEST(MonitorTable, QuietRowsFadeAndThenGo)
{
    zcli::MonitorTable table;
    // 0x100 every 100 ms, seen last at host time 1000 ms; 0x200 seen once at 1000 ms.
    for (int i = 0; i <= 10; ++i)
        table.add(frame(0x100, 0, {}, uint64_t(i) * 100000), i * 100);
    table.add(frame(0x200, 0, {}, 0), 1000);
    // Three periods of 100 ms would be 300 ms, but the limit does not go below 500 ms.
    EXPECT_FALSE(zcli::MonitorTable::faded(row(table, 0x100), 1000 + 500));
    EXPECT_TRUE(zcli::MonitorTable::faded(row(table, 0x100), 1000 + 501));
    // With a single frame there is no period to go by, and the limit is 1000 ms.
    EXPECT_FALSE(zcli::MonitorTable::faded(row(table, 0x200), 1000 + 1000));
    EXPECT_TRUE(zcli::MonitorTable::faded(row(table, 0x200), 1000 + 1001));

    // A slow row fades only after three of its periods.
    for (int i = 0; i <= 3; ++i)
        table.add(frame(0x300, 0, {}, uint64_t(i) * 1000000), 1000 + i * 1000);
    // The period is 1000 ms and the last frame came at 4000, so the row lasts until 7000
    // inclusive.
    EXPECT_FALSE(zcli::MonitorTable::faded(row(table, 0x300), 4000 + 3000));
    EXPECT_TRUE(zcli::MonitorTable::faded(row(table, 0x300), 4000 + 3001));

    table.expire(4000 + 5000, 0);
    EXPECT_EQ(table.rows().size(), 3u) << "time-out 0 keeps every row";
    // 0x100 and 0x200 were last seen at 1000 and are exactly 5000 ms old, which still keeps them;
    // one millisecond more removes both. 0x300, last seen at 4000, is only 2001 ms old by then.
    table.expire(1000 + 5000, 5000);
    EXPECT_EQ(table.rows().size(), 3u);
    table.expire(1000 + 5001, 5000);
    EXPECT_EQ(table.rows().size(), 1u);
    EXPECT_EQ(table.rows().begin()->second.id, 0x300u);
}

zcli::MonitorStatus status()
{
    zcli::MonitorStatus s;
    s.nominalBitrate = 500000;
    s.dataBitrate = 2000000;
    s.loadPercent = 23.456;
    s.framesPerSecond = 617.25;
    s.haveBus = true;
    s.bus.busState = 2;
    s.bus.lastErrorCode = 1;
    s.bus.txErrorCount = 3;
    s.bus.rxErrorCount = 130;
    s.rxOverflow = 7;
    s.frames = 1234;
    s.spanSeconds = 2;
    return s;
}

// Compares the whole text, so any change of a column width, a heading or the rounding has to be
// repeated in the expected string.
TEST(MonitorView, SnapshotIsPlainTextWithEveryRow)
{
    zcli::MonitorTable table;
    table.add(frame(0x123, 0, {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88}, 0), 0);
    table.add(frame(0x123, 0, {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x89}, 10000), 0);
    table.add(frame(0x18DAF110, ZORVIK_FLAG_EXTENDED, {}, 0), 0);
    // Too long for the data column: the first 12 bytes are shown and the other 52 are counted as
    // "+52".
    std::vector<uint8_t> big(64);
    for (size_t i = 0; i < big.size(); ++i)
        big[i] = uint8_t(i);
    table.add(frame(0x2A0, ZORVIK_FLAG_FD | ZORVIK_FLAG_BRS, big, 0), 0);
    table.add(remote(0x7DF, 3, 0), 0);
    table.add(remote(0x7DF, 3, 1000000), 0);
    // Two intervals span 12345678 us, so the mean is 6172839 us, shown as 6172.8ms.
    table.add(remote(0x7DF, 3, 12345678), 0);

    const std::string expected =
        "bus load 23.46 % of 500 kbit/s, data 2 Mbit/s over 2.00 s, 1234 frames, 617.2 frames/s\n"
        "bus error passive, tx errors 3, rx errors 130, last error stuff, overflow 7\n"
        "4 ids\n"
        "      ID KIND   LEN DATA                                       PERIOD     COUNT\n"
        "     123 -      [8] 11 22 33 44 55 66 77 89                   10.00ms         2\n"
        "     2A0 FB    [64] 00 01 02 03 04 05 06 07 08 09 0A 0B +52         -         1\n"
        "     7DF R      [3] remote request                           6172.8ms         3\n"
        "18DAF110 E      [0]                                                 -         1\n";
    const std::string text = zcli::renderSnapshot(table, status());
    EXPECT_EQ(text, expected);
    EXPECT_EQ(text.find('\x1b'), std::string::npos);

    // Without a bus report the overflow count must still be shown, so it moves to the line that
    // says so; a data bit rate of 0 drops the data part of the first line.
    zcli::MonitorStatus quiet = status();
    quiet.haveBus = false;
    quiet.dataBitrate = 0;
    const std::string noReport = zcli::renderSnapshot(zcli::MonitorTable(), quiet);
    EXPECT_EQ(noReport,
              "bus load 23.46 % of 500 kbit/s over 2.00 s, 1234 frames, 617.2 frames/s\n"
              "bus no report yet, receive overflow 7\n"
              "0 ids\n"
              "      ID KIND   LEN DATA                                       PERIOD     COUNT\n");
}

TEST(MonitorView, ScreenFitsTheTerminalAndSaysWhatItLeftOut)
{
    zcli::MonitorTable table;
    // All 64 bytes change with the second frame, so the rows may carry colour sequences; widths
    // are therefore measured on the visible text only.
    for (uint32_t id = 0; id < 30; ++id) {
        table.add(frame(0x100 + id, ZORVIK_FLAG_FD | ZORVIK_FLAG_BRS, std::vector<uint8_t>(64, 0xAA), 0), 0);
        table.add(frame(0x100 + id, ZORVIK_FLAG_FD | ZORVIK_FLAG_BRS, std::vector<uint8_t>(64, 0xBB), 10000), 0);
    }
    struct Size {
        int width, height;
        size_t rowsShown;
    };
    // Two status lines, the column heads and the footer take four lines, so 24 lines leave 20 rows
    // and 10 leave 6. At 60 lines all 30 rows fit, and at 4 or fewer there is room for none.
    const Size sizes[] = {{80, 24, 20}, {40, 10, 6}, {200, 60, 30}, {80, 4, 0}, {80, 2, 0}};
    for (const Size& size : sizes) {
        const std::string screen = zcli::renderScreen(table, status(), 100, {size.width, size.height});
        const std::string where = std::to_string(size.width) + "x" + std::to_string(size.height);
        // Each screen starts by moving the cursor home and ends by clearing what lies below, so it
        // overwrites the previous one without blanking it first.
        ASSERT_EQ(screen.rfind("\x1b[H", 0), 0u) << where;
        ASSERT_GE(screen.size(), 3u);
        EXPECT_EQ(screen.substr(screen.size() - 3), "\x1b[J") << where;
        EXPECT_NE(screen.back(), '\n');
        const std::vector<std::string> lines = split(screen);
        // The row count is capped by the height: in a terminal of two lines even the fixed lines
        // are cut.
        EXPECT_EQ(lines.size(), size_t(std::min(size.height, 4 + int(size.rowsShown)))) << where;
        size_t rows = 0;
        for (const std::string& line : lines) {
            EXPECT_LE(visible(line).size(), size_t(size.width)) << where << ": " << visible(line);
            if (visible(line).find(" FB ") != std::string::npos)
                ++rows;
        }
        EXPECT_EQ(rows, size.rowsShown) << where;
        if (size.height >= 4) {
            const std::string footer = visible(lines.back());
            // The footer is cut to the width like any other line. At 40 columns the full text has
            // 46 characters, so only the first 40 are compared.
            if (size.rowsShown < 30)
                EXPECT_EQ(footer.substr(0, std::min<size_t>(footer.size(), size_t(size.width))),
                          ("q quits  30 ids, " + std::to_string(30 - size.rowsShown) + " more not shown  overflow 7")
                              .substr(0, size_t(size.width)))
                    << where << ": " << footer;
            else
                EXPECT_EQ(footer, "q quits  30 ids  overflow 7") << where;
        }
    }
    // At 80 columns every row is whole: its count is the last thing on it.
    const std::vector<std::string> lines = split(zcli::renderScreen(table, status(), 100, {80, 24}));
    EXPECT_EQ(visible(lines[3]).substr(0, 23), "     100 FB    [64] BB ");
    // Period and count take ten columns each from column 59 on, which makes the row 79 characters
    // long.
    EXPECT_EQ(visible(lines[3]).substr(59), "   10.00ms         2");
    EXPECT_NE(visible(lines[0]).find("load  23.5 %  617 frames/s"), std::string::npos) << visible(lines[0]);
    EXPECT_EQ(visible(lines[1]), "bus error passive  tx errors 3  rx errors 130  last error stuff");
    // The longest bus line still fits 80 columns.
    zcli::MonitorStatus worst = status();
    worst.bus.txErrorCount = 255;
    worst.bus.rxErrorCount = 255;
    worst.bus.lastErrorCode = 3;
    const std::vector<std::string> worstLines = split(zcli::renderScreen(table, worst, 100, {80, 24}));
    // 75 characters, so the line is shown uncut.
    EXPECT_EQ(visible(worstLines[1]), "bus error passive  tx errors 255  rx errors 255  last error acknowledgement");
}

TEST(MonitorView, ChangedBytesAreHighlightedForTheHoldTimeAndQuietRowsGreyed)
{
    zcli::MonitorTable table;
    table.add(frame(0x100, 0, {0x11, 0x22}, 0), 0);
    // Changes only the second byte, at host time 1000. The stamps lie 100 ms apart, which gives
    // the period used for greying below.
    table.add(frame(0x100, 0, {0x11, 0x23}, 100000), 1000);
    const std::string marked = "\x1b[1;31m23\x1b[0m";
    // The change is 500 ms old and the hold time, the last argument, is 1000 ms. The row is also
    // exactly 500 ms quiet, which is not yet enough to grey it.
    std::string screen = zcli::renderScreen(table, status(), 1500, {80, 24}, 1000);
    EXPECT_NE(screen.find("11 " + marked), std::string::npos) << screen;
    EXPECT_EQ(screen.find("\x1b[1;31m11"), std::string::npos);
    EXPECT_EQ(screen.find("\x1b[90m     100"), std::string::npos) << "not quiet yet";
    // At an age equal to the hold time the mark is already gone, unlike the fading limit, which
    // includes its last millisecond.
    screen = zcli::renderScreen(table, status(), 2000, {80, 24}, 1000);
    EXPECT_EQ(screen.find("\x1b[1;31m"), std::string::npos) << "the mark is held for a second only";
    // Quiet for more than 500 ms (three periods of 100 ms would be less): greyed.
    screen = zcli::renderScreen(table, status(), 1501, {80, 24}, 100);
    EXPECT_NE(screen.find("\x1b[90m     100"), std::string::npos) << screen;
}

TEST(MonitorView, OptionsAndTheirLimits)
{
    struct Case {
        std::vector<std::pair<std::string, std::string>> values;
        std::vector<std::string> positionals;
        const char* error; // nullptr: accepted
    };
    // The rejected values lie just outside a range or are no number at all. A time-out of 0 is
    // accepted because it means that rows are never removed.
    const Case cases[] = {
        {{}, {}, nullptr},
        {{{"once", ""}, {"duration", "1500"}}, {}, nullptr},
        {{{"duration", "1500"}}, {}, "--duration applies to --once only"},
        {{{"once", ""}, {"duration", "99"}}, {}, "--duration takes milliseconds from 100 to 3600000"},
        {{{"timeout", "0"}}, {}, nullptr},
        {{{"timeout", "x"}}, {}, "--timeout takes milliseconds from 0 to 3600000"},
        {{{"interval", "10"}}, {}, "--interval takes milliseconds from 20 to 10000"},
        {{}, {"can0"}, "monitor takes no argument 'can0'"},
    };
    for (const Case& c : cases) {
        zcli::ParsedArgs args;
        // Each option maps to a list of values, so an option without an argument, such as once, is
        // given as one empty string.
        for (const auto& kv : c.values)
            args.values[kv.first].push_back(kv.second);
        args.positionals = c.positionals;
        zcli::MonitorOptions options;
        std::string error;
        const bool ok = zcli::parseMonitorOptions(args, options, error);
        // The error text is compared in full and without the program name, which the tool puts in
        // front when it prints the message.
        if (c.error) {
            EXPECT_FALSE(ok);
            EXPECT_EQ(error, c.error);
        } else {
            EXPECT_TRUE(ok) << error;
        }
    }
    zcli::ParsedArgs args;
    args.values["once"].push_back("");
    args.values["duration"].push_back("2500");
    args.values["timeout"].push_back("700");
    zcli::MonitorOptions options;
    std::string error;
    ASSERT_TRUE(zcli::parseMonitorOptions(args, options, error));
    EXPECT_TRUE(options.once);
    EXPECT_EQ(options.durationMs, 2500u);
    EXPECT_EQ(options.timeoutMs, 700u);
    // Not given above, so this is the default.
    EXPECT_EQ(options.intervalMs, 200u);
}

TEST(MonitorView, RatesPeriodsAndNames)
{
    EXPECT_EQ(zcli::formatRate(500000), "500 kbit/s");
    // Decimals appear only as far as they are needed: 83333 keeps three, 5500000 one and 500000
    // none.
    EXPECT_EQ(zcli::formatRate(83333), "83.333 kbit/s");
    EXPECT_EQ(zcli::formatRate(2000000), "2 Mbit/s");
    EXPECT_EQ(zcli::formatRate(5500000), "5.5 Mbit/s");
    EXPECT_EQ(zcli::formatRate(999), "999 bit/s");
    EXPECT_EQ(zcli::formatPeriod(0), "-");
    EXPECT_EQ(zcli::formatPeriod(10000), "10.00ms");
    EXPECT_EQ(zcli::formatPeriod(999990), "999.99ms");
    // With two decimals 999.996 would round up to 1000.00 and take nine characters with its unit.
    // The choice of decimals has to allow for the rounding, so that the text stays within eight.
    EXPECT_EQ(zcli::formatPeriod(999996), "1000.0ms");
    // 12345.678 ms is rounded to whole milliseconds, where 6172.8ms in the snapshot still had room
    // for a decimal.
    EXPECT_EQ(zcli::formatPeriod(12345678), "12346ms");
    EXPECT_EQ(zcli::busStateName(0), "error active");
    EXPECT_EQ(zcli::busStateName(3), "bus off");
    // Values without a name are shown as numbers, so an unexpected report stays readable; 8 does
    // the same for the error codes below.
    EXPECT_EQ(zcli::busStateName(9), "state 9");
    EXPECT_EQ(zcli::lastErrorName(0), "none");
    EXPECT_EQ(zcli::lastErrorName(6), "CRC");
    EXPECT_EQ(zcli::lastErrorName(8), "code 8");
}

} // namespace
