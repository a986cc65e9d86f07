// The built tool run as a user runs it, against the virtual adapter. Each run is a child
// process (QProcess) with its own environment, its output in files of a fresh directory.
#include "cli/dump_format.h"
#include "support/eventually.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QProcess>
#include <QProcessEnvironment>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <chrono>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#if defined(_WIN32)
#include <windows.h>
#include <psapi.h>
#else
#include <csignal>
#include <sys/resource.h>
#include <sys/types.h>
#endif

namespace {

struct ToolRun {
    int exitCode = -1;
    bool crashed = false;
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

// The C runtime on Windows ends lines with CR LF; the checks are about the text.
std::string withoutCarriageReturns(std::string text)
{
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i)
        if (!(text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n'))
            out.push_back(text[i]);
    return out;
}

std::vector<std::string> lines(const std::string& text)
{
    std::vector<std::string> out;
    std::stringstream s(text);
    std::string line;
    while (std::getline(s, line)) {
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        out.push_back(line);
    }
    return out;
}

#if defined(_WIN32)
BOOL WINAPI swallowCtrlC(DWORD event)
{
    return event == CTRL_C_EVENT ? TRUE : FALSE;
}
#endif

// How a child is started.
struct Start {
    // It will be sent Ctrl-C (on Windows it gets a console of its own, see interrupt()).
    bool interruptible = false;
    // Its stdout goes here instead of the directory's "stdout" file.
    std::string stdoutFile;
    std::string workingDirectory;
    std::string stdinFile; // its standard input (else none)
    std::vector<std::pair<QString, QString>> environment;
};

// One running tool.
struct Child {
    std::unique_ptr<QProcess> process;
    std::string outPath;
    std::string errPath;
#if defined(_WIN32)
    HANDLE handle = nullptr; // kept open so the exited process can still be asked for its peak memory
    ~Child()
    {
        if (handle)
            CloseHandle(handle);
    }
#endif
};

class ToolTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(dir_.isValid()) << dir_.errorString().toStdString(); }
    // Under Wine the files a finished child had open can stay locked for a moment after its exit
    // code is known, so the directory is removed with a few tries.
    void TearDown() override
    {
        for (int attempt = 0; attempt < 50 && !dir_.remove(); ++attempt)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }

    std::string path(const std::string& name) const { return dir_.filePath(QString::fromStdString(name)).toStdString(); }

    // Starts the tool; the virtual adapter is chosen by the tool's own --simulate option, so the
    // environment's ZORVIK_SIMULATOR is removed. On Windows QT_FORCE_STDERR_LOGGING is removed too:
    // the tool sets it itself, or its warnings would go to the debugger.
    std::unique_ptr<Child> start(const std::vector<std::string>& args, const Start& how = Start())
    {
        auto child = std::make_unique<Child>();
        child->outPath = how.stdoutFile.empty() ? path("stdout") : how.stdoutFile;
        child->errPath = path("stderr");
        child->process = std::make_unique<QProcess>();
        QProcess& p = *child->process;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.remove("ZORVIK_SIMULATOR");
#if defined(_WIN32)
        env.remove("QT_FORCE_STDERR_LOGGING");
#endif
        for (const auto& kv : how.environment)
            env.insert(kv.first, kv.second);
        p.setProcessEnvironment(env);
        p.setStandardInputFile(how.stdinFile.empty() ? QProcess::nullDevice() : QString::fromStdString(how.stdinFile));
        p.setStandardOutputFile(QString::fromStdString(child->outPath));
        p.setStandardErrorFile(QString::fromStdString(child->errPath));
        if (!how.workingDirectory.empty())
            p.setWorkingDirectory(QString::fromStdString(how.workingDirectory));
#if defined(_WIN32)
        if (how.interruptible) {
            // A console of its own (hidden), which interrupt() attaches to: a process without a
            // console window, as a test run under CTest is, cannot send console events otherwise.
            p.setCreateProcessArgumentsModifier([](QProcess::CreateProcessArguments* a) {
                a->flags &= ~static_cast<DWORD>(CREATE_NO_WINDOW);
                a->flags |= CREATE_NEW_CONSOLE;
                a->startupInfo->dwFlags |= STARTF_USESHOWWINDOW;
                a->startupInfo->wShowWindow = SW_HIDE;
            });
        }
#endif
        QStringList list;
        for (const auto& a : args)
            list << QString::fromStdString(a);
        p.start(QStringLiteral(ZORVIK_TOOL_PATH), list);
        EXPECT_TRUE(p.waitForStarted(30000)) << p.errorString().toStdString();
#if defined(_WIN32)
        child->handle = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION | PROCESS_VM_READ | SYNCHRONIZE, FALSE,
                                    static_cast<DWORD>(p.processId()));
#endif
        return child;
    }

    ToolRun finish(Child& child)
    {
        ToolRun r;
        QProcess& p = *child.process;
        // waitForFinished is false for a process that has already ended.
        if (p.state() != QProcess::NotRunning && !p.waitForFinished(150000)) {
            ADD_FAILURE() << "the tool did not end; killed";
            p.kill();
            p.waitForFinished(10000);
        }
        r.crashed = p.exitStatus() != QProcess::NormalExit;
        r.exitCode = r.crashed ? -1 : p.exitCode();
        // A device given as stdout (e.g. /dev/full) is not read back.
        if (QFileInfo(QString::fromStdString(child.outPath)).isFile())
            r.out = withoutCarriageReturns(readFile(child.outPath));
        r.err = withoutCarriageReturns(readFile(child.errPath));
        return r;
    }

    ToolRun run(const std::vector<std::string>& args, const Start& how = Start())
    {
        auto child = start(args, how);
        return finish(*child);
    }

    // Ctrl-C for the child. POSIX: SIGINT. Windows: this process attaches to the child's console
    // and raises CTRL_C_EVENT there. CTRL_BREAK_EVENT to a new process group needs a console shared
    // with the child, which a test under CTest does not have; under Wine 8 that fails (error 12), as
    // does CTRL_BREAK_EVENT on an attached console (error 6), while this way works there and on
    // Windows. The event reaches every process of that console, this one too, which swallows it
    // with a handler of its own: ignoring Ctrl-C with SetConsoleCtrlHandler(NULL, TRUE) instead
    // would be inherited by the next child, which would then ignore its Ctrl-C under Wine.
    bool interrupt(Child& child, std::string& why)
    {
#if defined(_WIN32)
        static const bool swallowing = SetConsoleCtrlHandler(swallowCtrlC, TRUE) != 0;
        if (!swallowing) {
            why = "SetConsoleCtrlHandler failed with " + std::to_string(GetLastError());
            return false;
        }
        const DWORD pid = static_cast<DWORD>(child.process->processId());
        const bool hadConsole = GetConsoleWindow() != nullptr;
        FreeConsole();
        // The child's console can come up after the child itself on a loaded machine (Wine's
        // console refused with 6, invalid handle, while twice as many programs as cores ran).
        bool attached = false;
        DWORD attachError = 0;
        for (int attempt = 0; attempt < 250 && !attached; ++attempt) {
            attached = AttachConsole(pid) != 0;
            if (!attached) {
                attachError = GetLastError();
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
        }
        if (!attached) {
            why = "AttachConsole failed with " + std::to_string(attachError);
            if (hadConsole)
                AttachConsole(ATTACH_PARENT_PROCESS);
            return false;
        }
        const bool sent = GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0) != 0;
        why = sent ? "" : "GenerateConsoleCtrlEvent failed with " + std::to_string(GetLastError());
        FreeConsole();
        if (hadConsole)
            AttachConsole(ATTACH_PARENT_PROCESS);
        return sent;
#else
        if (::kill(static_cast<pid_t>(child.process->processId()), SIGINT) != 0) {
            why = "kill failed";
            return false;
        }
        return true;
#endif
    }

    // Runs the child to its end and measures its peak memory in bytes (0 where that cannot be
    // measured). POSIX: the largest resident set of the children waited for so far (so measure the
    // smaller run first, in a process of its own, as CTest runs every case). Windows: the peak of
    // the child's private memory, sampled while it runs too, since Wine answers only for a
    // running process.
    ToolRun finishMeasured(Child& child, uint64_t& peak)
    {
        peak = 0;
#if defined(_WIN32)
        auto sample = [&] {
            PROCESS_MEMORY_COUNTERS counters{};
            if (child.handle && GetProcessMemoryInfo(child.handle, &counters, sizeof counters) &&
                counters.PeakPagefileUsage > peak)
                peak = counters.PeakPagefileUsage;
        };
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(150);
        while (child.process->state() != QProcess::NotRunning && std::chrono::steady_clock::now() < end) {
            sample();
            child.process->waitForFinished(5);
        }
        ToolRun r = finish(child);
        sample();
        return r;
#else
        ToolRun r = finish(child);
        struct rusage usage {};
        if (getrusage(RUSAGE_CHILDREN, &usage) == 0)
            peak = static_cast<uint64_t>(usage.ru_maxrss) * 1024;
        return r;
#endif
    }

    // Waits until the file has some content, so a signal hits a tool that is at work.
    bool waitForContent(const std::string& file)
    {
        return testsupport::eventually([&] { return !readFile(file).empty(); }, 20000, testsupport::Sleep{20});
    }

    // A log of count frames, period_us apart.
    std::string writeLog(const std::string& name, int count, uint64_t periodUs, const char* lastLine = nullptr)
    {
        const std::string file = path(name);
        std::ofstream out(file, std::ios::binary);
        for (int i = 0; i < count; ++i) {
            char line[64];
            const uint64_t us = 1600000000000000ull + static_cast<uint64_t>(i) * periodUs;
            std::snprintf(line, sizeof line, "(%llu.%06llu) can0 123#%02X\n", static_cast<unsigned long long>(us / 1000000),
                          static_cast<unsigned long long>(us % 1000000), i & 0xFF);
            out << line;
        }
        if (lastLine)
            out << lastLine << "\n";
        return file;
    }

    QTemporaryDir dir_;
};

#define EXPECT_CONTAINS(haystack, needle) \
    EXPECT_NE((haystack).find(needle), std::string::npos) << "missing: " << (needle) << "\nin:\n" << (haystack)
#define EXPECT_LACKS(haystack, needle) \
    EXPECT_EQ((haystack).find(needle), std::string::npos) << "unexpected: " << (needle) << "\nin:\n" << (haystack)

TEST_F(ToolTest, SendWithEchoShowsAcknowledgementAndTheFrameComingBack)
{
    ToolRun r = run({"--simulate=echo=1", "send", "123#DEADBEEF", "1F334455#11.22", "123#R3", "--listen", "500"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_CONTAINS(r.out, "123#DEADBEEF  status 1 (acknowledged)  retries 0");
    EXPECT_CONTAINS(r.out, "1F334455#1122  status 1 (acknowledged)");
    EXPECT_CONTAINS(r.out, "123#R3  status 1 (acknowledged)");
    EXPECT_CONTAINS(r.out, "  can0  123   [4]  DE AD BE EF\n");
    EXPECT_CONTAINS(r.out, "  can0  1F334455   [2]  11 22\n");
    // after an extended frame, candump puts standard identifiers in the 8-digit column
    EXPECT_CONTAINS(r.out, "  can0       123   [3]  remote request\n");

    ToolRun fd = run({"--simulate=echo=1", "--fd", "send", "123##1AABB", "--listen", "500"});
    EXPECT_EQ(fd.exitCode, 0) << fd.err;
    EXPECT_CONTAINS(fd.out, "123##1AABB  status 1 (acknowledged)");
    EXPECT_CONTAINS(fd.out, "  can0  123  [02]  AA BB\n");

    // A CAN FD length between the valid ones goes out padded, as cansend sends it, and says so.
    ToolRun padded = run({"--simulate=echo=1", "--fd", "send", "123##1000102030405060708", "--listen", "500"});
    EXPECT_EQ(padded.exitCode, 0) << padded.err;
    EXPECT_CONTAINS(padded.err, "zorvik: note: '123##1000102030405060708': 9 data bytes go out as 12, padded with 00");
    EXPECT_CONTAINS(padded.out, "123##1000102030405060708000000  status 1 (acknowledged)");
    EXPECT_CONTAINS(padded.out, "  can0  123  [12]  00 01 02 03 04 05 06 07 08 00 00 00\n");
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
        {{"--simulate", "--fd", "send", "123##1" + std::string(130, '0')},
         "a CAN FD frame carries at most 64 data bytes; cansend would send the first 64 and drop '00'"},
        {{"--simulate", "send", "123#R9"}, "cansend would ignore '9' and send a remote frame of length 0"},
        {{"--simulate", "--fd", "send", "123##2AABB"}, "cannot send '123##2AABB': the error state indicator"},
        {{"--simulate", "send", "20000004#0004000000000000"}, "the adapter cannot send one"},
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
    const std::string log = path("candump.log");
    {
        std::ofstream out(log, std::ios::binary);
        out << "# bench run 3\n"
               "(1600000000.000000) can0 123#11\n"
               "DROPCOUNT: dropped 2 CAN frames on 'can0' socket (total drops 2)\n"
               "(1600000000.010000) can0 20000004#0004000000000000\n"
               "(1600000000.020000) can1 456#22\n"
               "(1600000000.03) can0 124#33\n"
               "(1600000000.040000) can0 125#44 R\n"
               "(1600000000.050000) can1 457#55\n"
               "(1600000000.060000) can0 1F334455#66\n";
    }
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
    Start fromStdin;
    fromStdin.stdinFile = log;
    ToolRun piped = run({"--simulate=echo=1", "replay", "-t", "-"}, fromStdin);
    ASSERT_EQ(piped.exitCode, 0) << piped.err;
    EXPECT_CONTAINS(piped.out, "sent 4, acknowledged 4");
    EXPECT_CONTAINS(piped.out, "skipped 1 error frame(s)");

    // a log without a frame for can0 sends nothing and says why
    const std::string other = path("other.log");
    {
        std::ofstream out(other, std::ios::binary);
        out << "(1600000000.000000) vcan0 123#11\n";
    }
    ToolRun none = run({"--simulate=echo=1", "replay", other});
    EXPECT_EQ(none.exitCode, 1);
    EXPECT_CONTAINS(none.err, "holds no frames to send");
    EXPECT_CONTAINS(none.err, "send them on it with can0=vcan0");
    EXPECT_EQ(none.out, "");
}

TEST_F(ToolTest, ReplaySkipsLongPausesAndKeepsAGap)
{
    const std::string log = path("pause.log");
    {
        std::ofstream out(log, std::ios::binary);
        out << "(1600000000.000000) can0 123#01\n(1600000030.000000) can0 123#02\n(1600000030.100000) can0 123#03\n";
    }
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

TEST_F(ToolTest, GenPrintsWhatItSendsAsCangenDoes)
{
    ToolRun r = run({"--simulate=realtime=0", "gen", "-g", "0.5", "-n", "3", "-I", "123", "-D", "i", "-L", "0", "-v"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out.substr(0, r.out.find("sent ")), "  can0  123#00\n  can0  123#01\n  can0  123#02\n");
    EXPECT_CONTAINS(r.out, "sent 3, acknowledged 3");

    ToolRun longLines = run({"--simulate=realtime=0", "gen", "-g", "0", "-n", "2", "-I", "7", "-L", "4", "-D",
                             "41424344", "-v", "-v", "-v", "-c", "2"});
    ASSERT_EQ(longLines.exitCode, 0) << longLines.err;
    EXPECT_CONTAINS(longLines.out, "  can0  007   [4]  41 42 43 44               'ABCD'\n");

    ToolRun mixed = run({"--simulate=realtime=0", "--fd", "gen", "-g", "0", "-n", "200", "-m", "-i"});
    EXPECT_EQ(mixed.exitCode, 0) << mixed.err;
    EXPECT_CONTAINS(mixed.out, "sent ");

    ToolRun esi = run({"--simulate", "--fd", "gen", "-E"});
    EXPECT_EQ(esi.exitCode, 2);
    EXPECT_CONTAINS(esi.err, "error state indicator");
}

// (near and far are macros of the Windows headers)
TEST_F(ToolTest, BitRatesNearAndFar)
{
    ToolRun nearRate = run({"--simulate", "--bitrate", "83.333k", "info", "--wait", "0"});
    ASSERT_EQ(nearRate.exitCode, 0) << nearRate.err;
    EXPECT_CONTAINS(nearRate.err, "zorvik: note: --bitrate 83333 bit/s is 83333.333 bit/s at 48000000 Hz (+0.0004 %)");
    EXPECT_CONTAINS(nearRate.out, "bit rate:     83333 bit/s: prescaler 36, seg1 13, seg2 2, sjw 1 (sample point 87.5 %) at "
                              "48000000 Hz\n");
    ToolRun fd = run({"--simulate", "--fd", "--data-bitrate", "4M", "--sample-point", "0.8", "info", "--wait", "0"});
    ASSERT_EQ(fd.exitCode, 0) << fd.err;
    EXPECT_CONTAINS(fd.out, "bit rate:     500000 bit/s: prescaler 6, seg1 12, seg2 3, sjw 1 (sample point 81.2 %)");
    EXPECT_CONTAINS(fd.out, "data rate:    4000000 bit/s: prescaler 1, seg1 8, seg2 3, sjw 1 (sample point 75.0 %)");
    ToolRun classicTooFast = run({"--simulate", "--bitrate", "2M", "info"});
    EXPECT_EQ(classicTooFast.exitCode, 2);
    EXPECT_CONTAINS(classicTooFast.err, "the nominal bit rate is at most 1 Mbit/s");
    ToolRun farRate = run({"--simulate", "--fd", "--data-bitrate", "5M", "info"});
    EXPECT_EQ(farRate.exitCode, 2);
    EXPECT_CONTAINS(farRate.err, "the nearest is 4800000 bit/s (-4.00 %)");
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
    Start interruptible;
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

TEST_F(ToolTest, FilesThatCannotBeReadOrWrittenGiveAMessageAndExit1)
{
    const std::string log = writeLog("good.log", 3, 1000);
    const std::string directory = path("a-directory");
    ASSERT_TRUE(QDir().mkpath(QString::fromStdString(directory)));
    const std::string nowhere = path("missing/sub/x.log");
    struct Case {
        std::vector<std::string> args;
        const char* message;
    };
    const std::vector<Case> cases = {
        {{"--simulate", "flash", directory, "--address", "0x08004000"}, "cannot read image '"},
        {{"--simulate", "replay", directory}, "cannot read '"},
        {{"--simulate", "replay", path("missing.log")}, "cannot read '"},
        {{"--simulate=traffic=1000", "dump", "-n", "1", "-l", directory}, "cannot write '"},
        {{"--simulate=traffic=1000", "dump", "-n", "1", "-l", nowhere}, "cannot write '"},
        {{"--simulate=echo=1", "replay", log, "--capture", directory}, "cannot write '"},
        {{"--simulate=echo=1", "replay", log, "--capture", nowhere}, "cannot write '"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args[1] + " " + c.args[c.args.size() - 1]);
        ToolRun r = run(c.args);
        EXPECT_FALSE(r.crashed);
        EXPECT_EQ(r.exitCode, 1) << r.err;
        EXPECT_CONTAINS(r.err, c.message);
        EXPECT_LACKS(r.err, "terminate");
        EXPECT_EQ(r.out, "") << "nothing may have been done";
    }
    ToolRun r = run({"--simulate", "flash", directory, "--address", "0x08004000"});
    EXPECT_CONTAINS(r.err, "it is a directory");
}

// Writes that fail (a full disk) are errors. /dev/full refuses every write on Linux; Wine opens it
// for a Windows program too, so there the C runtime's own error path is taken.
TEST_F(ToolTest, OutputThatCannotBeWrittenFailsTheRun)
{
    const std::string full = "/dev/full";
    bool refused = false;
    if (std::FILE* probe = std::fopen(full.c_str(), "wb")) {
        refused = std::fputc('x', probe) == EOF || std::fflush(probe) != 0;
        std::fclose(probe);
    }
    if (!refused)
        GTEST_SKIP() << "no device here that refuses every write (" << full << ")";
    Start toFull;
    toFull.stdoutFile = full;

    ToolRun dump = run({"--simulate=traffic=1000", "dump", "-n", "5"}, toFull);
    EXPECT_EQ(dump.exitCode, 1) << dump.err;
    EXPECT_CONTAINS(dump.err, "zorvik: writing to standard output failed");

    ToolRun logged = run({"--simulate=traffic=1000", "dump", "-n", "5", "-l", full});
    EXPECT_EQ(logged.exitCode, 1) << logged.err;
    EXPECT_CONTAINS(logged.err, "writing the log file '" + full + "' failed");
    EXPECT_LACKS(logged.err, "log written");

    const std::string log = writeLog("good.log", 20, 1000);
    ToolRun captured = run({"--simulate=echo=1", "replay", log, "--capture", full});
    EXPECT_EQ(captured.exitCode, 1) << captured.err;
    EXPECT_CONTAINS(captured.err, "'" + full + "' failed");
    EXPECT_LACKS(captured.out, "written to");

    // Every command's output counts, not only the frames of dump.
    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
             {"--simulate=realtime=0", "gen", "-g", "0", "-n", "10"}, {"--simulate", "info", "--wait", "0"}, {"--help"}}) {
        SCOPED_TRACE(args.back());
        ToolRun r = run(args, toFull);
        EXPECT_EQ(r.exitCode, 1) << r.err;
        EXPECT_CONTAINS(r.err, "zorvik: writing to standard output failed");
    }
}

TEST_F(ToolTest, AfterTheAdapterVanishesEveryFrameStillHasItsResult)
{
    // Frames go out as fast as the library takes them until the adapter is unplugged; the library
    // settles every frame it had taken, and the summary must count each of them. Whether a send
    // call or a read of results sees the loss first is a matter of timing, so it runs a few times.
    for (int attempt = 0; attempt < 3; ++attempt) {
        SCOPED_TRACE(attempt);
        ToolRun gen = run({"--simulate=unplug_after_ms=500,realtime=0", "gen", "-g", "0"});
        EXPECT_EQ(gen.exitCode, 1) << gen.err;
        EXPECT_CONTAINS(gen.err, "ZORVIK_ERR_NOT_CONNECTED (-5): the adapter is not connected");
        EXPECT_CONTAINS(gen.out, "sent ");
        EXPECT_LACKS(gen.out, "without result");
    }

    // The same for replay, whichever call sees the loss first.
    const std::string log = writeLog("long.log", 5000, 2000);
    for (int attempt = 0; attempt < 2; ++attempt) {
        SCOPED_TRACE(attempt);
        ToolRun replay = run({"--simulate=unplug_after_ms=500,echo=1", "replay", log, "--capture", path("echo.log")});
        EXPECT_EQ(replay.exitCode, 1) << replay.err;
        EXPECT_CONTAINS(replay.err, "ZORVIK_ERR_NOT_CONNECTED (-5)");
        EXPECT_CONTAINS(replay.out, "sent ");
        EXPECT_LACKS(replay.out, "without result");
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
    Start measured;
    const QString asan = qEnvironmentVariable("ASAN_OPTIONS");
    measured.environment.emplace_back("ASAN_OPTIONS", asan + (asan.isEmpty() ? "" : ":") + "quarantine_size_mb=0");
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
    Start inDir;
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

TEST_F(ToolTest, EachFailureIsExplainedForTheCallThatFailed)
{
    const std::string image = path("fw.bin");
    {
        std::ofstream out(image, std::ios::binary);
        out << std::string(64, '\x5a');
    }
    struct Case {
        std::vector<std::string> args;
        const char* failure;
        const char* cause;
    };
    const std::vector<Case> cases = {
        {{"--simulate", "--device", "COM3", "info"}, "ZORVIK_Open failed: ZORVIK_ERR_INVALID_ARG (-1)", "device path"},
        {{"--simulate", "--device", "\\\\?\\USB#VID_0CAA&PID_1250#5A0000000009#{a5dcbf10-6530-11d2-901f-00c04fb951ed}", "info"},
         "ZORVIK_Open failed: ZORVIK_ERR_IO (-6)", "could not be opened"},
        {{"--simulate=filter_slots=1", "filter", "set", "123:7FF", "124:7FF"},
         "ZORVIK_SetHardwareFilter failed: ZORVIK_ERR_INVALID_ARG (-1)", "fewer rule slots than the rules given"},
        {{"--simulate", "flash", image, "--address", "0x00000010", "--no-reset"},
         "ZORVIK_Iap (start) failed: ZORVIK_ERR_IO (-6)", "the image does not lie within its flash"},
        {{"--simulate=iap_flash_size=32", "flash", image, "--address", "0x08000000", "--no-reset"},
         "ZORVIK_Iap (start) failed: ZORVIK_ERR_IO (-6)", "the image does not lie within its flash"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args[c.args.size() - 1]);
        ToolRun r = run(c.args);
        EXPECT_EQ(r.exitCode, 1) << r.err;
        EXPECT_CONTAINS(r.err, c.failure);
        EXPECT_CONTAINS(r.err, c.cause);
        EXPECT_LACKS(r.err, "a frame it cannot send");
        EXPECT_LACKS(r.err, "USB write failed");
    }
}

// Qt writes log lines in the ANSI code page on Windows; the tool's manifest makes that UTF-8, so
// the library's Chinese texts arrive intact in a file (as on Linux, where Qt always writes UTF-8).
TEST_F(ToolTest, TheLibrarysChineseLogTextArrivesAsUtf8)
{
    // --log-level debug shows the library's debug and info lines; --verbose is the old name.
    for (const std::vector<std::string>& level : {std::vector<std::string>{"--log-level", "debug"},
                                                  std::vector<std::string>{"--verbose"}}) {
        std::vector<std::string> args = {"--simulate"};
        args.insert(args.end(), level.begin(), level.end());
        args.insert(args.end(), {"info", "--wait", "0"});
        ToolRun r = run(args);
        ASSERT_EQ(r.exitCode, 0) << r.err;
        EXPECT_CONTAINS(r.err, u8"[USB] ZORVIK 打开成功");
        EXPECT_LACKS(r.err, "ZORVIK ????");
    }
    ToolRun quiet = run({"--simulate", "info", "--wait", "0"});
    EXPECT_LACKS(quiet.err, u8"打开成功");
    ToolRun bad = run({"--simulate", "--log-level", "loud", "info"});
    EXPECT_EQ(bad.exitCode, 2);
    EXPECT_CONTAINS(bad.err, "--log-level takes debug, info, warning or critical");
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

int main(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    QCoreApplication app(argc, argv);
    return RUN_ALL_TESTS();
}
