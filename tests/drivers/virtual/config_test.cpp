// ZORVIK_SIMULATOR parsing and the re-reading of the environment.
#include "sim_harness.h"
#include "support/test_env.h"

#include <cstdlib>

namespace virtual_adapter = drivers::virtual_adapter;

using namespace simtest;

namespace {

TEST(SimConfig, DefaultsForOne)
{
    virtual_adapter::Config c;
    std::string error;
    ASSERT_TRUE(virtual_adapter::parseConfig("1", c, error)) << error;
    EXPECT_EQ(c.adapters, 1);
    EXPECT_EQ(c.serial, 0x5a0000000001ull);
    EXPECT_EQ(c.firmware, (std::array<uint8_t, 3>{1, 0, 0}));
    EXPECT_FALSE(c.legacyIn);
    EXPECT_TRUE(c.highSpeed);
    EXPECT_EQ(c.busBitrate, 500000u);
    EXPECT_EQ(c.busDataBitrate, 2000000u);
    EXPECT_FALSE(c.echo);
    EXPECT_EQ(c.traffic, 0u);
    EXPECT_TRUE(c.realtime);
    EXPECT_EQ(c.ackDelayUs, 100u);
    EXPECT_EQ(c.filterSlots, 8u);
    EXPECT_EQ(c.noReply, -1);
    EXPECT_EQ(c.diagIntervalMs, 1000u);
    EXPECT_EQ(c.iapVersion, 0x00010000u);
    EXPECT_EQ(c.ackMode, virtual_adapter::AckMode::Batch);
}

TEST(SimConfig, EveryKeyIsRead)
{
    virtual_adapter::Config c;
    std::string error;
    ASSERT_TRUE(virtual_adapter::parseConfig(
                    "adapters=3, serial=0123456789AB,firmware=2.10.255,legacy_in=1,speed=full,bus_bitrate=250000,"
                    "bus_data_bitrate=0x3D0900,echo=1,traffic=1000,traffic_len=4,realtime=0,ack_delay_us=0,ack_mode=frame,"
                    "drop_ack_every=7,nack_every=5,write_timeout_every=3,short_write_every=9,garbage_every=2,"
                    "filter_slots=4,unplug_after_ms=250,replug_after_ms=100,no_reply=0x14,malformed_reply=18,"
                    "diag_interval_ms=0,iap_version=0x00020003,iap_flash_base=0x08004000,iap_flash_size=4096,"
                    "reset_ms=10,fd_scan_step_ms=5,fd_scan_candidates=3,clock_start_us=0xFFFFFF00,",
                    c, error))
        << error;
    EXPECT_EQ(c.adapters, 3);
    EXPECT_EQ(c.serial, 0x0123456789ABull);
    EXPECT_EQ(c.firmware, (std::array<uint8_t, 3>{2, 10, 255}));
    EXPECT_TRUE(c.legacyIn);
    EXPECT_FALSE(c.highSpeed);
    EXPECT_EQ(c.busBitrate, 250000u);
    EXPECT_EQ(c.busDataBitrate, 4000000u);
    EXPECT_TRUE(c.echo);
    EXPECT_EQ(c.traffic, 1000u);
    EXPECT_EQ(c.trafficLength, 4u);
    EXPECT_FALSE(c.realtime);
    EXPECT_EQ(c.ackDelayUs, 0u);
    EXPECT_EQ(c.ackMode, virtual_adapter::AckMode::Frame);
    EXPECT_EQ(c.dropAckEvery, 7u);
    EXPECT_EQ(c.nackEvery, 5u);
    EXPECT_EQ(c.writeTimeoutEvery, 3u);
    EXPECT_EQ(c.shortWriteEvery, 9u);
    EXPECT_EQ(c.garbageEvery, 2u);
    EXPECT_EQ(c.filterSlots, 4u);
    EXPECT_EQ(c.unplugAfterMs, 250u);
    EXPECT_EQ(c.replugAfterMs, 100u);
    EXPECT_EQ(c.noReply, 0x14);
    EXPECT_EQ(c.malformedReply, 0x12);
    EXPECT_EQ(c.diagIntervalMs, 0u);
    EXPECT_EQ(c.iapVersion, 0x00020003u);
    EXPECT_EQ(c.iapFlashBase, 0x08004000u);
    EXPECT_EQ(c.iapFlashSize, 4096u);
    EXPECT_EQ(c.resetMs, 10u);
    EXPECT_EQ(c.fdScanStepMs, 5u);
    EXPECT_EQ(c.fdScanCandidates, 3u);
    EXPECT_EQ(c.clockStartUs, 0xFFFFFF00u);
}

TEST(SimConfig, ErrorsNameTheProblem)
{
    struct Case {
        const char* text;
        const char* mention;
    };
    const Case cases[] = {
        {"adapters=9", "adapters"},
        {"adapters=-1", "adapters"},
        {"adapters=two", "adapters"},
        {"serial=5a000000001", "serial"},
        {"serial=5a000000000g", "serial"},
        {"firmware=1.0", "firmware"},
        {"firmware=1.0.256", "firmware"},
        {"firmware=1..0", "firmware"},
        {"legacy_in=2", "legacy_in"},
        {"speed=super", "speed"},
        {"bus_bitrate=0", "bus_bitrate"},
        {"echo=yes", "echo"},
        {"ack_mode=packet", "ack_mode"},
        {"traffic=1e6", "traffic"},
        {"no_reply=0x100", "no_reply"},
        {"drop_ack_every=99999999999", "drop_ack_every"},
        {"bogus=1", "bogus"},
        {"echo", "echo"},
        {"echo=1,echo=0", "twice"},
        {"", "empty"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.text);
        virtual_adapter::Config c;
        std::string error;
        EXPECT_FALSE(virtual_adapter::parseConfig(k.text, c, error));
        EXPECT_NE(error.find(k.mention), std::string::npos) << error;
    }
}

class SimEnvironment : public ::testing::Test {
protected:
    void TearDown() override
    {
        testenv::unset("ZORVIK_SIMULATOR");
        virtual_adapter::uninstall();
    }
    size_t listed()
    {
        std::vector<std::u16string> paths;
        virtual_adapter::driver().listInterfacePaths(drivers::kUsbDeviceInterfaceGuid, &paths);
        return paths.size();
    }
};

TEST_F(SimEnvironment, ReReadWhenChangedAndNothingIsOpen)
{
    testenv::set("ZORVIK_SIMULATOR", "adapters=2,diag_interval_ms=0");
    EXPECT_EQ(listed(), 2u);
    testenv::set("ZORVIK_SIMULATOR", "adapters=3,diag_interval_ms=0");
    EXPECT_EQ(listed(), 3u);

    Host host;
    // Opens one of the three adapters, which is enough to hold back the whole new configuration.
    ASSERT_TRUE(host.open(1));
    testenv::set("ZORVIK_SIMULATOR", "adapters=1,diag_interval_ms=0");
    EXPECT_EQ(listed(), 3u); // an open adapter is not pulled away
    host.close();
    // The value set while the adapter was open was only postponed, and it applies as soon as
    // nothing is open.
    EXPECT_EQ(listed(), 1u);

    testenv::set("ZORVIK_SIMULATOR", "0");
    EXPECT_EQ(listed(), 0u);
}

TEST_F(SimEnvironment, MalformedValuePresentsNothingAndSaysSoOnce)
{
    testenv::set("ZORVIK_SIMULATOR", "adapters=2,colour=blue");
    testing::internal::CaptureStderr();
    EXPECT_EQ(listed(), 0u);
    EXPECT_EQ(listed(), 0u);
    EXPECT_EQ(virtual_adapter::adapterCount(), 0);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("unknown key \"colour\""), std::string::npos) << err;
    EXPECT_EQ(err.find("rejected"), err.rfind("rejected")) << "reported more than once: " << err;
    testenv::set("ZORVIK_SIMULATOR", "1");
    EXPECT_EQ(listed(), 1u);
}

TEST_F(SimEnvironment, InstalledConfigurationWinsOverTheEnvironment)
{
    testenv::set("ZORVIK_SIMULATOR", "adapters=2");
    virtual_adapter::Config c = fastConfig();
    c.adapters = 4;
    virtual_adapter::install(c);
    EXPECT_EQ(listed(), 4u);
    virtual_adapter::uninstall();
    EXPECT_EQ(listed(), 2u);
}

TEST(SimConfig, TrafficProfileChoosesTheGeneratorAndKeepsItsOwnRates)
{
    struct Case {
        const char* text;
        bool ok;
        virtual_adapter::TrafficProfile profile;
        const char* error;
    };
    const Case cases[] = {
        {"1", true, virtual_adapter::TrafficProfile::Counter, ""},
        {"traffic_profile=counter,traffic=500,traffic_len=2", true, virtual_adapter::TrafficProfile::Counter, ""},
        {"traffic_profile=mixed", true, virtual_adapter::TrafficProfile::Mixed, ""},
        {"traffic_profile=mixed,echo=1,realtime=0", true, virtual_adapter::TrafficProfile::Mixed, ""},
        {"traffic_profile=Mixed", false, virtual_adapter::TrafficProfile::Counter,
         "bad value \"Mixed\" for traffic_profile (expected counter or mixed)"},
        {"traffic_profile=mixed,traffic=100", false, virtual_adapter::TrafficProfile::Counter,
         "traffic applies to traffic_profile=counter; the mixed profile has its own rates and lengths"},
        {"traffic_len=4,traffic_profile=mixed", false, virtual_adapter::TrafficProfile::Counter,
         "traffic_len applies to traffic_profile=counter; the mixed profile has its own rates and lengths"},
    };
    for (const Case& c : cases) {
        virtual_adapter::Config config;
        std::string error;
        EXPECT_EQ(virtual_adapter::parseConfig(c.text, config, error), c.ok) << c.text;
        EXPECT_EQ(error, c.error) << c.text;
        if (c.ok)
            EXPECT_EQ(config.trafficProfile, c.profile) << c.text;
    }
}

} // namespace
