// Failures of the adapter and the command pipe, from the boundary: failed writes, refused or
// malformed replies, and what each leaves behind for the rest of the session.
#include "sim_session_fixture.h"

#include <cstring>
#include <functional>

namespace virtual_adapter = drivers::virtual_adapter;

using namespace sdktest;

namespace {

// Each test opens a session on the simulated adapter, makes a write fail or replaces a reply, and
// then checks the returned code and what the session still allows. Forged replies need noReply for
// the command first, so that the simulator's own answer does not compete with them.
class FailureRows : public SimSessionFixture {
protected:
    // Answers the next extended request with `command` by a reply built from its sequence number.
    std::thread answerNext(uint8_t command, std::function<std::vector<uint8_t>(uint16_t seq)> build)
    {
        // Counted here, on the caller's thread, so the request that follows cannot slip in before
        // the count. Call answerNext first, then issue the request, then join the thread.
        const std::size_t before = extendedSequences(*adapter, command).size();
        return std::thread([this, command, before, build] {
            // A failed assertion leaves just this lambda: nothing is injected and the waiting call
            // runs into its own timeout.
            ASSERT_TRUE(eventually([&] { return extendedSequences(*adapter, command).size() > before; }));
            // The newest request is the one to answer, and the reply has to repeat its number to
            // be matched with it.
            const uint16_t seq = extendedSequences(*adapter, command).back();
            adapter->injectIn(0x81, framed(command, build(seq)));
        });
    }
    // Returns the result of the send alone; whether the frame was acknowledged has to be read from
    // the statistics.
    int32_t sendOne()
    {
        ZORVIK_Frame f{};
        f.id = 0x10;
        f.length = 1;
        uint32_t track = 0;
        uint32_t accepted = 0;
        return ZORVIK_SendBatch(handle, &f, 1, &track, &accepted);
    }
};

// Builds the 8-byte reply head followed by the rules, 9 bytes each. Nothing is checked against
// anything else, so a test can claim two rules and attach one. Byte 3 stays zero.
std::vector<uint8_t> filterReply(uint16_t seq, uint8_t sub, uint8_t status, uint8_t enabled, uint8_t rules,
                                 uint8_t slotCount, std::vector<std::vector<uint8_t>> ruleBytes = {})
{
    std::vector<uint8_t> p(8, 0);
    put16(p, 0, seq);
    p[2] = sub;
    p[4] = status;
    p[5] = enabled;
    p[6] = rules;
    p[7] = slotCount;
    for (const auto& r : ruleBytes)
        p.insert(p.end(), r.begin(), r.end());
    return p;
}

// One type byte, then the two 32-bit values at offsets 1 and 5.
std::vector<uint8_t> rule(uint8_t type, uint32_t first, uint32_t second)
{
    std::vector<uint8_t> r(9, 0);
    r[0] = type;
    put32(r, 1, first);
    put32(r, 5, second);
    return r;
}

TEST_F(FailureRows, FailedTerminatorWriteKeepsTheKnownState)
{
    open(virtual_adapter::Config{});
    adapter->failNext(virtual_adapter::Op::WritePipe02, drivers::err::GenFailure);
    EXPECT_EQ(ZORVIK_SetTermination(handle, 1), ZORVIK_ERR_IO);
    ZORVIK_DeviceInfo info{};
    ASSERT_EQ(ZORVIK_GetDeviceInfo(handle, &info), ZORVIK_OK);
    EXPECT_EQ(info.termination, 0u);
    EXPECT_FALSE(adapter->terminatorOn());
}

TEST_F(FailureRows, FailedRequestWriteAbandonsItsSequenceNumber)
{
    open(virtual_adapter::Config{});
    adapter->failNext(virtual_adapter::Op::WritePipe02, drivers::err::GenFailure);
    ZORVIK_HardwareFilter f{};
    EXPECT_EQ(ZORVIK_GetHardwareFilter(handle, 0, &f, 500), ZORVIK_ERR_IO);
    ASSERT_EQ(ZORVIK_GetHardwareFilter(handle, 0, &f, 1000), ZORVIK_OK);
    const std::vector<uint16_t> seqs = extendedSequences(*adapter, 0x16);
    ASSERT_EQ(seqs.size(), 1u); // the failed request never reached the adapter
    EXPECT_EQ(seqs[0], 2);
}

TEST_F(FailureRows, FailedScanStartWritesLeaveNoScanBehind)
{
    open(virtual_adapter::Config{});
    adapter->failNext(virtual_adapter::Op::WritePipe02, drivers::err::GenFailure);
    uint32_t id = 77;
    EXPECT_EQ(ZORVIK_StartFdBaudScan(handle, 0, &id, 500), ZORVIK_ERR_IO);
    EXPECT_EQ(id, 0u);
    // Nothing the adapter never received may hold back the session.
    EXPECT_EQ(sendOne(), ZORVIK_OK);
    ASSERT_TRUE(eventually([&] { return statistics().txAcknowledged == 1; }));
    EXPECT_EQ(statistics().transmitReady, 1u);

    adapter->failNext(virtual_adapter::Op::WritePipe02, drivers::err::GenFailure);
    EXPECT_EQ(ZORVIK_StartBaudScan(handle), ZORVIK_ERR_IO);
    EXPECT_EQ(sendOne(), ZORVIK_OK);
    // A scan may start once no frame is in flight.
    ASSERT_TRUE(eventually([&] { return statistics().txAcknowledged == 2; }));
    ASSERT_EQ(ZORVIK_StartFdBaudScan(handle, 0, &id, 1000), ZORVIK_OK);
    EXPECT_NE(id, 0u);
}

TEST_F(FailureRows, ApplyWithoutConfirmationClosesTheChannel)
{
    virtual_adapter::Config c;
    c.fdScanCandidates = 0;
    c.fdScanStepMs = 5;
    c.echo = true;
    open(c);
    uint32_t id = 0;
    ASSERT_EQ(ZORVIK_StartFdBaudScan(handle, 0, &id, 1000), ZORVIK_OK);
    ZORVIK_FdScanResult r{};
    ASSERT_EQ(ZORVIK_ReadFdBaudScan(handle, id, &r, 5000), ZORVIK_OK);
    ASSERT_EQ(r.status, 0x10u);
    adapter->noReply(0x14);
    EXPECT_EQ(ZORVIK_ApplyFdBaudScanResult(handle, id, 200), ZORVIK_ERR_IO);
    ZORVIK_DeviceInfo info{};
    ASSERT_EQ(ZORVIK_GetDeviceInfo(handle, &info), ZORVIK_OK);
    EXPECT_EQ(info.mode, 0u);
    EXPECT_EQ(sendOne(), ZORVIK_ERR_IO);
    EXPECT_EQ(ZORVIK_StartBaudScan(handle), ZORVIK_ERR_IO);
    EXPECT_EQ(statistics().transmitReady, 0u);
}

struct FilterReadCase {
    const char* name;
    // Takes the sequence number as an argument because it is known only once the request has been
    // sent.
    std::function<std::vector<uint8_t>(uint16_t)> reply;
    int32_t expected;
};

TEST_F(FailureRows, FilterReadRepliesAreCheckedBeforeAnythingIsWritten)
{
    open(virtual_adapter::Config{});
    adapter->noReply(0x16);
    const FilterReadCase cases[] = {
        {"nine_slots", [](uint16_t s) { return filterReply(s, 0, 0, 0, 0, 9); }, ZORVIK_ERR_IO},
        {"rule_type_2", [](uint16_t s) { return filterReply(s, 0, 0, 1, 1, 8, {rule(2, 1, 1)}); }, ZORVIK_ERR_IO},
        {"length_short_of_rules", [](uint16_t s) { return filterReply(s, 0, 0, 1, 2, 8, {rule(0, 1, 1)}); }, ZORVIK_ERR_IO},
        {"off_with_rules", [](uint16_t s) { return filterReply(s, 0, 0, 0, 1, 8, {rule(0, 1, 1)}); }, ZORVIK_ERR_IO},
        {"on_without_rules", [](uint16_t s) { return filterReply(s, 0, 0, 1, 0, 8); }, ZORVIK_ERR_IO},
        {"more_rules_than_slots", [](uint16_t s) { return filterReply(s, 0, 0, 1, 2, 1, {rule(0, 1, 1), rule(0, 2, 2)}); }, ZORVIK_ERR_IO},
        {"standard_value_0x800", [](uint16_t s) { return filterReply(s, 0, 0, 1, 1, 8, {rule(0, 0x800, 1)}); }, ZORVIK_ERR_IO},
        {"status_1", [](uint16_t s) { return filterReply(s, 0, 1, 0, 0, 8); }, ZORVIK_ERR_INVALID_ARG},
        {"status_2", [](uint16_t s) { return filterReply(s, 0, 2, 0, 0, 8); }, ZORVIK_ERR_INVALID_ARG},
        {"status_3", [](uint16_t s) { return filterReply(s, 0, 3, 0, 0, 8); }, ZORVIK_ERR_INVALID_ARG},
        {"status_4", [](uint16_t s) { return filterReply(s, 0, 4, 0, 0, 8); }, ZORVIK_ERR_BUSY},
        {"status_9", [](uint16_t s) { return filterReply(s, 0, 9, 0, 0, 8); }, ZORVIK_ERR_IO},
        {"extended_rule_ok", [](uint16_t s) { return filterReply(s, 0, 0, 1, 1, 4, {rule(1, 0x800, 0x1FFFFFFF)}); }, ZORVIK_OK},
    };
    for (const FilterReadCase& c : cases) {
        SCOPED_TRACE(c.name);
        std::thread answer = answerNext(0x16, c.reply);
        ZORVIK_HardwareFilter f;
        std::memset(&f, 0xA5, sizeof f);
        EXPECT_EQ(ZORVIK_GetHardwareFilter(handle, 0, &f, 3000), c.expected);
        answer.join();
        if (c.expected == ZORVIK_OK) {
            EXPECT_EQ(f.enabled, 1u);
            EXPECT_EQ(f.count, 1u);
            EXPECT_EQ(f.capacity, 4u);
            EXPECT_EQ(f.rules[0].idType, 1u);
            EXPECT_EQ(f.rules[0].first, 0x800u);
            EXPECT_EQ(f.rules[0].second, 0x1FFFFFFFu);
        } else {
            const ZORVIK_HardwareFilter zero{};
            EXPECT_EQ(std::memcmp(&f, &zero, sizeof f), 0);
        }
    }
}

TEST_F(FailureRows, FilterWriteReplyMustConfirmWhatWasWritten)
{
    open(virtual_adapter::Config{});
    adapter->noReply(0x16);
    ZORVIK_HardwareFilter two{};
    two.enabled = 1;
    two.count = 2;
    two.rules[0] = ZORVIK_FilterRule{0, 1, 0x7FF};
    two.rules[1] = ZORVIK_FilterRule{0, 2, 0x7FF};
    const FilterReadCase cases[] = {
        {"confirmed", [](uint16_t s) { return filterReply(s, 1, 0, 1, 2, 2); }, ZORVIK_OK},
        {"fewer_slots_than_rules", [](uint16_t s) { return filterReply(s, 1, 0, 1, 2, 1); }, ZORVIK_ERR_IO},
        {"other_rule_count", [](uint16_t s) { return filterReply(s, 1, 0, 1, 1, 8); }, ZORVIK_ERR_IO},
        {"filtering_off_echoed", [](uint16_t s) { return filterReply(s, 1, 0, 0, 2, 8); }, ZORVIK_ERR_IO},
        {"rules_appended", [](uint16_t s) { return filterReply(s, 1, 0, 1, 2, 8, {rule(0, 1, 1)}); }, ZORVIK_ERR_IO},
        {"refused_status_3", [](uint16_t s) { return filterReply(s, 1, 3, 0, 0, 8); }, ZORVIK_ERR_INVALID_ARG},
    };
    for (const FilterReadCase& c : cases) {
        SCOPED_TRACE(c.name);
        std::thread answer = answerNext(0x16, c.reply);
        EXPECT_EQ(ZORVIK_SetHardwareFilter(handle, 0, &two, 3000), c.expected);
        answer.join();
    }
    // The request carried the rules as laid out on the wire.
    const std::vector<std::vector<uint8_t>> writes = adapter->writes(0x02);
    const std::vector<uint8_t>& last = writes.back();
    ASSERT_EQ(last.size(), 5u + 6 + 2 * 9);
    EXPECT_EQ(last[2], 0x16);
    EXPECT_EQ(last[5 + 2], 1); // sub-command write
    EXPECT_EQ(last[5 + 4], 1);
    EXPECT_EQ(last[5 + 5], 2);
    EXPECT_EQ(last[5 + 6], 0);
    EXPECT_EQ(last[5 + 7], 1);
    EXPECT_EQ(last[5 + 11], 0xFF);
    EXPECT_EQ(last[5 + 12], 0x07);
}

TEST_F(FailureRows, StandardRuleOverTheLimitIsNeverSent)
{
    open(virtual_adapter::Config{});
    const std::size_t before = adapter->writes(0x02).size();
    ZORVIK_HardwareFilter f{};
    f.enabled = 1;
    f.count = 1;
    f.rules[0] = ZORVIK_FilterRule{0, 0x100, 0x800};
    EXPECT_EQ(ZORVIK_SetHardwareFilter(handle, 0, &f, 500), ZORVIK_ERR_INVALID_ARG);
    EXPECT_EQ(adapter->writes(0x02).size(), before);
    f.rules[0].idType = 1;
    EXPECT_EQ(ZORVIK_SetHardwareFilter(handle, 0, &f, 1000), ZORVIK_OK);
}

TEST_F(FailureRows, FirmwareStartRefusedByTheAdapter)
{
    virtual_adapter::Config c;
    c.iapFlashBase = 0x08000000;
    c.iapFlashSize = 0x100;
    open(c);
    // A start outside the flash is refused by the adapter's own checks.
    EXPECT_EQ(ZORVIK_Iap(handle, ZORVIK_IAP_START, 0x20000000, 0x1000, nullptr, 0, nullptr, 1000), ZORVIK_ERR_IO);
    EXPECT_FALSE(adapter->firmware().addressChecksPassed);
    // The library keeps no update state: the next step is simply sent.
    EXPECT_EQ(ZORVIK_Iap(handle, ZORVIK_IAP_START, 0x08000000, 0x40, nullptr, 0, nullptr, 1000), ZORVIK_OK);
}

} // namespace

namespace {

class TransmitFailures : public SimSessionFixture {};

TEST_F(TransmitFailures, FailedBatchWriteIsReportedAndRemembered)
{
    open(virtual_adapter::Config{});
    uint32_t error = 77;
    ASSERT_EQ(ZORVIK_GetLastTxError(handle, &error), ZORVIK_OK);
    EXPECT_EQ(error, 0u);

    adapter->failNext(virtual_adapter::Op::WritePipe01, drivers::err::GenFailure);
    ZORVIK_Frame f{};
    f.id = 0x42;
    f.length = 2;
    uint32_t track = 0;
    uint32_t accepted = 0;
    ASSERT_EQ(ZORVIK_SendBatch(handle, &f, 1, &track, &accepted), ZORVIK_OK);
    ZORVIK_TxResult r{};
    uint32_t n = 0;
    ASSERT_EQ(ZORVIK_ReadTxResults(handle, &r, 1, &n, 10000), ZORVIK_OK);
    EXPECT_EQ(r.trackId, track);
    EXPECT_EQ(r.status, ZORVIK_TX_WRITE_FAILED);
    EXPECT_EQ(r.errorCode, drivers::err::GenFailure);
    ASSERT_EQ(ZORVIK_GetLastTxError(handle, &error), ZORVIK_OK);
    EXPECT_EQ(error, drivers::err::GenFailure);
    ZORVIK_Statistics st{};
    ASSERT_EQ(ZORVIK_GetStatistics(handle, &st), ZORVIK_OK);
    EXPECT_EQ(st.txFailed, 1u);
    EXPECT_GE(st.usbWriteFailures, 1u);
    // A failed data write stops the transmit pipeline for the connection: sends are refused as a
    // device failure, and the statistics no longer report readiness.
    EXPECT_EQ(st.transmitReady, 0u);
    EXPECT_EQ(st.connected, 1u);
    EXPECT_EQ(ZORVIK_SendBatch(handle, &f, 1, &track, &accepted), ZORVIK_ERR_IO);
    EXPECT_EQ(accepted, 0u);
    ZORVIK_TxResult one{};
    EXPECT_EQ(ZORVIK_SendFrame(handle, &f, 500, 0, &one), ZORVIK_ERR_IO);
}

} // namespace
