// dump and replay run as a user runs them: candump's and canplayer's formats and filters, logs
// that round-trip byte for byte, the log's timing kept, Ctrl-C, and logs longer than memory.
#include "e2e_fixture.h"

#include "cli/dump_format.h"

#include <QDir>

#if defined(__linux__)
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

namespace e2e {
namespace {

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

// candump's filters on the command line: in the adapter's hardware filter where they fit, always
// applied by the tool too. The virtual bus counts identifiers from 100 up.
TEST_F(ToolTest, DumpFiltersAsCandumpDoesInTheAdapterWhereTheyFit)
{
    struct Case {
        std::vector<std::string> args;
        const char* where;
        bool (*passes)(unsigned id);
    };
    const std::vector<Case> cases = {
        {{"--simulate=traffic=4000", "dump", "-n", "12", "can0,100:70F"}, ", filtered in the adapter (2 rule(s)) and by the tool",
         [](unsigned id) { return (id & 0x70F) == 0x100; }},
        {{"--simulate=traffic=4000", "dump", "-n", "12", "100:C000070F", "123:7FF"}, ", filtered in the adapter (3 rule(s))",
         [](unsigned id) { return (id & 0x70F) == 0x100 || id == 0x123; }},
        {{"--simulate=traffic=4000", "dump", "-n", "12", "100~700"}, ", filtered by the tool\n",
         [](unsigned id) { return (id & 0x700) != 0x100; }},
        {{"--simulate=traffic=4000,filter_slots=1", "dump", "-n", "12", "100:70F"}, ", filtered by the tool\n",
         [](unsigned id) { return (id & 0x70F) == 0x100; }},
        {{"--simulate=traffic=4000", "dump", "-n", "12", "100:700,j,3:F"}, ", filtered in the adapter (2 rule(s))",
         [](unsigned id) { return (id & 0x700) == 0x100 && (id & 0xF) == 3; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args.back());
        ToolRun r = run(c.args);
        ASSERT_EQ(r.exitCode, 0) << r.err;
        EXPECT_CONTAINS(r.err, std::string("12 frame(s) received") + c.where);
        const auto shown = lines(r.out);
        ASSERT_EQ(shown.size(), 12u);
        for (const std::string& line : shown) {
            ASSERT_EQ(line.compare(0, 8, "  can0  "), 0) << line;
            const unsigned id = static_cast<unsigned>(std::stoul(line.substr(8, 3), nullptr, 16));
            EXPECT_TRUE(c.passes(id)) << line;
        }
    }
    ToolRun bad = run({"--simulate", "dump", "vcan0,123:7FF"});
    EXPECT_EQ(bad.exitCode, 2);
    EXPECT_CONTAINS(bad.err, "no interface 'vcan0' here");
}

TEST_F(ToolTest, DumpShowsCandumpsExtraColumnsAndEndsAfterAQuietSpell)
{
    ToolRun r = run({"--simulate=traffic=1000,traffic_len=4", "dump", "-n", "3", "-x", "-a"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    const auto shown = lines(r.out);
    ASSERT_EQ(shown.size(), 3u);
    for (const std::string& line : shown) {
        EXPECT_EQ(line.compare(0, 16, "  can0  RX - -  "), 0) << line;
        EXPECT_EQ(line.substr(19, 7), "   [4] ") << line;
        // four bytes, then the ASCII column at its fixed place
        ASSERT_EQ(line.size(), 16u + 3 + 7 + 12 + 15 + 6) << line;
        EXPECT_EQ(line[line.size() - 6], '\'') << line;
        EXPECT_EQ(line.back(), '\'') << line;
    }

    // -T: nothing on the bus for 300 ms ends the dump, as candump -T does
    const auto begin = std::chrono::steady_clock::now();
    ToolRun quiet = run({"--simulate=traffic=0", "dump", "-T", "300"});
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - begin);
    EXPECT_EQ(quiet.exitCode, 0) << quiet.err;
    EXPECT_CONTAINS(quiet.err, "0 frame(s) received");
    EXPECT_EQ(quiet.out, "");
    EXPECT_GE(took.count(), 300);

    // -e asks the adapter's bus reports for errors: an error-active bus without errors has none
    ToolRun errors = run({"--simulate=traffic=0,diag_interval_ms=50", "dump", "-e", "-T", "500"});
    EXPECT_EQ(errors.exitCode, 0) << errors.err;
    EXPECT_EQ(errors.out, "");
    EXPECT_LACKS(errors.err, "error frame");
}

// The mixed traffic's first burst of bus errors: 16 reports 25 ms apart, stuff and CRC errors
// alternating, the receive counter up by 8 each to error passive at 128. dump -e shows one error
// frame for each, in order, the last one error passive (no data frame passes "0~0").
#if defined(__linux__)
TEST_F(ToolTest, DumpShowsEveryFrameReceivedBeforeTheAdapterWentToASlowReader)
{
    // The output is a pipe nobody reads for two seconds: the tool waits on it while the library
    // queues the traffic, and the adapter goes meanwhile. Once read, every frame queued before
    // the loss comes out, and the receive call, which returns them all first, names the loss; a
    // look at the bus report of the ended session must not cut the queue short.
    const std::string fifo = path("slow-reader");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    ToolStart how;
    how.stdoutFile = fifo;
    auto child = start({"--simulate=traffic=20000,realtime=0,unplug_after_ms=500", "dump", "-e"}, how);
    std::this_thread::sleep_for(std::chrono::seconds(2));
    ASSERT_EQ(::fcntl(reader, F_SETFL, 0), 0);
    std::string out;
    char buffer[65536];
    ssize_t n = 0;
    while ((n = ::read(reader, buffer, sizeof buffer)) > 0) // until the tool closes its end
        out.append(buffer, static_cast<size_t>(n));
    ::close(reader);
    ASSERT_TRUE(child->process->waitForFinished(60000));
    const std::string err = readFile(child->errPath);
    EXPECT_EQ(child->process->exitCode(), 1) << err;
    EXPECT_CONTAINS(err, "ZORVIK_ReceiveBatch failed: ZORVIK_ERR_NOT_CONNECTED");
    EXPECT_LACKS(err, "ZORVIK_GetBusStatus");
    const size_t shown = lines(out).size();
    EXPECT_GT(shown, 0u);
    EXPECT_CONTAINS(err, std::to_string(shown) + " frame(s) received");
}
#endif

TEST_F(ToolTest, DumpShowsEveryBusReportOfABurstUpToErrorPassive)
{
    ToolRun r = run({"--simulate=traffic_profile=mixed", "dump", "-e", "-L", "-n", "16", "-T", "8000", "can0,0~0,#1FFFFFFF"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    const auto shown = lines(r.out);
    ASSERT_EQ(shown.size(), 16u) << r.out;
    for (unsigned k = 0; k < 16; ++k) {
        const unsigned rx = 8 * (k + 1);
        const unsigned tx = k >= 8 ? 8 * (k - 7) : 0;
        // controller-problem on entering warning (rx 96) and passive (rx 128), rx side
        const bool stateChange = rx == 96 || rx == 128;
        char expected[64];
        std::snprintf(expected, sizeof expected, " can0 200002%s#00%s%s%s0000%02X%02X", stateChange ? "8C" : "88",
                      rx == 128 ? "10" : rx == 96 ? "04" : "00", k % 2 ? "00" : "04", k % 2 ? "08" : "00", tx, rx);
        const std::string& line = shown[k];
        const size_t at = line.find(' ');
        ASSERT_NE(at, std::string::npos) << line;
        EXPECT_EQ(line.substr(at), expected) << "report " << k;
    }
    EXPECT_CONTAINS(r.err, "16 frame(s) received (16 error frame(s))");
}

// A candump -l file as it comes: comments, a DROPCOUNT note, error frames, a frame with ESI, two
// interfaces. What can be sent is sent, the rest counted, as canplayer does it.
TEST_F(ToolTest, ReplayTakesACandumpLogAsCanplayerDoes)
{
    const std::string log = write("candump.log",
                                  "# bench run 3\n"
                                  "(1600000000.000000) can0 123#11\n"
                                  "DROPCOUNT: dropped 2 CAN frames on 'can0' socket (total drops 2)\n"
                                  "(1600000000.010000) can0 20000004#0004000000000000\n"
                                  "(1600000000.020000) can1 456#22\n"
                                  "(1600000000.03) can0 124#33\n"
                                  "(1600000000.040000) can0 125#44 R\n"
                                  "(1600000000.050000) can1 457#55\n"
                                  "(1600000000.060000) can0 1F334455#66\n");
    const std::string captured = path("captured.log");
    ToolRun r = run({"--simulate=echo=1", "replay", log, "--capture", captured});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_CONTAINS(r.out, "sent 4, acknowledged 4, failed 0");
    EXPECT_CONTAINS(r.out, "skipped 1 error frame(s), which the adapter cannot send (first: " + log +
                               ":4: cannot send 20000004#0004000000000000: error frames cannot be sent)\n");
    EXPECT_CONTAINS(r.out, "skipped 2 frame(s) of can1, which is not sent here (the adapter's channel is can0; send "
                           "them on it with can0=can1)\n");
    EXPECT_CONTAINS(r.out, "passed over 2 line(s) without a frame (comments, DROPCOUNT)\n");
    std::vector<std::string> got;
    for (const std::string& line : lines(readFile(captured)))
        got.push_back(line.substr(line.find(')') + 1));
    EXPECT_EQ(got, (std::vector<std::string>{" can0 123#11", " can0 124#33", " can0 125#44", " can0 1F334455#66"}));

    // --strict makes the skipped frames fail the run; an assignment sends can1 on can0
    ToolRun strict = run({"--simulate=echo=1", "replay", "-t", log, "--strict"});
    EXPECT_EQ(strict.exitCode, 1) << strict.err;
    EXPECT_CONTAINS(strict.err, "3 frame(s) of the log were skipped (--strict)");
    ToolRun assigned = run({"--simulate=echo=1", "replay", "-t", "-v", log, "can0=can1", "--capture", captured});
    ASSERT_EQ(assigned.exitCode, 0) << assigned.err;
    EXPECT_CONTAINS(assigned.out, "sent 2, acknowledged 2");
    EXPECT_CONTAINS(assigned.out, "can0 (can1)      456   [1]  22\n");
    EXPECT_CONTAINS(assigned.out, "can0 (can1)      457   [1]  55\n");
    EXPECT_CONTAINS(assigned.out, "skipped 5 frame(s) of can0, which is not sent here (not assigned)");
    std::vector<std::string> second;
    for (const std::string& line : lines(readFile(captured)))
        second.push_back(line.substr(line.find(')') + 1));
    EXPECT_EQ(second, (std::vector<std::string>{" can0 456#22", " can0 457#55"}));

    // standard input, read once, as it comes
    ToolStart fromStdin;
    fromStdin.stdinFile = log;
    ToolRun piped = run({"--simulate=echo=1", "replay", "-t", "-"}, fromStdin);
    ASSERT_EQ(piped.exitCode, 0) << piped.err;
    EXPECT_CONTAINS(piped.out, "sent 4, acknowledged 4");
    EXPECT_CONTAINS(piped.out, "skipped 1 error frame(s)");

    // a log without a frame for can0 sends nothing and says why
    const std::string other = write("other.log", "(1600000000.000000) vcan0 123#11\n");
    ToolRun none = run({"--simulate=echo=1", "replay", other});
    EXPECT_EQ(none.exitCode, 1);
    EXPECT_CONTAINS(none.err, "holds no frames to send");
    EXPECT_CONTAINS(none.err, "send them on it with can0=vcan0");
    EXPECT_EQ(none.out, "");
}

TEST_F(ToolTest, ReplaySkipsLongPausesAndKeepsAGap)
{
    const std::string log = write("pause.log", "(1600000000.000000) can0 123#01\n(1600000030.000000) can0 123#02\n"
                                               "(1600000030.100000) can0 123#03\n");
    const auto begin = std::chrono::steady_clock::now();
    ToolRun r = run({"--simulate=echo=1", "replay", log, "-s", "1"});
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - begin);
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_CONTAINS(r.out, "sent 3, acknowledged 3");
    EXPECT_LT(took.count(), 20000) << "the 30 s pause was not left out";
    EXPECT_GE(took.count(), 100) << "the 100 ms after the pause were not kept";

    const auto gapBegin = std::chrono::steady_clock::now();
    ToolRun gapped = run({"--simulate=echo=1", "replay", "-t", "-g", "150", log});
    const auto gapTook = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - gapBegin);
    ASSERT_EQ(gapped.exitCode, 0) << gapped.err;
    EXPECT_GE(gapTook.count(), 300) << "two gaps of 150 ms between three frames";
}

TEST_F(ToolTest, CtrlCEndsDumpGenAndReplayCleanly)
{
    ToolStart interruptible;
    interruptible.interruptible = true;
    std::string why;

    const std::string log = path("interrupted.log");
    auto dump = start({"--simulate=traffic=2000", "dump", "-l", log}, interruptible);
    EXPECT_TRUE(waitForContent(log));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ASSERT_TRUE(interrupt(*dump, why)) << why;
    ToolRun r = finish(*dump);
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

    auto gen = start({"--simulate", "gen", "-g", "0"}, interruptible);
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    ASSERT_TRUE(interrupt(*gen, why)) << why;
    r = finish(*gen);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_CONTAINS(r.out, "sent ");
    EXPECT_LACKS(r.out, "without result");
    EXPECT_LACKS(r.out, ", acknowledged 0,");

    // A replay of a long log (one frame every 10 ms for 10 s), interrupted early.
    const std::string longLog = writeLog("long.log", 1000, 10000);
    const std::string captured = path("long-capture.log");
    auto replay = start({"--simulate=echo=1", "replay", longLog, "--capture", captured}, interruptible);
    EXPECT_TRUE(waitForContent(captured));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ASSERT_TRUE(interrupt(*replay, why)) << why;
    r = finish(*replay);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_CONTAINS(r.out, "sent ");
    EXPECT_LACKS(r.out, "sent 1000,") << "the replay was not interrupted";
    EXPECT_CONTAINS(r.out, "interrupted at line ");
    EXPECT_CONTAINS(r.out, "long.log': the rest was not sent\n");
    EXPECT_LACKS(r.out, "without result");
    const auto echoed = lines(readFile(captured));
    EXPECT_GT(echoed.size(), 0u);
    for (const auto& line : echoed) {
        zcli::LogRecord rec;
        std::string error;
        ASSERT_TRUE(zcli::parseLogLine(line, rec, error)) << line;
    }
}

TEST_F(ToolTest, ReplayReadsTheLogWithoutHoldingIt)
{
    // The log is gone through completely before anything is sent; a bad last line makes the tool
    // read all of it and stop before it opens the adapter, so only reading is measured. A log 20
    // times longer must not need noticeably more memory.
    const char* bad = "(1600000000.000000) can0 123#ABC";
    const std::string small = writeLog("small.log", 50000, 1000, bad);
    const std::string large = writeLog("large.log", 1000000, 1000, bad);
    // AddressSanitizer keeps freed blocks in a quarantine of up to 256 MB, which would grow with
    // the lines parsed; without it a sanitized tool shows its real peak.
    const ToolStart measured = testsupport::withoutAsanQuarantine();
    uint64_t smallPeak = 0, largePeak = 0;
    auto first = start({"replay", small}, measured);
    ToolRun r = finishMeasured(*first, smallPeak);
    ASSERT_EQ(r.exitCode, 1) << r.err;
    EXPECT_CONTAINS(r.err, "small.log:50001: data bytes need two hex digits");
    auto second = start({"replay", large}, measured);
    r = finishMeasured(*second, largePeak);
    ASSERT_EQ(r.exitCode, 1) << r.err;
    EXPECT_CONTAINS(r.err, "large.log:1000001: data bytes need two hex digits");
    if (smallPeak == 0 || largePeak == 0)
        GTEST_SKIP() << "the peak memory of a child cannot be read here";
    std::printf("peak memory: %llu KiB for a %llu KiB log, %llu KiB for a %llu KiB log\n",
                static_cast<unsigned long long>(smallPeak / 1024),
                static_cast<unsigned long long>(QFileInfo(QString::fromStdString(small)).size() / 1024),
                static_cast<unsigned long long>(largePeak / 1024),
                static_cast<unsigned long long>(QFileInfo(QString::fromStdString(large)).size() / 1024));
    // Holding the records would add more than 100 MB to a process of some tens of MB.
    EXPECT_LT(static_cast<double>(largePeak), 1.3 * static_cast<double>(smallPeak));

    // And a long log goes out whole, in the right order.
    const std::string many = writeLog("many.log", 20000, 100);
    const std::string echoed = path("many-echo.log");
    ToolRun sent = run({"--simulate=echo=1,realtime=0", "replay", "-t", many, "--capture", echoed, "-l", "2"});
    ASSERT_EQ(sent.exitCode, 0) << sent.err;
    EXPECT_CONTAINS(sent.out, "sent 40000, acknowledged 40000, failed 0");
    const auto got = lines(readFile(echoed));
    ASSERT_EQ(got.size(), 40000u);
    for (size_t i = 0; i < got.size(); i += 997) {
        char want[16];
        std::snprintf(want, sizeof want, ") can0 123#%02X", static_cast<unsigned>((i % 20000) & 0xFF));
        EXPECT_EQ(got[i].substr(got[i].find(')')), want) << i;
    }
}

TEST_F(ToolTest, ReplayRefusesToCaptureIntoTheLogItReplays)
{
    const std::string log = writeLog("in.log", 10, 1000);
    const std::string before = readFile(log);
    const std::string hard = path("hard.log");
    std::error_code ec;
    std::filesystem::create_hard_link(log, hard, ec);
    ASSERT_FALSE(ec) << ec.message();
    std::vector<std::string> captures = {log, "in.log", "./in.log", path("sub/../in.log"), hard};
    ASSERT_TRUE(QDir().mkpath(QString::fromStdString(path("sub"))));
#if !defined(_WIN32)
    std::filesystem::create_symlink("in.log", path("sym.log"));
    captures.push_back(path("sym.log"));
#endif
    ToolStart inDir;
    inDir.workingDirectory = dir_.path().toStdString();
    for (const std::string& capture : captures) {
        SCOPED_TRACE(capture);
        ToolRun r = run({"--simulate=echo=1", "replay", log, "--capture", capture}, inDir);
        EXPECT_EQ(r.exitCode, 1) << r.err;
        EXPECT_CONTAINS(r.err, "is the log being replayed");
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(readFile(log), before) << "the log was touched";
    }
    ToolRun other = run({"--simulate=echo=1", "replay", log, "--capture", "out.log"}, inDir);
    EXPECT_EQ(other.exitCode, 0) << other.err;
    EXPECT_EQ(lines(readFile(path("out.log"))).size(), 10u);
}

} // namespace
} // namespace e2e
