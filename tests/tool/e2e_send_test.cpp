// send and gen run as a user runs them: what is sent, what the bus gives back, what is refused
// before anything is sent, and a summary that has a result for every frame.
#include "e2e_fixture.h"

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

namespace e2e {
namespace {

const std::vector<ToolCase> kSendRows = {
    {"ClassicFramesAreAcknowledgedAndComeBack",
     {"--simulate=echo=1", "send", "123#DEADBEEF", "1F334455#11.22", "123#R3", "--listen", "500"},
     0,
     {out("123#DEADBEEF  status 1 (acknowledged)  retries 0"), out("1F334455#1122  status 1 (acknowledged)"),
      out("123#R3  status 1 (acknowledged)"), out("  can0  123   [4]  DE AD BE EF\n"), out("  can0  1F334455   [2]  11 22\n"),
      // after an extended frame, candump puts standard identifiers in the 8-digit column
      out("  can0       123   [3]  remote request\n")}},
    {"FdFrameIsAcknowledgedAndComesBack",
     {"--simulate=echo=1", "--fd", "send", "123##1AABB", "--listen", "500"},
     0,
     {out("123##1AABB  status 1 (acknowledged)"), out("  can0  123  [02]  AA BB\n")}},
    // A CAN FD length between the valid ones goes out padded, as cansend sends it, and says so.
    {"FdLengthBetweenTheValidOnesGoesOutPadded",
     {"--simulate=echo=1", "--fd", "send", "123##1000102030405060708", "--listen", "500"},
     0,
     {err("zorvik: note: '123##1000102030405060708': 9 data bytes go out as 12, padded with 00"),
      out("123##1000102030405060708000000  status 1 (acknowledged)"),
      out("  can0  123  [12]  00 01 02 03 04 05 06 07 08 00 00 00\n")}},

    // Malformed frames are refused with a message, and nothing is sent.
    {"OddHexDigitsAreRefused", {"--simulate", "send", "123#ABC"}, 2,
     {err("bad frame '123#ABC': data bytes need two hex digits each"), noOut()}},
    {"StandardIdentifierAbove7FFIsRefused", {"--simulate", "send", "800#00"}, 2,
     {err("bad frame '800#00': a standard identifier is at most 7FF"), noOut()}},
    {"NineClassicDataBytesAreRefused", {"--simulate", "send", "123#000102030405060708"}, 2,
     {err("at most 8 data bytes"), noOut()}},
    {"SixtyFiveFdDataBytesAreRefused", {"--simulate", "--fd", "send", "123##1" + std::string(130, '0')}, 2,
     {err("a CAN FD frame carries at most 64 data bytes; cansend would send the first 64 and drop '00'"), noOut()}},
    {"RemoteLengthAbove8IsRefused", {"--simulate", "send", "123#R9"}, 2,
     {err("cansend would ignore '9' and send a remote frame of length 0"), noOut()}},
    {"ErrorStateIndicatorIsRefused", {"--simulate", "--fd", "send", "123##2AABB"}, 2,
     {err("cannot send '123##2AABB': the error state indicator"), noOut()}},
    {"ErrorFrameIsRefused", {"--simulate", "send", "20000004#0004000000000000"}, 2,
     {err("the adapter cannot send one"), noOut()}},
    // one bad frame among good ones sends nothing at all
    {"OneBadFrameAmongGoodOnesSendsNothing", {"--simulate", "send", "123#11", "123#1"}, 2,
     {err("bad frame '123#1'"), noOut()}},

    {"GenReportsEveryFrameAcknowledged", {"--simulate=realtime=0", "gen", "-g", "0", "-n", "1000"}, 0,
     {out("sent 1000, acknowledged 1000, failed 0, cancelled 0, timed out 0 in "), out(" frames/s")}},
    {"GenReportsEveryFdFrameAcknowledged",
     {"--simulate=realtime=0", "--fd", "gen", "-g", "0", "-n", "200", "-b", "-e", "-L", "64"},
     0,
     {out("sent 200, acknowledged 200, failed 0")}},

    // Frames without an acknowledgement are reported and fail the run.
    {"SendReportsAFrameNeverAcknowledged",
     {"--simulate=drop_ack_every=1", "send", "123#11", "--timeout", "200", "--retries", "1"},
     1,
     {out("123#11  status 4 (not acknowledged)  retries 1"), err("not every frame was acknowledged")}},
    // Every second frame of a batch is never acknowledged: those time out after the transport's
    // deadline and the summary counts them.
    {"GenCountsTheFramesThatTimedOut", {"--simulate=drop_ack_every=2,realtime=0", "gen", "-g", "0", "-n", "10"}, 1,
     {out("sent 10, acknowledged 5, failed 0, cancelled 0, timed out 5 in "), err("not every frame was acknowledged")}},

    // gen prints what it sends as cangen does.
    {"GenVerboseShowsTheAsciiColumn",
     {"--simulate=realtime=0", "gen", "-g", "0", "-n", "2", "-I", "7", "-L", "4", "-D", "41424344", "-v", "-v", "-v", "-c",
      "2"},
     0,
     {out("  can0  007   [4]  41 42 43 44               'ABCD'\n")}},
    {"GenSendsMixedFdFrames", {"--simulate=realtime=0", "--fd", "gen", "-g", "0", "-n", "200", "-m", "-i"}, 0, {out("sent ")}},
    {"GenRefusesTheErrorStateIndicator", {"--simulate", "--fd", "gen", "-E"}, 2, {err("error state indicator")}},
    {"GenPrintsEveryFrameBeforeItsSummary",
     {"--simulate=realtime=0", "gen", "-g", "0.5", "-n", "3", "-I", "123", "-D", "i", "-L", "0", "-v"},
     0,
     // every frame, then the summary
     {outBegins("  can0  123#00\n  can0  123#01\n  can0  123#02\nsent "), out("sent 3, acknowledged 3")}},
};
INSTANTIATE_TEST_SUITE_P(Send, ToolCommand, ::testing::ValuesIn(kSendRows), caseName);

// send waits in one library call for an acknowledgement and its retries (here up to 25 s); the
// first Ctrl-C takes the frame back through the library and ends the run as it ends the others.
TEST_F(ToolTest, CtrlCEndsSendWhileItWaitsForAnAcknowledgement)
{
    ToolStart interruptible;
    interruptible.interruptible = true;
    std::string why;
    auto send = start({"--simulate=drop_ack_every=1", "send", "123#11", "124#22", "--timeout", "5000", "--retries", "4"},
                      interruptible);
    // Nothing is printed before the result, so the run is given time to reach its wait.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    ASSERT_TRUE(interrupt(*send, why)) << why;
    ToolRun r = finish(*send);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_CONTAINS(r.out, "123#11  status ");
    EXPECT_LACKS(r.out, "retries 4") << "the frame was not taken back";
    EXPECT_LACKS(r.out, "124#22") << "nothing is sent after the interruption";
    EXPECT_CONTAINS(r.err, "zorvik: interrupted: 123#11 was cancelled");
    EXPECT_CONTAINS(r.err, "1 frame(s) not sent");
    EXPECT_LACKS(r.err, "not every frame was acknowledged");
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

// A frame never acknowledged stops transmission for the session after its deadline (5 s): the
// send calls fail with IO while the frames already taken still get their results, and the
// summary must count every one of them.
TEST_F(ToolTest, AfterTransmissionStopsEveryFrameStillHasItsResult)
{
    const std::string log = writeLog("loop.log", 500, 1000);
    const std::vector<std::vector<std::string>> runs = {
        {"--simulate=drop_ack_every=2000,realtime=0", "gen", "-g", "0"},
        {"--simulate=drop_ack_every=2000,realtime=0", "replay", "-t", "-l", "i", log},
    };
    for (const auto& args : runs) {
        SCOPED_TRACE(args[1]);
        ToolRun r = run(args);
        EXPECT_EQ(r.exitCode, 1) << r.err;
        EXPECT_CONTAINS(r.err, "ZORVIK_SendBatch failed: ZORVIK_ERR_IO (-6)");
        EXPECT_LACKS(r.out, "without result");
        unsigned long long sent = 0, acknowledged = 0, failed = 0, cancelled = 0, timedOut = 0;
        const size_t at = r.out.find("sent ");
        ASSERT_NE(at, std::string::npos) << r.out;
        ASSERT_EQ(std::sscanf(r.out.c_str() + at, "sent %llu, acknowledged %llu, failed %llu, cancelled %llu, timed out %llu",
                              &sent, &acknowledged, &failed, &cancelled, &timedOut),
                  5)
            << r.out;
        EXPECT_GT(sent, 2000u);
        EXPECT_GE(timedOut, 1u) << r.out;
        EXPECT_EQ(acknowledged + failed + cancelled + timedOut, sent) << r.out;
    }
}

} // namespace
} // namespace e2e
