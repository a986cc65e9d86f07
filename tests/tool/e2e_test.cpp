// The built tool run as a user runs it, against the virtual adapter.
#include "cli/dump_format.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cctype>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

struct ToolRun {
    int exitCode = -1;
    std::string out;
    std::string err;
};

std::string readFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

std::vector<std::string> lines(const std::string& text)
{
    std::vector<std::string> out;
    std::stringstream s(text);
    std::string line;
    while (std::getline(s, line))
        out.push_back(line);
    return out;
}

class ToolTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        char pattern[] = "/tmp/zorvik-tool-e2e-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
    }
    void TearDown() override
    {
        std::string cmd = "rm -rf '" + dir_ + "'";
        (void)std::system(cmd.c_str());
    }

    std::string path(const std::string& name) const { return dir_ + "/" + name; }

    // Starts the tool; the virtual adapter is chosen by the tool's own --simulate option, so the
    // environment's ZORVIK_SIMULATOR is removed first.
    pid_t start(const std::vector<std::string>& args)
    {
        const std::string outPath = path("stdout");
        const std::string errPath = path("stderr");
        pid_t pid = fork();
        if (pid == 0) {
            unsetenv("ZORVIK_SIMULATOR");
            int out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            dup2(out, 1);
            dup2(err, 2);
            std::vector<char*> argv;
            argv.push_back(const_cast<char*>(ZORVIK_TOOL_PATH));
            for (const auto& a : args)
                argv.push_back(const_cast<char*>(a.c_str()));
            argv.push_back(nullptr);
            execv(ZORVIK_TOOL_PATH, argv.data());
            _exit(127);
        }
        return pid;
    }

    ToolRun finish(pid_t pid)
    {
        ToolRun r;
        int status = 0;
        waitpid(pid, &status, 0);
        r.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        r.out = readFile(path("stdout"));
        r.err = readFile(path("stderr"));
        return r;
    }

    ToolRun run(const std::vector<std::string>& args) { return finish(start(args)); }

    // Waits until the file has some content, so a signal hits a tool that is at work.
    bool waitForContent(const std::string& file)
    {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (std::chrono::steady_clock::now() < end) {
            if (!readFile(file).empty())
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }

    std::string dir_;
};

#define EXPECT_CONTAINS(haystack, needle) \
    EXPECT_NE((haystack).find(needle), std::string::npos) << "missing: " << (needle) << "\nin:\n" << (haystack)

TEST_F(ToolTest, SendWithEchoShowsAcknowledgementAndTheFrameComingBack)
{
    ToolRun r = run({"--simulate=echo=1", "send", "123#DEADBEEF", "1F334455#11.22", "123#R3", "--listen", "500"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_CONTAINS(r.out, "123#DEADBEEF  status 1 (acknowledged)  retries 0");
    EXPECT_CONTAINS(r.out, "1F334455#1122  status 1 (acknowledged)");
    EXPECT_CONTAINS(r.out, "123#R3  status 1 (acknowledged)");
    EXPECT_CONTAINS(r.out, "  can0  123   [4]  DE AD BE EF\n");
    EXPECT_CONTAINS(r.out, "  can0  1F334455   [2]  11 22\n");
    EXPECT_CONTAINS(r.out, "  can0  123   [3]  remote request\n");

    ToolRun fd = run({"--simulate=echo=1", "--fd", "send", "123##1AABB", "--listen", "500"});
    EXPECT_EQ(fd.exitCode, 0) << fd.err;
    EXPECT_CONTAINS(fd.out, "123##1AABB  status 1 (acknowledged)");
    EXPECT_CONTAINS(fd.out, "  can0  123##1  [02]  AA BB\n");
}

TEST_F(ToolTest, MalformedFramesAreRejectedWithAMessage)
{
    struct Case {
        std::vector<std::string> args;
        const char* message;
    };
    const std::vector<Case> cases = {
        {{"--simulate", "send", "123#ABC"}, "bad frame '123#ABC': data bytes need two hex digits each"},
        {{"--simulate", "send", "800#00"}, "bad frame '800#00': a standard identifier is at most 7FF"},
        {{"--simulate", "send", "123#000102030405060708"}, "at most 8 data bytes"},
        {{"--simulate", "--fd", "send", "123##1000102030405060708"}, "0-8, 12, 16, 20, 24, 32, 48 or 64 data bytes, not 9"},
        {{"--simulate", "--fd", "send", "123##1" "000102030405060708090A0B0C"}, "not 13"},
        // one bad frame among good ones sends nothing at all
        {{"--simulate", "send", "123#11", "123#1"}, "bad frame '123#1'"},
    };
    for (const Case& c : cases) {
        ToolRun r = run(c.args);
        EXPECT_EQ(r.exitCode, 2) << c.args.back();
        EXPECT_CONTAINS(r.err, c.message);
        EXPECT_EQ(r.out, "") << "nothing may be sent";
    }
}

TEST_F(ToolTest, GenReportsEveryFrameAcknowledged)
{
    ToolRun r = run({"--simulate=realtime=0", "gen", "-g", "0", "-n", "1000"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_CONTAINS(r.out, "sent 1000, acknowledged 1000, failed 0, cancelled 0, timed out 0 in ");
    EXPECT_CONTAINS(r.out, " frames/s");

    ToolRun fd = run({"--simulate=realtime=0", "--fd", "gen", "-g", "0", "-n", "200", "-b", "-e", "-L", "64"});
    EXPECT_EQ(fd.exitCode, 0) << fd.err;
    EXPECT_CONTAINS(fd.out, "sent 200, acknowledged 200, failed 0");
}

TEST_F(ToolTest, FramesWithoutAcknowledgementAreReportedAndFailTheRun)
{
    ToolRun send = run({"--simulate=drop_ack_every=1", "send", "123#11", "--timeout", "200", "--retries", "1"});
    EXPECT_EQ(send.exitCode, 1);
    EXPECT_CONTAINS(send.out, "123#11  status 4 (not acknowledged)  retries 1");
    EXPECT_CONTAINS(send.err, "not every frame was acknowledged");

    // Every second frame of a batch is never acknowledged: those time out after the transport's
    // deadline and the summary counts them.
    ToolRun gen = run({"--simulate=drop_ack_every=2,realtime=0", "gen", "-g", "0", "-n", "10"});
    EXPECT_EQ(gen.exitCode, 1);
    EXPECT_CONTAINS(gen.out, "sent 10, acknowledged 5, failed 0, cancelled 0, timed out 5 in ");
    EXPECT_CONTAINS(gen.err, "not every frame was acknowledged");
}

TEST_F(ToolTest, DumpLogReplaysAndRoundTripsByteForByte)
{
    const std::string first = path("first.log");
    ToolRun dump = run({"--simulate=traffic=1000", "dump", "-n", "50", "-l", first});
    ASSERT_EQ(dump.exitCode, 0) << dump.err;
    EXPECT_CONTAINS(dump.err, "50 frame(s) received");
    const auto screen = lines(dump.out);
    ASSERT_EQ(screen.size(), 50u);
    EXPECT_EQ(screen[0].compare(0, 8, "  can0  "), 0) << screen[0];
    const auto logged = lines(readFile(first));
    ASSERT_EQ(logged.size(), 50u);
    for (const auto& line : logged) {
        zcli::LogRecord rec;
        std::string error;
        ASSERT_TRUE(zcli::parseLogLine(line, rec, error)) << line << ": " << error;
    }

    const std::string second = path("second.log");
    ToolRun replay = run({"--simulate=echo=1", "replay", "-t", first, "--capture", second});
    ASSERT_EQ(replay.exitCode, 0) << replay.err;
    EXPECT_CONTAINS(replay.out, "sent 50, acknowledged 50, failed 0, cancelled 0, timed out 0");
    const auto echoed = lines(readFile(second));
    ASSERT_EQ(echoed.size(), logged.size());
    // The bus's copy of every frame, in order: identical after the time stamp.
    for (size_t i = 0; i < logged.size(); ++i)
        EXPECT_EQ(echoed[i].substr(echoed[i].find(')')), logged[i].substr(logged[i].find(')'))) << "line " << i;
}

TEST_F(ToolTest, ReplayKeepsTheLogsTimingAndEveryFrameKind)
{
    const std::string log = path("kinds.log");
    const std::vector<std::string> frames = {
        "(1600000000.000000) can0 123#DEADBEEF",   "(1600000000.100000) can0 1F334455#1122",
        "(1600000000.150000) can0 7FF#",            "(1600000000.200000) can0 000#R",
        "(1600000000.250000) can0 00000001#R8",     "(1600000000.300000) can0 456#0011223344556677",
    };
    {
        std::ofstream out(log);
        for (const auto& f : frames)
            out << f << "\n";
    }
    const std::string captured = path("captured.log");
    const auto begin = std::chrono::steady_clock::now();
    ToolRun r = run({"--simulate=echo=1", "replay", log, "--capture", captured, "-l", "2"});
    const auto took = std::chrono::steady_clock::now() - begin;
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_CONTAINS(r.out, "sent 12, acknowledged 12");
    // Two loops of a log spanning 300 ms cannot finish sooner than the log's own spacing.
    EXPECT_GE(std::chrono::duration_cast<std::chrono::milliseconds>(took).count(), 550);
    const auto got = lines(readFile(captured));
    ASSERT_EQ(got.size(), 12u);
    for (size_t i = 0; i < got.size(); ++i) {
        const std::string& want = frames[i % frames.size()];
        EXPECT_EQ(got[i].substr(got[i].find(')')), want.substr(want.find(')'))) << i;
    }
}

TEST_F(ToolTest, ReplayRefusesABadLogBeforeSending)
{
    const std::string log = path("bad.log");
    {
        std::ofstream out(log);
        out << "(1600000000.000000) can0 123#11\n(1600000000.100000) can0 123#ABC\n";
    }
    ToolRun r = run({"--simulate=echo=1", "replay", log});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_CONTAINS(r.err, "bad.log:2: data bytes need two hex digits");
    EXPECT_EQ(r.out, "");
}

TEST_F(ToolTest, FlashSendsEveryBlockAndTheAdapterAcceptsTheImage)
{
    const std::string image = path("fw.bin");
    {
        std::ofstream out(image, std::ios::binary);
        for (int i = 0; i < 100; ++i)
            out.put(static_cast<char>(i * 7));
    }
    ToolRun r = run({"--simulate", "flash", image, "--address", "0x08004000"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_CONTAINS(r.out, "update version 0x00010000");
    EXPECT_CONTAINS(r.out, "100 bytes, 4 blocks of 32 bytes, to 0x08004000");
    EXPECT_CONTAINS(r.err, "progress: 4/4 blocks (100%)");
    EXPECT_CONTAINS(r.out, "4 blocks sent, the adapter accepted the image");
    EXPECT_CONTAINS(r.out, "adapter reset");

    // An image outside the adapter's flash fails the adapter's address checks and says so.
    ToolRun outside = run({"--simulate", "flash", image, "--address", "0x00000010", "--no-reset"});
    EXPECT_EQ(outside.exitCode, 1);
    EXPECT_CONTAINS(outside.err, "ZORVIK_Iap (start) failed: ZORVIK_ERR_IO (-6)");
}

TEST_F(ToolTest, FlashRefusesEmptyOrUnreadableImagesBeforeTouchingTheAdapter)
{
    const std::string empty = path("empty.bin");
    { std::ofstream out(empty); }
    // No --simulate: had the tool opened the adapter, the message would be about the adapter.
    ToolRun r = run({"flash", empty, "--address", "0x08004000"});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_CONTAINS(r.err, "is empty; nothing to flash");
    r = run({"flash", path("missing.bin"), "--address", "0x08004000"});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_CONTAINS(r.err, "cannot read image");
    EXPECT_EQ(r.err.find("ZORVIK_"), std::string::npos) << r.err;
}

TEST_F(ToolTest, NoAdapterSaysSoAndSuggestsTheSimulator)
{
    ToolRun r = run({"info"});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_CONTAINS(r.err, "ZORVIK_Open failed: ZORVIK_ERR_NO_DEVICE (-3)");
    EXPECT_CONTAINS(r.err, "--simulate");
    r = run({"list"});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_CONTAINS(r.err, "no adapter is present");
    EXPECT_CONTAINS(r.err, "--simulate");
}

TEST_F(ToolTest, InfoListTerminationAndFilter)
{
    // The wait ends at the first report; the long bound only matters on a loaded machine.
    ToolRun info = run({"--simulate=diag_interval_ms=100", "info", "--wait", "10000"});
    ASSERT_EQ(info.exitCode, 0) << info.err;
    EXPECT_CONTAINS(info.out, "identity:     ");
    EXPECT_CONTAINS(info.out, "mode:         classic CAN");
    EXPECT_CONTAINS(info.out, "bus status:   state ");
    EXPECT_CONTAINS(info.out, "connected 1, transmit ready 1");
    ToolRun quiet = run({"--simulate=diag_interval_ms=0", "info", "--wait", "0"});
    EXPECT_CONTAINS(quiet.out, "bus status:   no report yet");

    ToolRun list = run({"--simulate=adapters=2", "list"});
    ASSERT_EQ(list.exitCode, 0) << list.err;
    EXPECT_CONTAINS(list.out, "2 adapter(s)");
    // device paths are compared without regard to case, as Windows does
    std::string lower = list.out;
    for (char& ch : lower)
        ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    EXPECT_CONTAINS(lower, "  0  \\\\?\\usb#vid_0caa&pid_1250#");
    EXPECT_CONTAINS(lower, "  1  \\\\?\\usb#vid_0caa&pid_1250#");
    EXPECT_EQ(list.out.find("cannot be opened"), std::string::npos) << list.out;

    ToolRun byIndex = run({"--simulate=adapters=2", "--device", "1", "info", "--wait", "0"});
    EXPECT_EQ(byIndex.exitCode, 0) << byIndex.err;
    ToolRun badIndex = run({"--simulate=adapters=2", "--device", "2", "info"});
    EXPECT_EQ(badIndex.exitCode, 1);
    EXPECT_CONTAINS(badIndex.err, "there are 2 adapters");

    ToolRun on = run({"--simulate", "termination", "on"});
    EXPECT_EQ(on.exitCode, 0) << on.err;
    EXPECT_CONTAINS(on.out, "termination: on");

    ToolRun set = run({"--simulate", "filter", "set", "123:7FF", "12345678:1FFFFFFF"});
    ASSERT_EQ(set.exitCode, 0) << set.err;
    EXPECT_CONTAINS(set.out, "filter: on, 2 of 8 rule slot(s) in use");
    EXPECT_CONTAINS(set.out, "rule 0: 123:7FF (standard)");
    EXPECT_CONTAINS(set.out, "rule 1: 12345678:1FFFFFFF (extended)");
    ToolRun get = run({"--simulate=filter_slots=4", "filter", "get"});
    ASSERT_EQ(get.exitCode, 0) << get.err;
    EXPECT_CONTAINS(get.out, "filter: off, 0 of 4 rule slot(s) in use");
}

TEST_F(ToolTest, ScansReportTheBusRates)
{
    ToolRun classic = run({"--simulate=bus_bitrate=250000", "scan", "--timeout", "5000"});
    ASSERT_EQ(classic.exitCode, 0) << classic.err;
    EXPECT_CONTAINS(classic.out, "found 250 kbit/s");

    ToolRun fd = run({"--simulate=bus_bitrate=500000,bus_data_bitrate=2000000", "scan", "--fd", "--apply"});
    ASSERT_EQ(fd.exitCode, 0) << fd.err;
    EXPECT_CONTAINS(fd.out, "result: status 0x10 (nominal and data-phase rates found)");
    EXPECT_CONTAINS(fd.out, "  nominal 500000 bit/s");
    EXPECT_CONTAINS(fd.out, "  data    2000000 bit/s");
    EXPECT_CONTAINS(fd.out, "applied: the session now runs CAN FD");
}

TEST_F(ToolTest, CtrlCEndsDumpGenAndReplayCleanly)
{
    const std::string log = path("interrupted.log");
    pid_t dump = start({"--simulate=traffic=2000", "dump", "-l", log});
    EXPECT_TRUE(waitForContent(log));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    kill(dump, SIGINT);
    ToolRun r = finish(dump);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_CONTAINS(r.err, "frame(s) received");
    const auto shown = lines(r.out);
    const auto logged = lines(readFile(log));
    EXPECT_GT(logged.size(), 0u);
    EXPECT_EQ(logged.size(), shown.size()); // every frame shown is in the log, complete
    for (const auto& line : logged) {
        zcli::LogRecord rec;
        std::string error;
        ASSERT_TRUE(zcli::parseLogLine(line, rec, error)) << line;
    }

    pid_t gen = start({"--simulate", "gen", "-g", "0"});
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    kill(gen, SIGINT);
    r = finish(gen);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_CONTAINS(r.out, "sent ");
    EXPECT_EQ(r.out.find("without result"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find(", acknowledged 0,"), std::string::npos) << r.out;

    // A replay of a long log (one frame every 10 ms for 10 s), interrupted early.
    const std::string longLog = path("long.log");
    {
        std::ofstream out(longLog);
        for (int i = 0; i < 1000; ++i) {
            char line[64];
            const uint64_t us = 1600000000000000ull + static_cast<uint64_t>(i) * 10000;
            std::snprintf(line, sizeof line, "(%llu.%06llu) can0 123#%02X", static_cast<unsigned long long>(us / 1000000),
                          static_cast<unsigned long long>(us % 1000000), i & 0xFF);
            out << line << "\n";
        }
    }
    const std::string captured = path("long-capture.log");
    pid_t replay = start({"--simulate=echo=1", "replay", longLog, "--capture", captured});
    EXPECT_TRUE(waitForContent(captured));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    kill(replay, SIGINT);
    r = finish(replay);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_CONTAINS(r.out, "sent ");
    EXPECT_EQ(r.out.find("sent 1000,"), std::string::npos) << "the replay was not interrupted: " << r.out;
    EXPECT_EQ(r.out.find("without result"), std::string::npos) << r.out;
    const auto echoed = lines(readFile(captured));
    EXPECT_GT(echoed.size(), 0u);
    for (const auto& line : echoed) {
        zcli::LogRecord rec;
        std::string error;
        ASSERT_TRUE(zcli::parseLogLine(line, rec, error)) << line;
    }
}

TEST_F(ToolTest, HelpAndVersionNeedNoAdapter)
{
    ToolRun help = run({"--help"});
    EXPECT_EQ(help.exitCode, 0);
    EXPECT_CONTAINS(help.out, "usage: zorvik");
    for (const char* command : {"list", "info", "dump", "send", "gen", "replay", "scan", "filter", "termination", "flash"}) {
        ToolRun own = run({command, "--help"});
        EXPECT_EQ(own.exitCode, 0) << command;
        EXPECT_CONTAINS(own.out, std::string("usage: zorvik ") + command);
    }
    ToolRun version = run({"--version"});
    EXPECT_EQ(version.exitCode, 0);
    EXPECT_CONTAINS(version.out, "library interface 1.0 (0x10000)");
}

} // namespace
