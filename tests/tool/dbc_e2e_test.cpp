// The tool's CAN database commands run as a user runs them: dbc, decode (text, CSV, JSON) and
// dump --dbc against the virtual adapter, and a broken database stopping the tool before it
// looks for an adapter.
#include "support/tool_process.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>

#if !defined(_WIN32)
#include <sys/resource.h>
#endif

#include <cstdio>
#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

using testsupport::ToolRun;
using testsupport::ToolStart;

class DbcToolTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(dir_.isValid()); }

    std::string write(const std::string& name, const std::string& text)
    {
        const std::string path = dir_.filePath(QString::fromStdString(name)).toStdString();
        std::ofstream(path, std::ios::binary) << text;
        return path;
    }

    // noQuarantine: the address sanitizer holds freed memory back for a while (its quarantine),
    // which a measure of memory would count as in use.
    ToolRun run(const std::vector<std::string>& args, const std::string& stdinFile = {}, bool noQuarantine = false)
    {
        ToolStart how = noQuarantine ? testsupport::withoutAsanQuarantine() : ToolStart();
        how.stdinFile = stdinFile;
        return tool_.run(args, how);
    }

    QTemporaryDir dir_;
    testsupport::ToolProcess tool_{QStringLiteral(ZORVIK_TOOL_PATH), dir_.path().toStdString()};
};

// The virtual adapter's traffic counts in its first bytes, from id 0x100 on.
const char* const kDatabase = "VERSION \"\"\n"
                              "BO_ 256 Count: 8 Sim\n"
                              " SG_ Serial : 0|16@1+ (0.5,0) [0|100] \"steps\" X\n"
                              "BO_ 257 State: 8 Sim\n"
                              " SG_ Mode : 0|8@1+ (1,0) [0|3] \"\" X\n"
                              "VAL_ 257 Mode 1 \"one\" 0 \"zero\" ;\n";

TEST_F(DbcToolTest, DbcListsMessagesAndSignals)
{
    const std::string db = write("sim.dbc", kDatabase);
    const ToolRun r = run({"dbc", db});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out, db + ": 2 messages, 2 signals\n"
                          "100 Count: 8 bytes, from Sim\n"
                          "  Serial 0|16@1+ (0.5,0) [0|100] steps\n"
                          "101 State: 8 bytes, from Sim\n"
                          "  Mode 0|8@1+ (1,0) [0|3], 2 named values\n");
}

TEST_F(DbcToolTest, DecodeWritesTextCsvAndJson)
{
    const std::string db = write("sim.dbc", kDatabase);
    const std::string log = write("in.log", "(1700000000.100000) can0 100#0300000000000000\n"
                                            "(1700000000.200000) can0 555#01\n"
                                            "(1700000000.300000) can0 101#01\n");
    ToolRun r = run({"decode", "--dbc", db, log});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    // 101#01 is one byte of an 8-byte message: decoded, and said.
    EXPECT_EQ(r.out, "(1700000000.100000) can0 100#0300000000000000  Count\n"
                     "  Serial: 1.5 steps\n"
                     "(1700000000.200000) can0 555#01\n"
                     "(1700000000.300000) can0 101#01  State\n"
                     "  Mode: 1 (one)\n"
                     "  (frame of 1 bytes, message \"State\" has 8)\n");
    r = run({"decode", "--dbc", db, "--format", "csv", "--signal", "Count.Serial", "-"}, log);
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out, "time,id,message,Count.Serial\n1700000000.100000,100,Count,1.5\n");
    r = run({"decode", "--dbc", db, "--format", "json", log});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out, "{\"time\": 1700000000.100000, \"id\": 256, \"extended\": false, \"message\": \"Count\", "
                     "\"signals\": {\"Serial\": 1.5}, \"text\": {}}\n"
                     "{\"time\": 1700000000.300000, \"id\": 257, \"extended\": false, \"message\": \"State\", "
                     "\"signals\": {\"Mode\": 1}, \"text\": {\"Mode\": \"one\"}, "
                     "\"note\": \"frame of 1 bytes, message \\\"State\\\" has 8\"}\n");
    // A CAN FD frame decodes as a classic one does.
    const std::string fd = write("fd.log", "(1700000000.400000) can0 100##10500000000000000\n");
    r = run({"decode", "--dbc", db, "--format", "csv", fd});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out, "time,id,message,signals\n1700000000.400000,100,Count,Serial=2.5\n");
    r = run({"decode", "--dbc", db, "--signal", "Count.Nope", log});
    EXPECT_EQ(r.exitCode, 2);
    EXPECT_NE(r.err.find("message \"Count\" has no signal \"Nope\""), std::string::npos) << r.err;
}

TEST_F(DbcToolTest, ABrokenDatabaseEndsTheToolBeforeTheAdapter)
{
    const std::string bad = write("bad.dbc", "VERSION \"\"\nBO_ 1 A 8 X\n");
    // No adapter and no virtual one: had the tool looked for one, it would say so instead.
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"dump", "--dbc", bad}, std::vector<std::string>{"decode", "--dbc", bad, bad}}) {
        const ToolRun r = run(args);
        EXPECT_EQ(r.exitCode, 1);
        EXPECT_EQ(r.err, "zorvik: " + bad + ":2:9: expected ':' after the message's name, found '8'\n");
    }
}

TEST_F(DbcToolTest, DumpShowsTheSignalsOfKnownFrames)
{
    const std::string db = write("sim.dbc", kDatabase);
    ToolRun r = run({"--simulate=traffic=1000", "dump", "-n", "3", "-L", "--dbc", db});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    std::istringstream in(r.out);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    // 100 (serial 0), 101 (serial 1: Mode 1), then 102, which no database knows.
    ASSERT_EQ(lines.size(), 5u) << r.out;
    EXPECT_NE(lines[0].find(" can0 100#"), std::string::npos) << lines[0];
    EXPECT_EQ(lines[1], "  Serial: 0 steps");
    EXPECT_NE(lines[2].find(" can0 101#"), std::string::npos) << lines[2];
    EXPECT_EQ(lines[3], "  Mode: 1 (one)");
    EXPECT_NE(lines[4].find(" can0 102#"), std::string::npos) << lines[4];

    r = run({"--simulate=traffic=1000", "dump", "-n", "3", "--dbc", db, "--dbc-only"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out, "Count.Serial: 0 steps\nState.Mode: 1 (one)\n");
}

TEST_F(DbcToolTest, MonitorShowsTheSignalsOfKnownIds)
{
    const std::string db = write("sim.dbc", kDatabase);
    const ToolRun r = run({"--simulate=traffic=1000", "monitor", "--once", "--duration", "300", "--dbc", db});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    // The first frames of the virtual adapter's traffic: 100 carries serial 0, 101 serial 1.
    EXPECT_NE(r.out.find("\n      Count  Serial: 0 steps\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\n      State  Mode: 1 (one)\n"), std::string::npos) << r.out;
}

TEST_F(DbcToolTest, SendEncodesAMessageFromItsSignals)
{
    const std::string db = write("send.dbc", "VERSION \"\"\n"
                                             "BA_DEF_ SG_ \"GenSigStartValue\" INT 0 100;\n"
                                             "BO_ 256 Count: 8 Sim\n"
                                             " SG_ Serial : 0|16@1+ (0.5,0) [0|100] \"steps\" X\n"
                                             " SG_ Mode : 16|8@1+ (1,0) [0|3] \"\" X\n"
                                             "BA_ \"GenSigStartValue\" SG_ 256 Mode 2;\n"
                                             "VAL_ 256 Mode 1 \"one\" 0 \"zero\" ;\n"
                                             "BO_ 2147484160 Long: 12 Sim\n"
                                             " SG_ Last : 88|8@1+ (1,0) [0|0] \"\" X\n");
    // 10.5 / 0.5 = 21 (0x15); Mode keeps its start value 2.
    ToolRun r = run({"--simulate=echo=1", "send", "--dbc", db, "Count", "Serial=10.5"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out.rfind("100#1500020000000000  status 1 (acknowledged)", 0), 0u) << r.out;
    r = run({"--simulate=echo=1", "send", "--dbc", db, "Count", "Mode=one", "Serial=101", "--period", "20", "--count", "2"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 2) << r.out;
    EXPECT_EQ(r.out.rfind("100#CA00010000000000  status 1", 0), 0u) << r.out;
    EXPECT_EQ(r.err, "zorvik: warning: signal \"Serial\": 101 is outside its range [0|100]\n");
    // Extended id and CAN FD length from the database.
    r = run({"--simulate=echo=1", "--fd", "send", "--dbc", db, "Long", "Last=7"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out.rfind("00000200##0000000000000000000000007  status 1", 0), 0u) << r.out;

    struct Refused {
        std::vector<std::string> args;
        const char* says;
    };
    const Refused refused[] = {
        {{"Count", "Serial=40000"}, "zorvik: signal \"Serial\": 40000 is raw 80000, outside its 16 bits (0..65535)\n"},
        {{"Count", "Mode=two"}, "zorvik: signal \"Mode\": 'two' is neither a number nor one of its values (zero, one)\n"},
        {{"Count", "Nope=1"}, "zorvik: message \"Count\" has no signal \"Nope\"\n"},
        {{"Nobody"}, "zorvik: no message \"Nobody\" in the databases\n"},
        {{"Long", "Last=1"}, "zorvik: cannot send message \"Long\": CAN FD frames need a CAN FD session: add --fd\n"},
    };
    for (const Refused& c : refused) {
        std::vector<std::string> args = {"send", "--dbc", db};
        args.insert(args.end(), c.args.begin(), c.args.end());
        r = run(args);
        EXPECT_EQ(r.exitCode, 2) << c.says;
        EXPECT_EQ(r.err, c.says);
        EXPECT_EQ(r.out, "");
    }
}

#if !defined(_WIN32)
// decode streams: a log ten times as long takes no more memory. The peak of the children waited
// for so far is the only figure POSIX gives, so the short log runs first.
TEST_F(DbcToolTest, DecodeMemoryStaysFlatInTheLogsLength)
{
    const std::string db = write("sim.dbc", kDatabase);
    auto log = [&](const std::string& name, int lines) {
        const std::string path = dir_.filePath(QString::fromStdString(name)).toStdString();
        std::ofstream out(path, std::ios::binary);
        char line[80];
        for (int i = 0; i < lines; ++i) {
            std::snprintf(line, sizeof line, "(1700000000.%06d) can0 %03X#%04X000000000000\n", i % 1000000,
                          0x100 + (i & 1), i & 0xFFFF);
            out << line;
        }
        return path;
    };
    const std::string shortLog = log("short.log", 20000);
    // Fifty times the short log: kept in memory whole, it alone would be some 45 MiB.
    const std::string longLog = log("long.log", 1000000);
    ToolRun r = run({"decode", "--dbc", db, "--format", "json", shortLog}, {}, true);
    ASSERT_EQ(r.exitCode, 0) << r.err;
    struct rusage usage {};
    ASSERT_EQ(getrusage(RUSAGE_CHILDREN, &usage), 0);
    const long shortPeakKiB = usage.ru_maxrss;
    r = run({"decode", "--dbc", db, "--format", "json", longLog}, {}, true);
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 1000000);
    ASSERT_EQ(getrusage(RUSAGE_CHILDREN, &usage), 0);
    // The output is read by this process, not kept by the tool; 8 MiB of slack for the allocator,
    // the sanitizers and a loaded machine (seen: 4.4 MiB more once in an optimised build).
    EXPECT_LE(usage.ru_maxrss, shortPeakKiB + 8192) << "short log " << shortPeakKiB << " KiB";
}
#endif

} // namespace
