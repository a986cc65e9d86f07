// The IN 0x82 stream parser and the IN 0x82 worker.
#include "rx_fixture.h"
#include "loop_watch.h"

namespace virtual_adapter = drivers::virtual_adapter;

using namespace rxtest;

namespace {

// These tests check the IN 0x82 path at two levels. The first two feed bytes straight into
// processCmdResponse with no device opened, so the cutting of the stream can be checked chunk by
// chunk. The others open the virtual adapter with legacyIn set and inject data, so that the worker
// thread does the reading, including when its wait, collect or read fails. Results are observed
// through the received recorder, the discard log, the read trace, the statistics and the text log.
class LegacyInTest : public RxTest {
protected:
    // Setting legacyIn is what makes openDevice start the IN 0x82 worker; the rest stays as in the
    // quiet configuration.
    static virtual_adapter::Config withLegacyIn()
    {
        virtual_adapter::Config c = testsupport::quietConfig();
        c.legacyIn = true;
        return c;
    }

    // Runs the parser on the test's own thread. The checks that follow read the results without
    // waiting, so they rely on the parse being finished when the call returns.
    void feed(const Bytes& bytes)
    {
        dev->processCmdResponse(reinterpret_cast<const unsigned char*>(bytes.constData()),
                                static_cast<unsigned long>(bytes.size()));
    }
};

// One record the discard log must hold. A run of bad bytes can give two of these when its parts
// are rejected for different reasons.
struct Expected {
    const char* reason;
    Bytes bytes;
};

struct StreamCase {
    const char* name;
    std::vector<Bytes> chunks;           // fed one call each
    std::vector<Expected> discards;      // in order
    // Acknowledgement packets do not appear here: the cases built on one expect an empty list and
    // a count in acks.
    std::vector<quint8> replyCodes;      // cmdResponseReceived, in order
    // Counts entries, not packets: the one packet used below carries two entries and so gives 2.
    int acks;                            // mcuAckReceived
    int left;                            // bytes left in commandRxBuffer
};

} // namespace

TEST_F(LegacyInTest, StreamIsCutIntoPacketsAndBadBytesAreReported)
{
    const Bytes open = framed(0x14, fromHex("01"));
    const Bytes info = framed(0x12, fromHex("0123456789ab010203"));
    const Bytes ack = ackPacket(100, {{1, 0, 0}, {2, 0, 5}});
    // Contains neither 5a nor a5, so no position in it can pass for the start of a sync.
    const Bytes garbage10 = fromHex("00112233445566778899");

    // A rejected header costs only its first byte, after which the search for a sync resumes. In
    // 5a a5 77 the code 77 is unknown: 5a is reported as unknown_command, then a5 77 as
    // sync_mismatch, because the next sync starts right behind them. Garbage followed by a reply
    // is dropped whole (10 bytes), but garbage alone loses only 8: 88 99 stay buffered, since a
    // packet's start could still be arriving.
    const std::vector<StreamCase> cases = {
        {"ten garbage bytes, then a reply", {garbage10 + open}, {{"sync_mismatch", garbage10}}, {0x14}, 0, 0},
        {"reply split byte by byte",
         [&] {
             // One chunk per byte, so every possible split point inside the packet is crossed. No
             // byte may be discarded while the packet is still incomplete.
             std::vector<Bytes> v;
             for (char c : info)
                 v.push_back(Bytes(1, c));
             return v;
         }(),
         {},
         {0x12},
         0,
         0},
        {"unknown code after a sync",
         {fromHex("5aa577") + open},
         {{"unknown_command", fromHex("5a")}, {"sync_mismatch", fromHex("a577")}},
         {0x14},
         0,
         0},
        {"acknowledgement with a bad length",
         {fromHex("5aa5310700000000000102") + ack},
         {{"invalid_ack_length", fromHex("5a")}, {"sync_mismatch", fromHex("a5310700000000000102")}},
         {},
         2,
         0},
        {"acknowledgement waits for its length field", {ack.left(8)}, {}, {}, 0, 8},
        {"acknowledgement completed later", {ack.left(8), ack.mid(8)}, {}, {}, 2, 0},
        {"extended reply with an impossible length",
         {fromHex("5aa5161200") + open},
         {{"unknown_command", fromHex("5a")}, {"sync_mismatch", fromHex("a5161200")}},
         {0x14},
         0,
         0},
        {"no sync at all keeps the last two bytes", {garbage10}, {{"sync_mismatch", garbage10.left(8)}}, {}, 0, 2},
        {"two replies in one read", {open + info}, {}, {0x14, 0x12}, 0, 0},
    };

    for (const StreamCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from a closed device with an empty buffer and a fresh log.
        dev->stop(); // empties the buffer (reporting what it held)
        // Must come after the stop. The case "no sync at all" leaves two bytes buffered, and the
        // record that stop writes for them would otherwise count against the next case.
        QFile::remove(discardLogPath());
        dev->resetDiagnosticsForTesting();
        {
            std::lock_guard<std::mutex> lock(received.mutex);
            received.replies.clear();
            received.acks.clear();
        }

        for (const Bytes& chunk : c.chunks)
            feed(chunk);

        const std::vector<DiscardRecord> records = discards();
        // Fatal on purpose: the loop below indexes c.discards by the record number and would run
        // past its end if there were more records than expected.
        ASSERT_EQ(records.size(), c.discards.size());
        for (size_t i = 0; i < records.size(); ++i) {
            SCOPED_TRACE(i);
            EXPECT_EQ(records[i].reason, QString::fromLatin1(c.discards[i].reason));
            EXPECT_EQ(records[i].endpoint, QStringLiteral("82"));
            EXPECT_EQ(records[i].data, hexSpaced(c.discards[i].bytes));
            EXPECT_EQ(records[i].kind, QStringLiteral("parser_discard"));
        }
        std::vector<quint8> codes;
        for (const auto& r : received.replies)
            codes.push_back(r.first);
        EXPECT_EQ(codes, c.replyCodes);
        EXPECT_EQ(int(received.acks.size()), c.acks);
        EXPECT_EQ(dev->commandReadState().bufferedBytes, c.left);
    }
    // Acknowledgements that came this way are counted for IN 0x82.
    EXPECT_EQ(dev->receiveStatistics().ACK82, 4u);
    // The total runs across all cases: 2 from the bad length case and 2 from the one completed
    // later make 4, so the reset between cases must leave this counter alone.
    EXPECT_EQ(dev->receiveStatistics().ACK81, 0u);
}

TEST_F(LegacyInTest, EveryReadIsTracedAndMeasured)
{
    const Bytes open = framed(0x14, fromHex("01"));
    feed(open);
    feed(Bytes());
    dev->processCmdResponse(nullptr, 5);

    const std::vector<QByteArray> reads = traceReads(0x82);
    // Three calls but one trace entry: neither the empty chunk nor the null pointer with a length
    // of 5 counts as a read.
    ASSERT_EQ(reads.size(), 1u);
    EXPECT_EQ(reads[0], open);
    EXPECT_EQ(dev->receiveStatistics().maxRxLength, 10u);
    EXPECT_TRUE(log.contains(QStringLiteral("[USB RX] 最大接收长度=10 字节，端点=0x82（单次 USB 读取）")));
}

TEST_F(LegacyInTest, WorkerReportsGarbageOnceAndDispatchesTheReplyAfterIt)
{
    ASSERT_NO_FATAL_FAILURE(openDevice(withLegacyIn()));
    ASSERT_TRUE(waitForLog("[0x82-THREAD] 命令与 ACK 专属接收线程已启动, TID:"));
    // The line ends in a thread id that differs per run, so it is looked up by its prefix. With no
    // match, value(0) yields an empty string.
    EXPECT_EQ(log.levelOf(log.startingWith("[0x82-THREAD] 命令与 ACK 专属接收线程已启动, TID:").value(0)),
              int(QtInfoMsg));

    const Bytes garbage = fromHex("00112233445566778899");
    inject(0x82, garbage + framed(0x14, fromHex("01")));
    ASSERT_TRUE(received.waitFor([&] { return !received.replies.empty(); })) << log.dump().toStdString();

    {
        std::lock_guard<std::mutex> lock(received.mutex);
        ASSERT_EQ(received.replies.size(), 1u);
        EXPECT_EQ(received.replies[0].first, 0x14);
        // The recorded reply starts with the command code: 14, then the payload 01, without the
        // framing around them.
        EXPECT_EQ(received.replies[0].second, fromHex("1401"));
    }
    // Read without a wait: the garbage precedes the reply in the stream, so its record has to be
    // written before the reply is dispatched.
    const std::vector<DiscardRecord> records = discards();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].reason, QStringLiteral("sync_mismatch"));
    EXPECT_EQ(records[0].endpoint, QStringLiteral("82"));
    EXPECT_EQ(records[0].totalBytes, 10);
    EXPECT_EQ(records[0].data, hexSpaced(garbage));

    // Acknowledgements on this pipe are booked for it.
    inject(0x82, ackPacket(0x40, {{9, 0, 1}, {10, 0, 2}, {11, 0, 3}}));
    ASSERT_TRUE(received.waitFor([&] { return received.acks.size() == 3; }));
    EXPECT_EQ(dev->receiveStatistics().ACK82, 3u);
    EXPECT_EQ(dev->receiveStatistics().ACK81, 0u);

    dev->stop();
    // Checked directly after stop, which therefore has to return only once the worker has ended.
    EXPECT_TRUE(log.contains(QStringLiteral("[0x82-THREAD] 命令与 ACK 专属接收线程已退出.")));
    EXPECT_FALSE(dev->hasCommandWorker());
}

TEST_F(LegacyInTest, AbnormalWaitResultAfterAReplyStillDispatchesIt)
{
    // The worker's read completed with a reply, and the wait for it still says it failed: the
    // cancel finds the read done, and the reply reaches its command.
    const auto watcher = LoopWatch::watch(dev, virtual_adapter::driver().table);
    ASSERT_TRUE(watcher);
    ASSERT_NO_FATAL_FAILURE(openDevice(withLegacyIn()));
    ASSERT_TRUE(testsupport::eventually([&] { return watcher->pending82.load(); }, 5000, testsupport::runEvents))
        << "the worker's first read never became pending";
    // Armed only now that a read is pending, so the failure falls on the wait that the injected
    // reply ends.
    watcher->failNextWake82 = true;
    inject(0x82, framed(0x14, fromHex("01")));

    // Waiting for the warning first proves that the abnormal path was taken; the reply alone would
    // also arrive through a normal wait.
    ASSERT_TRUE(waitForLog("[0x82-WARN] 等待异常:")) << log.dump().toStdString();
    ASSERT_TRUE(received.waitFor([&] { return !received.replies.empty(); })) << log.dump().toStdString();
    std::lock_guard<std::mutex> lock(received.mutex);
    EXPECT_EQ(received.replies[0].second, fromHex("1401"));
}

TEST_F(LegacyInTest, WorkerSurvivesReadAndCollectFailures)
{
    // The collect failure below needs the read the worker waits for.
    const auto readPending = notePendingReads(0x82);
    ASSERT_NO_FATAL_FAILURE(openDevice(withLegacyIn()));
    ASSERT_TRUE(waitForLog("[0x82-THREAD] 命令与 ACK 专属接收线程已启动"));
    ASSERT_TRUE(testsupport::eventually([&] { return readPending->load(); }, 5000, testsupport::runEvents))
        << "the worker's first read never became pending";

    // The worker's first read is pending: the collect of that read fails when data arrives.
    adapterPtr->failNext(virtual_adapter::Op::Collect82, 31);
    inject(0x82, framed(0x20, fromHex("00")));
    ASSERT_TRUE(waitForLog("[0x82-ERR] WinUsb_GetOverlappedResult 失败, Error:")) << log.dump().toStdString();
    // Comparing the whole list also checks that the failure was logged exactly once.
    EXPECT_EQ(log.startingWith("[0x82-ERR] WinUsb_GetOverlappedResult"),
              QStringList{"[0x82-ERR] WinUsb_GetOverlappedResult 失败, Error: 31"});

    // Then the read issued after the next completed one fails at once.
    adapterPtr->failNext(virtual_adapter::Op::ReadPipe82, 31);
    // This frame completes the read already pending; the armed error then meets the next ReadPipe
    // call.
    inject(0x82, framed(0x20, fromHex("01")));
    ASSERT_TRUE(waitForLog("[0x82-ERR] WinUsb_ReadPipe 失败!")) << log.dump().toStdString();
    EXPECT_EQ(log.startingWith("[0x82-ERR] WinUsb_ReadPipe"),
              QStringList{"[0x82-ERR] WinUsb_ReadPipe 失败! PipeId: 0x82, Error: 31"});
    EXPECT_EQ(log.levelOf("[0x82-ERR] WinUsb_ReadPipe 失败! PipeId: 0x82, Error: 31"), int(QtWarningMsg));

    // Still reading, and never a disconnection from this worker.
    inject(0x82, framed(0x14, fromHex("01")));
    ASSERT_TRUE(received.waitFor([&] { return !received.replies.empty(); })) << log.dump().toStdString();
    std::lock_guard<std::mutex> lock(received.mutex);
    EXPECT_TRUE(received.disconnects.empty());
}
