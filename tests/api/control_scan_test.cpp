// Device control, bit-rate scans and firmware update from the shared library.
#include "api_helpers.h"

#include <atomic>
#include <thread>
#include <vector>

using namespace apitest;

namespace {

// Checks the state right after an open, then switches the termination on and off. The diagnostic
// interval of 0 keeps bus reports away, which the no-data check on the bus status depends on.
TEST(ApiControl, DeviceInfoBusStatusAndTermination)
{
    SimSession s("diag_interval_ms=0");
    ASSERT_EQ(s.rc, ZORVIK_OK);
    ZORVIK_DeviceInfo info;
    // The non-zero fill shows which bytes the call really writes: the tail of identity can only
    // read as zero if the library cleared it.
    std::memset(&info, 0xA5, sizeof info);
    ASSERT_EQ(ZORVIK_GetDeviceInfo(s.handle, &info), ZORVIK_OK);
    // strnlen stops at the end of the array, so a result below the array size proves that the text
    // is terminated inside it.
    const std::size_t length = strnlen(info.identity, sizeof info.identity);
    ASSERT_LT(length, sizeof info.identity);
    EXPECT_GT(length, 0u);
    for (std::size_t i = length; i < sizeof info.identity; ++i)
        ASSERT_EQ(info.identity[i], 0);
    EXPECT_EQ(info.channel, 0u);
    EXPECT_EQ(info.mode, 0u);
    EXPECT_EQ(info.termination, 0u); // switched off at every open

    // No diagnostic report yet.
    ZORVIK_BusStatus bus;
    std::memset(&bus, 0xA5, sizeof bus);
    EXPECT_EQ(ZORVIK_GetBusStatus(s.handle, &bus), ZORVIK_NO_DATA);
    // Having no data still counts as an answer that clears the record: every 0xA5 byte must have
    // become zero.
    const ZORVIK_BusStatus zero{};
    EXPECT_EQ(std::memcmp(&bus, &zero, sizeof bus), 0);

    // The adapter's own status reports may overwrite the state set last, but they settle on it.
    auto termination = [&] {
        // Starts from a zeroed record on each poll. EXPECT is used because ASSERT returns without
        // a value, which a lambda returning one can't do.
        ZORVIK_DeviceInfo now{};
        EXPECT_EQ(ZORVIK_GetDeviceInfo(s.handle, &now), ZORVIK_OK);
        return now.termination;
    };
    EXPECT_EQ(ZORVIK_SetTermination(s.handle, 1), ZORVIK_OK);
    EXPECT_TRUE(eventually([&] { return termination() == 1; }));
    EXPECT_EQ(ZORVIK_SetTermination(s.handle, 0), ZORVIK_OK);
    EXPECT_TRUE(eventually([&] { return termination() == 0; }));
    // Reading 0 once isn't enough, since a late status report could still bring back the earlier
    // 1. The value is read again after a pause to show that it stays.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(termination(), 0u);
    EXPECT_EQ(ZORVIK_SetTermination(s.handle, 2), ZORVIK_ERR_INVALID_ARG);
}

// The counterpart of the no-data case: with a report every 20 ms, the status call must change to
// ZORVIK_OK at some point, so it is polled instead of being called once.
TEST(ApiControl, BusStatusAfterAReport)
{
    SimSession s("diag_interval_ms=20");
    ASSERT_EQ(s.rc, ZORVIK_OK);
    ZORVIK_BusStatus bus{};
    ASSERT_TRUE(eventually([&] { return ZORVIK_GetBusStatus(s.handle, &bus) == ZORVIK_OK; }));
}

// Writes two rules, one of each id type, reads them back, then switches the filter off and reads
// again.
TEST(ApiControl, FilterWrittenIsReadBack)
{
    SimSession s("filter_slots=8");
    ASSERT_EQ(s.rc, ZORVIK_OK);
    ZORVIK_HardwareFilter wanted{};
    wanted.enabled = 1;
    wanted.count = 2;
    wanted.rules[0] = ZORVIK_FilterRule{0, 0x123, 0x7FF};
    wanted.rules[1] = ZORVIK_FilterRule{1, 0x1ABCDEF, 0x1FFFFFFF};
    ASSERT_EQ(ZORVIK_SetHardwareFilter(s.handle, 0, &wanted, 1000), ZORVIK_OK);

    ZORVIK_HardwareFilter read;
    // Filled with 0xA5 so that the unused rules checked below can only be zero if the call wrote
    // them.
    std::memset(&read, 0xA5, sizeof read);
    ASSERT_EQ(ZORVIK_GetHardwareFilter(s.handle, 0, &read, 1000), ZORVIK_OK);
    EXPECT_EQ(read.enabled, 1u);
    EXPECT_EQ(read.count, 2u);
    // Comes from filter_slots in the session text, not from the written record, where capacity was
    // left at 0.
    EXPECT_EQ(read.capacity, 8u);
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(read.rules[i].idType, wanted.rules[i].idType);
        EXPECT_EQ(read.rules[i].first, wanted.rules[i].first);
        EXPECT_EQ(read.rules[i].second, wanted.rules[i].second);
    }
    // The OR of the three fields is zero only when each of them is zero.
    for (int i = 2; i < 8; ++i)
        EXPECT_EQ(read.rules[i].idType | read.rules[i].first | read.rules[i].second, 0u);

    // An all-zero record is the accepted way to switch the filter off: enabled 0 must go with
    // count 0, as the off_with_a_rule case below shows.
    ZORVIK_HardwareFilter off{};
    ASSERT_EQ(ZORVIK_SetHardwareFilter(s.handle, 0, &off, 1000), ZORVIK_OK);
    ASSERT_EQ(ZORVIK_GetHardwareFilter(s.handle, 0, &read, 1000), ZORVIK_OK);
    EXPECT_EQ(read.enabled, 0u);
    EXPECT_EQ(read.count, 0u);
}

TEST(ApiControl, FilterRequestsThatAreRefusedBeforeSending)
{
    SimSession s("filter_slots=8");
    ASSERT_EQ(s.rc, ZORVIK_OK);
    struct Case {
        const char* name;
        uint32_t enabled, count;
        ZORVIK_FilterRule rule;
        int32_t expected;
    };
    // Each refused row breaks one rule while the rest of it stays valid. The value 0x800 is one
    // above the 11-bit limit 0x7FF, so it fails for id type 0, yet the last row passes it with id
    // type 1, where the limit is 0x1FFFFFFF.
    const Case cases[] = {
        {"off_with_a_rule", 0, 1, {0, 1, 1}, ZORVIK_ERR_INVALID_ARG},
        {"on_without_rules", 1, 0, {0, 1, 1}, ZORVIK_ERR_INVALID_ARG},
        {"nine_rules", 1, 9, {0, 1, 1}, ZORVIK_ERR_INVALID_ARG},
        {"enabled_2", 2, 1, {0, 1, 1}, ZORVIK_ERR_INVALID_ARG},
        {"standard_second_0x800", 1, 1, {0, 0x100, 0x800}, ZORVIK_ERR_INVALID_ARG},
        {"standard_first_0x800", 1, 1, {0, 0x800, 0x7FF}, ZORVIK_ERR_INVALID_ARG},
        {"type_2", 1, 1, {2, 1, 1}, ZORVIK_ERR_INVALID_ARG},
        {"extended_over_29_bits", 1, 1, {1, 0x20000000, 1}, ZORVIK_ERR_INVALID_ARG},
        {"extended_0x800_accepted", 1, 1, {1, 0x100, 0x800}, ZORVIK_OK},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ZORVIK_HardwareFilter f{};
        f.enabled = c.enabled;
        f.count = c.count;
        // All eight entries get the same rule, so nine_rules can only fail on its count. The
        // record has room for eight: three 4-byte fields and 8 rules of 12 bytes make the 108
        // bytes the C header check expects.
        for (uint32_t i = 0; i < 8; ++i)
            f.rules[i] = c.rule;
        EXPECT_EQ(ZORVIK_SetHardwareFilter(s.handle, 0, &f, 1000), c.expected);
    }
}

TEST(ApiControl, FilterWithMoreRulesThanSlotsIsRefusedByTheAdapter)
{
    SimSession s("filter_slots=2");
    ASSERT_EQ(s.rc, ZORVIK_OK);
    ZORVIK_HardwareFilter f{};
    f.enabled = 1;
    // Three rules pass the library's own limit of eight, so the request reaches the adapter, which
    // has only two slots.
    f.count = 3;
    for (int i = 0; i < 3; ++i)
        f.rules[i] = ZORVIK_FilterRule{0, static_cast<uint32_t>(i), 0x7FF};
    // The adapter answers status 3, which for the filter command means an invalid argument.
    EXPECT_EQ(ZORVIK_SetHardwareFilter(s.handle, 0, &f, 1000), ZORVIK_ERR_INVALID_ARG);
    ZORVIK_HardwareFilter read{};
    ASSERT_EQ(ZORVIK_GetHardwareFilter(s.handle, 0, &read, 1000), ZORVIK_OK);
    EXPECT_EQ(read.capacity, 2u);
    // The refused request must not leave the filter switched on.
    EXPECT_EQ(read.enabled, 0u);
}

TEST(ApiControl, FilterExchangeWithoutReplyTimesOut)
{
    SimSession s("no_reply=0x16");
    ASSERT_EQ(s.rc, ZORVIK_OK);
    ZORVIK_HardwareFilter f;
    std::memset(&f, 0xA5, sizeof f);
    // The second round shows that an exchange which timed out leaves nothing behind that would
    // change the outcome of the next one.
    for (int round = 0; round < 2; ++round) {
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(ZORVIK_GetHardwareFilter(s.handle, 0, &f, 100), ZORVIK_TIMEOUT);
        // The bound is 5 ms below the requested 100 ms, to allow for timer granularity while still
        // proving that the call waited.
        EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(95));
    }
    // A timeout also clears the output record, so none of the 0xA5 fill may remain.
    const ZORVIK_HardwareFilter zero{};
    EXPECT_EQ(std::memcmp(&f, &zero, sizeof f), 0);
}

TEST(ApiControl, StatisticsAfterTheAdapterWasLost)
{
    // The adapter goes a while after it appeared: long enough for the open and one
    // acknowledged frame on a loaded machine (200 ms was not, under Wine with 60 programs).
    SimSession s("echo=1,unplug_after_ms=1000");
    ASSERT_EQ(s.rc, ZORVIK_OK);
    const ZORVIK_Frame f = dataFrame(0x1, 1);
    ZORVIK_TxResult r{};
    // The frame has to be acknowledged before the adapter goes, because the counters checked below
    // expect exactly one submitted and one acknowledged frame.
    ASSERT_EQ(ZORVIK_SendFrame(s.handle, &f, 1000, 0, &r), ZORVIK_OK);
    ASSERT_TRUE(eventually([&] { return statistics(s.handle).connected == 0; }));
    // Statistics stay readable after the loss and keep their counts, while the calls further down
    // answer ZORVIK_ERR_NOT_CONNECTED.
    const ZORVIK_Statistics st = statistics(s.handle);
    EXPECT_EQ(st.txSubmitted, 1u);
    EXPECT_EQ(st.txAcknowledged, 1u);
    EXPECT_EQ(st.transmitReady, 0u);
    ZORVIK_DeviceInfo info{};
    EXPECT_EQ(ZORVIK_GetDeviceInfo(s.handle, &info), ZORVIK_ERR_NOT_CONNECTED);
    EXPECT_EQ(ZORVIK_SetTermination(s.handle, 1), ZORVIK_ERR_NOT_CONNECTED);
    ZORVIK_HardwareFilter filter{};
    EXPECT_EQ(ZORVIK_GetHardwareFilter(s.handle, 0, &filter, 100), ZORVIK_ERR_NOT_CONNECTED);
    uint32_t scanId = 0;
    EXPECT_EQ(ZORVIK_StartFdBaudScan(s.handle, 0, &scanId, 100), ZORVIK_ERR_NOT_CONNECTED);
    EXPECT_EQ(ZORVIK_StartBaudScan(s.handle), ZORVIK_ERR_NOT_CONNECTED);
    EXPECT_EQ(ZORVIK_CancelTx(s.handle), ZORVIK_ERR_NOT_CONNECTED);
    uint32_t version = 0;
    EXPECT_EQ(ZORVIK_Iap(s.handle, 0, 0, 0, nullptr, 0, &version, 100), ZORVIK_ERR_NOT_CONNECTED);
}

// Starts a classic scan, reads its result, then shows that the other bus operations stay refused
// although the result has already been fetched.
TEST(ApiScan, ClassicScanReportsTheBusRateAndBlocksTransmit)
{
    SimSession s("bus_bitrate=250000,echo=1");
    ASSERT_EQ(s.rc, ZORVIK_OK);
    ASSERT_EQ(ZORVIK_StartBaudScan(s.handle), ZORVIK_OK);
    ZORVIK_BaudScanResult reports[8]{};
    uint32_t n = 0;
    ASSERT_EQ(ZORVIK_ReadBaudScan(s.handle, reports, 8, &n, 5000), ZORVIK_OK);
    // Must be an ASSERT: with n at 0, the index n - 1 below would wrap around and read outside the
    // array.
    ASSERT_GE(n, 1u);
    // The last report read holds the rate found. It is in kbit/s, so the simulated 250000 reads as
    // 250.
    EXPECT_EQ(reports[n - 1].bitrateKbps, 250u);

    const ZORVIK_Frame f = dataFrame(0x1, 1);
    uint32_t id = 0;
    uint32_t accepted = 0;
    EXPECT_EQ(ZORVIK_SendBatch(s.handle, &f, 1, &id, &accepted), ZORVIK_ERR_BUSY);
    ZORVIK_TxResult r{};
    EXPECT_EQ(ZORVIK_SendFrame(s.handle, &f, 1000, 0, &r), ZORVIK_ERR_BUSY);
    uint32_t scanId = 0;
    EXPECT_EQ(ZORVIK_StartFdBaudScan(s.handle, 0, &scanId, 500), ZORVIK_ERR_BUSY);
    EXPECT_EQ(ZORVIK_StartBaudScan(s.handle), ZORVIK_ERR_BUSY);
    uint32_t version = 0;
    EXPECT_EQ(ZORVIK_Iap(s.handle, 0, 0, 0, nullptr, 0, &version, 500), ZORVIK_ERR_BUSY);
    // No FD scan has run, yet the answer is busy and not ZORVIK_NO_DATA as in a session without a
    // classic scan: the classic scan is checked ahead of the scan id.
    EXPECT_EQ(ZORVIK_ApplyFdBaudScanResult(s.handle, 1, 500), ZORVIK_ERR_BUSY);
    // Refused sends don't count as submitted.
    EXPECT_EQ(statistics(s.handle).txSubmitted, 0u);
    // Transmit is refused for the rest of the session, and the statistics say so.
    EXPECT_EQ(statistics(s.handle).transmitReady, 0u);
}

TEST(ApiScan, ClassicScanIsRefusedInAnFdSession)
{
    SimSession s("echo=0", fdConfig());
    ASSERT_EQ(s.rc, ZORVIK_OK);
    EXPECT_EQ(ZORVIK_StartBaudScan(s.handle), ZORVIK_ERR_BUSY);
}

// Follows an FD scan from start to applied result: the bus is blocked while it runs, the records
// are read in order, and applying the final one turns a classic session into an FD session.
TEST(ApiScan, FdScanCandidatesThenFinalThenApply)
{
    SimSession s("fd_scan_candidates=2,fd_scan_step_ms=20,bus_bitrate=500000,bus_data_bitrate=2000000");
    ASSERT_EQ(s.rc, ZORVIK_OK);
    uint32_t scanId = 0;
    ASSERT_EQ(ZORVIK_StartFdBaudScan(s.handle, 0, &scanId, 1000), ZORVIK_OK);
    ASSERT_NE(scanId, 0u);

    // While it runs, nothing else may use the bus.
    const ZORVIK_Frame f = dataFrame(0x1, 1);
    uint32_t id = 0;
    uint32_t accepted = 0;
    EXPECT_EQ(ZORVIK_SendBatch(s.handle, &f, 1, &id, &accepted), ZORVIK_ERR_BUSY);
    EXPECT_EQ(statistics(s.handle).transmitReady, 0u);
    uint32_t second = 0;
    EXPECT_EQ(ZORVIK_StartFdBaudScan(s.handle, 0, &second, 500), ZORVIK_ERR_BUSY);
    // The null output is refused before the scan id is looked up. The id is wrong too, but an
    // unknown id alone gives ZORVIK_NO_DATA, as checked further down.
    EXPECT_EQ(ZORVIK_ReadFdBaudScan(s.handle, scanId + 1, nullptr, 0), ZORVIK_ERR_INVALID_ARG);

    std::vector<ZORVIK_FdScanResult> records;
    // ZORVIK_NO_DATA marks the end of the records. The size check stops the loop at a tenth
    // record, should that end never come.
    for (;;) {
        ZORVIK_FdScanResult r{};
        const int32_t rc = ZORVIK_ReadFdBaudScan(s.handle, scanId, &r, 5000);
        if (rc == ZORVIK_NO_DATA)
            break;
        ASSERT_EQ(rc, ZORVIK_OK);
        EXPECT_EQ(r.scanId, scanId);
        records.push_back(r);
        ASSERT_LE(records.size(), 9u);
    }
    // Two candidates, as set by fd_scan_candidates, followed by one final record.
    ASSERT_EQ(records.size(), 3u);
    EXPECT_EQ(records[0].kind, ZORVIK_FD_SCAN_CANDIDATE);
    EXPECT_EQ(records[1].kind, ZORVIK_FD_SCAN_CANDIDATE);
    const ZORVIK_FdScanResult& final = records[2];
    EXPECT_EQ(final.kind, ZORVIK_FD_SCAN_FINAL);
    EXPECT_EQ(final.status, 0x10u);
    EXPECT_EQ(final.nominalTiming.bitrate, 500000);
    EXPECT_EQ(final.dataTiming.bitrate, 2000000);
    // Read once only; another scan id is unknown.
    ZORVIK_FdScanResult again{};
    EXPECT_EQ(ZORVIK_ReadFdBaudScan(s.handle, scanId, &again, 0), ZORVIK_NO_DATA);
    EXPECT_EQ(ZORVIK_ReadFdBaudScan(s.handle, scanId + 7, &again, 0), ZORVIK_NO_DATA);

    // Reading the records uses them up for the reader only; the result can still be applied
    // afterwards under the same scan id.
    ASSERT_EQ(ZORVIK_ApplyFdBaudScanResult(s.handle, scanId, 1000), ZORVIK_OK);
    ZORVIK_DeviceInfo info{};
    ASSERT_EQ(ZORVIK_GetDeviceInfo(s.handle, &info), ZORVIK_OK);
    EXPECT_EQ(info.mode, 1u);
    // Now a CAN FD session: data frames need the FD flag.
    EXPECT_EQ(ZORVIK_SendBatch(s.handle, &f, 1, &id, &accepted), ZORVIK_ERR_INVALID_ARG);
    const ZORVIK_Frame fd = dataFrame(0x1, 12, ZORVIK_FLAG_FD);
    EXPECT_EQ(ZORVIK_SendBatch(s.handle, &fd, 1, &id, &accepted), ZORVIK_OK);
    // Unlike the classic scan, which blocks transmit for the rest of the session, an applied FD
    // scan makes the session ready to send again.
    EXPECT_EQ(statistics(s.handle).transmitReady, 1u);
}

TEST(ApiScan, ApplyAndCancelOfUnknownScans)
{
    // The 500 ms step keeps the scan running while the checks after its start are made.
    SimSession s("fd_scan_candidates=1,fd_scan_step_ms=500");
    ASSERT_EQ(s.rc, ZORVIK_OK);
    EXPECT_EQ(ZORVIK_ApplyFdBaudScanResult(s.handle, 5, 500), ZORVIK_NO_DATA);
    EXPECT_EQ(ZORVIK_CancelFdBaudScan(s.handle, 5, 500), ZORVIK_NO_DATA);
    uint32_t scanId = 0;
    ASSERT_EQ(ZORVIK_StartFdBaudScan(s.handle, 0, &scanId, 1000), ZORVIK_OK);
    // Cancelling with a wrong id must not touch the running scan, which the busy answer on the
    // next line confirms.
    EXPECT_EQ(ZORVIK_CancelFdBaudScan(s.handle, scanId + 1, 500), ZORVIK_NO_DATA);
    EXPECT_EQ(ZORVIK_ApplyFdBaudScanResult(s.handle, scanId, 500), ZORVIK_ERR_BUSY); // still running
}

// Runs the update steps in their required order: read the version, start with address and total
// size, send the data blocks, end with the same address and size, then reset.
TEST(ApiFirmware, VersionStartBlocksEndAndReset)
{
    SimSession s("iap_version=0x00020003,iap_flash_base=0x08000000,iap_flash_size=0x10000");
    ASSERT_EQ(s.rc, ZORVIK_OK);
    uint32_t version = 0;
    ASSERT_EQ(ZORVIK_Iap(s.handle, ZORVIK_IAP_READ_VERSION, 0, 0, nullptr, 0, &version, 1000), ZORVIK_OK);
    EXPECT_EQ(version, 0x00020003u);

    const uint32_t base = 0x08000000;
    const uint32_t size = 96;
    ASSERT_EQ(ZORVIK_Iap(s.handle, ZORVIK_IAP_START, base, size, nullptr, 0, nullptr, 1000), ZORVIK_OK);
    // 96 bytes in blocks of 32 give three steps, at offsets 0, 32 and 64 from the base.
    for (uint32_t offset = 0; offset < size; offset += 32) {
        uint8_t block[32];
        // The bytes count up from 0 to 95 across the blocks, so no two blocks have the same
        // content.
        for (int i = 0; i < 32; ++i)
            block[i] = static_cast<uint8_t>(offset + i);
        ASSERT_EQ(ZORVIK_Iap(s.handle, ZORVIK_IAP_DATA, base + offset, 0, block, 32, nullptr, 1000), ZORVIK_OK);
    }
    ASSERT_EQ(ZORVIK_Iap(s.handle, ZORVIK_IAP_END, base, size, nullptr, 0, nullptr, 1000), ZORVIK_OK);
    EXPECT_EQ(ZORVIK_Iap(s.handle, ZORVIK_IAP_RESET, 0, 0, nullptr, 0, nullptr, 0), ZORVIK_OK);
}

TEST(ApiFirmware, StepWithoutReplyIsAnIoError)
{
    SimSession s("no_reply=0xF0");
    ASSERT_EQ(s.rc, ZORVIK_OK);
    // A marker value: a failed step must leave the output as it was. This differs from the filter
    // and status calls, which clear their record when they have nothing to return.
    uint32_t version = 0x77;
    // A missing reply is an I/O error for a firmware step, whereas the filter exchange reports
    // ZORVIK_TIMEOUT in the same situation.
    EXPECT_EQ(ZORVIK_Iap(s.handle, ZORVIK_IAP_READ_VERSION, 0, 0, nullptr, 0, &version, 200), ZORVIK_ERR_IO);
    EXPECT_EQ(version, 0x77u);
}

// Here a reply does arrive but is malformed. The outcome must match a missing reply: an I/O error
// and an untouched version.
TEST(ApiFirmware, MalformedVersionReplyLeavesTheOutputAlone)
{
    SimSession s("malformed_reply=0xF0");
    ASSERT_EQ(s.rc, ZORVIK_OK);
    uint32_t version = 0x77;
    const int32_t rc = ZORVIK_Iap(s.handle, ZORVIK_IAP_READ_VERSION, 0, 0, nullptr, 0, &version, 300);
    EXPECT_EQ(rc, ZORVIK_ERR_IO);
    EXPECT_EQ(version, 0x77u);
}

TEST(ApiFirmware, StepDuringAnFdScanIsBusy)
{
    // Two candidates at 1000 ms each keep the scan running while both steps are tried.
    SimSession s("fd_scan_candidates=2,fd_scan_step_ms=1000");
    ASSERT_EQ(s.rc, ZORVIK_OK);
    uint32_t scanId = 0;
    ASSERT_EQ(ZORVIK_StartFdBaudScan(s.handle, 0, &scanId, 1000), ZORVIK_OK);
    uint32_t version = 0;
    EXPECT_EQ(ZORVIK_Iap(s.handle, ZORVIK_IAP_READ_VERSION, 0, 0, nullptr, 0, &version, 500), ZORVIK_ERR_BUSY);
    uint8_t block[32]{};
    // The data step was never preceded by a start step, but the running scan is what decides the
    // answer.
    EXPECT_EQ(ZORVIK_Iap(s.handle, ZORVIK_IAP_DATA, 0x08000000, 0, block, 32, nullptr, 500), ZORVIK_ERR_BUSY);
}

} // namespace
