// zorvik monitor run as a user runs it, on the virtual adapter's mixed traffic with real bus
// timing: the snapshot of --once lists every message with its period, and its bus load is the one
// the frames' worst-case bit lengths give.
#include "tool_run.h"

#include <QCoreApplication>

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace {

struct Message {
    const char* id; // as the row shows it
    const char* kind;
    const char* length;
    double periodMs;
    // The frame's time on the bus at 500 kbit/s with a 2 Mbit/s data phase, in microseconds, from
    // its worst-case bit length: classic 55 + 10 n bits (80 + 10 n with a 29-bit id); CAN FD 33
    // (56) arbitration bits and 34 + 10 n (35 + 10 n) data-phase bits, 5 more above 16 bytes.
    double busUs;
    bool fd;
};

// The virtual adapter's mixed profile (docs/virtual-adapter.md).
const std::vector<Message>& mixed()
{
    static const std::vector<Message> table = {
        {"0C0", "-", "[8]", 5, 135 * 2.0, false},
        {"0C8", "-", "[8]", 10, 135 * 2.0, false},
        {"1A0", "-", "[4]", 20, 95 * 2.0, false},
        {"2F0", "-", "[2]", 50, 75 * 2.0, false},
        {"3E8", "-", "[8]", 100, 135 * 2.0, false},
        {"7DF", "R", "[8]", 500, 55 * 2.0, false},
        {"18FEF100", "E", "[8]", 20, 160 * 2.0, false},
        {"18FF0A21", "E", "[3]", 200, 110 * 2.0, false},
        {"123", "FB", "[64]", 10, 33 * 2.0 + 679 * 0.5, true},
        {"2A0", "FB", "[16]", 5, 33 * 2.0 + 194 * 0.5, true},
        {"1CEBFF00", "EFB", "[32]", 50, 56 * 2.0 + 360 * 0.5, true},
        {"310", "F", "[12]", 20, (33 + 34 + 120) * 2.0, true},
    };
    return table;
}

struct Row {
    std::string kind;
    std::string length;
    double periodMs = 0;
    unsigned long long count = 0;
};

// The rows of a snapshot by id: "ID KIND [LEN] DATA... PERIOD COUNT".
std::map<std::string, Row> rowsOf(const std::string& snapshot)
{
    std::map<std::string, Row> rows;
    const std::vector<std::string> all = tooltest::lines(snapshot);
    bool table = false;
    for (const std::string& line : all) {
        std::istringstream words(line);
        std::vector<std::string> w;
        for (std::string x; words >> x;)
            w.push_back(x);
        if (w.size() >= 2 && w[0] == "ID" && w[1] == "KIND") {
            table = true;
            continue;
        }
        if (!table || w.size() < 5)
            continue;
        Row r;
        r.kind = w[1];
        r.length = w[2];
        const std::string& period = w[w.size() - 2];
        r.periodMs = period == "-" ? 0 : std::atof(period.c_str());
        r.count = std::strtoull(w.back().c_str(), nullptr, 10);
        rows[w[0]] = r;
    }
    return rows;
}

double loadOf(const std::string& snapshot)
{
    const std::string key = "bus load ";
    const size_t at = snapshot.find(key);
    return at == std::string::npos ? -1 : std::atof(snapshot.c_str() + at + key.size());
}

class MonitorSnapshot : public ::testing::TestWithParam<bool> {};

TEST_P(MonitorSnapshot, ShowsEveryIdItsPeriodAndTheBusLoad)
{
    const bool fd = GetParam();
    std::vector<std::string> args = {"--simulate=traffic_profile=mixed", "monitor", "--once", "--duration", "2000"};
    if (fd)
        args.insert(args.begin() + 1, "--fd");
    const tooltest::Run r = tooltest::runTool(args);
    ASSERT_EQ(r.exitCode, 0) << r.err;
    const std::map<std::string, Row> rows = rowsOf(r.out);
    double expectedLoad = 0;
    size_t expectedRows = 0;
    for (const Message& m : mixed()) {
        const auto it = rows.find(m.id);
        if (m.fd && !fd) {
            EXPECT_EQ(it, rows.end()) << m.id << " is CAN FD, the session classic";
            continue;
        }
        ++expectedRows;
        expectedLoad += m.busUs / (m.periodMs * 1000.0) * 100.0;
        ASSERT_NE(it, rows.end()) << m.id << " missing in\n" << r.out;
        EXPECT_EQ(it->second.kind, m.kind) << m.id;
        EXPECT_EQ(it->second.length, m.length) << m.id;
        EXPECT_NEAR(it->second.periodMs, m.periodMs, m.periodMs * 0.05) << m.id << "\n" << r.out;
    }
    EXPECT_EQ(rows.size(), expectedRows) << r.out;
    EXPECT_NEAR(loadOf(r.out), expectedLoad, 2.0) << r.out;
    std::printf("bus load shown %.2f %%, computed %.2f %%\n", loadOf(r.out), expectedLoad);
    EXPECT_NE(r.out.find(fd ? " % of 500 kbit/s, data 2 Mbit/s over " : " % of 500 kbit/s over "), std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("\nbus error "), std::string::npos) << "the adapter's bus report\n" << r.out;
    EXPECT_NE(r.out.find(", overflow 0\n"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find('\x1b'), std::string::npos) << "a snapshot for scripts has no escape sequences";
}

INSTANTIATE_TEST_SUITE_P(Sessions, MonitorSnapshot, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& i) { return i.param ? "CanFd" : "Classic"; });

TEST(MonitorCommand, RefusesWhatItCannotDo)
{
    struct Case {
        std::vector<std::string> args;
        int exitCode;
        const char* message;
    };
    const std::vector<Case> cases = {
        // Standard output is a pipe here, not a terminal.
        {{"--simulate", "monitor"}, 2, "zorvik: monitor draws on a terminal; use --once for a snapshot\n"},
        {{"--simulate", "monitor", "--duration", "500"}, 2, "zorvik: --duration applies to --once only\n"},
        {{"--simulate", "monitor", "--once", "--duration", "50"}, 2,
         "zorvik: --duration takes milliseconds from 100 to 3600000\n"},
        {{"--simulate", "monitor", "can0"}, 2, "zorvik: monitor takes no argument 'can0'\n"},
    };
    for (const Case& c : cases) {
        const tooltest::Run r = tooltest::runTool(c.args);
        EXPECT_EQ(r.exitCode, c.exitCode) << c.args.back() << "\n" << r.err;
        EXPECT_EQ(r.err, c.message) << c.args.back();
        EXPECT_EQ(r.out, "");
    }
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
