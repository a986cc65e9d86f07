/*
 * Checks the text forms of adapter frames: screen lines, time stamps, and log lines both written
 * and read back. Frames for the screen come from hostcan's text notation, while the log tests get
 * theirs through parseLogLine. The time stamps depend on state: a TimeStamper is given its anchor
 * first, and the first adapter time it then sees is tied to that anchor. The reader is also tested
 * alone, with variants it must accept and malformed lines it must refuse with a message.
 */
#include "cli/dump_format.h"
#include <hostcan/frame_text.h>

#include <gtest/gtest.h>

#include <vector>

namespace {

// A text that does not parse is reported with EXPECT_TRUE, because the ASSERT macros cannot be
// used in a function that returns a value. The test then goes on with the frame as it is, so look
// at this failure first.
ZORVIK_Frame frameOf(const char* text)
{
    ZORVIK_Frame f;
    std::string error;
    EXPECT_TRUE(hostcan::parseFrame(text, f, error)) << text << ": " << error;
    return f;
}

TEST(DumpFormat, ScreenLinesFollowCandump)
{
    struct Case {
        const char* frame;
        uint8_t extraFlags;
        const char* line;
    };
    // The last case sets the error flag on an ordinary data frame and expects a plain line,
    // without the ERRORFRAME mark. In the 12-byte case the literal is split only to set the flags
    // digit 3 apart from the data; the compiler joins both parts.
    const std::vector<Case> cases = {
        {"123#1122334455667788", 0, "  can0  123   [8]  11 22 33 44 55 66 77 88"},
        {"123#", 0, "  can0  123   [0] "},
        {"1F334455#11.22", 0, "  can0  1F334455   [2]  11 22"},
        {"123#R", 0, "  can0  123   [0]  remote request"},
        {"123#R3", 0, "  can0  123   [3]  remote request"},
        {"123##1AABB", 0, "  can0  123  [02]  AA BB"},
        {"123##3" "000102030405060708090A0B", 0, "  can0  123  [12]  00 01 02 03 04 05 06 07 08 09 0A 0B"},
        {"123##0", 0, "  can0  123  [00] "},
        {"321#01", ZORVIK_FLAG_ERROR, "  can0  321   [1]  01"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.frame);
        ZORVIK_Frame f = frameOf(c.frame);
        // The flag is added with OR so that those set by the parser, such as remote or CAN FD, are
        // kept.
        f.flags |= c.extraFlags;
        EXPECT_EQ(zcli::formatScreenLine(f), c.line);
    }
}

TEST(DumpFormat, TimeStampStyles)
{
    // Three frames 1.5 s and 250 us apart on the adapter's clock.
    const std::vector<uint64_t> adapterUs = {5000000, 6500000, 6500250};
    const uint64_t anchor = 1436509052249713ull;
    struct Case {
        zcli::TimeMode mode;
        std::vector<std::string> stamps;
    };
    // Absolute adds the time since the first frame to the anchor: .249713 + 1.5 s gives
    // 1436509053.749713. Delta counts from the frame before and Zero from the first, so the third
    // frame shows 000.000250 in one and 001.500250 in the other.
    const std::vector<Case> cases = {
        {zcli::TimeMode::None, {"", "", ""}},
        {zcli::TimeMode::Absolute, {"(1436509052.249713)", "(1436509053.749713)", "(1436509053.749963)"}},
        {zcli::TimeMode::Delta, {"(000.000000)", "(001.500000)", "(000.000250)"}},
        {zcli::TimeMode::Zero, {"(000.000000)", "(001.500000)", "(001.500250)"}},
    };
    for (const Case& c : cases) {
        // Each mode needs its own stamper, since the first and the previous time are remembered
        // from call to call.
        zcli::TimeStamper stamper(c.mode);
        stamper.setAnchor(anchor);
        for (size_t i = 0; i < adapterUs.size(); ++i)
            EXPECT_EQ(stamper.screenStamp(adapterUs[i]), c.stamps[i]) << static_cast<int>(c.mode) << " frame " << i;
    }
    zcli::TimeStamper dated(zcli::TimeMode::AbsoluteDate);
    dated.setAnchor(anchor);
    std::string stamp = dated.screenStamp(adapterUs[0]);
    // "(YYYY-MM-DD HH:MM:SS.249713)" in local time
    ASSERT_EQ(stamp.size(), 28u) << stamp;
    // Date and hour depend on the machine's time zone, so only the separators and the fraction are
    // compared. The fraction starts at 20: one bracket, ten characters of date, a space and eight
    // of time.
    EXPECT_EQ(stamp.substr(20), ".249713)");
    EXPECT_EQ(stamp[5], '-');
    EXPECT_EQ(stamp[11], ' ');
}

TEST(DumpFormat, EpochTimesFollowTheAdapterClockFromTheAnchor)
{
    zcli::TimeStamper stamper(zcli::TimeMode::None);
    stamper.setAnchor(1000000000000000ull);
    // The order of these calls matters: the first one ties adapter time 777 to the anchor, and
    // 1777 is then 1000 us later.
    EXPECT_EQ(stamper.epochUs(777), 1000000000000000ull);
    EXPECT_EQ(stamper.epochUs(1777), 1000000000001000ull);
    // an earlier stamp than the first one stays at the anchor instead of wrapping around
    EXPECT_EQ(stamper.epochUs(10), 1000000000000000ull);
}

TEST(DumpFormat, LogLinesRoundTripByteForByte)
{
    // To come back unchanged, seconds are padded to ten digits, R and R3 stay distinct, and the
    // eight digits of 00000000 keep the frame extended although its identifier is 0.
    const std::vector<std::string> lines = {
        "(1436509052.249713) can0 123#DEADBEEF",
        "(0000000001.000001) can0 1F334455#1122",
        "(1436509052.249714) can0 123#R",
        "(1436509052.249715) can0 123#R3",
        "(1436509052.249716) can0 123##1AABB",
        "(1436509052.249717) can0 7FF#",
        "(1436509052.249718) can0 00000000##0",
        "(1436509052.249719) can0 123##2AABB",
    };
    for (const std::string& line : lines) {
        SCOPED_TRACE(line);
        zcli::LogRecord r;
        std::string error;
        ASSERT_TRUE(zcli::parseLogLine(line, r, error)) << error;
        EXPECT_EQ(r.interface, "can0");
        EXPECT_EQ(zcli::formatLogLine(r.timeUs, r.frame), line);
    }
}

TEST(DumpFormat, LogLineReaderAcceptsOtherInterfacesAndDirections)
{
    zcli::LogRecord r;
    std::string error;
    ASSERT_TRUE(zcli::parseLogLine("(1.500000) vcan0 123#11 R", r, error)) << error;
    EXPECT_EQ(r.timeUs, 1500000u);
    EXPECT_EQ(r.interface, "vcan0");
    EXPECT_EQ(r.frame.channel, 0);
    EXPECT_EQ(r.frame.length, 1);
    // The carriage return of a log with Windows line ends is not taken as part of the data. The
    // record is reused, so the channel must change from 0 to 1.
    ASSERT_TRUE(zcli::parseLogLine("(2.000000) can1 123#22\r", r, error)) << error;
    EXPECT_EQ(r.frame.channel, 1);
}

TEST(DumpFormat, ShortFractionsAreDecimalFractions)
{
    struct Case {
        const char* line;
        uint64_t us;
    };
    // The fraction is filled up with zeros on the right to six digits: .5 is 500000 us and .05 is
    // 50000 us, not 5.
    for (const Case& c : std::vector<Case>{{"(1700000000.5) can0 123#11", 1700000000500000ull},
                                           {"(1.25) can0 123#11", 1250000},
                                           {"(1.000001) can0 123#11", 1000001},
                                           {"(0.05) can0 123#11", 50000}}) {
        zcli::LogRecord r;
        std::string error;
        ASSERT_TRUE(zcli::parseLogLine(c.line, r, error)) << c.line << ": " << error;
        EXPECT_EQ(r.timeUs, c.us) << c.line;
    }
}

TEST(DumpFormat, LogLineReaderRejectsMalformedLines)
{
    // The fraction needs one to six digits, and the seconds at least one. The twenty nines do not
    // fit into 64 bits and must be refused rather than wrap around. After the frame only a known
    // direction may follow, and nothing after that.
    const std::vector<std::string> lines = {
        "",
        "can0 123#11",
        "(1436509052.249713 can0 123#11",
        "(14365x9052.249713) can0 123#11",
        "(1436509052.249713)",
        "(1436509052.249713) can0",
        "(1436509052.249713) can0 123#ABC",
        "(1436509052.249713) can0 123#11 X",
        "(1436509052.249713) can0 123#11 R extra",
        "(99999999999999999999.000000) can0 123#11",
        "(1.) can0 123#11",
        "(1.1234567) can0 123#11",
        "(.5) can0 123#11",
    };
    for (const std::string& line : lines) {
        zcli::LogRecord r;
        // A new string for each line, so that a message left from the line before cannot satisfy
        // the check that a refusal says why.
        std::string error;
        EXPECT_FALSE(zcli::parseLogLine(line, r, error)) << line;
        EXPECT_FALSE(error.empty()) << line;
    }
}

} // namespace
