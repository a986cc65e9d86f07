#include "cli/options.h"

#include <gtest/gtest.h>

namespace {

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
    EXPECT_EQ(g.config.dataTiming.prescaler, 1u);
    EXPECT_EQ(g.config.rxQueueCapacity, 262144u);
    EXPECT_TRUE(g.simulate);
    EXPECT_EQ(g.simulatorValue, zcli::kLivelySimulator);
    EXPECT_EQ(g.device, "1");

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
    EXPECT_EQ(g.config.nominalTiming.prescaler, 6u);
    EXPECT_EQ(g.config.nominalTiming.timeSeg1, 11u);
    EXPECT_EQ(g.config.nominalTiming.timeSeg2, 4u);
    ASSERT_TRUE(zcli::parseGlobalOptions(argsOf({"dump", "--fd", "--data-sample-point", "87.5"}), g, error)) << error;
    // 2 Mbit/s at 48 MHz: 24 clocks, 8 quanta of prescaler 3 put 7/8 = 87.5 %
    EXPECT_EQ(g.config.dataTiming.prescaler, 3u);
    EXPECT_EQ(g.config.dataTiming.timeSeg1, 6u);
    EXPECT_EQ(g.config.dataTiming.timeSeg2, 1u);
    for (const char* bad : {"49.9", "95.1", "87.25", "x", "", "87.", ".5"}) {
        EXPECT_FALSE(zcli::parseGlobalOptions(argsOf({"dump", std::string("--sample-point=") + bad}), g, error)) << bad;
        EXPECT_NE(error.find("--sample-point takes"), std::string::npos) << error;
    }
}

TEST(GlobalOptions, BadValuesAreRefusedWithAMessage)
{
    struct Case {
        std::vector<std::string> argv;
        const char* contains;
    };
    const std::vector<Case> cases = {
        {{"dump", "--bitrate", "fast"}, "--bitrate takes"},
        {{"dump", "--bitrate", "0"}, "--bitrate takes"},
        {{"dump", "--bitrate", "333333"}, "cannot be reached"},
        {{"dump", "--fd", "--data-bitrate", "5M"}, "5000000 bit/s cannot be reached"},
        {{"dump", "--data-bitrate", "2M"}, "need --fd"},
        {{"dump", "--timing", "6,11,4,9"}, "--timing: the SJW"},
        {{"dump", "--rx-queue", "262145"}, "--rx-queue takes"},
        {{"dump", "--rx-queue", "0"}, "--rx-queue takes"},
        {{"dump", "--clock", "0"}, "--clock takes"},
        {{"dump", "--device="}, "--device needs"},
    };
    for (const Case& c : cases) {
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
    const std::vector<Bad> bad = {
        {{"send"}, false, "at least one frame"},
        {{"send", "123#ABC"}, false, "bad frame '123#ABC'"},
        {{"send", "800#00"}, false, "bad frame '800#00'"},
        {{"send", "123#000102030405060708"}, false, "at most 8 data bytes"},
        {{"send", "123##1000102030405060708"}, true, "not 9"},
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

    zcli::GenOptions g;
    ASSERT_TRUE(zcli::parseGenOptions(argsOf({"gen", "-g", "0", "-n", "1000", "-I", "i", "-D", "1122"}), false, g,
                                      error))
        << error;
    EXPECT_EQ(g.gapMs, 0u);
    EXPECT_EQ(g.count, 1000u);
    EXPECT_EQ(g.generator.idMode, zcli::GenMode::Increment);
    EXPECT_EQ(g.generator.lengthMode, zcli::GenMode::Fixed); // fixed data sets the length
    EXPECT_EQ(g.generator.length, 2u);
    EXPECT_FALSE(zcli::parseGenOptions(argsOf({"gen", "-f"}), false, g, error));
    EXPECT_NE(error.find("add --fd"), std::string::npos) << error;
    EXPECT_FALSE(zcli::parseGenOptions(argsOf({"gen"}), true, g, error));
    EXPECT_TRUE(zcli::parseGenOptions(argsOf({"gen", "-b"}), true, g, error)) << error;
    EXPECT_TRUE(g.generator.fd);
    EXPECT_TRUE(zcli::parseGenOptions(argsOf({"gen", "-R"}), true, g, error)) << error;
    EXPECT_FALSE(zcli::parseGenOptions(argsOf({"gen", "-I", "800"}), false, g, error));
    EXPECT_TRUE(zcli::parseGenOptions(argsOf({"gen", "-I", "800", "-e"}), false, g, error)) << error;
    EXPECT_FALSE(zcli::parseGenOptions(argsOf({"gen", "-L", "9"}), false, g, error));
    EXPECT_FALSE(zcli::parseGenOptions(argsOf({"gen", "-f", "-L", "9"}), true, g, error));
    EXPECT_TRUE(zcli::parseGenOptions(argsOf({"gen", "-f", "-L", "12"}), true, g, error)) << error;
    EXPECT_FALSE(zcli::parseGenOptions(argsOf({"gen", "-R", "-f"}), true, g, error));
    EXPECT_FALSE(zcli::parseGenOptions(argsOf({"gen", "-D", "123"}), false, g, error));
}

TEST(CommandOptions, ReplayScanFilterTerminationFlash)
{
    std::string error;
    zcli::ReplayOptions r;
    ASSERT_TRUE(zcli::parseReplayOptions(argsOf({"replay", "a.log", "-t", "-l", "i", "--capture", "b.log"}), r, error));
    EXPECT_EQ(r.file, "a.log");
    EXPECT_TRUE(r.ignoreTiming);
    EXPECT_EQ(r.loops, 0u);
    EXPECT_EQ(r.captureFile, "b.log");
    ASSERT_TRUE(zcli::parseReplayOptions(argsOf({"replay", "a.log", "-l", "3"}), r, error));
    EXPECT_EQ(r.loops, 3u);
    EXPECT_FALSE(zcli::parseReplayOptions(argsOf({"replay"}), r, error));
    EXPECT_FALSE(zcli::parseReplayOptions(argsOf({"replay", "a", "b"}), r, error));
    EXPECT_FALSE(zcli::parseReplayOptions(argsOf({"replay", "a", "-l", "0"}), r, error));

    zcli::ScanOptions s;
    ASSERT_TRUE(zcli::parseScanOptions(argsOf({"scan", "--fd", "--apply"}), s, error));
    EXPECT_TRUE(s.fd);
    EXPECT_TRUE(s.apply);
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
    EXPECT_EQ(f.filter.rules[0].idType, 0u);
    EXPECT_EQ(f.filter.rules[0].first, 0x123u);
    EXPECT_EQ(f.filter.rules[0].second, 0x7FFu);
    EXPECT_EQ(f.filter.rules[1].idType, 1u);
    EXPECT_EQ(f.filter.rules[1].second, 0x1FFFFF00u);
    EXPECT_EQ(zcli::formatFilterRule(f.filter.rules[1]), "12345678:1FFFFF00 (extended)");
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
    EXPECT_TRUE(fl.reset);
    EXPECT_FALSE(zcli::parseFlashOptions(argsOf({"flash", "fw.bin"}), fl, error));
    EXPECT_NE(error.find("--address"), std::string::npos);
    EXPECT_FALSE(zcli::parseFlashOptions(argsOf({"flash", "fw.bin", "--address", "0x100000000"}), fl, error));
    EXPECT_FALSE(zcli::parseFlashOptions(argsOf({"flash", "--address", "1"}), fl, error));
}

} // namespace
