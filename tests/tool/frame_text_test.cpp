/*
 * Turns frame text in the cansend notation into a frame and back, and checks the rules on which
 * frames a session takes. Parsing and session rules are separate steps: parseFrame judges the
 * notation and the frame's own limits, and frameRejection then judges the parsed frame against a
 * classic or CAN FD session. The tables therefore hold text that fails to parse apart from text
 * that parses but may not be sent. formatFrame closes the loop by writing the parsed frame in one
 * fixed spelling.
 */
#include "cli/frame_text.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using zcli::formatFrame;
using zcli::parseFrame;

struct GoodCase {
    const char* text;
    uint32_t id;
    uint8_t flags;
    // Holds just the bytes given in the text; the rest of the frame's 64 bytes must be zero.
    std::vector<uint8_t> data;
    uint8_t length; // differs from data.size() for remote frames
    // What formatFrame gives back: upper-case hex without dots, so 1ab#de.ad returns as 1AB#DEAD.
    const char* canonical;
};

TEST(FrameText, ParsesTheCansendForms)
{
    // The number of id digits picks the format, three for standard and eight for extended, so
    // 00000800 is an extended id. In the digit after ## the value 1 gives BRS, 2 gives ESI and 3
    // both; 4 is accepted but sets neither, so 123##4 is written back as 123##0.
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
        // The check runs to the end of the buffer, also for 123#R3, whose length is 3 although it
        // carries no data.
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
    // Each reason is matched as a part of the message, so the wording around it may change. Three
    // digits do not make an id valid: ABC is above 7FF. CAN FD frames of 9, 10 and 13 bytes fail
    // because they fall between the allowed lengths, not because they are too long.
    const std::vector<BadCase> cases = {
        {"123#ABC", "odd number"},
        {"800#00", "at most 7FF"},
        {"abc#00", "at most 7FF"},
        {"123#000102030405060708", "at most 8 data bytes"},
        {"123##1000102030405060708", "not 9"},
        {"123##1" "00010203040506070809", "not 10"},
        {"123##1" "000102030405060708090A0B0C", "not 13"},
        {"123DEAD", "missing '#'"},
        {"12#00", "3 hex digits"},
        {"1234#00", "3 hex digits"},
        {"12G#00", "not a hex digit"},
        {"123#0G", "not a hex digit"},
        {"20000000#00", "at most 1FFFFFFF"},
        {"123#R9", "length digit"},
        {"123#R12", "length digit"},
        {"123##", "flags digit"},
        {"123##8", "flags digit"},
        {"123#.11", "dot"},
        {"123#11..22", "dot"},
        {"123#11.", "dot"},
        {"123#1.1", "two hex digits"},
    };
    for (const BadCase& c : cases) {
        SCOPED_TRACE(c.text);
        ZORVIK_Frame f;
        std::string error;
        EXPECT_FALSE(parseFrame(c.text, f, error));
        EXPECT_NE(error.find(c.reasonContains), std::string::npos) << "message was: " << error;
    }
}

TEST(FrameText, SixtyFourByteFdFrameRoundTrips)
{
    std::string text = "12345678##1";
    for (int i = 0; i < 64; ++i) {
        char b[3];
        // The mask keeps the value within two hex digits, which with the NUL fill b exactly. The
        // factor 37 is odd, so all 64 bytes differ and a shifted or swapped byte shows; the last
        // one is 63 * 37 = 2331, or 1B after the mask.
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
    // A CAN FD session refuses the classic data frame 123#11 but takes the remote frame 123#R8,
    // since CAN FD has no remote format of its own. 123##2 parses, yet is refused even there
    // because it sets the error state flag.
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
        std::string why = zcli::frameRejection(f, c.fdSession);
        // An empty reason needs its own exact comparison, because find("") succeeds in any string
        // and would let a refusal pass.
        if (*c.reasonContains == 0)
            EXPECT_EQ(why, "");
        else
            EXPECT_NE(why.find(c.reasonContains), std::string::npos) << why;
    }
}

TEST(FrameText, FdLengths)
{
    // Runs past 64 so that lengths above the largest frame are checked too.
    for (unsigned n = 0; n <= 70; ++n) {
        bool expected = n <= 8 || n == 12 || n == 16 || n == 20 || n == 24 || n == 32 || n == 48 || n == 64;
        EXPECT_EQ(zcli::isFdLength(n), expected) << n;
    }
}

} // namespace
