/*
 * Checks the text of a progress bar and when a progress display writes it. The display hands its
 * text to a callback, which these tests collect in a string or a list. The boolean argument
 * chooses between redrawing one terminal line and printing separate plain lines.
 */
#include "cli/progress.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

TEST(Progress, BarShowsShareAndCount)
{
    EXPECT_EQ(zcli::progressBar(0, 64, 10, "blocks"), "[..........]   0%  0/64 blocks");
    EXPECT_EQ(zcli::progressBar(32, 64, 10, "blocks"), "[#####.....]  50%  32/64 blocks");
    EXPECT_EQ(zcli::progressBar(64, 64, 10, "blocks"), "[##########] 100%  64/64 blocks");
    // A count above the total is cut to the total.
    EXPECT_EQ(zcli::progressBar(70, 64, 10, "blocks"), "[##########] 100%  64/64 blocks");
    // An empty job counts as complete, which also avoids dividing by zero.
    EXPECT_EQ(zcli::progressBar(0, 0, 4, "x"), "[####] 100%  0/0 x");
}

TEST(Progress, PlainOutputPrintsAFewLinesNotOnePerStep)
{
    std::vector<std::string> lines;
    zcli::Progress p(200, "blocks", false, [&](const std::string& s) { lines.push_back(s); });
    for (uint64_t i = 0; i <= 200; ++i)
        p.update(i);
    p.finish();
    // 201 updates give 11 lines, one for every 20 blocks, and finish does not repeat the last.
    ASSERT_EQ(lines.size(), 11u); // 0 %, 10 %, ..., 100 %
    EXPECT_EQ(lines.front(), "progress: 0/200 blocks (0%)\n");
    EXPECT_EQ(lines.back(), "progress: 200/200 blocks (100%)\n");
    for (const auto& l : lines)
        EXPECT_EQ(l.find('\r'), std::string::npos);
}

TEST(Progress, TerminalOutputRedrawsOneLine)
{
    std::string out;
    zcli::Progress p(4, "blocks", true, [&](const std::string& s) { out += s; });
    for (uint64_t i = 1; i <= 4; ++i)
        p.update(i);
    p.finish();
    // Each update starts with one carriage return; finish adds only the newline.
    EXPECT_EQ(std::count(out.begin(), out.end(), '\r'), 4);
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1);
    EXPECT_NE(out.find("100%  4/4 blocks\n"), std::string::npos) << out;
}

} // namespace

namespace {

TEST(Progress, ClearMakesRoomForOtherOutputAndTheNextUpdateRedraws)
{
    std::string out;
    zcli::Progress p(2, "candidates", true, [&](const std::string& s) { out += s; });
    p.update(1);
    p.clear();
    // Carriage return, then the escape sequence that erases to the end of the line.
    EXPECT_EQ(out.substr(out.size() - 4), "\r\x1b[K");
    p.clear(); // nothing drawn, nothing to clear
    EXPECT_EQ(out.find("\x1b[K", out.size() - 4), out.size() - 3);
    p.update(2);
    p.finish();
    EXPECT_NE(out.rfind("100%  2/2 candidates\n"), std::string::npos) << out;

    std::string plain;
    zcli::Progress q(2, "candidates", false, [&](const std::string& s) { plain += s; });
    q.update(1);
    q.clear();
    EXPECT_EQ(plain.find('\x1b'), std::string::npos);
}

} // namespace

namespace {

TEST(Progress, PlainLinesShowTheTruePercentage)
{
    std::vector<std::string> lines;
    zcli::Progress p(4, "blocks", false, [&](const std::string& s) { lines.push_back(s); });
    for (uint64_t i = 1; i <= 4; ++i)
        p.update(i);
    // Every step passes a new 10 % mark, and the line shows 25 %, not the 20 % mark passed.
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[0], "progress: 1/4 blocks (25%)\n");
    EXPECT_EQ(lines[2], "progress: 3/4 blocks (75%)\n");
}

} // namespace
