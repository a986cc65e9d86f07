#include <hostcan/frame_text.h>

#include "table_rows.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

namespace {

using hostcan::formatFrame;
using hostcan::parseFrame;

struct GoodCase {
    const char* text;
    uint32_t id;
    uint8_t flags;
    std::vector<uint8_t> data;
    uint8_t length; // differs from data.size() for remote frames
    const char* canonical;
};

TEST(FrameText, ParsesTheCansendForms)
{
    const std::vector<GoodCase> cases = {
        {"123#DEADBEEF", 0x123, 0, {0xDE, 0xAD, 0xBE, 0xEF}, 4, "123#DEADBEEF"},
        {"1F334455#11.22", 0x1F334455, ZORVIK_FLAG_EXTENDED, {0x11, 0x22}, 2, "1F334455#1122"},
        {"123#", 0x123, 0, {}, 0, "123#"},
        {"7FF#0011223344556677", 0x7FF, 0, {0, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77}, 8, "7FF#0011223344556677"},
        {"00000800#00", 0x800, ZORVIK_FLAG_EXTENDED, {0}, 1, "00000800#00"},
        {"123#R", 0x123, ZORVIK_FLAG_REMOTE, {}, 0, "123#R"},
        {"123#R3", 0x123, ZORVIK_FLAG_REMOTE, {}, 3, "123#R3"},
        {"1ab#de.ad", 0x1AB, 0, {0xDE, 0xAD}, 2, "1AB#DEAD"},
        {"123##1AABB", 0x123, ZORVIK_FLAG_FD | ZORVIK_FLAG_BRS, {0xAA, 0xBB}, 2, "123##1AABB"},
        {"123##0", 0x123, ZORVIK_FLAG_FD, {}, 0, "123##0"},
        {"123##3", 0x123, ZORVIK_FLAG_FD | ZORVIK_FLAG_BRS | ZORVIK_FLAG_ESI, {}, 0, "123##3"},
        {"123##4", 0x123, ZORVIK_FLAG_FD, {}, 0, "123##0"},
        // cansend's own usage example; bits 2 and 3 of the flags digit add nothing to a CAN FD frame
        {"213##311223344", 0x213, ZORVIK_FLAG_FD | ZORVIK_FLAG_BRS | ZORVIK_FLAG_ESI, {0x11, 0x22, 0x33, 0x44}, 4,
         "213##311223344"},
        {"123##4AABB", 0x123, ZORVIK_FLAG_FD, {0xAA, 0xBB}, 2, "123##0AABB"},
        {"123##5AABB", 0x123, ZORVIK_FLAG_FD | ZORVIK_FLAG_BRS, {0xAA, 0xBB}, 2, "123##1AABB"},
        {"123##8", 0x123, ZORVIK_FLAG_FD, {}, 0, "123##0"},
        {"123##D11", 0x123, ZORVIK_FLAG_FD | ZORVIK_FLAG_BRS, {0x11}, 1, "123##111"},
        {"123##f", 0x123, ZORVIK_FLAG_FD | ZORVIK_FLAG_BRS | ZORVIK_FLAG_ESI, {}, 0, "123##3"},
        {"123##0.11.22", 0x123, ZORVIK_FLAG_FD, {0x11, 0x22}, 2, "123##01122"},
        // a dot before any byte, also the first, and one after the last
        {"5A1#11.2233.44556677.88", 0x5A1, 0, {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88}, 8,
         "5A1#1122334455667788"},
        {"123#.11", 0x123, 0, {0x11}, 1, "123#11"},
        {"123#11.", 0x123, 0, {0x11}, 1, "123#11"},
        {"123#.", 0x123, 0, {}, 0, "123#"},
        {"7A1#r", 0x7A1, ZORVIK_FLAG_REMOTE, {}, 0, "7A1#R"},
        {"123#R0", 0x123, ZORVIK_FLAG_REMOTE, {}, 0, "123#R"},
        {"123#r8", 0x123, ZORVIK_FLAG_REMOTE, {}, 8, "123#R8"},
        {"00000123#R3", 0x123, ZORVIK_FLAG_EXTENDED | ZORVIK_FLAG_REMOTE, {}, 3, "00000123#R3"},
        // the flag bits of a SocketCAN identifier written out: 80000000 extended, 40000000 remote
        {"80000123#11", 0x123, ZORVIK_FLAG_EXTENDED, {0x11}, 1, "00000123#11"},
        {"9F334455#", 0x1F334455, ZORVIK_FLAG_EXTENDED, {}, 0, "1F334455#"},
        {"40000123#", 0x123, ZORVIK_FLAG_EXTENDED | ZORVIK_FLAG_REMOTE, {}, 0, "00000123#R"},
        {"C0000123#R2", 0x123, ZORVIK_FLAG_EXTENDED | ZORVIK_FLAG_REMOTE, {}, 2, "00000123#R2"},
        {"1FFFFFFF##1000102030405060708090A0B", 0x1FFFFFFF, ZORVIK_FLAG_EXTENDED | ZORVIK_FLAG_FD | ZORVIK_FLAG_BRS,
         {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 0xA, 0xB}, 12, "1FFFFFFF##1000102030405060708090A0B"},
    };
    for (const GoodCase& c : cases) {
        SCOPED_TRACE(c.text);
        ZORVIK_Frame f;
        std::string error;
        ASSERT_TRUE(parseFrame(c.text, f, error)) << error;
        EXPECT_EQ(f.id, c.id);
        EXPECT_EQ(f.flags, c.flags);
        EXPECT_EQ(f.length, c.length);
        for (size_t i = 0; i < c.data.size(); ++i)
            EXPECT_EQ(f.data[i], c.data[i]) << "byte " << i;
        for (size_t i = c.data.size(); i < 64; ++i)
            ASSERT_EQ(f.data[i], 0) << "byte " << i << " not cleared";
        EXPECT_EQ(f.channel, 0);
        EXPECT_EQ(formatFrame(f), c.canonical);
    }
}

TEST(FrameText, RejectsMalformedFramesWithAReason)
{
    struct BadCase {
        const char* text;
        const char* reasonContains;
    };
    const std::vector<BadCase> cases = {
        {"123#ABC", "odd number"},
        {"800#00", "at most 7FF"},
        {"abc#00", "at most 7FF"},
        {"123#000102030405060708", "at most 8 data bytes"},
        {"123#000102030405060708", "cansend would send the first 8 and drop '08'"},
        {"123##1" "000102030405060708090A0B0C0D0E0F101112131415161718191A1B1C1D1E1F202122232425262728292A2B2C2D2E2F"
         "303132333435363738393A3B3C3D3E3F40", "cansend would send the first 64 and drop '40'"},
        {"123DEAD", "missing '#'"},
        {"12#00", "3 hex digits"},
        {"1234#00", "3 hex digits"},
        {"12G#00", "not a hex digit"},
        {"123#0G", "not a hex digit"},
        {"20000000#00", "at most 1FFFFFFF"},
        {"20000004#0004000000000000", "error frame"},
        {"FFF#00", "cansend would send FFF as a standard identifier, of which a controller puts only the low 11 "
                   "bits (7FF) on the bus"},
        {"123#R9", "length digit"},
        {"123#R9", "cansend would ignore '9' and send a remote frame of length 0"},
        {"123#R12", "cansend would ignore '2' and send a remote frame of length 1"},
        {"123#Rx", "cansend would ignore 'x'"},
        {"123#R3AABB", "cansend would ignore 'AABB' and send a remote frame of length 3"},
        {"40000123#1122", "cansend would send a remote frame of length 2 without these bytes"},
        {"C0000123##1", "a CAN FD frame cannot be one"},
        {"123##", "flags digit"},
        {"123##G", "flags digit"},
        {"123##.0", "flags digit"},
        {"123#11..22", "dot"},
        {"123#1.1", "two hex digits"},
        {"123#1122 ", "' ' is not a hex digit"},
        {"123#1122334455667788_B", "DLC code B for 8 bytes cannot be sent"},
        {"123#R8_9", "cansend would send DLC 9"},
        {"123#1122334455667788_5", "cansend would send the first 8 and drop '_5'"},
        {"123#11223344_B", "'_' is not a hex digit"},
        {"123##111223344_B", "'_' is not a hex digit"},
    };
    for (const BadCase& c : cases) {
        SCOPED_TRACE(c.text);
        ZORVIK_Frame f;
        std::string error;
        EXPECT_FALSE(parseFrame(c.text, f, error));
        EXPECT_NE(error.find(c.reasonContains), std::string::npos) << "message was: " << error;
    }
}

// cansend rounds a CAN FD length between the valid ones up to the next, the new bytes zero; the
// tool sends the same frame and says so.
TEST(FrameText, FdLengthsBetweenTheValidOnesArePaddedAsCansendPadsThem)
{
    struct PadCase {
        unsigned given;
        unsigned sent;
    };
    for (const PadCase& c : std::vector<PadCase>{{9, 12}, {10, 12}, {13, 16}, {21, 24}, {25, 32}, {33, 48}, {49, 64},
                                                 {63, 64}, {12, 12}, {8, 8}}) {
        SCOPED_TRACE(c.given);
        std::string text = "123##1";
        for (unsigned i = 0; i < c.given; ++i) {
            char b[3];
            std::snprintf(b, sizeof b, "%02X", 0xA0 + i % 16);
            text += b;
        }
        ZORVIK_Frame f;
        std::string error;
        std::string note;
        ASSERT_TRUE(parseFrame(text, f, error, &note)) << error;
        EXPECT_EQ(f.length, c.sent);
        for (unsigned i = 0; i < 64; ++i)
            ASSERT_EQ(f.data[i], i < c.given ? 0xA0 + i % 16 : 0) << "byte " << i;
        if (c.given == c.sent)
            EXPECT_EQ(note, "");
        else
            EXPECT_EQ(note, std::to_string(c.given) + " data bytes go out as " + std::to_string(c.sent) +
                                ", padded with 00 to the next CAN FD length, as cansend sends them");
    }
}

TEST(FrameText, ReadsTextExactlyAsCansendDoes)
{
    // The frame SocketCAN would carry, and what cansend passes over without a word.
    struct Case {
        const char* text;
        uint32_t canId;
        bool fd;
        uint8_t fdFlags;
        uint8_t length;
        const char* ignored; // after a remote length
        const char* dropped; // beyond the frame's capacity
        uint8_t len8Dlc = 0;  // a classic 8-byte frame's raw DLC code
    };
    const std::vector<Case> cases = {
        {"123#DEADBEEF", 0x123, false, 0, 4, "", ""},
        {"1F334455#1122334455667788", 0x9F334455, false, 0, 8, "", ""},
        {"123#R", 0x40000123, false, 0, 0, "", ""},
        {"00000123#R3", 0xC0000123, false, 0, 3, "", ""},
        {"123#R9", 0x40000123, false, 0, 0, "9", ""},
        {"123#R12", 0x40000123, false, 0, 1, "2", ""},
        {"40000123#1122", 0xC0000123, false, 0, 2, "", ""},
        {"20000004#0004", 0x20000004, false, 0, 2, "", ""},
        {"800#00", 0x800, false, 0, 1, "", ""},
        {"123#000102030405060708", 0x123, false, 0, 8, "", "08"},
        {"123#0001020304050607.", 0x123, false, 0, 8, "", ""},
        {"123##FAABB", 0x123, true, 0xF, 2, "", ""},
        {"123##1000102030405060708", 0x123, true, 1, 12, "", ""},
        // raw DLC codes 9 to F of an 8-byte classic frame; any other text there is passed over
        {"123#1122334455667788_B", 0x123, false, 0, 8, "", "", 0xB},
        {"123#R8_9", 0x40000123, false, 0, 8, "", "", 9},
        {"123#R8_f", 0x40000123, false, 0, 8, "", "", 0xF},
        {"123#1122334455667788_5", 0x123, false, 0, 8, "", "_5"},
        {"123#R7_9", 0x40000123, false, 0, 7, "_9", ""},
        {"123#R8_9A", 0x40000123, false, 0, 8, "A", "", 9},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        hostcan::CansendReading r;
        std::string error;
        ASSERT_TRUE(hostcan::readCansend(c.text, r, error)) << error;
        EXPECT_EQ(r.frame.canId, c.canId);
        EXPECT_EQ(r.frame.fd, c.fd);
        EXPECT_EQ(r.frame.fdFlags, c.fdFlags);
        EXPECT_EQ(r.frame.length, c.length);
        EXPECT_EQ(r.ignoredAfterRemote, c.ignored);
        EXPECT_EQ(r.droppedData, c.dropped);
        EXPECT_EQ(r.frame.len8Dlc, c.len8Dlc);
    }
    // What cansend answers with "Wrong CAN-frame format!".
    for (const char* text : {"123#11..22", "123#ABC", "123##", "123##G", "12#", "1234#11", "123#1122 ", "123##R",
                             "0000012#", "123##.0", "123"}) {
        hostcan::CansendReading r;
        std::string error;
        EXPECT_FALSE(hostcan::readCansend(text, r, error)) << text;
        EXPECT_FALSE(error.empty()) << text;
    }
    EXPECT_TRUE(hostcan::isErrorFrameText("20000004#0004000000000000"));
    EXPECT_FALSE(hostcan::isErrorFrameText("1F334455#11"));
}

TEST(FrameText, SixtyFourByteFdFrameRoundTrips)
{
    std::string text = "12345678##1";
    for (int i = 0; i < 64; ++i) {
        char b[3];
        std::snprintf(b, sizeof b, "%02X", (i * 37) & 0xFF);
        text += b;
    }
    ZORVIK_Frame f;
    std::string error;
    ASSERT_TRUE(parseFrame(text, f, error)) << error;
    EXPECT_EQ(f.length, 64);
    EXPECT_EQ(f.data[63], (63 * 37) & 0xFF);
    EXPECT_EQ(formatFrame(f), text);
    // one more byte is too many
    EXPECT_FALSE(parseFrame(text + "00", f, error));
}

TEST(FrameText, SessionRulesNameTheProblem)
{
    struct RuleCase {
        const char* text;
        bool fdSession;
        const char* reasonContains; // "" when the frame is fine
    };
    const std::vector<RuleCase> cases = {
        {"123#11", false, ""},
        {"123#R8", false, ""},
        {"123##1AABB", false, "add --fd"},
        {"123##1AABB", true, ""},
        {"123##2", true, "error state"},
        {"123#11", true, "CAN FD format only"},
        {"123#R8", true, ""},
        {"123##0" "0001020304050607", true, ""},
    };
    for (const RuleCase& c : cases) {
        SCOPED_TRACE(std::string(c.text) + (c.fdSession ? " fd" : " classic"));
        ZORVIK_Frame f;
        std::string error;
        ASSERT_TRUE(parseFrame(c.text, f, error)) << error;
        std::string why = hostcan::frameRejection(f, c.fdSession);
        if (*c.reasonContains == 0)
            EXPECT_EQ(why, "");
        else
            EXPECT_NE(why.find(c.reasonContains), std::string::npos) << why;
    }
}

const char kSendabilityCases[] =
#include "sendability.inc"
    ;

TEST(FrameText, SendabilityTable)
{
    int cases = 0;
    for (const hostcantest::TableRow& row : hostcantest::tableRows(kSendabilityCases, "flags\tlength\tsession\trejection\ttool_text")) {
        SCOPED_TRACE(row.line);
        const std::vector<std::string>& f = row.fields;
        ASSERT_EQ(f.size(), 5u);
        ZORVIK_Frame frame{};
        frame.id = 0x123;
        frame.flags = static_cast<uint8_t>(std::strtoul(f[0].c_str(), nullptr, 16));
        frame.length = static_cast<uint8_t>(std::strtoul(f[1].c_str(), nullptr, 10));
        ASSERT_TRUE(f[2] == "classic" || f[2] == "fd");
        const bool fdSession = f[2] == "fd";
        EXPECT_EQ(hostcan::rejectionName(hostcan::rejectionOf(frame, fdSession)), f[3]);
        const std::string text = hostcan::frameRejection(frame, fdSession);
        EXPECT_EQ(text.empty() ? "-" : text, f[4]);
        ++cases;
    }
    EXPECT_GT(cases, 0);
}

TEST(FrameText, FdLengths)
{
    for (unsigned n = 0; n <= 70; ++n) {
        bool expected = n <= 8 || n == 12 || n == 16 || n == 20 || n == 24 || n == 32 || n == 48 || n == 64;
        EXPECT_EQ(hostcan::isFdLength(n), expected) << n;
    }
    // one table: code -> length, length -> code, and the padding to the next step
    for (unsigned dlc = 0; dlc < 16; ++dlc) {
        EXPECT_EQ(hostcan::dlcLength(dlc, true), hostcan::kFdLengths[dlc]);
        EXPECT_EQ(hostcan::dlcLength(dlc, false), dlc > 8 ? 8u : dlc);
        EXPECT_EQ(hostcan::lengthDlc(hostcan::kFdLengths[dlc]), dlc);
    }
    EXPECT_EQ(hostcan::lengthDlc(13), 16u);
    EXPECT_EQ(hostcan::fdLengthFor(13), 16u);
    EXPECT_EQ(hostcan::fdLengthFor(49), 64u);
}

} // namespace
