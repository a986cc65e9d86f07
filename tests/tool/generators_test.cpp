#include "cli/frame_text.h"
#include "cli/generators.h"

#include <gtest/gtest.h>

#include <set>

namespace {

using zcli::FrameGenerator;
using zcli::GenMode;
using zcli::GeneratorConfig;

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
            EXPECT_EQ(zcli::frameRejection(f, k.fd || k.brs), "") << zcli::formatFrame(f);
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
    ASSERT_TRUE(zcli::parseGenId("i", c, error));
    ASSERT_TRUE(zcli::parseGenLength("i", c, error));
    ASSERT_TRUE(zcli::parseGenData("i", c, error));
    FrameGenerator gen(checked(c), 1);
    for (uint32_t i = 0; i < 20; ++i) {
        ZORVIK_Frame f = gen.next();
        EXPECT_EQ(f.id, i);
        EXPECT_EQ(f.length, i % 9);
        if (f.length > 0) {
            EXPECT_EQ(f.data[0], static_cast<uint8_t>(i));
        }
    }
    // the standard id counter wraps at 7FF
    GeneratorConfig w;
    w.idMode = GenMode::Increment;
    FrameGenerator wrap(checked(w), 1);
    for (int i = 0; i < 0x800; ++i)
        wrap.next();
    EXPECT_EQ(wrap.next().id, 0u);

    GeneratorConfig f;
    ASSERT_TRUE(zcli::parseGenId("1AB", f, error));
    ASSERT_TRUE(zcli::parseGenData("DEADBEEF", f, error));
    ASSERT_TRUE(zcli::parseGenLength("6", f, error));
    FrameGenerator fixed(checked(f), 1);
    ZORVIK_Frame fr = fixed.next();
    EXPECT_EQ(zcli::formatFrame(fr), "1AB#DEADBEEF0000");
    ASSERT_TRUE(zcli::parseGenLength("2", f, error));
    FrameGenerator cut(checked(f), 1);
    EXPECT_EQ(zcli::formatFrame(cut.next()), "1AB#DEAD");
}

TEST(Generators, SameSeedSameSequence)
{
    GeneratorConfig c;
    FrameGenerator a(checked(c), 7);
    FrameGenerator b(checked(c), 7);
    for (int i = 0; i < 50; ++i)
        EXPECT_EQ(zcli::formatFrame(a.next()), zcli::formatFrame(b.next()));
}

TEST(Generators, BadValues)
{
    GeneratorConfig c;
    std::string error;
    EXPECT_FALSE(zcli::parseGenId("20000000", c, error));
    EXPECT_FALSE(zcli::parseGenId("xyz", c, error));
    EXPECT_FALSE(zcli::parseGenLength("65", c, error));
    EXPECT_FALSE(zcli::parseGenData("1", c, error));
    EXPECT_FALSE(zcli::parseGenData("GG", c, error));
    EXPECT_FALSE(zcli::parseGenData(std::string(130, 'A'), c, error));
}

} // namespace
