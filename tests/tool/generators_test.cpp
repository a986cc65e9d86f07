/*
 * Drives the frame generator the way the command line does: the parse functions fill a
 * configuration, checkGeneratorConfig accepts or refuses it, and a FrameGenerator built from it
 * with a seed hands out frames one at a time. The random tests draw many frames with a fixed seed,
 * so a failure can be repeated, and check them against the session rules as well as for variety.
 * The others pin exact values for counting and fixed ids, lengths and data.
 */
#include <hostcan/frame_text.h>
#include "cli/generators.h"

#include <gtest/gtest.h>

#include <set>

namespace {

using zcli::FrameGenerator;
using zcli::GenMode;
using zcli::GeneratorConfig;

// Works on its own copy, so a caller can go on changing its configuration and build another
// generator from it. It uses EXPECT because the ASSERT macros return without a value and do not
// compile in a function that returns one.
GeneratorConfig checked(GeneratorConfig c)
{
    std::string error;
    EXPECT_TRUE(zcli::checkGeneratorConfig(c, error)) << error;
    return c;
}

TEST(Generators, RandomFramesStayWithinTheirFormat)
{
    struct Case {
        bool extended, fd, brs, remote;
    };
    // The fourth case sets brs without fd and still has to give CAN FD frames, hence k.fd || k.brs
    // in the checks below.
    for (const Case& k : std::vector<Case>{{false, false, false, false},
                                           {true, false, false, false},
                                           {false, true, false, false},
                                           {true, false, true, false},
                                           {false, false, false, true}}) {
        GeneratorConfig c;
        c.extended = k.extended;
        c.fd = k.fd;
        c.brs = k.brs;
        c.remote = k.remote;
        FrameGenerator gen(checked(c), 42);
        std::set<unsigned> lengths;
        std::set<uint32_t> ids;
        for (int i = 0; i < 2000; ++i) {
            ZORVIK_Frame f = gen.next();
            EXPECT_LE(f.id, k.extended ? 0x1FFFFFFFu : 0x7FFu);
            ids.insert(f.id);
            lengths.insert(f.length);
            // every generated frame is one the session accepts
            EXPECT_EQ(hostcan::frameRejection(f, k.fd || k.brs), "") << hostcan::formatFrame(f);
            // A remote frame has a length but no data, so the whole buffer must stay zero whatever
            // the length is.
            if (k.remote) {
                for (int b = 0; b < 64; ++b)
                    ASSERT_EQ(f.data[b], 0);
            }
        }
        EXPECT_GT(ids.size(), 100u); // random, not stuck
        EXPECT_EQ(lengths.size(), zcli::validLengths(k.fd || k.brs).size()); // every length shows up
    }
}

TEST(Generators, IncrementingAndFixedValues)
{
    GeneratorConfig c;
    std::string error;
    // Each call sets its own part of the configuration, so the three settings add up in c.
    ASSERT_TRUE(zcli::parseGenId("i", c, error));
    ASSERT_TRUE(zcli::parseGenLength("i", c, error));
    ASSERT_TRUE(zcli::parseGenData("i", c, error));
    FrameGenerator gen(checked(c), 1);
    // Twenty frames take the length through its cycle of nine values twice: frames 0, 9 and 18
    // would have length 0 and get 1 instead, while id and first data byte go on counting.
    for (uint32_t i = 0; i < 20; ++i) {
        ZORVIK_Frame f = gen.next();
        EXPECT_EQ(f.id, i);
        // counting data needs a byte: the length 0 becomes 1, as cangen makes it
        EXPECT_EQ(f.length, i % 9 == 0 ? 1u : i % 9);
        if (f.length > 0) {
            EXPECT_EQ(f.data[0], static_cast<uint8_t>(i));
        }
    }
    // the standard id counter wraps at 7FF
    GeneratorConfig w;
    w.idMode = GenMode::Increment;
    FrameGenerator wrap(checked(w), 1);
    // 0x800 calls use up the ids 0 to 7FF, so the next frame has to start again at 0.
    for (int i = 0; i < 0x800; ++i)
        wrap.next();
    EXPECT_EQ(wrap.next().id, 0u);

    GeneratorConfig f;
    ASSERT_TRUE(zcli::parseGenId("1AB", f, error));
    ASSERT_TRUE(zcli::parseGenData("DEADBEEF", f, error));
    ASSERT_TRUE(zcli::parseGenLength("6", f, error));
    FrameGenerator fixed(checked(f), 1);
    ZORVIK_Frame fr = fixed.next();
    // Four fixed bytes in a frame of length 6 are followed by two zeros.
    EXPECT_EQ(hostcan::formatFrame(fr), "1AB#DEADBEEF0000");
    // Only the length changes; id and data set earlier stay in f, so the same four bytes are now
    // cut to two.
    ASSERT_TRUE(zcli::parseGenLength("2", f, error));
    FrameGenerator cut(checked(f), 1);
    EXPECT_EQ(hostcan::formatFrame(cut.next()), "1AB#DEAD");
}

TEST(Generators, CangensRulesForLengthAndData)
{
    std::string error;
    // -D i -L 0: one byte, counting
    GeneratorConfig counting;
    ASSERT_TRUE(zcli::parseGenData("i", counting, error));
    ASSERT_TRUE(zcli::parseGenLength("0", counting, error));
    FrameGenerator one(checked(counting), 3);
    for (unsigned i = 0; i < 5; ++i) {
        ZORVIK_Frame f = one.next();
        EXPECT_EQ(f.length, 1u);
        EXPECT_EQ(f.data[0], i);
    }
    // -D i -L r: never empty
    GeneratorConfig randomLength;
    // No length is given here, so it stays random; the smallest allowed is 1 because a counter
    // needs a byte to live in.
    ASSERT_TRUE(zcli::parseGenData("i", randomLength, error));
    FrameGenerator anyLength(checked(randomLength), 3);
    for (int i = 0; i < 500; ++i)
        EXPECT_GE(anyLength.next().length, 1u);
    // -D without -L: random lengths, the fixed bytes first and zeros after them
    GeneratorConfig fixedData;
    ASSERT_TRUE(zcli::parseGenId("123", fixedData, error));
    ASSERT_TRUE(zcli::parseGenData("11223344", fixedData, error));
    FrameGenerator prefix(checked(fixedData), 3);
    std::set<unsigned> lengths;
    for (int i = 0; i < 500; ++i) {
        ZORVIK_Frame f = prefix.next();
        lengths.insert(f.length);
        // Eight entries are enough because a classic frame has at most 8 bytes; longer frames
        // would read past this array.
        const uint8_t want[8] = {0x11, 0x22, 0x33, 0x44, 0, 0, 0, 0};
        for (unsigned b = 0; b < f.length; ++b)
            ASSERT_EQ(f.data[b], want[b]) << hostcan::formatFrame(f);
    }
    // All lengths from 0 to 8 must appear, the empty frame included: fixed data does not raise the
    // length to 1 as counting data does.
    EXPECT_EQ(lengths.size(), 9u);
    // a fixed CAN FD length between the valid ones is rounded up
    GeneratorConfig fd;
    fd.fd = true;
    ASSERT_TRUE(zcli::parseGenLength("10", fd, error));
    EXPECT_EQ(FrameGenerator(checked(fd), 3).next().length, 12u);
}

TEST(Generators, MixPicksEveryKindTheSessionTakes)
{
    for (bool fdSession : {false, true}) {
        SCOPED_TRACE(fdSession);
        GeneratorConfig c;
        c.mix = true;
        c.mixFd = fdSession;
        FrameGenerator gen(checked(c), 11);
        // Collects the distinct flag bytes, so one entry stands for one combination of format and
        // kind.
        std::set<uint8_t> kinds;
        int remote = 0;
        for (int i = 0; i < 4000; ++i) {
            ZORVIK_Frame f = gen.next();
            kinds.insert(f.flags);
            remote += (f.flags & ZORVIK_FLAG_REMOTE) ? 1 : 0;
            ASSERT_EQ(hostcan::frameRejection(f, fdSession), "") << hostcan::formatFrame(f);
        }
        // standard and extended, data and remote; in CAN FD with and without bit-rate switch
        EXPECT_EQ(kinds.size(), fdSession ? 6u : 4u);
        // Remote frames make up about a quarter of the 4000 in both sessions; the margin of 150 is
        // over five standard deviations of such a draw.
        EXPECT_NEAR(remote, 1000, 150);
    }
    // Mixing chooses the format frame by frame, so a request for extended ids contradicts it and
    // the configuration is refused.
    GeneratorConfig both;
    both.mix = true;
    both.extended = true;
    std::string error;
    EXPECT_FALSE(zcli::checkGeneratorConfig(both, error));
}

TEST(Generators, VerboseLinesAreCangens)
{
    // Dots separate the data bytes, and in CAN FD also the flags digit from the first byte.
    // Without data there is no dot, as in 123##0, and a remote frame keeps its plain form.
    const std::vector<std::pair<const char*, const char*>> cases = {
        {"123#00", "123#00"},
        {"007#020000", "007#02.00.00"},
        {"00012345#R8", "00012345#R8"},
        {"00012345#R", "00012345#R"},
        {"1AB##1000102", "1AB##1.00.01.02"},
        {"123##0", "123##0"},
        {"123#", "123#"},
    };
    for (const auto& c : cases) {
        ZORVIK_Frame f;
        std::string error;
        ASSERT_TRUE(hostcan::parseFrame(c.first, f, error)) << error;
        EXPECT_EQ(zcli::formatVerboseFrame(f), c.second);
    }
}

TEST(Generators, SameSeedSameSequence)
{
    GeneratorConfig c;
    FrameGenerator a(checked(c), 7);
    FrameGenerator b(checked(c), 7);
    // The two generators take turns, so any random state shared between them would make the
    // sequences drift apart.
    for (int i = 0; i < 50; ++i)
        EXPECT_EQ(hostcan::formatFrame(a.next()), hostcan::formatFrame(b.next()));
}

TEST(Generators, BadValues)
{
    GeneratorConfig c;
    std::string error;
    // One above the largest extended id, 1FFFFFFF.
    EXPECT_FALSE(zcli::parseGenId("20000000", c, error));
    EXPECT_FALSE(zcli::parseGenId("xyz", c, error));
    EXPECT_FALSE(zcli::parseGenLength("65", c, error));
    EXPECT_FALSE(zcli::parseGenData("1", c, error));
    EXPECT_FALSE(zcli::parseGenData("GG", c, error));
    // 130 valid hex digits are 65 bytes, one more than the largest frame, so only the size can be
    // the reason for the refusal.
    EXPECT_FALSE(zcli::parseGenData(std::string(130, 'A'), c, error));
}

} // namespace
