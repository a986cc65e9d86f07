// Commands on OUT 0x02 and their replies: identity, open-CAN, terminator, automatic bit rate,
// filters, the FD scan, firmware update and reset, plus the reply faults.
#include "sim_harness.h"
#include <algorithm>

using namespace simtest;
using namespace drivers;

namespace {

class SimCommands : public SimTest {
protected:
    void open(virtual_adapter::Config c = fastConfig())
    {
        install(c);
        ASSERT_TRUE(host.open());
    }
    Packet filterExchange(const Bytes& payload)
    {
        Packet reply;
        EXPECT_TRUE(host.exchange(cmdExtended(0x16, payload), 0x16, reply));
        return reply;
    }
    Bytes filterWrite(uint16_t seq, uint8_t enabled, const std::vector<virtual_adapter::FilterRule>& rules, int countOverride = -1)
    {
        Bytes p;
        add16(p, seq);
        p.push_back(1);
        p.push_back(0);
        p.push_back(enabled);
        p.push_back(uint8_t(countOverride >= 0 ? countOverride : int(rules.size())));
        for (auto& r : rules) {
            p.push_back(r.idType);
            add32(p, r.first);
            add32(p, r.second);
        }
        return p;
    }
    Bytes iap(uint8_t code, uint32_t a, uint32_t b)
    {
        Bytes c = {0x5A, 0xA5, code};
        add32(c, a);
        add32(c, b);
        return c;
    }
    Bytes iapData(uint32_t address, uint8_t length)
    {
        Bytes c = {0x5A, 0xA5, 0xF2};
        add32(c, address);
        c.push_back(length);
        for (uint8_t i = 0; i < length; ++i)
            c.push_back(uint8_t(i ^ 0x5A));
        return c;
    }
    uint8_t iapStatus(const Bytes& command)
    {
        Packet reply;
        if (!host.exchange(command, command[2], reply))
            return 0xEE;
        EXPECT_EQ(reply.bytes.size(), 4u);
        return reply.bytes[3];
    }
};

TEST_F(SimCommands, DeviceInformationCarriesSerialAndFirmware)
{
    virtual_adapter::Config c = fastConfig();
    c.serial = 0x0123456789ABull;
    c.firmware = {3, 14, 15};
    open(c);
    Packet reply;
    ASSERT_TRUE(host.exchange(cmdReadDevice(), 0x12, reply));
    ASSERT_EQ(reply.bytes.size(), 18u);
    EXPECT_EQ(le16(reply.bytes, 3), 9u);
    EXPECT_EQ(Bytes(reply.bytes.begin() + 9, reply.bytes.end()), (Bytes{0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 3, 14, 15}));
}

TEST_F(SimCommands, RepliesGoToIn82WhenTheAdapterHasIt)
{
    virtual_adapter::Config c = fastConfig();
    c.legacyIn = true;
    open(c);
    Packet reply;
    ASSERT_TRUE(host.exchange(cmdReadDevice(), 0x12, reply, 0x82));
    ASSERT_TRUE(host.exchange(cmdOpenCan500k(), 0x14, reply, 0x82));
    EXPECT_EQ(reply.bytes[9], 1);
    EXPECT_EQ(adapter->pendingInBytes(0x81), 0u);
}

TEST_F(SimCommands, OpenCanAcceptsOnlySaneTimings)
{
    struct Case {
        const char* name;
        Bytes command;
        uint8_t result;
    };
    const Case cases[] = {
        {"classic 500k", cmdOpenCan500k(), 1},
        {"fd 500k/2M", cmdOpenCan(true, 500000, 8, 15, 4, 4, 2000000, 2, 15, 4, 4), 1},
        {"sjw 0", cmdOpenCan(false, 500000, 6, 11, 4, 0), 1},
        {"bit rate 0", cmdOpenCan(false, 0, 6, 11, 4, 1), 0},
        {"prescaler 0", cmdOpenCan(false, 500000, 0, 11, 4, 1), 0},
        {"prescaler 1025", cmdOpenCan(false, 500000, 1025, 11, 4, 1), 0},
        {"seg1 17", cmdOpenCan(false, 500000, 6, 17, 4, 1), 0},
        {"seg2 9", cmdOpenCan(false, 500000, 6, 11, 9, 1), 0},
        {"sjw above seg2", cmdOpenCan(false, 500000, 6, 11, 2, 3), 0},
        {"sjw 5", cmdOpenCan(false, 500000, 6, 11, 8, 5), 0},
        {"fd with bad data phase", cmdOpenCan(true, 500000, 8, 15, 4, 4, 2000000, 0, 15, 4, 4), 0},
    };
    open();
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        Packet reply;
        ASSERT_TRUE(host.exchange(k.command, 0x14, reply));
        ASSERT_EQ(reply.bytes.size(), 10u);
        EXPECT_EQ(le16(reply.bytes, 3), 1u);
        EXPECT_EQ(reply.bytes[9], k.result);
        EXPECT_EQ(adapter->canState().open, k.result == 1);
    }
    Bytes channelOne = cmdOpenCan500k();
    channelOne[4] = 1;
    Packet reply;
    ASSERT_TRUE(host.exchange(channelOne, 0x14, reply));
    EXPECT_EQ(reply.bytes[9], 0);
    ASSERT_TRUE(host.openCan());
    virtual_adapter::CanState s = adapter->canState();
    EXPECT_EQ(s.nominalBitrate, 500000u);
    EXPECT_EQ(s.nominalPrescaler, 6);
    EXPECT_EQ(s.nominalTimeSeg1, 11);
    EXPECT_EQ(s.nominalTimeSeg2, 4);
    EXPECT_EQ(s.nominalSjw, 1);
    EXPECT_FALSE(s.fd);
}

TEST_F(SimCommands, TerminatorSwitchIsFollowedByItsStatus)
{
    open();
    // The last pass switches on again after an off, so both directions are covered. The status
    // comes back under code 0x20, not under the command's 0x15.
    for (uint8_t on : {1, 0, 1}) {
        Packet status;
        ASSERT_TRUE(host.exchange({0x5A, 0xA5, 0x15, 0x00, on}, 0x20, status));
        ASSERT_EQ(status.bytes.size(), 10u);
        EXPECT_EQ(status.bytes[9], on);
        EXPECT_EQ(adapter->terminatorOn(), on == 1);
    }
}

TEST_F(SimCommands, AutomaticBitRateReportsTheBusRate)
{
    virtual_adapter::Config c = fastConfig();
    c.busBitrate = 250000;
    open(c);
    Packet reply;
    ASSERT_TRUE(host.exchange({0x5A, 0xA5, 0x13, 0x00}, 0x13, reply));
    ASSERT_EQ(reply.bytes.size(), 12u);
    EXPECT_EQ(le16(reply.bytes, 3), 3u);
    EXPECT_EQ(le16(reply.bytes, 9), 250u);
    EXPECT_EQ(reply.bytes[11], 0);
}

TEST_F(SimCommands, FilterWriteThenReadAndTheBusObeysIt)
{
    open();
    ASSERT_TRUE(host.openCan());
    Packet r = filterExchange({0x01, 0x00, 0x00, 0x00});
    ASSERT_EQ(r.bytes.size(), 17u);
    EXPECT_EQ(Bytes(r.bytes.begin() + 9, r.bytes.end()), (Bytes{0x01, 0x00, 0, 0, 0, 0, 0, 8}));

    const std::vector<virtual_adapter::FilterRule> rules = {{0, 0x120, 0x7F0}, {1, 0x18DAF110, 0x1FFFFFFF}};
    r = filterExchange(filterWrite(0x0203, 1, rules));
    ASSERT_EQ(r.bytes.size(), 17u); // a write reply carries no rules
    EXPECT_EQ(Bytes(r.bytes.begin() + 9, r.bytes.end()), (Bytes{0x03, 0x02, 1, 0, 0, 1, 2, 8}));

    r = filterExchange({0x04, 0x00, 0x00, 0x00});
    ASSERT_EQ(r.bytes.size(), 9u + 8 + 18);
    EXPECT_EQ(r.bytes[9 + 6], 2);
    EXPECT_EQ(r.bytes[9 + 8], 0);
    EXPECT_EQ(le32(r.bytes, 9 + 9), 0x120u);
    EXPECT_EQ(le32(r.bytes, 9 + 13), 0x7F0u);
    EXPECT_EQ(r.bytes[9 + 17], 1);
    EXPECT_EQ(le32(r.bytes, 9 + 18), 0x18DAF110u);

    auto frame = [](uint32_t id, bool ext) {
        virtual_adapter::Frame f;
        f.id = id;
        f.extended = ext;
        f.length = 1;
        return f;
    };
    // Passes: 0x125 (masked match), 0x18DAF110 extended. Dropped: 0x135, 0x125 extended,
    // 0x18DAF111 extended.
    EXPECT_EQ(adapter->peerSend({frame(0x125, false), frame(0x135, false), frame(0x125, true),
                                 frame(0x18DAF110, true), frame(0x18DAF111, true)}),
              2);
    Packet batchPacket;
    ASSERT_TRUE(host.expect(0x81, 0x28, batchPacket));
    auto records = canRecords(batchPacket);
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].id, 0x125u);
    EXPECT_EQ(records[1].id, 0x18DAF110u);
    EXPECT_EQ(records[1].flags, 0x01);
    EXPECT_EQ(adapter->counters().framesFiltered, 3u);

    r = filterExchange(filterWrite(5, 0, {}));
    EXPECT_EQ(r.bytes[9 + 4], 0);
    EXPECT_FALSE(adapter->filter().enabled);
}

TEST_F(SimCommands, FilterWriteRefusals)
{
    struct Case {
        const char* name;
        uint8_t enabled;
        std::vector<virtual_adapter::FilterRule> rules;
        int count;
        uint8_t status;
    };
    const Case cases[] = {
        {"more rules than slots", 1, {{0, 1, 0x7FF}, {0, 2, 0x7FF}, {0, 3, 0x7FF}}, -1, 3},
        {"rule type 2", 1, {{2, 1, 0x7FF}}, -1, 2},
        {"standard value above 0x7FF", 1, {{0, 0x800, 0x7FF}}, -1, 2},
        {"extended value above 29 bits", 1, {{1, 0x20000000, 0}}, -1, 2},
        {"count does not match the length", 1, {{0, 1, 0x7FF}}, 2, 1},
        {"on without rules", 1, {}, -1, 1},
        {"off with rules", 0, {{0, 1, 0x7FF}}, -1, 1},
    };
    virtual_adapter::Config c = fastConfig();
    c.filterSlots = 2;
    open(c);
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        Packet r = filterExchange(filterWrite(9, k.enabled, k.rules, k.count));
        ASSERT_EQ(r.bytes.size(), 17u);
        EXPECT_EQ(r.bytes[9 + 4], k.status);
        EXPECT_EQ(r.bytes[9 + 7], 2);
        EXPECT_FALSE(adapter->filter().enabled);
    }
}

// The reply to a scan command (kind 0) among the scan's own reports (kinds 1 and 2, same code),
// which stay to be read.
bool scanReply(Host& host, const Bytes& command, Packet& out)
{
    if (host.writeOverlapped(0x02, command) != 0)
        return false;
    // The kind is at byte 13 (9 + 4), so the size is checked first to keep the index within the
    // packet.
    const auto isReply = [](const Packet& p) { return p.code == 0x18 && p.bytes.size() > 13 && p.bytes[9 + 4] == 0; };
    auto packets = host.readUntil(0x81, [&](const std::vector<Packet>& ps) {
        return std::any_of(ps.begin(), ps.end(), isReply);
    });
    bool found = false;
    // Only the first reply is taken. The other packets go to the host's unread list in the order
    // they arrived, so a report that came in with the reply is not lost to later checks.
    for (Packet& p : packets) {
        if (!found && isReply(p)) {
            out = p;
            found = true;
        } else {
            host.unread81.push_back(p);
        }
    }
    return found;
}

TEST_F(SimCommands, FdScanRepliesThenReportsCandidatesAndTheBusTimings)
{
    virtual_adapter::Config c = fastConfig();
    // Long enough steps that the second start below comes while the scan still runs, even on a
    // loaded machine; its reports share the reply's code and are told apart by their kind.
    c.fdScanStepMs = 100;
    c.fdScanCandidates = 2;
    c.busBitrate = 1000000;
    c.busDataBitrate = 4000000;
    open(c);
    Packet reply;
    ASSERT_TRUE(scanReply(host, cmdExtended(0x18, {0x07, 0x00, 0, 0, 0, 0}), reply));
    ASSERT_EQ(reply.bytes.size(), 37u);
    const Bytes p0(reply.bytes.begin() + 9, reply.bytes.end());
    EXPECT_EQ(le16(p0, 0), 7u);
    EXPECT_EQ(p0[4], 0); // kind: reply
    EXPECT_EQ(p0[5], 0); // accepted
    EXPECT_EQ(le16(p0, 6), 7u);

    // A second start while it runs is refused as busy.
    ASSERT_TRUE(scanReply(host, cmdExtended(0x18, {0x08, 0x00, 0, 0, 0, 0}), reply));
    EXPECT_EQ(reply.bytes[9 + 5], 3);

    auto done = [](const std::vector<Packet>& ps) {
        for (auto& p : ps)
            if (p.code == 0x18 && p.bytes[9 + 4] == 2)
                return true;
        return false;
    };
    auto packets = host.readUntil(0x81, done, 2000);
    std::vector<Bytes> reports;
    for (auto& p : packets)
        if (p.code == 0x18)
            reports.emplace_back(p.bytes.begin() + 9, p.bytes.end());
    ASSERT_EQ(reports.size(), 3u);
    for (size_t i = 0; i < reports.size(); ++i) {
        const Bytes& r = reports[i];
        SCOPED_TRACE(i);
        EXPECT_EQ(le16(r, 0), 7u);
        EXPECT_EQ(le16(r, 6), 7u);
        EXPECT_EQ(r[4], i < 2 ? 1 : 2);
        EXPECT_EQ(r[5], i < 2 ? 0 : 0x10);
        EXPECT_EQ(r[8], i);
        EXPECT_LE(r[8], r[9]);
        // Valid timings: prescaler 1..1024, seg1 1..16, seg2 1..8, sjw <= min(seg2, 4).
        for (size_t base : {size_t(18), size_t(23)}) {
            const uint16_t pre = le16(r, base);
            EXPECT_GE(pre, 1);
            EXPECT_LE(pre, 1024);
            EXPECT_GE(r[base + 2], 1);
            EXPECT_LE(r[base + 2], 16);
            EXPECT_GE(r[base + 3], 1);
            EXPECT_LE(r[base + 3], 8);
            EXPECT_LE(r[base + 4], std::min<uint8_t>(r[base + 3], 4));
        }
    }
    const Bytes& final = reports.back();
    EXPECT_EQ(le32(final, 10), 1000000u);
    EXPECT_EQ(le32(final, 14), 4000000u);
    // The adapter's 48 MHz clock / (prescaler * (1 + seg1 + seg2)) is exactly the reported rate.
    EXPECT_EQ(48000000u % (le16(final, 18) * (1u + final[20] + final[21])), 0u);
    EXPECT_EQ(48000000u / (le16(final, 18) * (1u + final[20] + final[21])), 1000000u);
    EXPECT_EQ(48000000u % (le16(final, 23) * (1u + final[25] + final[26])), 0u);
    EXPECT_EQ(48000000u / (le16(final, 23) * (1u + final[25] + final[26])), 4000000u);
}

TEST_F(SimCommands, FdScanCancel)
{
    virtual_adapter::Config c = fastConfig();
    c.fdScanStepMs = 200;
    open(c);
    Packet reply;
    ASSERT_TRUE(host.exchange(cmdExtended(0x18, {0x21, 0x00, 1, 0, 0x21, 0x00}), 0x18, reply));
    EXPECT_EQ(reply.bytes[9 + 5], 4); // nothing to cancel
    ASSERT_TRUE(host.exchange(cmdExtended(0x18, {0x22, 0x00, 0, 0, 0, 0}), 0x18, reply));
    ASSERT_EQ(reply.bytes[9 + 5], 0);
    ASSERT_TRUE(host.exchange(cmdExtended(0x18, {0x23, 0x00, 1, 0, 0x22, 0x00}), 0x18, reply));
    EXPECT_EQ(le16(reply.bytes, 9), 0x23u);
    EXPECT_EQ(reply.bytes[9 + 2], 1);
    EXPECT_EQ(reply.bytes[9 + 5], 0);
    EXPECT_EQ(le16(reply.bytes, 9 + 6), 0x22u);
    ASSERT_TRUE(host.expect(0x81, 0x18, reply, 1000));
    EXPECT_EQ(reply.bytes[9 + 4], 2);
    EXPECT_EQ(reply.bytes[9 + 5], 0x12);
    EXPECT_EQ(le16(reply.bytes, 9 + 6), 0x22u);
}

TEST_F(SimCommands, FirmwareUpdateChecksAddresses)
{
    virtual_adapter::Config c = fastConfig();
    c.iapVersion = 0x00030002;
    c.iapFlashBase = 0x08004000;
    c.iapFlashSize = 0x1000;
    open(c);
    Packet version;
    ASSERT_TRUE(host.exchange({0x5A, 0xA5, 0xF0}, 0xF0, version));
    ASSERT_EQ(version.bytes.size(), 7u);
    EXPECT_EQ(le32(version.bytes, 3), 0x00030002u);

    EXPECT_EQ(iapStatus(iapData(0x08004000, 32)), 2);    // no start yet
    EXPECT_EQ(iapStatus(iap(0xF1, 0x08000000, 64)), 1);  // below the flash
    EXPECT_EQ(iapStatus(iap(0xF1, 0x08004F00, 0x200)), 1); // beyond its end
    EXPECT_EQ(iapStatus(iap(0xF1, 0x08004000, 40)), 0);
    EXPECT_TRUE(adapter->firmware().addressChecksPassed);
    EXPECT_EQ(iapStatus(iapData(0x08004000, 32)), 0);
    EXPECT_EQ(iapStatus(iap(0xF3, 0x08004000, 40)), 4);  // 8 bytes still missing
    EXPECT_EQ(iapStatus(iapData(0x08004000, 8)), 3);     // not the next address
    EXPECT_EQ(iapStatus(iapData(0x08004020, 16)), 3);    // beyond the image size
    EXPECT_EQ(iapStatus(iapData(0x08004020, 8)), 0);
    EXPECT_EQ(iapStatus(iap(0xF3, 0x08004000, 40)), 0);

    virtual_adapter::FirmwareState f = adapter->firmware();
    EXPECT_TRUE(f.ended);
    EXPECT_FALSE(f.addressChecksPassed); // the refused steps are remembered
    EXPECT_EQ(f.bytesReceived, 40u);
    ASSERT_EQ(f.blocks.size(), 4u); // the block sent before the start was dropped by the start
    EXPECT_TRUE(f.blocks[0].accepted);
    EXPECT_EQ(f.blocks[0].bytes.size(), 32u);
    EXPECT_EQ(f.blocks[0].bytes[1], 1 ^ 0x5A);
    EXPECT_FALSE(f.blocks[1].accepted);
    EXPECT_FALSE(f.blocks[2].accepted);
    EXPECT_TRUE(f.blocks[3].accepted);

    // A clean run passes every check.
    EXPECT_EQ(iapStatus(iap(0xF1, 0x08004100, 32)), 0);
    EXPECT_EQ(iapStatus(iapData(0x08004100, 32)), 0);
    EXPECT_EQ(iapStatus(iap(0xF3, 0x08004100, 32)), 0);
    EXPECT_TRUE(adapter->firmware().addressChecksPassed);
}

TEST_F(SimCommands, ResetVanishesAndComesBack)
{
    virtual_adapter::Config c = fastConfig();
    c.resetMs = 80;
    open(c);
    ASSERT_EQ(host.writeOverlapped(0x02, {0x5A, 0xA5, 0xA0}), 0u);
    uint32_t error = 0;
    const auto start = std::chrono::steady_clock::now();
    while (error == 0 || error == err::OperationAborted) {
        host.readOnce(0x81, 20, 512, &error);
        ASSERT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
    }
    EXPECT_EQ(error, err::DeviceNotConnected);
    EXPECT_EQ(adapter->firmware().resets, 1u);
    EXPECT_TRUE(testsupport::eventually([&] { return adapter->present(); }));
    host.close();
    ASSERT_TRUE(host.open());
    Packet reply;
    EXPECT_TRUE(host.exchange(cmdReadDevice(), 0x12, reply));
}

TEST_F(SimCommands, NoReplyCommandsAreIgnored)
{
    virtual_adapter::Config c = fastConfig();
    c.noReply = 0x14;
    open(c);
    Packet reply;
    EXPECT_FALSE(host.exchange(cmdOpenCan500k(), 0x14, reply, 0x81, 200));
    EXPECT_FALSE(adapter->canState().open);
    EXPECT_TRUE(host.exchange(cmdReadDevice(), 0x12, reply));
    adapter->noReply(0x12);
    EXPECT_FALSE(host.exchange(cmdReadDevice(), 0x12, reply, 0x81, 200));
    EXPECT_EQ(adapter->counters().commandsIgnored, 2u);
    adapter->noReply(0x12, false);
    EXPECT_TRUE(host.exchange(cmdReadDevice(), 0x12, reply));
}

TEST_F(SimCommands, MalformedRepliesKeepTheirSizeButBreakTheRules)
{
    open();
    adapter->malformedReplyFor(0x12);
    adapter->malformedReplyFor(0x14);
    adapter->malformedReplyFor(0xF0);
    Packet reply;
    ASSERT_TRUE(host.exchange(cmdReadDevice(), 0x12, reply));
    EXPECT_EQ(reply.bytes.size(), 18u);
    // The packet keeps its 18 bytes, but its length field no longer says 9, so a host that trusts
    // only the size would accept it.
    EXPECT_NE(le16(reply.bytes, 3), 9u);
    ASSERT_TRUE(host.exchange(cmdOpenCan500k(), 0x14, reply));
    EXPECT_NE(le16(reply.bytes, 3), 1u);
    EXPECT_NE(le16(reply.bytes, 3), 3u);
    // The version reply has no length field to falsify. Its sync bytes are broken instead, so the
    // host finds no packet and the exchange fails.
    EXPECT_FALSE(host.exchange({0x5A, 0xA5, 0xF0}, 0xF0, reply, 0x81, 200));
    EXPECT_EQ(adapter->counters().malformedReplies, 3u);
    EXPECT_GE(host.skipped, 5u); // the version reply with its broken sync
}

TEST_F(SimCommands, HeldRepliesComeOnRelease)
{
    open();
    adapter->holdRepliesFor(0x12);
    Packet reply;
    EXPECT_FALSE(host.exchange(cmdReadDevice(), 0x12, reply, 0x81, 150));
    adapter->releaseHeldReplies();
    // No command is sent again here, so the packet that arrives is the held reply: holding delays
    // it and does not drop it.
    EXPECT_TRUE(host.expect(0x81, 0x12, reply, 500));
}

TEST_F(SimCommands, UnknownOrTruncatedCommandsAreCountedNotAnswered)
{
    open();
    // The three writes are an unknown code, a 0x12 command cut short and data without the sync
    // bytes. Each write still succeeds, since a bad command is not a transfer error.
    ASSERT_EQ(host.writeOverlapped(0x02, {0x5A, 0xA5, 0x77}), 0u);
    ASSERT_EQ(host.writeOverlapped(0x02, {0x5A, 0xA5, 0x12, 0x00}), 0u);
    ASSERT_EQ(host.writeOverlapped(0x02, {0x11, 0x22, 0x33}), 0u);
    EXPECT_EQ(adapter->counters().badCommands, 3u);
    EXPECT_TRUE(host.readOnce(0x81, 50).empty());
    // The raw writes are recorded even when no command could be made of them.
    EXPECT_EQ(adapter->writes(0x02).size(), 3u);
}

} // namespace
