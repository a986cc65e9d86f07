// CAN FD scan reports and extended replies as the adapter might send them, injected on IN 0x81:
// which are taken, which are ignored, and what they do to the rest of the session.
#include "sim_session_fixture.h"

#include <atomic>
#include <cstring>

namespace virtual_adapter = drivers::virtual_adapter;

using namespace sdktest;

namespace {

// The tests hand-build reports, inject them under the id of a scan the session has running, and
// then look at the outcome through the public calls. The statistics field transmitReady serves as
// the sign of a scan's state: 0 while it runs, 1 once it has ended and sending is possible again.
class ScanReports : public SimSessionFixture {};

// A time-out of 0 turns the read into a check of what is queued now. With nothing queued, an ended
// or unknown scan answers ZORVIK_NO_DATA, while a scan still running lets a longer wait expire
// with ZORVIK_TIMEOUT; the tests use that difference to tell the two states apart.
int32_t readFd(ZORVIK_Handle h, uint32_t scanId, ZORVIK_FdScanResult& r, int32_t timeoutMs = 2000)
{
    return ZORVIK_ReadFdBaudScan(h, scanId, &r, timeoutMs);
}

// Eight candidates are kept for a reader. With indexes 0 to 8 injected and none read, index 8
// finds no room and is lost, yet the final report that follows is still delivered, so a slow
// reader learns how the scan ended.
TEST_F(ScanReports, NinthUnreadCandidateIsDroppedCandidatesComeBeforeTheFinal)
{
    open(quietScanConfig());
    const uint32_t id = startQuietScan();
    ASSERT_NE(id, 0u);
    for (uint8_t i = 0; i < 9; ++i)
        inject(fdReport(id, id, 1, 0, i, 9, kNominal, kData));
    inject(fdReport(id, id, 2, 0x10, 9, 9, kNominal, kData));
    // Read only once the final report has ended the scan, so all nine candidates met the ring.
    ASSERT_TRUE(eventually([&] { return statistics().transmitReady == 1; }));

    ZORVIK_FdScanResult r{};
    // The oldest eight survive and the newcomer is dropped, the reverse of the classic scan's
    // queue, which gives up its oldest entries.
    for (uint32_t i = 0; i < 8; ++i) {
        ASSERT_EQ(readFd(handle, id, r), ZORVIK_OK) << i;
        EXPECT_EQ(r.kind, 1u);
        EXPECT_EQ(r.index, i);
        EXPECT_EQ(r.scanId, id);
        EXPECT_EQ(r.nominalTiming.bitrate, 500000);
        EXPECT_EQ(r.dataTiming.sjw, 3u);
    }
    ASSERT_EQ(readFd(handle, id, r), ZORVIK_OK);
    EXPECT_EQ(r.kind, 2u);
    EXPECT_EQ(r.status, 0x10u);
    EXPECT_EQ(r.index, 9u);
    // Reading the final consumed it, and the scan is over, so nothing is left to wait for.
    EXPECT_EQ(readFd(handle, id, r, 0), ZORVIK_NO_DATA);
}

struct IgnoredCase {
    const char* name;
    uint8_t kind, status, index, total;
    Timing nominal, data;
    int idDelta;   // report carries scan id + delta
    uint8_t sub;
};

// Ignoring a report leaves no trace of its own, so the proof is indirect: the first record read
// must be the valid one with index 5, an index that no row of the table uses, and the scan must
// still be running after it.
TEST_F(ScanReports, ReportsThatMustBeIgnoredLeaveTheScanRunning)
{
    open(quietScanConfig());
    const uint32_t id = startQuietScan();
    // The jump width of 5 exceeds the second time segment of 2, which CAN bit timing does not
    // allow; the bit rate itself is plausible, so a check of the rate alone would let it through.
    const Timing badSjw{500000, 6, 13, 2, 5};
    // The rows of kind 2 are finals: had one been accepted, the scan would have ended and the
    // candidate injected after the table would not be followed by a time-out. Status 0x10 needs
    // valid data timing and 0x11 must come without it, so the same data values can be right for
    // one and wrong for the other.
    const IgnoredCase cases[] = {
        {"other_scan_id", 1, 0, 0, 2, kNominal, kData, 1, 0},
        {"sub_command_1", 1, 0, 0, 2, kNominal, kData, 0, 1},
        {"total_below_index", 1, 0, 3, 2, kNominal, kData, 0, 0},
        {"candidate_invalid_timing", 1, 0, 0, 2, badSjw, kData, 0, 0},
        {"candidate_nonzero_status", 1, 7, 0, 2, kNominal, kData, 0, 0},
        {"final_0x10_invalid_data", 2, 0x10, 0, 2, kNominal, kNoData, 0, 0},
        {"final_0x11_with_data_rate", 2, 0x11, 0, 2, kNominal, kData, 0, 0},
        {"final_unknown_status", 2, 0x33, 0, 2, kNominal, kData, 0, 0},
        {"kind_3", 3, 0, 0, 2, kNominal, kData, 0, 0},
    };
    // The delta goes into both number fields of the report, so the row with delta 1 matches the
    // running scan in neither. The casts narrow the 32-bit id of the API to the 16 bits a report
    // carries.
    for (const IgnoredCase& c : cases)
        inject(fdReport(static_cast<uint16_t>(id + c.idDelta), static_cast<uint16_t>(id + c.idDelta), c.kind,
                        c.status, c.index, c.total, c.nominal, c.data, c.sub));
    // A valid report afterwards shows that everything before it was looked at and dropped.
    inject(fdReport(id, id, 1, 0, 5, 6, kNominal, kData));
    ZORVIK_FdScanResult r{};
    ASSERT_EQ(readFd(handle, id, r), ZORVIK_OK);
    EXPECT_EQ(r.kind, 1u);
    EXPECT_EQ(r.index, 5u);
    EXPECT_EQ(readFd(handle, id, r, 50), ZORVIK_TIMEOUT); // still running
    EXPECT_EQ(statistics().transmitReady, 0u);
}

TEST_F(ScanReports, NominalOnlyFinalIsReadableButCannotBeApplied)
{
    open(quietScanConfig());
    const uint32_t id = startQuietScan();
    inject(fdReport(id, id, 2, 0x11, 1, 1, kNominal, kNoData));
    ZORVIK_FdScanResult r{};
    ASSERT_EQ(readFd(handle, id, r), ZORVIK_OK);
    EXPECT_EQ(r.status, 0x11u);
    EXPECT_EQ(r.dataTiming.bitrate, 0);
    // A result without data timing cannot reopen the channel in FD mode, so the apply answers as
    // if there were no result, although the same record was just read successfully.
    EXPECT_EQ(ZORVIK_ApplyFdBaudScanResult(handle, id, 500), ZORVIK_NO_DATA);
    // The scan has ended: transmit is allowed again in this classic session.
    const ZORVIK_Frame f{0, 0x10, 0, 1, 0, 0, {1}};
    uint32_t track = 0, accepted = 0;
    EXPECT_EQ(ZORVIK_SendBatch(handle, &f, 1, &track, &accepted), ZORVIK_OK);
}

// Status 0x14 differs from the other finals here: the scan is over, but the session does not go
// back to normal traffic. Sends and both kinds of scan fail with an I/O error, while reading
// statistics still works.
TEST_F(ScanReports, ChannelClosedFinalStopsTrafficForTheSession)
{
    virtual_adapter::Config c = quietScanConfig();
    c.echo = true;
    open(c);
    const uint32_t id = startQuietScan();
    inject(fdReport(id, id, 2, 0x14, 0, 0, kNoData, kNoData));
    ZORVIK_FdScanResult r{};
    // This read also synchronises the test: once it returns, the session has taken in the final,
    // so the calls below cannot run ahead of the closed state.
    ASSERT_EQ(readFd(handle, id, r), ZORVIK_OK);
    EXPECT_EQ(r.status, 0x14u);

    const ZORVIK_Frame f{0, 0x10, 0, 1, 0, 0, {1}};
    uint32_t track = 0, accepted = 0;
    EXPECT_EQ(ZORVIK_SendBatch(handle, &f, 1, &track, &accepted), ZORVIK_ERR_IO);
    EXPECT_EQ(ZORVIK_StartBaudScan(handle), ZORVIK_ERR_IO);
    uint32_t again = 0;
    EXPECT_EQ(ZORVIK_StartFdBaudScan(handle, 0, &again, 200), ZORVIK_ERR_IO);
    EXPECT_EQ(statistics().transmitReady, 0u);
    // Frames from the bus are dropped, not counted.
    std::vector<virtual_adapter::Frame> peer(3);
    adapter->peerSend(peer);
    // There is no event to wait for when frames are to be dropped, so the test gives them time to
    // arrive before it checks that the count is still 0.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(statistics().rxFrames, 0u);
}

TEST_F(ScanReports, UnreadFinalBlocksANewScanAndOlderIdsAreUnknown)
{
    virtual_adapter::Config c;
    // With no candidates the final is the first and only record of the scan, which is why a single
    // read further down already returns kind 2.
    c.fdScanCandidates = 0;
    c.fdScanStepMs = 5;
    open(c);
    uint32_t first = 0;
    ASSERT_EQ(ZORVIK_StartFdBaudScan(handle, 0, &first, 1000), ZORVIK_OK);
    ASSERT_TRUE(eventually([&] { return statistics().transmitReady == 1; })); // the final came
    // Taken before the second start: an unchanged count of 0x18 requests afterwards shows that the
    // refusal came from the session itself and not from the adapter.
    const std::size_t requests = extendedSequences(*adapter, 0x18).size();
    uint32_t second = 0;
    EXPECT_EQ(ZORVIK_StartFdBaudScan(handle, 0, &second, 500), ZORVIK_ERR_BUSY);
    EXPECT_EQ(second, 0u);
    EXPECT_EQ(extendedSequences(*adapter, 0x18).size(), requests); // refused without asking
    ZORVIK_FdScanResult r{};
    // Reading the final is what unblocks the session; the same start that was busy a moment ago is
    // then accepted under a new id.
    ASSERT_EQ(readFd(handle, first, r), ZORVIK_OK);
    EXPECT_EQ(r.kind, 2u);
    ASSERT_EQ(ZORVIK_StartFdBaudScan(handle, 0, &second, 1000), ZORVIK_OK);
    EXPECT_NE(second, first);
    // A second scan is active now, so the old id must be told apart from it. Otherwise this read
    // could take the new scan's records and the cancel below could stop the wrong scan.
    EXPECT_EQ(readFd(handle, first, r, 0), ZORVIK_NO_DATA);
    EXPECT_EQ(ZORVIK_CancelFdBaudScan(handle, first, 200), ZORVIK_NO_DATA);
}

// The adapter's own answer to 0x16 is suppressed, so the injected reply is the only one that could
// end the call. The time-out therefore shows that matching number and command are not enough.
TEST_F(ScanReports, ReplyWithAnotherSubCommandDoesNotEndTheExchange)
{
    open(quietScanConfig());
    adapter->noReply(0x16);
    std::thread liar([&] {
        // Right number and command, wrong sub-command (1 instead of the read's 0).
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        std::vector<uint8_t> p(8, 0);
        // The first bytes hold sequence number 1, the number a new session gives its first
        // extended exchange; the byte at offset 2 is the sub-command.
        p[0] = 1;
        p[2] = 1;
        adapter->injectIn(0x81, framed(0x16, p));
    });
    ZORVIK_HardwareFilter f{};
    EXPECT_EQ(ZORVIK_GetHardwareFilter(handle, 0, &f, 300), ZORVIK_TIMEOUT);
    liar.join();
}

TEST_F(ScanReports, StartWithoutReplyStillReturnsTheScanId)
{
    open(quietScanConfig());
    adapter->noReply(0x18);
    uint32_t id = 0;
    // A time-out says only that no answer came within 100 ms; the adapter may well be scanning.
    // The id is handed out all the same, because the caller needs it to read or cancel that scan.
    EXPECT_EQ(ZORVIK_StartFdBaudScan(handle, 0, &id, 100), ZORVIK_TIMEOUT);
    ASSERT_NE(id, 0u);
    // The operation counts as running; its reports are taken under that id.
    inject(fdReport(static_cast<uint16_t>(id), static_cast<uint16_t>(id), 1, 0, 0, 1, kNominal, kData));
    ZORVIK_FdScanResult r{};
    ASSERT_EQ(readFd(handle, id, r), ZORVIK_OK);
    EXPECT_EQ(r.kind, 1u);
}

TEST_F(ScanReports, CancelRefusedWithStatus4BeforeAnyProgressEndsTheScan)
{
    open(quietScanConfig());
    adapter->noReply(0x18);
    uint32_t id = 0;
    // No reply to the start: the scan counts as running, with no progress seen yet.
    ASSERT_EQ(ZORVIK_StartFdBaudScan(handle, 0, &id, 100), ZORVIK_TIMEOUT);
    ASSERT_NE(id, 0u);
    std::thread reply([&] {
        // Request 0 is the unanswered start and request 1 the cancel, so the reply must wait for
        // the second one to learn its number. A failed ASSERT leaves just this lambda, before the
        // index below is used, and the join still completes.
        ASSERT_TRUE(eventually([&] { return extendedSequences(*adapter, 0x18).size() == 2; }));
        const uint16_t cancelSeq = extendedSequences(*adapter, 0x18)[1];
        // Kind 0 marks a direct reply, as opposed to a candidate (1) or a final (2). It carries
        // the cancel's own number, the scan's id, status 4 and sub-command 1.
        adapter->injectIn(0x81, fdReport(cancelSeq, static_cast<uint16_t>(id), 0, 4, 0, 0, kNoData, kNoData, 1));
    });
    EXPECT_EQ(ZORVIK_CancelFdBaudScan(handle, id, 2000), ZORVIK_NO_DATA);
    reply.join();
    ZORVIK_FdScanResult r{};
    EXPECT_EQ(readFd(handle, id, r, 0), ZORVIK_NO_DATA); // ended without a final record
    EXPECT_EQ(statistics().transmitReady, 1u);
    // The abandoned start number is not reused by the cancel or anything after it.
    const std::vector<uint16_t> seqs = extendedSequences(*adapter, 0x18);
    EXPECT_NE(seqs[1], seqs[0]);
}

TEST_F(ScanReports, LosingTheAdapterEndsScanReadsWaitingWithoutLimit)
{
    open(quietScanConfig());
    const uint32_t id = startQuietScan();
    ASSERT_NE(id, 0u);
    // 99 means that the call has not returned yet. Both values are checked again after a pause,
    // which shows that the reads were really waiting before the adapter is taken away.
    std::atomic<int32_t> fdRc{99};
    std::atomic<int32_t> classicRc{99};
    std::thread fdReader([&] {
        ZORVIK_FdScanResult r{};
        fdRc = ZORVIK_ReadFdBaudScan(handle, id, &r, -1);
    });
    std::thread classicReader([&] {
        ZORVIK_BaudScanResult r[4]{};
        uint32_t n = 0;
        // No classic scan was started, yet this read waits too, so the loss has to wake waiters of
        // both kinds.
        classicRc = ZORVIK_ReadBaudScan(handle, r, 4, &n, -1);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(fdRc.load(), 99);
    EXPECT_EQ(classicRc.load(), 99);
    const auto start = std::chrono::steady_clock::now();
    adapter->vanish();
    fdReader.join();
    classicReader.join();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    EXPECT_EQ(fdRc.load(), ZORVIK_ERR_NOT_CONNECTED);
    EXPECT_EQ(classicRc.load(), ZORVIK_ERR_NOT_CONNECTED);
    EXPECT_EQ(statistics().connected, 0u);
}

TEST_F(ScanReports, RefusedStartMapsItsStatusAndEndsTheOperation)
{
    open(quietScanConfig());
    adapter->noReply(0x18);
    struct Case {
        uint8_t status;
        int32_t expected;
    };
    // Statuses 1 to 4 have their own codes; 9 shows that a status outside them ends as an I/O
    // error.
    const Case cases[] = {{1, ZORVIK_ERR_INVALID_ARG}, {2, ZORVIK_ERR_INVALID_ARG}, {3, ZORVIK_ERR_BUSY},
                          {4, ZORVIK_NO_DATA},         {9, ZORVIK_ERR_IO}};
    // Number of starts already answered. In the third round it is 2, so the helper waits for three
    // requests and takes the number at index 2. It may change only after the join, because the
    // helper thread reads it by reference.
    std::size_t sent = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.status));
        // A refusal carries operation id 0; the adapter answers the start it just received.
        std::thread reply([&] {
            ASSERT_TRUE(eventually([&] { return extendedSequences(*adapter, 0x18).size() == sent + 1; }));
            const uint16_t seq = extendedSequences(*adapter, 0x18)[sent];
            adapter->injectIn(0x81, fdReport(seq, 0, 0, c.status, 0, 0, kNoData, kNoData));
        });
        // The non-zero start value makes the later check meaningful: the refused call must itself
        // have set the id to 0.
        uint32_t id = 77;
        EXPECT_EQ(ZORVIK_StartFdBaudScan(handle, 0, &id, 3000), c.expected);
        reply.join();
        ++sent;
        EXPECT_EQ(id, 0u);
        // No operation is left running: transmit is ready and the next start is admitted.
        EXPECT_EQ(statistics().transmitReady, 1u);
    }
}

} // namespace

namespace {

class ClassicScan : public SimSessionFixture {};

// The payload is three bytes: the rate in kbit/s in the first two and the status in the third,
// sent as command 0x13.
std::vector<uint8_t> autoBaudReport(uint16_t kbps, uint8_t status)
{
    std::vector<uint8_t> p(3, 0);
    put16(p, 0, kbps);
    p[2] = status;
    return framed(0x13, p);
}

// The queue holds 128 reports and makes room by discarding the oldest. Of 130 reports with rates
// 1000 to 1129, the first two go and 1002 to 1129 remain.
TEST_F(ClassicScan, KeepsTheNewest128ReportsAndDropsBusTraffic)
{
    open(quietScanConfig());
    // Reports before a scan was started are not queued.
    inject(autoBaudReport(1, 0));
    ZORVIK_BaudScanResult out[200];
    uint32_t n = 0;
    // Besides showing that the early report was not queued, this wait gives it time to be handled
    // before the scan starts, so it cannot slip into the results below.
    EXPECT_EQ(ZORVIK_ReadBaudScan(handle, out, 200, &n, 100), ZORVIK_TIMEOUT);

    ASSERT_EQ(ZORVIK_StartBaudScan(handle), ZORVIK_OK);
    // The adapter's own answer (its bus rate) arrives first.
    ASSERT_EQ(ZORVIK_ReadBaudScan(handle, out, 200, &n, 2000), ZORVIK_OK);
    ASSERT_EQ(n, 1u);
    EXPECT_EQ(out[0].bitrateKbps, 500u);

    std::vector<uint8_t> burst;
    for (uint16_t i = 0; i < 130; ++i) {
        const std::vector<uint8_t> one = autoBaudReport(static_cast<uint16_t>(1000 + i), static_cast<uint8_t>(i));
        burst.insert(burst.end(), one.begin(), one.end());
    }
    // All 130 packets go in as one run of bytes, so the receiving side also has to split them
    // correctly.
    inject(burst);
    // Traffic from the bus during the scan is dropped and not counted.
    std::vector<virtual_adapter::Frame> peer(4);
    adapter->peerSend(peer);

    ASSERT_TRUE(eventually([&] {
        // Wait until the last report has been queued before the first read.
        return adapter->pendingInBytes(0x81) == 0;
    }));
    // An empty pipe shows just that the bytes were fetched, not that the session has queued the
    // reports, hence the extra pause before the read that must find all of them.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ASSERT_EQ(ZORVIK_ReadBaudScan(handle, out, 200, &n, 0), ZORVIK_OK);
    ASSERT_EQ(n, 128u);
    for (uint32_t i = 0; i < n; ++i) {
        // For example, out[0] is 1002 with status 2 and out[127] is 1129 with status 129; a gap or
        // a swap would show at its index.
        EXPECT_EQ(out[i].bitrateKbps, 1002u + i) << i;
        EXPECT_EQ(out[i].status, 2u + i) << i;
    }
    EXPECT_EQ(statistics().rxFrames, 0u);
    // Still running for the rest of the session.
    EXPECT_EQ(ZORVIK_StartBaudScan(handle), ZORVIK_ERR_BUSY);
}

} // namespace

namespace {

class ApplyReported : public SimSessionFixture {};

TEST_F(ApplyReported, CloseEndsAWaitingApplyAndTheExchangeQueuedBehindIt)
{
    open(quietScanConfig());
    const uint32_t id = startQuietScan();
    inject(fdReport(id, id, 2, 0x10, 0, 0, kNominal, kData));
    ZORVIK_FdScanResult r{};
    ASSERT_EQ(ZORVIK_ReadFdBaudScan(handle, id, &r, 2000), ZORVIK_OK);
    // With the answer to 0x14 held back, the apply stays in its wait after sending the command,
    // which is the state the close has to break.
    adapter->holdRepliesFor(0x14);
    // Counted before the thread starts, so that the 0x14 request is recognised as a new write. The
    // byte at offset 2 of a written packet is its command.
    const std::size_t before = adapter->writes(0x02).size();
    std::atomic<int32_t> applyRc{99};
    std::atomic<int32_t> filterRc{99};
    std::thread apply([&] { applyRc = ZORVIK_ApplyFdBaudScanResult(handle, id, 20000); });
    ASSERT_TRUE(eventually([&] {
        const auto w = adapter->writes(0x02);
        return w.size() > before && w.back()[2] == 0x14;
    }));
    // An extended exchange waits for the apply (one at a time) and must not outlive the close.
    std::thread filter([&] {
        ZORVIK_HardwareFilter f{};
        filterRc = ZORVIK_GetHardwareFilter(handle, 0, &f, 20000);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(applyRc.load(), 99);
    EXPECT_EQ(filterRc.load(), 99);

    const auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(ZORVIK_Close(handle), ZORVIK_OK);
    handle = 0;
    apply.join();
    filter.join();
    // Both calls were given 20 seconds, so finishing within 10 shows that the close ended them and
    // not their own time-outs.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    EXPECT_EQ(applyRc.load(), ZORVIK_ERR_NOT_CONNECTED);
    // The filter call either found the session gone or its thread no longer running.
    EXPECT_TRUE(filterRc.load() == ZORVIK_ERR_NOT_CONNECTED || filterRc.load() == ZORVIK_ERR_INVALID_HANDLE)
        << filterRc.load();
}

// The reported jump width is lowered by one when the result is applied: 2 becomes 1 and 3 becomes
// 2. A report of 0 stays 0, where a plain subtraction in an unsigned byte would give 255.
TEST_F(ApplyReported, SjwIsOneBelowTheReportAndNeverWrapsBelowZero)
{
    struct Case {
        const char* name;
        uint8_t nominalSjw, dataSjw;
        uint8_t expectNominal, expectData;
    };
    const Case cases[] = {{"sjw_2_and_3", 2, 3, 1, 2}, {"sjw_0", 0, 0, 0, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        open(quietScanConfig());
        const uint32_t id = startQuietScan();
        Timing nominal = kNominal;
        Timing data = kData;
        nominal.sjw = c.nominalSjw;
        data.sjw = c.dataSjw;
        inject(fdReport(id, id, 2, 0x10, 0, 0, nominal, data));
        ZORVIK_FdScanResult r{};
        ASSERT_EQ(ZORVIK_ReadFdBaudScan(handle, id, &r, 2000), ZORVIK_OK);
        // The caller sees the width as reported; the adjustment happens on the way to the adapter.
        ASSERT_EQ(r.dataTiming.sjw, c.dataSjw);
        ASSERT_EQ(ZORVIK_ApplyFdBaudScanResult(handle, id, 1000), ZORVIK_OK);
        const virtual_adapter::CanState can = adapter->canState();
        EXPECT_TRUE(can.fd);
        EXPECT_EQ(can.nominalSjw, c.expectNominal);
        EXPECT_EQ(can.dataSjw, c.expectData);
        EXPECT_EQ(can.dataBitrate, kData.bitrate);
        EXPECT_EQ(can.dataTimeSeg2, kData.seg2);
        ZORVIK_DeviceInfo info{};
        ASSERT_EQ(ZORVIK_GetDeviceInfo(handle, &info), ZORVIK_OK);
        // The session was opened as classic, so mode 1 shows that its own description follows the
        // applied result and not just the adapter's state.
        EXPECT_EQ(info.mode, 1u);
        ASSERT_EQ(ZORVIK_Close(handle), ZORVIK_OK);
        handle = 0;
        // Each row needs a fresh adapter and session, since the apply has left this one in FD
        // mode.
        virtual_adapter::uninstall();
    }
}

} // namespace
