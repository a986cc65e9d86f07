// The device commands run as a user runs them: info, list, termination, filter, scan and flash,
// the session's bit rates, the library's log lines, help and version, and every failure explained
// for the call that failed.
#include "e2e_fixture.h"

#include <QFile>
#include <QFileInfo>

#include <cctype>
#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

namespace e2e {
namespace {

const std::vector<ToolCase> kDeviceRows = {
    // Bit rates near a reachable one are taken and said; far ones and too fast ones are refused.
    {"BitRateNearAReachableOneIsTakenAndSaid", {"--simulate", "--bitrate", "83.333k", "info", "--wait", "0"}, 0,
     {err("zorvik: note: --bitrate 83333 bit/s is 83333.333 bit/s at 48000000 Hz (+0.0004 %)"),
      out("bit rate:     83333 bit/s: prescaler 36, seg1 13, seg2 2, sjw 1 (sample point 87.5 %) at 48000000 Hz\n")}},
    {"FdRatesWithASamplePoint",
     {"--simulate", "--fd", "--data-bitrate", "4M", "--sample-point", "0.8", "info", "--wait", "0"},
     0,
     {out("bit rate:     500000 bit/s: prescaler 6, seg1 12, seg2 3, sjw 1 (sample point 81.2 %)"),
      out("data rate:    4000000 bit/s: prescaler 1, seg1 8, seg2 3, sjw 1 (sample point 75.0 %)")}},
    {"ClassicBitRateAbove1MIsRefused", {"--simulate", "--bitrate", "2M", "info"}, 2,
     {err("the nominal bit rate is at most 1 Mbit/s")}},
    {"DataRateFarFromAReachableOneIsRefused", {"--simulate", "--fd", "--data-bitrate", "5M", "info"}, 2,
     {err("the nearest is 4800000 bit/s (-4.00 %)")}},

    // No adapter: the tool says so and suggests the simulator.
    {"InfoWithoutAnAdapterSuggestsTheSimulator", {"info"}, 1,
     {err("ZORVIK_Open failed: ZORVIK_ERR_NO_DEVICE (-3)"), err("--simulate")}},
    {"ListWithoutAnAdapterSuggestsTheSimulator", {"list"}, 1, {err("no adapter is present"), err("--simulate")}},

    // The wait ends at the first report; the long bound only matters on a loaded machine.
    {"InfoShowsTheAdapterAndItsFirstBusReport", {"--simulate=diag_interval_ms=100", "info", "--wait", "10000"}, 0,
     {out("identity:     "), out("mode:         classic CAN"), out("bus status:   state "),
      out("connected 1, transmit ready 1")}},
    {"InfoWithoutABusReport", {"--simulate=diag_interval_ms=0", "info", "--wait", "0"}, 0,
     {out("bus status:   no report yet")}},
    {"DeviceByIndex", {"--simulate=adapters=2", "--device", "1", "info", "--wait", "0"}, 0, {}},
    {"DeviceIndexBeyondTheAdapters", {"--simulate=adapters=2", "--device", "2", "info"}, 1,
     {err("there are 2 adapters")}},
    {"TerminationOn", {"--simulate", "termination", "on"}, 0, {out("termination: on")}},
    {"FilterSetShowsEveryRule", {"--simulate", "filter", "set", "123:7FF", "12345678:1FFFFFFF"}, 0,
     {out("filter: on, 2 of 8 rule slot(s) in use"), out("rule 0: 123:7FF (standard)"),
      out("rule 1: 12345678:1FFFFFFF (extended)")}},
    {"FilterGetShowsTheSlots", {"--simulate=filter_slots=4", "filter", "get"}, 0,
     {out("filter: off, 0 of 4 rule slot(s) in use")}},

    // Scans report the bus's rates.
    {"ScanFindsTheClassicRate", {"--simulate=bus_bitrate=250000", "scan", "--timeout", "5000"}, 0,
     {out("found 250 kbit/s")}},
    {"FdScanFindsBothRatesAndAppliesThem",
     {"--simulate=bus_bitrate=500000,bus_data_bitrate=2000000", "scan", "--fd", "--apply"},
     0,
     {out("result: status 0x10 (nominal and data-phase rates found)"), out("  nominal 500000 bit/s"),
      out("  data    2000000 bit/s"), out("applied: the session now runs CAN FD")}},

    // Qt writes log lines in the ANSI code page on Windows; the tool's manifest makes that UTF-8,
    // so the library's Chinese texts arrive intact in a file (as on Linux, where Qt always writes
    // UTF-8). --log-level debug shows the library's debug and info lines; --verbose is the old name.
    {"DebugLogLevelShowsTheLibrarysChineseTextAsUtf8", {"--simulate", "--log-level", "debug", "info", "--wait", "0"}, 0,
     {err(u8"[USB] ZORVIK 打开成功"), errLacks("ZORVIK ????")}},
    {"VerboseShowsTheLibrarysChineseTextAsUtf8", {"--simulate", "--verbose", "info", "--wait", "0"}, 0,
     {err(u8"[USB] ZORVIK 打开成功"), errLacks("ZORVIK ????")}},
    {"DefaultLogLevelHidesTheLibrarysInfoLines", {"--simulate", "info", "--wait", "0"}, 0, {errLacks(u8"打开成功")}},
    {"UnknownLogLevelIsRefused", {"--simulate", "--log-level", "loud", "info"}, 2,
     {err("--log-level takes debug, info, warning or critical")}},

    // Help and version need no adapter.
    {"Help", {"--help"}, 0, {out("usage: zorvik")}},
    {"ListHelp", {"list", "--help"}, 0, {out("usage: zorvik list")}},
    {"InfoHelp", {"info", "--help"}, 0, {out("usage: zorvik info")}},
    {"DumpHelp", {"dump", "--help"}, 0, {out("usage: zorvik dump")}},
    {"SendHelp", {"send", "--help"}, 0, {out("usage: zorvik send")}},
    {"GenHelp", {"gen", "--help"}, 0, {out("usage: zorvik gen")}},
    {"ReplayHelp", {"replay", "--help"}, 0, {out("usage: zorvik replay")}},
    {"ScanHelp", {"scan", "--help"}, 0, {out("usage: zorvik scan")}},
    {"FilterHelp", {"filter", "--help"}, 0, {out("usage: zorvik filter")}},
    {"TerminationHelp", {"termination", "--help"}, 0, {out("usage: zorvik termination")}},
    {"FlashHelp", {"flash", "--help"}, 0, {out("usage: zorvik flash")}},
    {"Version", {"--version"}, 0, {out("library interface 1.0 (0x10000)")}},
};
INSTANTIATE_TEST_SUITE_P(Device, ToolCommand, ::testing::ValuesIn(kDeviceRows), caseName);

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

// No more of an image is read than the adapter's flash (1 MiB) can take: a huge file is refused by
// its size, a device without end (/dev/zero) after 1 MiB, in both cases before the adapter is
// touched and without the memory a whole read would take.
TEST_F(ToolTest, FlashReadsNoMoreOfAnImageThanTheFlashHolds)
{
    const std::string empty = path("empty.bin");
    { std::ofstream out(empty); }
    const std::string huge = path("huge.bin");
    {
        QFile file(QString::fromStdString(huge));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        ASSERT_TRUE(file.resize(qint64(1) << 30)) << "a sparse file of 1 GiB"; // zeros, no disk
    }
    const ToolStart measured = testsupport::withoutAsanQuarantine();
    uint64_t basePeak = 0, peak = 0;
    // The smallest run first: on POSIX the peak is the largest of the children so far.
    auto base = start({"flash", empty, "--address", "0x08000000"}, measured);
    ToolRun r = finishMeasured(*base, basePeak);
    ASSERT_EQ(r.exitCode, 1) << r.err;
    std::vector<std::string> images = {huge};
    if (QFileInfo(QStringLiteral("/dev/zero")).exists())
        images.push_back("/dev/zero");
    for (const std::string& image : images) {
        SCOPED_TRACE(image);
        // No --simulate: had the tool opened the adapter, the message would be about the adapter.
        auto child = start({"flash", image, "--address", "0x08000000"}, measured);
        r = finishMeasured(*child, peak);
        EXPECT_EQ(r.exitCode, 1) << r.err;
        EXPECT_CONTAINS(r.err, "' is larger than 1048576 bytes, the size of the adapter's flash");
        EXPECT_LACKS(r.err, "ZORVIK_");
        if (basePeak > 0 && peak > 0)
            EXPECT_LT(peak, basePeak + (64u << 20)) << "the image was read whole";
    }
}

// list only enumerates: an open would disturb a running bus (terminator off, the channel started
// at the tool's rate). These adapters would not even open (the open-CAN command is never
// answered), and their firmware is not shown.
TEST_F(ToolTest, ListOnlyEnumeratesEveryAdapter)
{
    ToolRun list = run({"--simulate=adapters=2,firmware=9.8.7,no_reply=0x14", "list"});
    ASSERT_EQ(list.exitCode, 0) << list.err;
    EXPECT_CONTAINS(list.out, "2 adapter(s)");
    // device paths are compared without regard to case, as Windows does
    std::string lower = list.out;
    for (char& ch : lower)
        ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    EXPECT_CONTAINS(lower, "  0  \\\\?\\usb#vid_0caa&pid_1250#5a0000000001#");
    EXPECT_CONTAINS(lower, "}  serial 5a0000000001\n");
    EXPECT_CONTAINS(lower, "  1  \\\\?\\usb#vid_0caa&pid_1250#5a0000000002#");
    EXPECT_CONTAINS(lower, "}  serial 5a0000000002\n");
    EXPECT_LACKS(list.out, "9.8.7");
    EXPECT_LACKS(list.out, "cannot be opened");
    EXPECT_EQ(list.err, "");
}

TEST_F(ToolTest, EachFailureIsExplainedForTheCallThatFailed)
{
    const std::string image = write("fw.bin", std::string(64, '\x5a'));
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

} // namespace
} // namespace e2e
