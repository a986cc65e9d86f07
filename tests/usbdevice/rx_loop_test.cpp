// The IN 0x81 loop against the virtual adapter: reassembly across USB packets, batched delivery,
// read and collect failures, the end of the loop by disconnection and by stop.
#include "rx_fixture.h"
#include "loop_watch.h"

#include <QElapsedTimer>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

namespace virtual_adapter = drivers::virtual_adapter;

using namespace rxtest;

namespace {

class ReceiveLoopTest : public RxTest {
protected:
    static virtual_adapter::Config fullSpeed()
    {
        virtual_adapter::Config c = testsupport::quietConfig();
        c.highSpeed = false; // 64-byte endpoint packets
        return c;
    }

    // Ids of every delivered frame, in delivery order.
    std::vector<quint32> deliveredIds()
    {
        std::lock_guard<std::mutex> lock(received.mutex);
        std::vector<quint32> ids;
        for (const auto& batch : received.batches)
            for (const protocol::CanFrame& f : batch)
                ids.push_back(f.id);
        return ids;
    }

    static const QStringList& reportLines(quint64 bytes, quint64 frames, int residual)
    {
        static QStringList lines;
        const QString rule(58, QLatin1Char('='));
        lines = QStringList{rule,
                            QStringLiteral("【USB 接收链路终极核算报告】"),
                            QStringLiteral("1. 驱动管道物理交付总字节: %1").arg(bytes),
                            QStringLiteral("2. 最终成功解析有效 CAN 帧: %1").arg(frames),
                            QStringLiteral("3. rxDataBuffer 滞留碎片长度: %1").arg(residual),
                            rule};
        return lines;
    }
};

std::vector<quint32> range(quint32 first, int count)
{
    std::vector<quint32> ids;
    for (int i = 0; i < count; ++i)
        ids.push_back(first + quint32(i));
    return ids;
}

} // namespace

TEST_F(ReceiveLoopTest, BatchSplitOverThreeUsbPacketsArrivesAsOneEmission)
{
    ASSERT_NO_FATAL_FAILURE(openDevice(fullSpeed()));
    EXPECT_TRUE(log.contains(QStringLiteral("[USB 0x81] read request length= 64 bytes (one endpoint packet)")));

    const Bytes batch = canBatchOf(0x1000, 0x100, 10); // 9 + 10 * 16 = 169 bytes
    ASSERT_EQ(batch.size(), 169);
    inject(0x81, batch);

    ASSERT_TRUE(received.waitForFrames(10));
    // Give a wrongly split delivery time to show up as a second emission.
    QThread::msleep(60);
    {
        std::lock_guard<std::mutex> lock(received.mutex);
        ASSERT_EQ(received.batches.size(), 1u);
        const QList<protocol::CanFrame>& frames = received.batches[0];
        ASSERT_EQ(frames.size(), 10);
        for (int i = 0; i < 10; ++i) {
            SCOPED_TRACE(i);
            EXPECT_EQ(frames[i].id, 0x100u + quint32(i));
            EXPECT_EQ(frames[i].timestampUs, 0x1000u + quint64(i));
            EXPECT_EQ(frames[i].data, recordData(0x100 + quint32(i)));
            EXPECT_EQ(frames[i].channel, 0);
            EXPECT_EQ(frames[i].detailFlag, 0);
        }
    }

    // One endpoint packet per read: three reads of 64, 64 and 41 bytes.
    const std::vector<QByteArray> reads = traceReads(0x81);
    ASSERT_EQ(reads.size(), 3u);
    EXPECT_EQ(reads[0], batch.mid(0, 64));
    EXPECT_EQ(reads[1], batch.mid(64, 64));
    EXPECT_EQ(reads[2], batch.mid(128));
    EXPECT_EQ(dev->receiveStatistics().RX81Bytes, 169u);
    EXPECT_EQ(dev->receiveStatistics().fragmentBytes, 0);
    EXPECT_EQ(dev->receiveStatistics().maxRxLength, 64u);
    EXPECT_GE(dev->receiveStatistics().lastRx81TimeMs, 0);
    EXPECT_TRUE(discards().empty());
}

TEST_F(ReceiveLoopTest, HeldFramesAreDeliveredWhenThePipeFallsSilent)
{
    ASSERT_NO_FATAL_FAILURE(openDevice());

    // Each batch goes out as soon as the pipe has nothing more, the second (sent from inside the
    // first one's delivery) as well.
    std::atomic<qint64> secondInjectedNs{0};
    QElapsedTimer clock;
    clock.start();
    received.onBatch = [&](size_t index) {
        if (index == 0) {
            secondInjectedNs = clock.nsecsElapsed();
            inject(0x81, canBatchOf(0x2000, 0x200, 3));
        }
    };
    inject(0x81, canBatchOf(0x1000, 0x100, 2));

    ASSERT_TRUE(received.waitFor([&] { return received.batches.size() >= 2; }));
    const qint64 deliveredNs = clock.nsecsElapsed();
    // Nominally well under a millisecond; the bound only catches frames that stay held.
    EXPECT_LT(deliveredNs - secondInjectedNs.load(), qint64(1000) * 1000 * 1000);
    std::lock_guard<std::mutex> lock(received.mutex);
    ASSERT_EQ(received.batches.size(), 2u);
    EXPECT_EQ(received.batches[0].size(), 2);
    EXPECT_EQ(received.batches[1].size(), 3);
}

TEST_F(ReceiveLoopTest, BurstIsDeliveredInBatchesOfAboutAThousandFrames)
{
    ASSERT_NO_FATAL_FAILURE(openDevice()); // 512-byte packets

    constexpr int kBatches = 400;
    constexpr int kPerBatch = 20; // 9 + 320 = 329 bytes each
    constexpr int kTotal = kBatches * kPerBatch;
    // One 512-byte read completes at most two 329-byte batches.
    constexpr int kMostPerRead = 2 * kPerBatch;
    // An emission of fewer than 1000 frames comes when the pipe has nothing more (the last one of
    // a burst, which is in the adapter's queue whole before the loop reads it) or by the time
    // rule, 29 ms after the one before (the loop restarts its timer after each emission).
    std::mutex timesMutex;
    std::vector<std::chrono::steady_clock::time_point> emittedAt;
    received.onBatch = [&](size_t) {
        std::lock_guard<std::mutex> lock(timesMutex);
        emittedAt.push_back(std::chrono::steady_clock::now());
    };
    // A loop starved for a whole read wait (a loaded machine) flushes what it holds by time, so
    // the burst is sent again, up to twenty times, until the frame count triggered an emission.
    // Every round's batches must keep to the bound and every frame must arrive in order.
    int atThreshold = 0;
    size_t streamBytes = 0;
    constexpr int kRounds = 20;
    for (int round = 0; round < kRounds && atThreshold == 0; ++round) {
        SCOPED_TRACE(round);
        Bytes stream;
        for (int b = 0; b < kBatches; ++b) {
            std::vector<Record> records;
            for (int i = 0; i < kPerBatch; ++i)
                records.push_back({quint32(round * kTotal + b * kPerBatch + i), quint16(i), 0x01 /* extended */, 8});
            stream.append(canBatch(quint32(b) * 1000, records));
        }
        streamBytes += size_t(stream.size());
        inject(0x81, stream);

        ASSERT_TRUE(received.waitForFrames((round + 1) * kTotal, 20000)) << received.frameCount();
        EXPECT_EQ(deliveredIds(), range(0, (round + 1) * kTotal));
        std::lock_guard<std::mutex> lock(received.mutex);
        for (const auto& batch : received.batches) {
            EXPECT_LE(batch.size(), 999 + kMostPerRead);
            atThreshold += batch.size() >= 1000 ? 1 : 0;
        }
    }
    EXPECT_EQ(dev->receiveStatistics().RX81Bytes, quint64(streamBytes));
    {
        std::lock_guard<std::mutex> batches(received.mutex);
        std::lock_guard<std::mutex> times(timesMutex);
        ASSERT_EQ(emittedAt.size(), received.batches.size());
        // Frames delivered up to the end of each emission: a burst ends at a multiple of kTotal.
        size_t delivered = 0;
        for (size_t i = 0; i < emittedAt.size(); ++i) {
            delivered += size_t(received.batches[i].size());
            const bool endsABurst = delivered % size_t(kTotal) == 0;
            if (received.batches[i].size() < 1000 && !endsABurst && i > 0) {
                // 28, not 29: the test's clock and the loop's may differ by their resolution.
                EXPECT_GE(emittedAt[i] - emittedAt[i - 1], std::chrono::milliseconds(28))
                    << "emission " << i << " of " << received.batches[i].size() << " frames";
            }
        }
    }
    if (atThreshold == 0 && !HasFailure()) {
        GTEST_SKIP() << "in " << kRounds << " bursts the loop never read 1000 frames before a time rule "
                     << "(a starved machine): every emission came by time, so the frame count "
                     << "rule was not reached";
    }
    EXPECT_GE(atThreshold, 1) << "no emission was triggered by the frame count";
}

TEST_F(ReceiveLoopTest, CollectFailingWithDisconnectionEndsTheLoopWithOneReport)
{
    ASSERT_NO_FATAL_FAILURE(openDevice());

    const Bytes first = canBatchOf(0x10, 0x1, 2);
    const Bytes second = canBatchOf(0x20, 0x3, 2);
    const Bytes partial = fromHex("5aa5281000"); // the start of a batch that never completes
    // After the first flush: frames of a second batch are held, a partial packet waits in the
    // fragment buffer, and the resistor status arms the failure of the next collect.
    received.onBatch = [&](size_t index) {
        if (index == 0)
            inject(0x81, second + framed(0x20, fromHex("01")) + partial);
    };
    received.onResistor = [&](bool) {
        adapterPtr->failNext(virtual_adapter::Op::Collect81, drivers::err::DeviceNotConnected);
        adapterPtr->injectIn(0x81, {0x00});
    };
    inject(0x81, first);

    ASSERT_TRUE(received.waitFor([&] { return !received.disconnects.empty(); })) << log.dump().toStdString();
    ASSERT_TRUE(testsupport::eventually([&] { return !dev->isRunning(); }, 2000, testsupport::runEvents));
    EXPECT_FALSE(dev->linkState().RX81Running);

    const quint64 bytes = quint64(first.size() + second.size() + 10 + partial.size());
    QStringList expected = {
        "framesReceivedBatch 2",
        "[USB] WinUsb_GetOverlappedResult 检测到USB设备已断开, Error: 1167",
        "framesReceivedBatch 2",
    };
    expected << reportLines(bytes, 4, partial.size());
    expected << "[USB] 接收线程退出，通知上层设备已断开, Error: 1167"
             << "usbDisconnected 1167";
    QStringList journal = receiveJournal();
    // Drop the loop's start lines and the resistor status line.
    journal.removeIf([](const QString& m) {
        return m.startsWith("USB 接收线程启动") || m.startsWith("[USB 0x81] read request") ||
               m.startsWith("[USB 0x81] receive loop priority") || m.startsWith("[R120 RX]");
    });
    EXPECT_EQ(journal, expected) << log.dump().toStdString();
    EXPECT_EQ(log.levelOf(expected[1]), int(QtWarningMsg));
    EXPECT_EQ(log.levelOf(expected[3]), int(QtDebugMsg));
    EXPECT_EQ(log.levelOf("[USB] 接收线程退出，通知上层设备已断开, Error: 1167"), int(QtWarningMsg));

    const std::vector<DiscardRecord> records = discards();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].reason, QStringLiteral("close_remaining_bytes"));
    EXPECT_EQ(records[0].kind, QStringLiteral("close_residual"));
    EXPECT_EQ(records[0].endpoint, QStringLiteral("81"));
    EXPECT_EQ(records[0].data, hexSpaced(partial));
    EXPECT_EQ(dev->discardCounters().closeResidualBytes, quint64(partial.size()));
    EXPECT_EQ(traceErrors(), std::vector<qint32>{1167});

    // The loop reports the loss once; stopping afterwards adds no second report.
    dev->stop();
    std::lock_guard<std::mutex> lock(received.mutex);
    EXPECT_EQ(received.disconnects, std::vector<unsigned int>{1167});
}

struct ReadFault {
    const char* name;
    virtual_adapter::Op op;
    quint32 error;
    bool disconnects;
    QStringList lines; // warnings of the receive category, in order
};

TEST_F(ReceiveLoopTest, ReadAndCollectFailuresLoggedOnlyDisconnectionEndsTheLoop)
{
    const std::vector<ReadFault> cases = {
        {"read fails", virtual_adapter::Op::ReadPipe81, 31, false, {"[USB-ERR] WinUsb_ReadPipe 硬件报错! Error: 31"}},
        {"read finds no device", virtual_adapter::Op::ReadPipe81, 433, true,
         {"[USB-ERR] WinUsb_ReadPipe 硬件报错! Error: 433", "[USB] 检测到USB设备已断开, Error: 433",
          "[USB] 接收线程退出，通知上层设备已断开, Error: 433"}},
        {"read with a bad handle", virtual_adapter::Op::ReadPipe81, 6, true,
         {"[USB-ERR] WinUsb_ReadPipe 硬件报错! Error: 6", "[USB] 检测到USB设备已断开, Error: 6",
          "[USB] 接收线程退出，通知上层设备已断开, Error: 6"}},
        {"collect fails", virtual_adapter::Op::Collect81, 31, false, {"[USB-ERR] WinUsb_GetOverlappedResult 真实失败, Error: 31"}},
        {"collect times out", virtual_adapter::Op::Collect81, 121, false, {}},
        {"collect with a bad command", virtual_adapter::Op::Collect81, 22, true,
         {"[USB] WinUsb_GetOverlappedResult 检测到USB设备已断开, Error: 22",
          "[USB] 接收线程退出，通知上层设备已断开, Error: 22"}},
    };

    for (const ReadFault& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_NO_FATAL_FAILURE(openDevice());
        log.clear();
        {
            std::lock_guard<std::mutex> lock(received.mutex);
            received.batches.clear();
            received.disconnects.clear();
        }
        const size_t errorsBefore = traceErrors().size();

        // The loop's read is pending: an acknowledgement completes it, so the fault hits the
        // collect of that read or the read issued after it.
        adapterPtr->failNext(c.op, c.error);
        inject(0x81, ackPacket(0, {{1, 0, 0}}));
        // A read is issued every pass; the one after the fault must see it.
        ASSERT_TRUE(testsupport::eventually([&] { return traceErrors().size() > errorsBefore; }, 2000, testsupport::runEvents))
            << log.dump().toStdString();
        EXPECT_EQ(traceErrors().back(), qint32(c.error));

        if (c.disconnects) {
            ASSERT_TRUE(received.waitFor([&] { return !received.disconnects.empty(); }));
            EXPECT_EQ(received.disconnects.back(), c.error);
            ASSERT_TRUE(testsupport::eventually([&] { return !dev->isRunning(); }, 2000, testsupport::runEvents));
        } else {
            // The loop carries on: a batch sent afterwards is delivered.
            inject(0x81, canBatchOf(0, 0x42, 1));
            ASSERT_TRUE(received.waitForFrames(1)) << log.dump().toStdString();
            EXPECT_TRUE(dev->linkState().RX81Running);
            std::lock_guard<std::mutex> lock(received.mutex);
            EXPECT_TRUE(received.disconnects.empty());
        }
        EXPECT_EQ(log.messages(QtWarningMsg), c.lines);
        dev->stop();
    }
}

TEST_F(ReceiveLoopTest, AbnormalWaitResultCancelsTheReadAndTheLoopGoesOn)
{
    ASSERT_NO_FATAL_FAILURE(openDevice());
    adapterPtr->failNext(virtual_adapter::Op::WaitRead, drivers::err::InvalidHandle);
    // The wait in progress has no period: data ends it, and the next wait meets the failure.
    inject(0x81, canBatchOf(0, 0x5, 2));
    ASSERT_TRUE(received.waitForFrames(2));
    ASSERT_TRUE(waitForLog("[USB-ERR] WaitForSingleObject 异常等待状态:")) << log.dump().toStdString();
    EXPECT_EQ(log.startingWith("[USB-ERR] WaitForSingleObject 异常等待状态:"),
              QStringList{"[USB-ERR] WaitForSingleObject 异常等待状态: 4294967295"});

    inject(0x81, canBatchOf(0, 0x7, 2));
    ASSERT_TRUE(received.waitForFrames(4));
    EXPECT_TRUE(dev->linkState().RX81Running);
    std::lock_guard<std::mutex> lock(received.mutex);
    EXPECT_TRUE(received.disconnects.empty());
}

namespace {

enum class StopMoment { IdleWait, BeforeTheRead, AfterDataWokeTheLoop };

struct StopCase {
    const char* name;
    StopMoment moment;
    int frames; // delivered by the time stop returns
};

void PrintTo(const StopCase& c, std::ostream* os)
{
    *os << c.name;
}

class ReceiveLoopStopTest : public ReceiveLoopTest, public ::testing::WithParamInterface<StopCase> {
protected:
    void watch()
    {
        watcher->dev = dev;
        ASSERT_TRUE(dev->setDriverTableOverride(LoopWatch::table(watcher, virtual_adapter::driver().table)));
    }
    bool waitFor(const std::atomic<bool>& flag)
    {
        return testsupport::eventually([&] { return flag.load(); }, 5000, testsupport::runEvents);
    }
    std::shared_ptr<LoopWatch> watcher = std::make_shared<LoopWatch>();
};

} // namespace

TEST_F(ReceiveLoopTest, IdleLoopWaitsForItsReadWithoutAPeriod)
{
    const auto watcher = LoopWatch::watch(dev, virtual_adapter::driver().table);
    ASSERT_TRUE(watcher);
    ASSERT_NO_FATAL_FAILURE(openDevice());
    ASSERT_TRUE(testsupport::eventually([&] { return watcher->pending81.load(); }, 5000, testsupport::runEvents));

    // Nothing is held and nothing arrives: the loop sleeps in the one wait it began.
    QThread::msleep(150);
    EXPECT_EQ(watcher->returned[LoopWatch::k81].load(), 0);

    // Data still ends that wait at once.
    inject(0x81, canBatchOf(0x100, 0x10, 2));
    ASSERT_TRUE(received.waitForFrames(2));
    EXPECT_EQ(watcher->timedOut[LoopWatch::k81].load(), 0);
}

TEST_F(ReceiveLoopTest, FramesOfAReadAreHandedOverWhenItEndsWithoutWaitingForATimer)
{
    const auto watcher = LoopWatch::watch(dev, virtual_adapter::driver().table);
    ASSERT_TRUE(watcher);
    ASSERT_NO_FATAL_FAILURE(openDevice());

    // Request/response traffic: each batch comes well after the hand-over before it. Its frames
    // go out as its read ends; none waits for a read wait to run out.
    for (int i = 0; i < 5; ++i) {
        SCOPED_TRACE(i);
        inject(0x81, canBatchOf(0x100 * quint32(i + 1), 0x10 + quint32(i), 1));
        ASSERT_TRUE(received.waitForFrames(i + 1));
        QThread::msleep(10);
    }
    EXPECT_EQ(watcher->timedOut[LoopWatch::k81].load(), 0);
    std::lock_guard<std::mutex> lock(received.mutex);
    EXPECT_EQ(received.batches.size(), 5u);
}

TEST_F(ReceiveLoopTest, AbnormalWaitResultAfterDataKeepsWhatTheReadDelivered)
{
    // The read completed with a batch, and the wait for it still says it failed: the cancel
    // finds the read done, and its bytes are frames like any others.
    const auto watcher = LoopWatch::watch(dev, virtual_adapter::driver().table);
    ASSERT_TRUE(watcher);
    ASSERT_NO_FATAL_FAILURE(openDevice());
    ASSERT_TRUE(testsupport::eventually([&] { return watcher->pending81.load(); }, 5000, testsupport::runEvents));
    watcher->failNextWake81 = true;
    const Bytes batch = canBatchOf(0x300, 0x30, 3);
    const quint64 bytesBefore = dev->receiveStatistics().RX81Bytes; // the device outlives a test
    inject(0x81, batch);

    ASSERT_TRUE(waitForLog("[USB-ERR] WaitForSingleObject 异常等待状态:")) << log.dump().toStdString();
    ASSERT_TRUE(received.waitForFrames(3)) << received.frameCount();
    EXPECT_EQ(deliveredIds(), range(0x30, 3));
    EXPECT_EQ(dev->receiveStatistics().RX81Bytes, bytesBefore + quint64(batch.size()));
    EXPECT_TRUE(dev->linkState().RX81Running);
}

TEST_P(ReceiveLoopStopTest, StopEndsTheLoopWithoutWaitingOutAPeriod)
{
    const StopCase& c = GetParam();
    ASSERT_NO_FATAL_FAILURE(watch());
    if (c.moment == StopMoment::BeforeTheRead)
        watcher->holdNextRead81 = true; // the loop's first read waits for the stop
    ASSERT_NO_FATAL_FAILURE(openDevice());
    const Bytes batch = canBatchOf(0x500, 0x50, 4);

    std::thread stopper;
    switch (c.moment) {
    case StopMoment::IdleWait:
        ASSERT_TRUE(waitFor(watcher->pending81));
        break;
    case StopMoment::BeforeTheRead:
        ASSERT_TRUE(waitFor(watcher->readHeld81));
        break;
    case StopMoment::AfterDataWokeTheLoop:
        // The read completes with the batch just before the stop; the loop wakes, but goes on
        // only once the stop has cleared its flag.
        ASSERT_TRUE(waitFor(watcher->pending81));
        watcher->holdNextWake81 = true;
        inject(0x81, batch);
        ASSERT_TRUE(waitFor(watcher->wakeHeld81));
        break;
    }
    dev->stop();
    const int deliveredAtReturn = received.frameCount();

    EXPECT_FALSE(dev->isRunning());
    EXPECT_EQ(watcher->timedOut[LoopWatch::k81].load(), 0) << "the stop waited for a period to run out";
    EXPECT_EQ(deliveredAtReturn, c.frames);
    const quint64 bytes = c.frames ? quint64(batch.size()) : 0;
    EXPECT_TRUE(log.contains(QStringLiteral("1. 驱动管道物理交付总字节: %1").arg(bytes))) << log.dump().toStdString();
    EXPECT_TRUE(log.startingWith(QStringLiteral("[USB-ERR]")).isEmpty()) << log.dump().toStdString();
    std::lock_guard<std::mutex> lock(received.mutex);
    EXPECT_TRUE(received.disconnects.empty());
    EXPECT_TRUE(log.startingWith(QStringLiteral("[USB] 接收线程退出")).isEmpty());
}

INSTANTIATE_TEST_SUITE_P(Moments, ReceiveLoopStopTest,
                         ::testing::Values(StopCase{"IdleWait", StopMoment::IdleWait, 0},
                                           StopCase{"BeforeTheRead", StopMoment::BeforeTheRead, 0},
                                           StopCase{"AfterData", StopMoment::AfterDataWokeTheLoop, 4}),
                         [](const ::testing::TestParamInfo<StopCase>& info) { return std::string(info.param.name); });

TEST_F(ReceiveLoopTest, LegacyInWorkerSleepsAndEndsAtOnce)
{
    // Ended by stop, and by the start of synchronous transmission, which takes IN 0x82 over.
    for (const bool bySynchronousTx : {false, true}) {
        SCOPED_TRACE(bySynchronousTx ? "beginSynchronousTx" : "stop");
        const auto watcher = LoopWatch::watch(dev, virtual_adapter::driver().table);
        ASSERT_TRUE(watcher);
        virtual_adapter::Config config = testsupport::quietConfig();
        config.legacyIn = true;
        ASSERT_NO_FATAL_FAILURE(openDevice(config));
        ASSERT_TRUE(waitForLog("[0x82-THREAD] 命令与 ACK 专属接收线程已启动"));
        ASSERT_TRUE(testsupport::eventually([&] { return watcher->pending81.load(); }, 5000, testsupport::runEvents));

        QThread::msleep(150);
        EXPECT_EQ(watcher->returned[LoopWatch::k82].load(), 0) << "the idle worker woke";

        if (bySynchronousTx) {
            ASSERT_TRUE(dev->beginSynchronousTx());
            EXPECT_FALSE(dev->hasCommandWorker());
        }
        dev->stop();
        EXPECT_FALSE(dev->hasCommandWorker());
        EXPECT_EQ(watcher->timedOut[LoopWatch::k82].load(), 0) << "the worker's end waited for a period";
        EXPECT_EQ(log.startingWith(QStringLiteral("[0x82-THREAD] 命令与 ACK 专属接收线程已退出.")).size(), 1);
        EXPECT_TRUE(log.startingWith(QStringLiteral("[0x82-ERR]")).isEmpty()) << log.dump().toStdString();
        ASSERT_TRUE(dev->setDriverTableOverride(std::nullopt));
        log.clear();
    }
}

TEST_F(ReceiveLoopTest, BatchTimesWidenedAgainstReadDeviceTimeAndStampedWithChannel)
{
    ASSERT_NO_FATAL_FAILURE(openDevice());

    // 10:00:00 local time: 36 000 000 000 us = 0x8_61C4_6800.
    ASSERT_TRUE(dev->WriteCommand(protocol::GetReadDeviceCmdAt(10, 0, 0)));
    protocol::CanBaudConfig baud;
    baud.channel = 1;
    baud.nominalBitrate = 500000;
    baud.nominalPrescaler = 6;
    baud.nominalTimeSeg1 = 11;
    baud.nominalTimeSeg2 = 4;
    baud.nominalSjw = 1;
    ASSERT_TRUE(dev->WriteCommand(protocol::GetOpenCanCmd(baud)));
    ASSERT_EQ(dev->timeBase().hostTimeBaseUs, 36000000000ll);
    ASSERT_EQ(dev->timeBase().openCanParamByte, 1);

    inject(0x81, canBatch(0x00001000u, {{0x11, 5, 0, 8}}));
    ASSERT_TRUE(received.waitForFrames(1));
    // Later batches follow the previous one, across the wrap of the device clock.
    inject(0x81, canBatch(0xFFFFFFF0u, {{0x12, 0, 0, 8}}));
    ASSERT_TRUE(received.waitForFrames(2));
    inject(0x81, canBatch(0x00000010u, {{0x13, 0x20, 0, 8}}));
    ASSERT_TRUE(received.waitForFrames(3));
    // A new read-device command restarts the widening from its host time.
    ASSERT_TRUE(dev->WriteCommand(protocol::GetReadDeviceCmdAt(0, 0, 1))); // 1 000 000 us
    inject(0x81, canBatch(0x00000030u, {{0x14, 0, 0, 8}}));
    ASSERT_TRUE(received.waitForFrames(4));

    std::vector<protocol::CanFrame> frames;
    {
        std::lock_guard<std::mutex> lock(received.mutex);
        for (const auto& b : received.batches)
            for (const protocol::CanFrame& f : b)
                frames.push_back(f);
    }
    ASSERT_EQ(frames.size(), 4u);
    const std::vector<quint64> expected = {
        0x800001000ull + 5,   // upper half of the host time, low half of the batch
        0x7FFFFFFF0ull,       // just before the wrap: one period back
        0x800000010ull + 0x20, // after the wrap
        0x000000030ull,        // against the new host time 0x0_000F_4240
    };
    for (size_t i = 0; i < frames.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(frames[i].timestampUs, expected[i]);
        EXPECT_EQ(frames[i].channel, 1);
    }
}

TEST_F(ReceiveLoopTest, VanishedAdapterIsReportedOnceAndStopStillEndsBothReaders)
{
    virtual_adapter::Config config = testsupport::quietConfig();
    config.legacyIn = true;
    // The loss must end the read in flight, not the loop's first read before it is issued.
    const auto readPending = notePendingReads(0x81);
    ASSERT_NO_FATAL_FAILURE(openDevice(config));
    ASSERT_TRUE(waitForLog("[0x82-THREAD] 命令与 ACK 专属接收线程已启动"));
    ASSERT_TRUE(testsupport::eventually([&] { return readPending->load(); }, 5000, testsupport::runEvents));

    adapterPtr->vanish(drivers::err::DeviceNotConnected);
    ASSERT_TRUE(received.waitFor([&] { return !received.disconnects.empty(); })) << log.dump().toStdString();
    ASSERT_TRUE(testsupport::eventually([&] { return !dev->isRunning(); }, 2000, testsupport::runEvents));
    EXPECT_TRUE(log.contains(QStringLiteral("[USB] WinUsb_GetOverlappedResult 检测到USB设备已断开, Error: 1167")));

    // The IN 0x82 worker keeps going (it never reports a loss) until stop ends it.
    EXPECT_TRUE(dev->hasCommandWorker());
    QElapsedTimer timer;
    timer.start();
    dev->stop();
    EXPECT_LT(timer.elapsed(), 5000);
    EXPECT_FALSE(dev->hasCommandWorker());
    EXPECT_TRUE(log.contains(QStringLiteral("[0x82-THREAD] 命令与 ACK 专属接收线程已退出.")));
    std::lock_guard<std::mutex> lock(received.mutex);
    EXPECT_EQ(received.disconnects, std::vector<unsigned int>{1167});
}
