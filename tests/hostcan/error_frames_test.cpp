// Error frames made from the adapter's bus reports: what changed, as a SocketCAN driver reports it.
#include <hostcan/error_frames.h>

#include "table_rows.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

namespace {

const char kErrorFrameCases[] =
#include "error_frames.inc"
    ;

ZORVIK_BusStatus reportOf(const std::string& text)
{
    uint32_t v[4] = {};
    std::istringstream in(text);
    std::string part;
    for (int i = 0; i < 4; ++i) {
        EXPECT_TRUE(std::getline(in, part, ',')) << text;
        v[i] = static_cast<uint32_t>(std::strtoul(part.c_str(), nullptr, 10));
    }
    ZORVIK_BusStatus s{};
    s.busState = v[0];
    s.lastErrorCode = v[1];
    s.txErrorCount = v[2];
    s.rxErrorCount = v[3];
    return s;
}

TEST(ErrorFrameTable, EachReportGivesItsFrameAfterThePreviousOne)
{
    int cases = 0;
    for (const hostcantest::TableRow& row : hostcantest::tableRows(kErrorFrameCases, "previous\treport\tframe\texplained")) {
        SCOPED_TRACE(row.line);
        const std::vector<std::string>& f = row.fields;
        ASSERT_EQ(f.size(), 4u);
        const ZORVIK_BusStatus previous = reportOf(f[0]);
        ZORVIK_BusStatus report = reportOf(f[1]);
        report.baseTimeUs = 12345; // the time is never compared
        // As a stream: the previous report first, then this one.
        hostcan::BusStateChanges changes;
        hostcan::SocketCanFrame frame;
        changes.next(previous, frame);
        const bool got = changes.next(report, frame);
        if (f[2] == "-") {
            EXPECT_FALSE(got);
            EXPECT_TRUE(hostcan::sameReport(previous, report));
        } else {
            ASSERT_TRUE(got);
            EXPECT_EQ(hostcan::formatFrame(frame), f[2]);
            EXPECT_EQ(hostcan::formatFrame(hostcan::errorFrame(report, previous)), f[2]);
            EXPECT_EQ(hostcan::describeErrorFrame(frame, " | "), f[3]);
        }
        ++cases;
    }
    EXPECT_GT(cases, 0);
}

ZORVIK_BusStatus report(uint32_t state, uint32_t lec, uint32_t tx, uint32_t rx)
{
    ZORVIK_BusStatus s{};
    s.busState = state;
    s.lastErrorCode = lec;
    s.txErrorCount = tx;
    s.rxErrorCount = rx;
    return s;
}

TEST(BusErrors, ReportsBecomeErrorFramesAsCandumpShowsThem)
{
    // A run of reports, each with the frame it gives (as candump -L and -e show it), or none.
    struct Step {
        ZORVIK_BusStatus status;
        const char* logFrame; // "" for no frame
        const char* explained;
    };
    const std::vector<Step> steps = {
        {report(0, 0, 0, 0), "", ""},
        {report(0, 0, 0, 0), "", ""},
        {report(0, 3, 8, 0), "200002A8#0000001900000800",
         "protocol-violation{{}{acknowledge-slot}}\n\tno-acknowledgement-on-tx\n\tbus-error\n\terror-counter-tx-rx{{8}{0}}"},
        {report(0, 3, 8, 0), "", ""}, // the same report again: nothing new
        {report(1, 3, 96, 0), "200002AC#0008001900006000",
         "controller-problem{tx-error-warning}\n\tprotocol-violation{{}{acknowledge-slot}}\n\t"
         "no-acknowledgement-on-tx\n\tbus-error\n\terror-counter-tx-rx{{96}{0}}"},
        {report(2, 0, 128, 0), "20000204#0020000000008000",
         "controller-problem{tx-error-passive}\n\terror-counter-tx-rx{{128}{0}}"},
        {report(2, 0, 120, 0), "20000200#0000000000007800", "error-counter-tx-rx{{120}{0}}"}, // counters alone
        {report(3, 0, 255, 0), "20000240#000000000000FF00", "bus-off\n\terror-counter-tx-rx{{255}{0}}"},
        {report(0, 0, 0, 0), "20000300#0000000000000000", "restarted-after-bus-off"},
        {report(1, 1, 0, 96), "2000028C#0004040000000060",
         "controller-problem{rx-error-warning}\n\tprotocol-violation{{bit-stuffing-error}{}}\n\tbus-error\n\t"
         "error-counter-tx-rx{{0}{96}}"},
        {report(2, 2, 130, 130), "2000028C#0030020000008282",
         "controller-problem{rx-error-passive,tx-error-passive}\n\tprotocol-violation{{frame-format-error}{}}\n\t"
         "bus-error\n\terror-counter-tx-rx{{130}{130}}"},
        {report(1, 4, 100, 10), "2000028C#000810000000640A",
         "controller-problem{tx-error-warning}\n\tprotocol-violation{{tx-recessive-bit-error}{}}\n\tbus-error\n\t"
         "error-counter-tx-rx{{100}{10}}"},
        {report(1, 5, 101, 10), "20000288#000008000000650A",
         "protocol-violation{{tx-dominant-bit-error}{}}\n\tbus-error\n\terror-counter-tx-rx{{101}{10}}"},
        {report(1, 6, 101, 11), "20000288#000000080000650B",
         "protocol-violation{{}{crc-sequence}}\n\tbus-error\n\terror-counter-tx-rx{{101}{11}}"},
        {report(1, 7, 90, 5), "20000200#0000000000005A05", "error-counter-tx-rx{{90}{5}}"}, // 7: no new error
        {report(1, 7, 90, 5), "", ""},
        {report(0, 0, 0, 0), "20000204#0040000000000000", "controller-problem{back-to-error-active}"},
        {report(3, 0, 300, 0), "20000240#000000000000FF00", "bus-off\n\terror-counter-tx-rx{{255}{0}}"},
        {report(2, 0, 200, 0), "20000304#002000000000C800",
         "controller-problem{tx-error-passive}\n\trestarted-after-bus-off\n\terror-counter-tx-rx{{200}{0}}"},
    };
    hostcan::BusStateChanges errors;
    for (size_t i = 0; i < steps.size(); ++i) {
        SCOPED_TRACE(i);
        hostcan::SocketCanFrame f;
        const bool got = errors.next(steps[i].status, f);
        ASSERT_EQ(got, *steps[i].logFrame != 0);
        if (!got)
            continue;
        EXPECT_EQ(hostcan::formatFrame(f), steps[i].logFrame);
        EXPECT_EQ(hostcan::describeErrorFrame(f, "\n\t"), steps[i].explained);
    }
}

TEST(BusErrors, TheFirstReportOfAFaultyBusIsReported)
{
    hostcan::BusStateChanges errors;
    hostcan::SocketCanFrame f;
    ASSERT_TRUE(errors.next(report(2, 0, 0, 140), f));
    EXPECT_EQ(hostcan::formatFrame(f), "20000204#001000000000008C");
    // an error-active bus whose counter moved: the counters alone, then nothing while it stays
    hostcan::BusStateChanges quiet;
    ASSERT_TRUE(quiet.next(report(0, 0, 5, 0), f));
    EXPECT_EQ(hostcan::formatFrame(f), "20000200#0000000000000500");
    EXPECT_FALSE(quiet.next(report(0, 0, 5, 0), f));
    EXPECT_FALSE(hostcan::BusStateChanges().next(report(0, 0, 0, 0), f));
}

TEST(BusErrors, FlaggedFramesGiveABusErrorWithTheLastCounters)
{
    hostcan::BusStateChanges errors;
    hostcan::SocketCanFrame f;
    errors.next(report(1, 1, 97, 3), f);
    EXPECT_EQ(hostcan::formatFrame(errors.flaggedFrame()), "20000280#0000000000006103");
}

TEST(BusErrors, ReportTimesJoinTheFramesClock)
{
    const uint64_t wrap = 1ull << 32;
    EXPECT_EQ(hostcan::extendReportTime(1000, 0), 1000u);
    EXPECT_EQ(hostcan::extendReportTime(1000, 5000), 1000u);
    EXPECT_EQ(hostcan::extendReportTime(1000, 3 * wrap + 200), 3 * wrap + 1000);
    // a report just before the frames' clock wrapped, and one just after it
    EXPECT_EQ(hostcan::extendReportTime(0xFFFFFF00u, 3 * wrap + 100), 2 * wrap + 0xFFFFFF00u);
    EXPECT_EQ(hostcan::extendReportTime(100, 3 * wrap - 50), 3 * wrap + 100);
}

} // namespace
