// monitor --dbc: the line under a known id's row, with the signal values that changed marked as
// changed bytes are, and the row of an id no database knows left alone.
#include "monitor_signals.h"

#include "temp_dir.h"

#include <gtest/gtest.h>

#include <cstring>
#include <iterator>

namespace {

ZORVIK_Frame frame(uint32_t id, std::vector<uint8_t> data)
{
    ZORVIK_Frame f;
    std::memset(&f, 0, sizeof f);
    f.id = id;
    f.length = uint8_t(data.size());
    std::memcpy(f.data, data.data(), data.size());
    return f;
}

std::string text(const std::vector<zcli::MonitorDetailPiece>& pieces, bool onlyMarked)
{
    std::string out;
    for (const auto& p : pieces)
        if (!onlyMarked || p.marked)
            out += p.text;
    return out;
}

TEST(MonitorSignals, ChangedValuesAreMarkedForTheHoldTime)
{
    tooltest::TempDir dir;
    ASSERT_TRUE(dir.ok());
    const std::string path = dir.write("m.dbc", "BO_ 256 Count: 2 Sim\n SG_ Serial : 0|8@1+ (0.5,0) [0|0] \"steps\" X\n"
                                                " SG_ Mode : 8|8@1+ (1,0) [0|0] \"\" X\nVAL_ 256 Mode 1 \"one\" ;\n");
    ztool::SignalDatabases dbs;
    std::string error;
    ASSERT_TRUE(dbs.load({path}, error)) << error;
    ztool::MonitorSignals signals(dbs);
    zcli::MonitorTable table;
    const ZORVIK_Frame a = frame(0x100, {2, 1}), b = frame(0x100, {3, 1}), other = frame(0x200, {9});
    table.add(a, 0);
    signals.add(a, 0);
    table.add(other, 0);
    signals.add(other, 0);
    const zcli::MonitorRowDetail detail = signals.detail();
    const auto& row = table.rows().begin()->second;
    auto lines = detail(row, 10, 1000);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(text(lines[0], false), "      Count  Serial: 1 steps  Mode: 1 (one)");
    EXPECT_EQ(text(lines[0], true), "");  // the first frame changes nothing

    table.add(b, 100);
    signals.add(b, 100);
    lines = detail(table.rows().begin()->second, 500, 1000);
    EXPECT_EQ(text(lines[0], true), "1.5 steps");
    EXPECT_EQ(text(detail(table.rows().begin()->second, 1200, 1000)[0], true), "");
    EXPECT_TRUE(detail(std::next(table.rows().begin())->second, 500, 1000).empty());

    // On the screen: the detail line under its row, the change in the changed bytes' colour.
    const std::string screen = zcli::renderScreen(table, zcli::MonitorStatus{}, 500, {100, 24}, 1000, &detail);
    EXPECT_NE(screen.find("Serial: \x1b[1;31m1.5 steps"), std::string::npos) << screen;
    const std::string snapshot = zcli::renderSnapshot(table, zcli::MonitorStatus{}, &detail);
    EXPECT_NE(snapshot.find("\n      Count  Serial: 1.5 steps  Mode: 1 (one)\n"), std::string::npos) << snapshot;
}

} // namespace
