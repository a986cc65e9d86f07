/*
 * Runs the command-line option parsers on literal argument lists and checks the structures they
 * fill in. Each list first passes through the general command-line parser, whose split arguments
 * then go to the global parser or to the parser of one command. Nothing is opened or sent: the
 * tests see just the returned bool, the filled fields, the notes and the error text. Many tests
 * hand the same options object to several calls in a row, so they also depend on a successful
 * parse replacing what the call before it left there.
 */
#include "cli/options.h"

#include <gtest/gtest.h>

namespace {

// The first element is the command name, as in a real call without the program name. The check in
// here is EXPECT because gtest's ASSERT macros need a function returning void; after a failed
// split the caller still gets whatever arguments were filled in.
zcli::ParsedArgs argsOf(const std::vector<std::string>& argv)
{
    zcli::CommandLine cl;
    std::string error;
    EXPECT_TRUE(zcli::parseCommandLine(argv, cl, error)) << error;
    return cl.args;
}

TEST(GlobalOptions, DefaultsOpenAClassic500kSession)
{
    zcli::GlobalOptions g;
    std::string error;
    ASSERT_TRUE(zcli::parseGlobalOptions(argsOf({"info"}), g, error)) << error;
    EXPECT_EQ(g.config.structSize, 60u);
    EXPECT_EQ(g.config.channel, 0u);
    EXPECT_EQ(g.config.mode, ZORVIK_MODE_CLASSIC);
    EXPECT_EQ(g.config.nominalTiming.bitrate, 500000);
    // 6 * (1 + 13 + 2) = 96 clocks per bit, and 48 MHz / 96 = 500 kbit/s. The leading 1 is the
    // sync segment, which the fields don't store. The sample point lies at 14 of 16 quanta, 87.5
    // %.
    EXPECT_EQ(g.config.nominalTiming.prescaler, 6u);
    EXPECT_EQ(g.config.nominalTiming.timeSeg1, 13u);
    EXPECT_EQ(g.config.nominalTiming.timeSeg2, 2u);
    EXPECT_EQ(g.config.dataTiming.bitrate, 0); // unused in classic mode
    EXPECT_EQ(g.config.rxQueueCapacity, 0u);
    EXPECT_FALSE(g.simulate);
    EXPECT_EQ(g.device, "");
}

TEST(GlobalOptions, FdTimingsSimulatorAndDevice)
{
    zcli::GlobalOptions g;
    std::string error;
    ASSERT_TRUE(zcli::parseGlobalOptions(
        argsOf({"dump", "--fd", "--bitrate", "1M", "--data-bitrate", "4M", "--simulate", "--device", "1", "--rx-queue",
                "262144"}),
        g, error))
        << error;
    EXPECT_EQ(g.config.mode, ZORVIK_MODE_FD);
    EXPECT_EQ(g.config.nominalTiming.bitrate, 1000000);
    EXPECT_EQ(g.config.dataTiming.bitrate, 4000000);
    // 4 Mbit/s leaves only 48 / 4 = 12 clocks per bit, so prescaler 1 keeps the finest quanta.
    EXPECT_EQ(g.config.dataTiming.prescaler, 1u);
    // The largest capacity accepted; 262145 is refused in the test of bad values.
    EXPECT_EQ(g.config.rxQueueCapacity, 262144u);
    EXPECT_TRUE(g.simulate);
    EXPECT_EQ(g.simulatorValue, zcli::kLivelySimulator);
    EXPECT_EQ(g.device, "1");

    // Explicit timings are prescaler, segment 1, segment 2, SJW. The bit rate is then worked out
    // from them: 6 * (1 + 11 + 4) = 96 clocks give 500 kbit/s, and 2 * (1 + 8 + 3) = 24 clocks
    // give 2 Mbit/s in the data phase.
    ASSERT_TRUE(zcli::parseGlobalOptions(
        argsOf({"dump", "--simulate=traffic=5", "--timing", "6,11,4,1", "--fd", "--data-timing", "2,8,3,2"}), g, error))
        << error;
    EXPECT_EQ(g.simulatorValue, "traffic=5");
    EXPECT_EQ(g.config.nominalTiming.timeSeg1, 11u);
    EXPECT_EQ(g.config.nominalTiming.bitrate, 500000);
    EXPECT_EQ(g.config.dataTiming.bitrate, 2000000);
    EXPECT_EQ(g.config.dataTiming.sjw, 2u);

    // a different clock changes what the calculator picks
    ASSERT_TRUE(zcli::parseGlobalOptions(argsOf({"dump", "--clock", "80000000"}), g, error)) << error;
    // Checks divisibility and pins no single solution: prescaler times quanta must divide the 160
    // clocks a 500 kbit/s bit has at 80 MHz. The default 6 * 16 = 96 doesn't, so a parser that
    // ignored --clock would fail here.
    EXPECT_EQ(80000000u % (g.config.nominalTiming.prescaler *
                           (1 + g.config.nominalTiming.timeSeg1 + g.config.nominalTiming.timeSeg2) * 500000u),
              0u);
}

TEST(GlobalOptions, SamplePointSteersTheCalculator)
{
    zcli::GlobalOptions g;
    std::string error;
    // 75 % gives back the documented 500 kbit/s example
    ASSERT_TRUE(zcli::parseGlobalOptions(argsOf({"dump", "--sample-point", "75"}), g, error)) << error;
    // The same 96 clocks per bit as the default, split differently: (1 + 11) / 16 = 75 %.
    EXPECT_EQ(g.config.nominalTiming.prescaler, 6u);
    EXPECT_EQ(g.config.nominalTiming.timeSeg1, 11u);
    EXPECT_EQ(g.config.nominalTiming.timeSeg2, 4u);
    ASSERT_TRUE(zcli::parseGlobalOptions(argsOf({"dump", "--fd", "--data-sample-point", "87.5"}), g, error)) << error;
    // 2 Mbit/s at 48 MHz: 24 clocks, 8 quanta of prescaler 3 put 7/8 = 87.5 %
    EXPECT_EQ(g.config.dataTiming.prescaler, 3u);
    EXPECT_EQ(g.config.dataTiming.timeSeg1, 6u);
    EXPECT_EQ(g.config.dataTiming.timeSeg2, 1u);
    // a fraction of the bit, as can-utils and ip link write it
    ASSERT_TRUE(zcli::parseGlobalOptions(argsOf({"dump", "--sample-point", "0.75"}), g, error)) << error;
    EXPECT_EQ(g.config.nominalTiming.timeSeg1, 11u);
    EXPECT_EQ(g.config.nominalTiming.timeSeg2, 4u);
    // Read as a fraction this is 87.5 %, so segment 1 is back at 13: (1 + 13) / 16.
    ASSERT_TRUE(zcli::parseGlobalOptions(argsOf({"dump", "--sample-point", "0.875"}), g, error)) << error;
    EXPECT_EQ(g.config.nominalTiming.timeSeg1, 13u);
    ASSERT_TRUE(zcli::parseGlobalOptions(argsOf({"dump", "--sample-point", "81.25"}), g, error)) << error;
    // 49.9 and 95.1 are refused as percentages, 0.951 and 0.2 as fractions. The rest fail on their
    // form: no number, an empty value, no digit after or before the point, too many decimals.
    for (const char* bad : {"49.9", "95.1", "0.951", "0.2", "x", "", "87.", ".5", "87.12345"}) {
        // Joining the value with '=' keeps the empty one attached to its option.
        EXPECT_FALSE(zcli::parseGlobalOptions(argsOf({"dump", std::string("--sample-point=") + bad}), g, error)) << bad;
        EXPECT_NE(error.find("--sample-point takes"), std::string::npos) << error;
    }
}

TEST(GlobalOptions, DecimalRatesAndNearTimingsAreNoted)
{
    zcli::GlobalOptions g;
    std::string error;
    ASSERT_TRUE(zcli::parseGlobalOptions(argsOf({"dump", "--bitrate", "83.333k"}), g, error)) << error;
    EXPECT_EQ(g.config.nominalTiming.bitrate, 83333);
    // 36 * 16 = 576 clocks, and 48 MHz / 576 = 83333.333 bit/s. That is a third of a bit per
    // second off the request, hence the note, while the config keeps the rate asked for.
    EXPECT_EQ(g.config.nominalTiming.prescaler, 36u);
    ASSERT_EQ(g.notes.size(), 1u);
    EXPECT_EQ(g.notes[0], "--bitrate 83333 bit/s is 83333.333 bit/s at 48000000 Hz (+0.0004 %): prescaler 36, seg1 13, "
                          "seg2 2, sjw 1 (sample point 87.5 %)");
    ASSERT_TRUE(zcli::parseGlobalOptions(argsOf({"dump", "--bitrate", "0.5M"}), g, error)) << error;
    EXPECT_EQ(g.config.nominalTiming.bitrate, 500000);
    // Also shows that the note of the previous call is gone, as g is the same object.
    EXPECT_TRUE(g.notes.empty()) << "an exact rate needs no note";
    // 5 Mbit/s needs 16 clocks at 80 MHz but 9.6 at 48 MHz, which is why the same rate is refused
    // under the default clock in the next test.
    ASSERT_TRUE(zcli::parseGlobalOptions(
        argsOf({"dump", "--fd", "--clock", "80000000", "--data-bitrate", "5M", "--bitrate", "1M"}), g, error))
        << error;
    EXPECT_EQ(g.config.dataTiming.bitrate, 5000000);
    ASSERT_TRUE(zcli::parseGlobalOptions(argsOf({"dump", "--bitrate", "33.333k"}), g, error)) << error;
    EXPECT_EQ(g.config.nominalTiming.bitrate, 33333);
    // The call before set 80 MHz; without --clock the default has to return instead of the old
    // value staying in g.
    EXPECT_EQ(g.clockHz, 48000000u);
}

TEST(GlobalOptions, BadValuesAreRefusedWithAMessage)
{
    struct Case {
        std::vector<std::string> argv;
        const char* contains;
    };
    // Matching a part of the message lets a case name just the words that matter. The 2M rate is
    // listed twice because its message must hold both the limit and the hint towards CAN FD. Every
    // list needs at least two elements, since a failure prints argv[1].
    const std::vector<Case> cases = {
        {{"dump", "--bitrate", "fast"}, "--bitrate takes"},
        {{"dump", "--bitrate", "0"}, "--bitrate takes"},
        {{"dump", "--bitrate", "1000"}, "cannot be reached"},
        {{"dump", "--bitrate", "2M"}, "the nominal bit rate is at most 1 Mbit/s"},
        {{"dump", "--bitrate", "2M"}, "for CAN FD use --fd with --data-bitrate 2M"},
        {{"dump", "--fd", "--bitrate", "1.5M"}, "the data phase goes faster with --data-bitrate"},
        {{"dump", "--fd", "--data-bitrate", "5M"}, "5000000 bit/s cannot be reached"},
        {{"dump", "--data-bitrate", "2M"}, "need --fd"},
        {{"dump", "--timing", "6,11,4,9"}, "--timing: the SJW"},
        // the adapter's limits hold for explicit timings too: 3 time quanta, 2 Mbit/s classic
        {{"dump", "--timing", "1,1,1,1"}, "--timing: a bit of 3 time quanta"},
        {{"dump", "--timing", "1,14,9,1"}, "--timing: segment 2 must be 1 to 8"},
        {{"dump", "--timing", "2,8,3,1"}, "--timing: 2000000 bit/s is above 1000000 bit/s, the highest rate of classic CAN"},
        {{"dump", "--fd", "--data-timing", "1,2,1,1"}, "--data-timing: a bit of 4 time quanta"},
        {{"dump", "--rx-queue", "262145"}, "--rx-queue takes"},
        {{"dump", "--rx-queue", "0"}, "--rx-queue takes"},
        {{"dump", "--clock", "0"}, "--clock takes"},
        {{"dump", "--device="}, "--device needs"},
    };
    for (const Case& c : cases) {
        // Fresh objects for each case, so a message left by an earlier case can't satisfy the
        // search below.
        zcli::GlobalOptions g;
        std::string error;
        EXPECT_FALSE(zcli::parseGlobalOptions(argsOf(c.argv), g, error)) << c.argv[1];
        EXPECT_NE(error.find(c.contains), std::string::npos) << error;
    }
}

TEST(CommandOptions, DumpSendAndGen)
{
    std::string error;
    zcli::DumpOptions d;
    ASSERT_TRUE(zcli::parseDumpOptions(argsOf({"dump", "-n", "10", "-t", "z", "-L", "-l", "x.log"}), d, error));
    EXPECT_EQ(d.count, 10u);
    EXPECT_EQ(d.time, zcli::TimeMode::Zero);
    EXPECT_TRUE(d.logLines);
    EXPECT_EQ(d.logFile, "x.log");
    EXPECT_FALSE(zcli::parseDumpOptions(argsOf({"dump", "-t", "q"}), d, error));
    EXPECT_FALSE(zcli::parseDumpOptions(argsOf({"dump", "-n", "0"}), d, error));
    EXPECT_FALSE(zcli::parseDumpOptions(argsOf({"dump", "extra"}), d, error));

    zcli::SendOptions s;
    // The number of digits decides the id format: 00000800 has eight and is an extended id, while
    // the three-digit 800 is refused below as it exceeds 7FF.
    ASSERT_TRUE(zcli::parseSendOptions(argsOf({"send", "123#11", "00000800#R", "--retries", "4"}), false, s, error))
        << error;
    ASSERT_EQ(s.frames.size(), 2u);
    EXPECT_EQ(s.retries, 4u);
    EXPECT_EQ(s.timeoutMs, 1000);
    struct Bad {
        std::vector<std::string> argv;
        bool fd;
        const char* contains;
    };
    // The flag sets whether the session is CAN FD, and each kind refuses the other's data frames.
    // The long cases are one byte over the limit: 9 bytes for classic, and 130 digits, so 65
    // bytes, for CAN FD. The digit after ## holds the flags: 1 asks for the bit rate switch, 2 for
    // the error state indicator, which can't be requested.
    const std::vector<Bad> bad = {
        {{"send"}, false, "at least one frame"},
        {{"send", "123#ABC"}, false, "bad frame '123#ABC'"},
        {{"send", "800#00"}, false, "bad frame '800#00'"},
        {{"send", "123#000102030405060708"}, false, "at most 8 data bytes"},
        {{"send", "123##1" + std::string(130, '0')}, true, "at most 64 data bytes"},
        {{"send", "123##1AA"}, false, "add --fd"},
        {{"send", "123#AA"}, true, "CAN FD format only"},
        {{"send", "123##2AA"}, true, "error state"},
        {{"send", "123#11", "--timeout", "199"}, false, "--timeout takes a number from 200 to 5000"},
        {{"send", "123#11", "--timeout", "5001"}, false, "--timeout"},
        {{"send", "123#11", "--retries", "5"}, false, "--retries takes a number from 0 to 4"},
    };
    for (const Bad& b : bad) {
        EXPECT_FALSE(zcli::parseSendOptions(argsOf(b.argv), b.fd, s, error)) << b.argv.back();
        EXPECT_NE(error.find(b.contains), std::string::npos) << error;
    }
    // A CAN FD length between the valid ones goes out padded, as cansend sends it, with a note.
    ASSERT_TRUE(zcli::parseSendOptions(argsOf({"send", "123##1000102030405060708", "123##1AA"}), true, s, error)) << error;
    // Two frames and one note: the one-byte frame has a valid length and adds none, and frames
    // from earlier calls don't pile up in s.
    ASSERT_EQ(s.frames.size(), 2u);
    EXPECT_EQ(s.frames[0].length, 12);
    ASSERT_EQ(s.notes.size(), 1u);
    EXPECT_EQ(s.notes[0], "'123##1000102030405060708': 9 data bytes go out as 12, padded with 00 to the next CAN FD "
                          "length, as cansend sends them");

    zcli::GenOptions g;
    ASSERT_TRUE(zcli::parseGenOptions(argsOf({"gen", "-g", "0", "-n", "1000", "-I", "i", "-D", "1122"}), false, g,
                                      error))
        << error;
    EXPECT_EQ(g.gapMs, 0u);
    EXPECT_EQ(g.count, 1000u);
    EXPECT_EQ(g.generator.idMode, zcli::GenMode::Increment);
    // as in cangen, fixed data leaves the length random unless -L fixes it
    EXPECT_EQ(g.generator.lengthMode, zcli::GenMode::Random);
    EXPECT_FALSE(zcli::parseGenOptions(argsOf({"gen", "-f"}), false, g, error));
    EXPECT_NE(error.find("add --fd"), std::string::npos) << error;
    // In a CAN FD session plain classic data frames are refused, so the format must be asked for.
    // -b alone is enough and turns fd on, and remote frames pass because they exist only in
    // classic format.
    EXPECT_FALSE(zcli::parseGenOptions(argsOf({"gen"}), true, g, error));
    EXPECT_TRUE(zcli::parseGenOptions(argsOf({"gen", "-b"}), true, g, error)) << error;
    EXPECT_TRUE(g.generator.fd);
    EXPECT_TRUE(zcli::parseGenOptions(argsOf({"gen", "-R"}), true, g, error)) << error;
    // 800 is hexadecimal and one above the largest 11-bit id, 7FF; -e makes room for it.
    EXPECT_FALSE(zcli::parseGenOptions(argsOf({"gen", "-I", "800"}), false, g, error));
    EXPECT_TRUE(zcli::parseGenOptions(argsOf({"gen", "-I", "800", "-e"}), false, g, error)) << error;
    EXPECT_FALSE(zcli::parseGenOptions(argsOf({"gen", "-L", "9"}), false, g, error));
    // a CAN FD length between the valid ones is rounded up, as cangen rounds it
    EXPECT_TRUE(zcli::parseGenOptions(argsOf({"gen", "-f", "-L", "9"}), true, g, error)) << error;
    EXPECT_EQ(g.generator.length, 12u);
    EXPECT_TRUE(zcli::parseGenOptions(argsOf({"gen", "-f", "-L", "12"}), true, g, error)) << error;
    // cangen's fractions of a millisecond, bursts, polling, dropping and printing
    ASSERT_TRUE(zcli::parseGenOptions(argsOf({"gen", "-g", "0.5", "-c", "4", "-p", "10", "-v", "-v", "-m"}), false, g,
                                      error))
        << error;
    EXPECT_DOUBLE_EQ(g.gapMs, 0.5);
    EXPECT_EQ(g.burst, 4u);
    EXPECT_EQ(g.pollMs, 10);
    EXPECT_EQ(g.verbose, 2);
    EXPECT_TRUE(g.generator.mix);
    ASSERT_TRUE(zcli::parseGenOptions(argsOf({"gen", "-i", "-x"}), false, g, error)) << error;
    // -i drops frames when the queue is full instead of polling, which shows as pollMs -1. That is
    // why -i together with -p is refused next.
    EXPECT_TRUE(g.dropWhenFull);
    EXPECT_EQ(g.pollMs, -1);
    EXPECT_FALSE(zcli::parseGenOptions(argsOf({"gen", "-i", "-p", "5"}), false, g, error));
    EXPECT_FALSE(zcli::parseGenOptions(argsOf({"gen", "-E"}), true, g, error));
    EXPECT_NE(error.find("error state indicator"), std::string::npos) << error;
    EXPECT_FALSE(zcli::parseGenOptions(argsOf({"gen", "-g", "0.0001"}), false, g, error));
    EXPECT_FALSE(zcli::parseGenOptions(argsOf({"gen", "-m", "-e"}), false, g, error));
    EXPECT_TRUE(zcli::parseGenOptions(argsOf({"gen", "-m"}), true, g, error)) << error << " (mix in a CAN FD session)";
    // CAN FD has no remote frames, so -R and -f exclude each other.
    EXPECT_FALSE(zcli::parseGenOptions(argsOf({"gen", "-R", "-f"}), true, g, error));
    // Three hex digits don't make whole bytes.
    EXPECT_FALSE(zcli::parseGenOptions(argsOf({"gen", "-D", "123"}), false, g, error));
}

TEST(CommandOptions, ReplayScanFilterTerminationFlash)
{
    std::string error;
    zcli::ReplayOptions r;
    ASSERT_TRUE(zcli::parseReplayOptions(argsOf({"replay", "a.log", "-t", "-l", "i", "--capture", "b.log"}), r, error));
    EXPECT_EQ(r.file, "a.log");
    EXPECT_TRUE(r.ignoreTiming);
    // The endless form "i" is stored as 0. A typed 0 is refused below, so it can't turn into an
    // endless replay by mistake.
    EXPECT_EQ(r.loops, 0u);
    EXPECT_EQ(r.captureFile, "b.log");
    ASSERT_TRUE(zcli::parseReplayOptions(argsOf({"replay", "a.log", "-l", "3"}), r, error));
    EXPECT_EQ(r.loops, 3u);
    EXPECT_FALSE(zcli::parseReplayOptions(argsOf({"replay"}), r, error));
    EXPECT_FALSE(zcli::parseReplayOptions(argsOf({"replay", "a", "b"}), r, error));
    EXPECT_FALSE(zcli::parseReplayOptions(argsOf({"replay", "a", "-l", "0"}), r, error));
    // canplayer's options and interface assignments
    ASSERT_TRUE(zcli::parseReplayOptions(
        argsOf({"replay", "-I", "a.log", "can0=can1", "stdout=vcan0", "-g", "2.5", "-s", "1", "-v", "--strict", "-x"}), r,
        error))
        << error;
    EXPECT_EQ(r.file, "a.log");
    EXPECT_DOUBLE_EQ(r.gapMs, 2.5);
    EXPECT_DOUBLE_EQ(r.skipGapsS, 1.0);
    EXPECT_TRUE(r.verbose);
    EXPECT_TRUE(r.strict);
    // An assignment reads WRITE=LOG, and the lookup goes the other way: from the name in the log
    // to the interface to send on. An empty result means the frame isn't sent.
    EXPECT_EQ(r.targetOf("can1"), "can0");
    EXPECT_EQ(r.targetOf("vcan0"), "stdout");
    EXPECT_EQ(r.targetOf("can0"), "") << "once assigned, only the assigned interfaces are sent";
    ASSERT_TRUE(zcli::parseReplayOptions(argsOf({"replay", "-"}), r, error)) << error;
    EXPECT_EQ(r.file, "-");
    // Without assignments can0 maps to itself and other names to nothing; the assignments of the
    // previous call no longer count.
    EXPECT_EQ(r.targetOf("can0"), "can0");
    EXPECT_EQ(r.targetOf("can1"), "");
    struct Bad {
        std::vector<std::string> argv;
        const char* contains;
    };
    for (const Bad& b : std::vector<Bad>{{{"replay", "-", "-l", "2"}, "standard input can be read once"},
                                         {{"replay", "a.log", "vcan0=can0"}, "no interface 'vcan0' to send on"},
                                         {{"replay", "a.log", "can0=can1", "can0=can1"}, "assigned twice"},
                                         {{"replay", "a.log", "can0="}, "WRITE=LOG"},
                                         {{"replay", "-I", "a.log", "b.log"}, "exactly one log"},
                                         {{"replay", "a.log", "-s", "0"}, "-s takes"},
                                         {{"replay", "a.log", "-g", "x"}, "-g takes"}}) {
        EXPECT_FALSE(zcli::parseReplayOptions(argsOf(b.argv), r, error)) << b.argv.back();
        EXPECT_NE(error.find(b.contains), std::string::npos) << error;
    }

    zcli::ScanOptions s;
    ASSERT_TRUE(zcli::parseScanOptions(argsOf({"scan", "--fd", "--apply"}), s, error));
    EXPECT_TRUE(s.fd);
    EXPECT_TRUE(s.apply);
    // --apply is accepted only along with --fd.
    EXPECT_FALSE(zcli::parseScanOptions(argsOf({"scan", "--apply"}), s, error));

    zcli::FilterOptions f;
    ASSERT_TRUE(zcli::parseFilterOptions(argsOf({"filter", "get"}), f, error));
    EXPECT_FALSE(f.set);
    ASSERT_TRUE(zcli::parseFilterOptions(argsOf({"filter", "set", "off"}), f, error));
    EXPECT_TRUE(f.set);
    EXPECT_EQ(f.filter.enabled, 0u);
    EXPECT_EQ(f.filter.count, 0u);
    ASSERT_TRUE(zcli::parseFilterOptions(argsOf({"filter", "set", "123:7FF", "12345678:1FFFFF00"}), f, error)) << error;
    EXPECT_EQ(f.filter.enabled, 1u);
    ASSERT_EQ(f.filter.count, 2u);
    // As with frames, three digits give a standard rule and eight an extended one. For an id:mask
    // rule, first holds the id and second the mask.
    EXPECT_EQ(f.filter.rules[0].idType, 0u);
    EXPECT_EQ(f.filter.rules[0].first, 0x123u);
    EXPECT_EQ(f.filter.rules[0].second, 0x7FFu);
    EXPECT_EQ(f.filter.rules[1].idType, 1u);
    EXPECT_EQ(f.filter.rules[1].second, 0x1FFFFF00u);
    EXPECT_EQ(zcli::formatFilterRule(f.filter.rules[1]), "12345678:1FFFFF00 (extended)");
    // In order: no action, set without rules, an unknown action, a rule without a mask, a mask
    // beyond 11 bits, an id beyond 29 bits, and nine rules, which are too many.
    for (const auto& bad : std::vector<std::vector<std::string>>{
             {"filter"},
             {"filter", "set"},
             {"filter", "put"},
             {"filter", "set", "123"},
             {"filter", "set", "123:800"},
             {"filter", "set", "20000000:0"},
             {"filter", "set", "1:1", "2:2", "3:3", "4:4", "5:5", "6:6", "7:7", "8:8", "9:9"},
         })
        EXPECT_FALSE(zcli::parseFilterOptions(argsOf(bad), f, error)) << bad.back();

    zcli::TerminationOptions t;
    ASSERT_TRUE(zcli::parseTerminationOptions(argsOf({"termination", "on"}), t, error));
    EXPECT_TRUE(t.enable);
    ASSERT_TRUE(zcli::parseTerminationOptions(argsOf({"termination", "off"}), t, error));
    EXPECT_FALSE(t.enable);
    EXPECT_FALSE(zcli::parseTerminationOptions(argsOf({"termination", "maybe"}), t, error));

    zcli::FlashOptions fl;
    ASSERT_TRUE(zcli::parseFlashOptions(argsOf({"flash", "fw.bin", "--address", "0x08004000"}), fl, error));
    EXPECT_EQ(fl.address, 0x08004000u);
    // Reset is on without being asked for.
    EXPECT_TRUE(fl.reset);
    // The address has no default: a file alone is refused, and the message names the missing
    // option.
    EXPECT_FALSE(zcli::parseFlashOptions(argsOf({"flash", "fw.bin"}), fl, error));
    EXPECT_NE(error.find("--address"), std::string::npos);
    // One more than 32 bits can hold; it must be refused, not cut down to address 0.
    EXPECT_FALSE(zcli::parseFlashOptions(argsOf({"flash", "fw.bin", "--address", "0x100000000"}), fl, error));
    EXPECT_FALSE(zcli::parseFlashOptions(argsOf({"flash", "--address", "1"}), fl, error));
}

} // namespace
