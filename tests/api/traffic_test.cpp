// Transmit and receive from the shared library against the virtual adapter.
#include "api_helpers.h"

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#ifdef _WIN32
#ifndef NOMINMAX
#define NOMINMAX
#endif
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
#else
#include <unistd.h>
#endif

using namespace apitest;

namespace {

// Each frame is sent alone with ZORVIK_SendFrame, which hands back the frame's result directly,
// and its echo is read before the next frame goes out. The receive queue therefore holds one echo
// at a time, and in[0] can be compared with the frame just sent.
TEST(ApiTraffic, EchoedFrameComesBackWithItsIdFlagsAndData)
{
    SimSession s("echo=1");
    ASSERT_EQ(s.rc, ZORVIK_OK);
    // The four frames cover a full standard frame, an extended id with 5 bytes, a frame without
    // data, and a remote request whose length of 4 comes with no data.
    const ZORVIK_Frame sent[] = {dataFrame(0x123, 8, 0, 3), dataFrame(0x1ABCDE, 5, ZORVIK_FLAG_EXTENDED, 9),
                                 dataFrame(0x7FF, 0), dataFrame(0x42, 4, ZORVIK_FLAG_REMOTE)};
    for (const ZORVIK_Frame& f : sent) {
        ZORVIK_TxResult r{};
        ASSERT_EQ(ZORVIK_SendFrame(s.handle, &f, 1000, 0, &r), ZORVIK_OK);
        EXPECT_EQ(r.status, ZORVIK_TX_ACKNOWLEDGED);
        EXPECT_NE(r.timestampUs, 0u);
        EXPECT_NE(r.trackId, 0u);
        EXPECT_EQ(r.errorCode, 0u);

        // There is room for two frames although one is expected, so a doubled echo delivered in
        // the same read shows up as n == 2.
        ZORVIK_Frame in[2]{};
        uint32_t n = 0;
        ASSERT_EQ(ZORVIK_ReceiveBatch(s.handle, in, 2, &n, 5000), ZORVIK_OK);
        ASSERT_EQ(n, 1u);
        EXPECT_EQ(in[0].id, f.id);
        EXPECT_EQ(in[0].flags, f.flags);
        EXPECT_EQ(in[0].length, f.length);
        EXPECT_EQ(in[0].channel, 0);
        EXPECT_EQ(in[0].reserved, 0);
        // A remote request keeps its length but has no payload. For 0x42 with length 4, carried is
        // 0 and all 64 bytes must be zero; for the 5-byte extended frame, bytes 5 to 63 must be
        // zero.
        const int carried = (f.flags & ZORVIK_FLAG_REMOTE) ? 0 : f.length;
        for (int i = 0; i < 64; ++i)
            ASSERT_EQ(in[0].data[i], i < carried ? f.data[i] : 0) << "byte " << i;
    }
    // Results of ZORVIK_SendFrame never show up in the result queue.
    ZORVIK_TxResult results[4];
    // Starting at 9 shows that the call itself writes 0 on a timeout, since an untouched count
    // would fail the check below.
    uint32_t n = 9;
    EXPECT_EQ(ZORVIK_ReadTxResults(s.handle, results, 4, &n, 0), ZORVIK_TIMEOUT);
    EXPECT_EQ(n, 0u);
}

TEST(ApiTraffic, TrafficFromTheMomentTheBusOpensIsReceivedFromItsFirstFrame)
{
    // The peer starts sending as the adapter opens its bus, before the open has returned: the
    // frames of that moment are the session's too. The traffic's data counts from 0.
    SimSession s("traffic=20000,realtime=0,diag_interval_ms=0");
    ASSERT_EQ(s.rc, ZORVIK_OK);
    ZORVIK_Frame in[16]{};
    uint32_t n = 0;
    ASSERT_EQ(ZORVIK_ReceiveBatch(s.handle, in, 16, &n, 5000), ZORVIK_OK);
    ASSERT_GE(n, 1u);
    uint32_t first = 0;
    std::memcpy(&first, in[0].data, sizeof first);
    EXPECT_EQ(first, 0u);
    EXPECT_EQ(statistics(s.handle).rxOverflow, 0u);
}

// Follows 25 frames through the batch path: the ids handed out on submission must come back once
// each in the result queue, and the echoes must come back in the order of sending.
TEST(ApiTraffic, BatchResultsCarryTheIssuedTrackIds)
{
    SimSession s("echo=1");
    ASSERT_EQ(s.rc, ZORVIK_OK);
    std::vector<ZORVIK_Frame> frames;
    // The lengths run through 0 to 8 and start again: i = 8 gives 8 bytes, i = 9 gives 0. The ids
    // run from 0x100 to 0x118, so the position of an echo can be told from its id.
    for (int i = 0; i < 25; ++i)
        frames.push_back(dataFrame(0x100 + i, static_cast<uint8_t>(i % 9)));
    std::vector<uint32_t> ids(frames.size());
    uint32_t accepted = 0;
    ASSERT_EQ(ZORVIK_SendBatchContinuingOnTimeout(s.handle, frames.data(), 25, ids.data(), &accepted), ZORVIK_OK);
    ASSERT_EQ(accepted, 25u);
    // A set drops duplicates, so a size of 25 proves that the issued ids differ from one another.
    const std::set<uint32_t> issued(ids.begin(), ids.end());
    EXPECT_EQ(issued.size(), 25u);
    EXPECT_EQ(issued.count(0), 0u);

    std::set<uint32_t> settled;
    ZORVIK_TxResult results[8];
    // With at most 8 results per read, 25 results take four reads or more. A read that gets
    // nothing for 5 s ends the test through the ASSERT, so a lost result cannot keep the loop
    // running.
    while (settled.size() < 25) {
        uint32_t n = 0;
        ASSERT_EQ(ZORVIK_ReadTxResults(s.handle, results, 8, &n, 5000), ZORVIK_OK);
        ASSERT_GE(n, 1u);
        ASSERT_LE(n, 8u);
        for (uint32_t i = 0; i < n; ++i) {
            EXPECT_EQ(results[i].status, ZORVIK_TX_ACKNOWLEDGED);
            EXPECT_TRUE(issued.count(results[i].trackId)) << results[i].trackId;
            // insert reports false for an id that is already in the set. Without this check a
            // repeated result would be absorbed silently.
            EXPECT_TRUE(settled.insert(results[i].trackId).second) << "result twice";
        }
    }
    const ZORVIK_Statistics st = statistics(s.handle);
    EXPECT_EQ(st.txSubmitted, 25u);
    EXPECT_EQ(st.txAcknowledged, 25u);
    EXPECT_GT(st.usbWritesRequested, 0u);
    EXPECT_EQ(st.usbWritesRequested, st.usbWritesSucceeded);
    EXPECT_EQ(st.transmitReady, 1u);

    // The echoed frames are queued in order; capacity 1 takes only the oldest.
    ZORVIK_Frame one[1];
    uint32_t n = 0;
    // Results and echoes arrive through separate queues, so having 25 results does not mean the
    // echoes are there. The wait is needed because the reads below use a timeout of 0.
    ASSERT_TRUE(eventually([&] { return statistics(s.handle).rxQueued == 25; }));
    ASSERT_EQ(ZORVIK_ReceiveBatch(s.handle, one, 1, &n, 0), ZORVIK_OK);
    EXPECT_EQ(one[0].id, 0x100u);
    ZORVIK_DetailedFrame detailed[30];
    ASSERT_EQ(ZORVIK_ReceiveDetailed(s.handle, detailed, 30, &n, 0), ZORVIK_OK);
    // Both receive calls take from the same queue: the single read removed 0x100, which leaves 24
    // frames, from 0x101 at index 0 to 0x118 at index 23.
    ASSERT_EQ(n, 24u);
    EXPECT_EQ(detailed[0].frame.id, 0x101u);
    EXPECT_EQ(detailed[23].frame.id, 0x100u + 24);
    for (uint32_t i = 0; i < n; ++i)
        for (int b = 0; b < 6; ++b)
            ASSERT_EQ(detailed[i].reserved[b], 0);
    EXPECT_EQ(ZORVIK_ReceiveBatch(s.handle, one, 1, &n, 0), ZORVIK_TIMEOUT);
}

// Checks that the three reading calls report an empty queue as a timeout, and that a timeout above
// zero is really waited out.
TEST(ApiTraffic, EmptyQueuesTimeOut)
{
    SimSession s("echo=0");
    ASSERT_EQ(s.rc, ZORVIK_OK);
    ZORVIK_Frame frames[1];
    ZORVIK_TxResult results[1];
    ZORVIK_BaudScanResult scans[1];
    uint32_t n = 7;
    EXPECT_EQ(ZORVIK_ReceiveBatch(s.handle, frames, 1, &n, 0), ZORVIK_TIMEOUT);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(ZORVIK_ReceiveBatch(s.handle, frames, 1, &n, 50), ZORVIK_TIMEOUT);
    // The bound is 45 ms for a wait of 50 ms, to leave some room for timer rounding.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(45));
    EXPECT_EQ(ZORVIK_ReadTxResults(s.handle, results, 1, &n, 0), ZORVIK_TIMEOUT);
    EXPECT_EQ(ZORVIK_ReadBaudScan(s.handle, scans, 1, &n, 10), ZORVIK_TIMEOUT);
    EXPECT_EQ(n, 0u);
}

// One row of the frame check table: a frame and the return code that ZORVIK_SendBatch must give
// for a batch containing it, for both kinds of session.
struct FrameCase {
    const char* name;
    ZORVIK_Frame frame;
    int32_t classic; // expected in a classic session
    int32_t fd;      // expected in a CAN FD session
};

// The rows sit on both sides of the limits: id 0x1FFFFFFF against 0x20000000, remote length 8
// against 9. The session kind matters as well: a classic data frame is refused in a CAN FD session
// and a CAN FD frame in a classic one, while remote_8 is the one row accepted in both.
std::vector<FrameCase> frameCases()
{
    const int32_t A = ZORVIK_ERR_INVALID_ARG;
    const int32_t OK = ZORVIK_OK;
    // The frame is taken by value, so the channel is changed in a copy that is then returned into
    // the table.
    auto withChannel = [](ZORVIK_Frame f, uint8_t c) { f.channel = c; return f; };
    return {
        {"classic_data_8", dataFrame(0x123, 8), OK, A},
        {"esi_flag", dataFrame(0x123, 8, 0x10), A, A},
        {"error_flag", dataFrame(0x123, 8, 0x20), A, A},
        {"standard_id_0x800", dataFrame(0x800, 1), A, A},
        {"extended_id_max", dataFrame(0x1FFFFFFF, 1, ZORVIK_FLAG_EXTENDED), OK, A},
        {"extended_id_over", dataFrame(0x20000000, 1, ZORVIK_FLAG_EXTENDED), A, A},
        {"channel_1", withChannel(dataFrame(0x1, 1), 1), A, A},
        {"classic_length_9", dataFrame(0x1, 9), A, A},
        {"brs_without_fd", dataFrame(0x1, 8, ZORVIK_FLAG_BRS), A, A},
        {"fd_64", dataFrame(0x1, 64, ZORVIK_FLAG_FD), A, OK},
        {"fd_brs_12", dataFrame(0x1, 12, ZORVIK_FLAG_FD | ZORVIK_FLAG_BRS), A, OK},
        {"fd_length_9", dataFrame(0x1, 9, ZORVIK_FLAG_FD), A, A},
        {"fd_length_65", dataFrame(0x1, 65, ZORVIK_FLAG_FD), A, A},
        {"remote_with_fd", dataFrame(0x1, 4, ZORVIK_FLAG_REMOTE | ZORVIK_FLAG_FD), A, A},
        {"remote_8", dataFrame(0x1, 8, ZORVIK_FLAG_REMOTE), OK, OK},
        {"remote_9", dataFrame(0x1, 9, ZORVIK_FLAG_REMOTE), A, A},
    };
}

// Runs the whole table in one session, so a refused batch must also leave the session usable for
// the rows after it. The submitted count carries over from row to row: it grows by 3 for an
// accepted batch and stays put for a refused one, ending at 9 in either kind of session.
void checkFrameTable(bool fdSession)
{
    SimSession s("echo=0", fdSession ? fdConfig() : classicConfig());
    ASSERT_EQ(s.rc, ZORVIK_OK);
    uint64_t submitted = 0;
    for (const FrameCase& c : frameCases()) {
        SCOPED_TRACE(c.name);
        const int32_t expected = fdSession ? c.fd : c.classic;
        // The case frame placed third in a batch: a bad one refuses the whole batch.
        ZORVIK_Frame good = fdSession ? dataFrame(0x10, 8, ZORVIK_FLAG_FD) : dataFrame(0x10, 8);
        // The two leading frames have to be valid for the session kind; otherwise a refusal would
        // say nothing about the frame under test.
        ZORVIK_Frame batch[3] = {good, good, c.frame};
        uint32_t ids[3]{};
        // The count starts at 99, so a refusal passes only if the call sets it to 0.
        uint32_t accepted = 99;
        EXPECT_EQ(ZORVIK_SendBatch(s.handle, batch, 3, ids, &accepted), expected);
        if (expected == ZORVIK_OK) {
            EXPECT_EQ(accepted, 3u);
            submitted += 3;
        } else {
            EXPECT_EQ(accepted, 0u);
        }
        // This catches a batch that is refused but whose two good frames were still let in.
        EXPECT_EQ(statistics(s.handle).txSubmitted, submitted);
    }
}

TEST(ApiTraffic, FrameChecksInAClassicSession)
{
    checkFrameTable(false);
}

TEST(ApiTraffic, FrameChecksInAnFdSession)
{
    checkFrameTable(true);
}

// A frame is admitted only while there is room for its result. With room for 4, an offer of 6
// gives 4 accepted and ZORVIK_PARTIAL; reading 2 results makes room for 2 more, which brings the
// total to 6.
TEST(ApiTraffic, AdmissionIsBoundedByResultRoom)
{
    // Slow acknowledgements keep the first batch in flight while the second is offered.
    SimSession s("echo=0", classicConfig(0, 4));
    ASSERT_EQ(s.rc, ZORVIK_OK);
    std::vector<ZORVIK_Frame> frames(6, dataFrame(0x50, 2));
    uint32_t ids[6]{};
    uint32_t accepted = 0;
    EXPECT_EQ(ZORVIK_SendBatch(s.handle, frames.data(), 6, ids, &accepted), ZORVIK_PARTIAL);
    EXPECT_EQ(accepted, 4u);
    // From here on the room is taken up by unread results and no longer by frames in flight, which
    // is the case the next sends are meant to meet.
    ASSERT_TRUE(eventually([&] { return statistics(s.handle).txResultsQueued == 4; }));

    // The second round shows that a send which got nothing in does not change the room. A full
    // queue is reported as ZORVIK_PARTIAL with 0 accepted, not as an error.
    for (int round = 0; round < 2; ++round) {
        EXPECT_EQ(ZORVIK_SendBatch(s.handle, frames.data(), 1, ids, &accepted), ZORVIK_PARTIAL);
        EXPECT_EQ(accepted, 0u);
    }
    ZORVIK_TxResult results[2];
    uint32_t n = 0;
    ASSERT_EQ(ZORVIK_ReadTxResults(s.handle, results, 2, &n, 0), ZORVIK_OK);
    EXPECT_EQ(n, 2u);
    EXPECT_EQ(ZORVIK_SendBatch(s.handle, frames.data(), 6, ids, &accepted), ZORVIK_PARTIAL);
    EXPECT_EQ(accepted, 2u);
    EXPECT_EQ(statistics(s.handle).txSubmitted, 6u);
}

// The folder of this test program, where the library writes its per-application reports. This
// suite has no Qt of its own, so the platform is asked directly.
std::filesystem::path executableDir()
{
#ifdef _WIN32
    // 32768 wide characters hold the longest path Windows supports, including its terminator.
    std::wstring buffer(32768, L'\0');
    const DWORD n = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    // The call returns 0 on failure and the buffer size when the path was cut off. In both cases
    // the current directory is used.
    if (n == 0 || n >= buffer.size())
        return ".";
    // The unused zeros are cut away, as they would otherwise become part of the path.
    buffer.resize(n);
    return std::filesystem::path(buffer).parent_path();
#else
    char buffer[4096];
    // readlink writes no terminator, so the string below is built from the returned length.
    const ssize_t n = readlink("/proc/self/exe", buffer, sizeof buffer - 1);
    if (n <= 0)
        return ".";
    return std::filesystem::path(std::string(buffer, static_cast<std::size_t>(n))).parent_path();
#endif
}

// A batch frame without an acknowledgement must settle by itself after about 5 s, with the same
// error in its result and in ZORVIK_GetLastTxError, and must leave a report on disk.
TEST(ApiTraffic, MissingAcknowledgementTimesOutWithError121)
{
    const std::filesystem::path logPath = executableDir() / "usb-ack-timeout.log";
    std::error_code ignored;
    // A report left by an earlier run would satisfy the check at the end, so it is removed before
    // the session opens. The error_code overload keeps a failed removal from throwing.
    std::filesystem::remove(logPath, ignored);
    SimSession s("drop_ack_every=1");
    ASSERT_EQ(s.rc, ZORVIK_OK);
    const ZORVIK_Frame f = dataFrame(0x77, 8);
    uint32_t id = 0;
    uint32_t accepted = 0;
    const auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(ZORVIK_SendBatch(s.handle, &f, 1, &id, &accepted), ZORVIK_OK);
    ZORVIK_TxResult r{};
    uint32_t n = 0;
    // The 20 s wait is well above the acknowledgement time, so a slow machine does not turn a late
    // result into a failure.
    ASSERT_EQ(ZORVIK_ReadTxResults(s.handle, &r, 1, &n, 20000), ZORVIK_OK);
    const auto elapsed = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(r.trackId, id);
    EXPECT_EQ(r.status, ZORVIK_TX_NOT_ACKNOWLEDGED);
    EXPECT_EQ(r.errorCode, 121u);
    EXPECT_GE(elapsed, std::chrono::milliseconds(4500));
    uint32_t error = 0;
    EXPECT_EQ(ZORVIK_GetLastTxError(s.handle, &error), ZORVIK_OK);
    EXPECT_EQ(error, 121u);
    EXPECT_EQ(statistics(s.handle).txOtherResults, 1u);
    // The report is written by the transport side around the time the result is delivered.
    EXPECT_TRUE(eventually(
        [&] {
            // The file may exist before its text has been written, so the poll also asks for a
            // first character.
            std::ifstream log(logPath);
            return log.good() && log.peek() != std::ifstream::traits_type::eof();
        },
        5000))
        << "no report in usb-ack-timeout.log beside the executable";
}

TEST(ApiTraffic, AFrameWhoseLastWriteTimedOutStopsThePipelineAtItsDeadline)
{
    // Sent to continue on time-outs, but its acknowledgements never come and its fifth write, the
    // last retransmission, times out: it has no isolated time-out, so at its deadline it is not
    // acknowledged and the whole pipeline stops with the write's error.
    SimSession s("realtime=0,drop_ack_every=1,write_timeout_every=5");
    ASSERT_EQ(s.rc, ZORVIK_OK);
    const ZORVIK_Frame f = dataFrame(0x78, 8);
    uint32_t id = 0;
    uint32_t accepted = 0;
    ASSERT_EQ(ZORVIK_SendBatchContinuingOnTimeout(s.handle, &f, 1, &id, &accepted), ZORVIK_OK);
    ZORVIK_TxResult r{};
    uint32_t n = 0;
    ASSERT_EQ(ZORVIK_ReadTxResults(s.handle, &r, 1, &n, 20000), ZORVIK_OK);
    EXPECT_EQ(r.trackId, id);
    EXPECT_EQ(r.status, ZORVIK_TX_NOT_ACKNOWLEDGED);
    EXPECT_EQ(r.errorCode, 121u);
    EXPECT_EQ(r.retries, 4);
    uint32_t error = 0;
    EXPECT_EQ(ZORVIK_GetLastTxError(s.handle, &error), ZORVIK_OK);
    EXPECT_EQ(error, 121u);
    EXPECT_TRUE(eventually([&] { return statistics(s.handle).transmitReady == 0; }, 5000));
    EXPECT_EQ(statistics(s.handle).usbWriteFailures, 1u);
    EXPECT_EQ(ZORVIK_SendBatchContinuingOnTimeout(s.handle, &f, 1, &id, &accepted), ZORVIK_ERR_IO);
    EXPECT_EQ(accepted, 0u);
}

TEST(ApiTraffic, CancelReturnsQueuedFramesAsCancelled)
{
    // Acknowledgements never come, so after the first window of 10 the rest stay queued.
    SimSession s("drop_ack_every=1");
    ASSERT_EQ(s.rc, ZORVIK_OK);
    std::vector<ZORVIK_Frame> frames(40, dataFrame(0x60, 8));
    std::vector<uint32_t> ids(40);
    uint32_t accepted = 0;
    ASSERT_EQ(ZORVIK_SendBatch(s.handle, frames.data(), 40, ids.data(), &accepted), ZORVIK_OK);
    // The pause gives the first window time to leave the queue, so that the cancel meets both sent
    // and queued frames.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ASSERT_EQ(ZORVIK_CancelTx(s.handle), ZORVIK_OK);
    const ZORVIK_Statistics st = statistics(s.handle);
    // Everything still queued came back before the call returned; what was sent is unaffected.
    EXPECT_GE(st.txCancelled, 20u);
    // The two counts agree because no result has been read yet and the sent frames are still
    // inside their 5 s acknowledgement time, which leaves the cancelled frames as the only
    // results.
    EXPECT_EQ(st.txResultsQueued, st.txCancelled);
    EXPECT_EQ(st.txAcknowledged, 0u);
}

// One thread sends and one waits without limit while the adapter disappears after 400 ms. Both
// must end with ZORVIK_ERR_NOT_CONNECTED, and the counters must still add up afterwards.
TEST(ApiTraffic, UnplugUnderLoadEndsEveryWaiterAndKeepsWhatWasQueued)
{
    SimSession s("echo=1,traffic=3000,unplug_after_ms=400");
    ASSERT_EQ(s.rc, ZORVIK_OK);
    const ZORVIK_Handle h = s.handle;
    std::atomic<uint64_t> acceptedTotal{0};
    // 99 is not the code either thread is expected to end with, so a thread that stored nothing is
    // noticed.
    std::atomic<int32_t> senderEnd{99};
    std::atomic<int32_t> waiterEnd{99};
    std::thread sender([&] {
        std::vector<ZORVIK_Frame> frames(16, dataFrame(0x99, 8));
        uint32_t ids[16];
        for (;;) {
            uint32_t accepted = 0;
            const int32_t rc = ZORVIK_SendBatch(h, frames.data(), 16, ids, &accepted);
            // The count is added before the return code is looked at, so frames accepted by the
            // last call are included in the comparison with txSubmitted.
            acceptedTotal += accepted;
            if (rc < 0) {
                senderEnd = rc;
                return;
            }
            // Reading the results keeps their room from filling up, which would stop further
            // frames from being accepted.
            ZORVIK_TxResult results[64];
            uint32_t n = 0;
            ZORVIK_ReadTxResults(h, results, 64, &n, 0);
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    });
    std::thread waiter([&] {
        ZORVIK_BaudScanResult r;
        uint32_t n = 0;
        // No scan runs, so this waits without limit until the adapter is gone.
        for (;;) {
            const int32_t rc = ZORVIK_ReadBaudScan(h, &r, 1, &n, -1);
            if (rc != ZORVIK_OK) {
                waiterEnd = rc;
                return;
            }
        }
    });
    // Both threads must be finished before the statistics are taken, or acceptedTotal could still
    // change. A waiter that was not released would hang here.
    sender.join();
    waiter.join();
    EXPECT_EQ(senderEnd.load(), ZORVIK_ERR_NOT_CONNECTED);
    EXPECT_EQ(waiterEnd.load(), ZORVIK_ERR_NOT_CONNECTED);

    // Taken before the queue is drained, because rxQueued is compared below with the number of
    // frames read out.
    const ZORVIK_Statistics st = statistics(h);
    EXPECT_EQ(st.connected, 0u);
    EXPECT_EQ(st.transmitReady, 0u);
    EXPECT_EQ(st.txSubmitted, acceptedTotal.load());
    // Every accepted frame has its result.
    EXPECT_EQ(st.txAcknowledged + st.txFailed + st.txCancelled + st.txOtherResults, st.txSubmitted);

    // Queued frames stay readable, then -5.
    std::vector<ZORVIK_Frame> in(4096);
    uint64_t drained = 0;
    uint32_t n = 0;
    int32_t rc = 0;
    // The timeout of -1 also proves that an empty queue returns at once after the unplug and does
    // not wait for frames that cannot come.
    while ((rc = ZORVIK_ReceiveBatch(h, in.data(), 4096, &n, -1)) == ZORVIK_OK)
        drained += n;
    EXPECT_EQ(rc, ZORVIK_ERR_NOT_CONNECTED);
    EXPECT_EQ(drained, st.rxQueued);
    EXPECT_GT(st.rxFrames, 0u);
    s.close();

    // Once an adapter is present again, a new session works.
    useSimulator("echo=1");
    const ZORVIK_Config config = classicConfig();
    ZORVIK_Handle again = 0;
    ASSERT_EQ(ZORVIK_Open(nullptr, &config, &again), ZORVIK_OK);
    const ZORVIK_Frame f = dataFrame(0x5, 1);
    ZORVIK_TxResult r{};
    EXPECT_EQ(ZORVIK_SendFrame(again, &f, 1000, 0, &r), ZORVIK_OK);
    EXPECT_EQ(r.status, ZORVIK_TX_ACKNOWLEDGED);
    EXPECT_EQ(ZORVIK_Close(again), ZORVIK_OK);
}

} // namespace

namespace {

TEST(ApiTraffic, SendFrameUsesItsOwnAcknowledgementTimeAndRetries)
{
    SimSession s("drop_ack_every=1");
    ASSERT_EQ(s.rc, ZORVIK_OK);
    const ZORVIK_Frame f = dataFrame(0x31, 4);
    ZORVIK_TxResult r{};
    const auto start = std::chrono::steady_clock::now();
    // The call itself succeeds although the frame was not acknowledged; the outcome is in r. Two
    // retries after the first attempt make three attempts, 600 ms in total, and the lower bound of
    // 550 ms leaves a little slack.
    ASSERT_EQ(ZORVIK_SendFrame(s.handle, &f, 200, 2, &r), ZORVIK_OK);
    const auto elapsed = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(r.status, ZORVIK_TX_NOT_ACKNOWLEDGED);
    EXPECT_EQ(r.errorCode, 121u);
    EXPECT_EQ(r.retries, 2);
    EXPECT_EQ(r.timestampUs, 0u);
    // Three attempts of 200 ms each, not the 5 s rule of batch sends.
    EXPECT_GE(elapsed, std::chrono::milliseconds(550));
    EXPECT_LT(elapsed, std::chrono::milliseconds(4500));
    // One submitted frame, however often it went out.
    EXPECT_EQ(statistics(s.handle).txSubmitted, 1u);
}

} // namespace
