// The transmit pipeline without faults: batch assembly, numbering across batches and the wrap,
// the window of frames in flight and the per-write trace.
#include "session_harness.h"

#include "drivers/usb_platform.h"

#include "usbdevice/usbdevice.h"

#include <QMutexLocker>

#include <gtest/gtest.h>

namespace virtual_adapter = drivers::virtual_adapter;

using transport::PendingTxInfo;

using transport::TransportSession;
using transport::TxTask;
using usbdev::usbdevice;

using namespace transport_test;

namespace {

void expectAllAcknowledged(const Harness& h, const QList<quint32>& ids)
{
    EXPECT_TRUE(h.duplicates().isEmpty());
    EXPECT_EQ(h.outcomes.size(), ids.size());
    for (quint32 id : ids) {
        const Outcome* outcome = h.outcomeOf(id);
        ASSERT_NE(outcome, nullptr) << "track id " << id;
        EXPECT_EQ(outcome->status, 1) << "track id " << id;
        EXPECT_EQ(outcome->error, 0u);
        EXPECT_EQ(outcome->retries, 0);
    }
}

// Waits until every frame of ids has its result; returns the most frames seen in flight.
int maxInFlightUntilSettled(Harness& h, const QList<quint32>& ids, int timeoutMs, bool& settled)
{
    int maxInFlight = 0;
    settled = h.waitFor(
        [&] {
            maxInFlight = std::max(maxInFlight, h.pendingCount());
            return h.outcomes.size() >= ids.size();
        },
        timeoutMs);
    return maxInFlight;
}

} // namespace

TEST(TransportPipeline, BatchesAreBoundedByFramesBytesAndWindow)
{
    struct Row {
        const char* name;
        bool fd;
        QList<TxTask> tasks;
        // Frames per batch, in order, for the first batches. Nothing is known yet about how
        // quickly the adapter answers, so the first batch takes half the window.
        QList<int> firstBatches;
        int firstSize;           // bytes of the first batch
    };
    QList<TxTask> classic, remote, fdFrames;
    for (int i = 0; i < 25; ++i)
        classic.append(dataTask(0x100 + i, 8));
    for (int i = 0; i < 10; ++i)
        remote.append(remoteTask(0x200 + i, 8));
    for (int i = 0; i < 6; ++i)
        fdFrames.append(dataTask(0x300 + i, 64));
    const Row rows[] = {
        {"classic_8_bytes", false, classic, {5}, 8 + 5 * 16},
        {"remote_frames", false, remote, {5}, 8 + 5 * 8},
        {"fd_64_bytes", true, fdFrames, {5, 1}, 8 + 5 * 72},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Harness h;
        ASSERT_TRUE(h.open(row.fd));
        const QList<quint32> ids = h.send(row.tasks);
        ASSERT_TRUE(h.waitForResults(ids.size(), 10000));
        expectAllAcknowledged(h, ids);

        const auto batches = h.batches();
        ASSERT_GE(batches.size(), static_cast<size_t>(row.firstBatches.size()));
        EXPECT_EQ(viewBatch(batches[0]).size, row.firstSize);
        for (int i = 0; i < row.firstBatches.size(); ++i)
            EXPECT_EQ(viewBatch(batches[i]).frames, row.firstBatches.at(i)) << "batch " << i;

        // Numbers run on without gaps across batches, every batch within the limits.
        int frames = 0;
        quint16 expectedBase = viewBatch(batches[0]).baseSeq;
        for (const auto& packet : batches) {
            const BatchView view = viewBatch(packet);
            EXPECT_LE(view.frames, 10);
            EXPECT_LE(view.size, 384);
            EXPECT_EQ(view.baseSeq, expectedBase);
            expectedBase = static_cast<quint16>(expectedBase + view.frames);
            frames += view.frames;
        }
        EXPECT_EQ(frames, row.tasks.size());
        EXPECT_EQ(h.peer().txWindow.available(), TransportSession::kTxWindowFrames);
        EXPECT_EQ(h.pendingCount(), 0);
    }
}

// An adapter on a timed bus acknowledges a batch after its frames have crossed the bus: then
// two batches of half the window are in flight, so the adapter has the next one while the first
// is on the bus. One that answers at once gets full batches, which cost the host least.
TEST(TransportPipeline, BatchSizeFollowsWhetherTheAdapterWaitsForTheBus)
{
    struct Row {
        const char* name;
        bool realtime;
        virtual_adapter::AckMode ackMode;
        bool halvesOnly;      // every batch takes at most half the window
        bool fullBatchSeen;   // some batch takes the whole window
        int bitrate;          // nominal, with the prescaler that gives it at 13 + 2 + 1 quanta
        int prescaler;
    };
    // The adapter that answers at once is opened at 3 kbit/s, where five frames would take 183 ms
    // on a bus: however slow the machine (Wine, ThreadSanitizer on a loaded machine, where 10 kbit/s
    // was seen too fast to tell), its answers come well within half of that.
    const Row rows[] = {
        {"timed_bus_batch_acks", true, virtual_adapter::AckMode::Batch, true, false, 500000, 10},
        {"timed_bus_frame_acks", true, virtual_adapter::AckMode::Frame, true, false, 500000, 10},
        {"instant_adapter", false, virtual_adapter::AckMode::Batch, false, true, 3000, 1000},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        virtual_adapter::Config config = fastConfig();
        config.realtime = row.realtime;
        config.ackMode = row.ackMode;
        Harness h(config);
        ASSERT_TRUE(h.session->open(false, 0, row.bitrate, row.prescaler, 13, 2, 1, 0, 0, 0, 0, 0));
        // One frame first: its answer tells the session whether the adapter waits for the bus,
        // before the burst's batches are cut. (With the burst alone, a quick worker may cut the
        // first two batches at half the window before any answer came, and then keep refilling
        // each half as it frees: batches of five for ever on an adapter that answers at once.)
        const quint32 first = h.send(dataTask(0x4FF, 8));
        ASSERT_TRUE(h.waitFor([&] { return h.outcomeOf(first) != nullptr; }, 30000));
        QList<TxTask> tasks;
        for (int i = 0; i < 200; ++i)
            tasks.append(dataTask(0x500 + (i % 64), 8));
        QList<quint32> ids = h.send(tasks);
        ids.prepend(first);
        bool settled = false;
        const int maxInFlight = maxInFlightUntilSettled(h, ids, 30000, settled);
        ASSERT_TRUE(settled);
        expectAllAcknowledged(h, ids);

        int largest = 0;
        for (const auto& packet : h.batches())
            largest = std::max(largest, viewBatch(packet).frames);
        if (row.halvesOnly) {
            EXPECT_LE(largest, TransportSession::kHalfWindowFrames);
            // Frames of a second batch joined those of the first.
            EXPECT_GT(maxInFlight, largest);
        }
        if (row.fullBatchSeen)
            EXPECT_EQ(largest, TransportSession::kTxWindowFrames);
        EXPECT_LE(maxInFlight, TransportSession::kTxWindowFrames);
        EXPECT_EQ(h.peer().txWindow.available(), TransportSession::kTxWindowFrames);
    }
}

TEST(TransportPipeline, AcknowledgementsOnTheLegacyPipeArePolledByTheWorker)
{
    virtual_adapter::Config config = fastConfig();
    config.legacyIn = true;
    Harness h(config);
    ASSERT_TRUE(h.open());
    QList<TxTask> tasks;
    for (int i = 0; i < 35; ++i)
        tasks.append(dataTask(0x400 + i, i % 9));
    const QList<quint32> ids = h.send(tasks);
    ASSERT_TRUE(h.waitForResults(ids.size(), 10000));
    expectAllAcknowledged(h, ids);
    EXPECT_GT(usbdevice::instance()->receiveStatistics().ACK82, 0u);
    EXPECT_EQ(h.peer().txWindow.available(), TransportSession::kTxWindowFrames);
}

TEST(TransportPipeline, WindowLimitsFramesInFlight)
{
    virtual_adapter::Config config = fastConfig();
    config.ackDelayUs = 20000; // acknowledgements lag, so the window fills
    Harness h(config);
    ASSERT_TRUE(h.open());
    QList<TxTask> tasks;
    for (int i = 0; i < 60; ++i)
        tasks.append(dataTask(0x10, i % 9));
    const QList<quint32> ids = h.send(tasks);
    bool settled = false;
    const int maxInFlight = maxInFlightUntilSettled(h, ids, 20000, settled);
    ASSERT_TRUE(settled);
    EXPECT_LE(maxInFlight, 10);
    EXPECT_GT(maxInFlight, 1);
    expectAllAcknowledged(h, ids);
    EXPECT_EQ(h.peer().txWindow.available(), TransportSession::kTxWindowFrames);
}

TEST(TransportPipeline, SequenceNumbersWrapAndSkipNumbersInUse)
{
    struct Row {
        const char* name;
        quint16 lastSequence;
        QList<quint16> retired;
        int frames;
        quint16 expectedBase;
        quint16 expectedLast;
    };
    const Row rows[] = {
        {"wrap", 0xFFFE, {}, 3, 0xFFFF, 0x0001},
        {"skip_run_with_retired_number", 0xFFFE, {0x0000}, 3, 0x0001, 0x0003},
        {"skip_twice", 10, {12, 15}, 3, 16, 18},
        {"single_free_number_after_wrap", 0xFFF0, {0xFFF1, 0xFFF2}, 1, 0xFFF3, 0xFFF3},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Harness h;
        {
            QMutexLocker lock(&h.peer().pendingMutex);
            h.peer().lastSequence = row.lastSequence;
            for (quint16 seq : row.retired)
                h.peer().retiredSequences.insert(seq);
        }
        ASSERT_TRUE(h.open());
        QList<TxTask> tasks;
        for (int i = 0; i < row.frames; ++i)
            tasks.append(dataTask(0x55, 4));
        const QList<quint32> ids = h.send(tasks);
        ASSERT_TRUE(h.waitForResults(ids.size(), 5000));
        expectAllAcknowledged(h, ids);
        const auto batches = h.batches();
        ASSERT_EQ(batches.size(), 1u);
        EXPECT_EQ(viewBatch(batches[0]).baseSeq, row.expectedBase);
        EXPECT_EQ(viewBatch(batches[0]).frames, row.frames);
        QMutexLocker lock(&h.peer().pendingMutex);
        EXPECT_EQ(h.peer().lastSequence, row.expectedLast);
    }
}

TEST(TransportPipeline, PendingNumberFromBeforeTheWrapIsNeverReused)
{
    // A frame numbered 0x0002 long ago is still in flight when the numbers come round again.
    Harness h;
    ASSERT_TRUE(h.open());
    {
        ASSERT_TRUE(h.peer().txWindow.tryAcquire());
        QMutexLocker lock(&h.peer().pendingMutex);
        PendingTxInfo old;
        old.trackId = 999;
        old.frame.seq = 2;
        old.createdAtMs = h.session->now();
        old.lastSendMs = old.createdAtMs;
        old.timeoutMs = 60000; // per-attempt, far from due: stays while the test runs
        old.maxRetries = 0;
        old.usbCompleted = true;
        h.peer().pendingTx.insert(2, old);
        h.peer().lastSequence = 0xFFFE;
    }
    const QList<quint32> ids = h.send({dataTask(1, 1), dataTask(2, 1), dataTask(3, 1), dataTask(4, 1)});
    ASSERT_TRUE(h.waitForResults(ids.size(), 5000));
    const auto batches = h.batches();
    ASSERT_EQ(batches.size(), 1u);
    EXPECT_EQ(viewBatch(batches[0]).baseSeq, 3) << "0xFFFF..0x0001 run ends in the pending 0x0002";
    EXPECT_EQ(h.pendingCount(), 1);
    EXPECT_EQ(h.outcomeOf(999), nullptr);
}

TEST(TransportPipeline, ExhaustedSequenceSpaceFaultsThePipeline)
{
    Harness h;
    {
        QMutexLocker lock(&h.peer().pendingMutex);
        for (int seq = 0; seq < 65536; ++seq) {
            if (seq != 0x4000 && seq != 0x4001)
                h.peer().retiredSequences.insert(static_cast<quint16>(seq));
        }
    }
    ASSERT_TRUE(h.open());
    const QList<quint32> ids = h.send({dataTask(1, 1), dataTask(2, 1), dataTask(3, 1)});
    ASSERT_TRUE(h.waitForResults(ids.size(), 5000));
    for (quint32 id : ids) {
        const Outcome* outcome = h.outcomeOf(id);
        ASSERT_NE(outcome, nullptr);
        EXPECT_EQ(outcome->status, 3);
        EXPECT_EQ(outcome->error, 0u);
    }
    EXPECT_EQ(h.session->snapshot().lastTxError, drivers::err::NoSystemResources);
    EXPECT_TRUE(h.session->snapshot().txFaulted);
    EXPECT_FALSE(h.session->snapshot().txRunning);
    EXPECT_TRUE(h.batches().empty());
    EXPECT_EQ(h.peer().txWindow.available(), TransportSession::kTxWindowFrames);
    // Frames that reach the queue of the faulted pipeline are cancelled by the service tick.
    const quint32 late = h.send(dataTask(9, 1));
    ASSERT_TRUE(h.waitFor([&] { return h.outcomeOf(late) != nullptr; }, 1000));
    EXPECT_EQ(h.outcomeOf(late)->status, 3);
}

TEST(TransportPipeline, TwoFreeNumbersStillCarryAPairOfFrames)
{
    Harness h;
    {
        QMutexLocker lock(&h.peer().pendingMutex);
        for (int seq = 0; seq < 65536; ++seq) {
            if (seq != 0x4000 && seq != 0x4001)
                h.peer().retiredSequences.insert(static_cast<quint16>(seq));
        }
    }
    ASSERT_TRUE(h.open());
    const QList<quint32> ids = h.send({dataTask(1, 1), dataTask(2, 1)});
    ASSERT_TRUE(h.waitForResults(ids.size(), 5000));
    expectAllAcknowledged(h, ids);
    ASSERT_EQ(h.batches().size(), 1u);
    EXPECT_EQ(viewBatch(h.batches()[0]).baseSeq, 0x4000);
}

TEST(TransportPipeline, TraceLinePerWriteAttemptIncludingRefusedBatches)
{
    qputenv("ZORVIK_TRACE_TX", "1");
    LogCapture log;
    {
        Harness h;
        ASSERT_TRUE(h.open());
        const QList<quint32> good = h.send({dataTask(0x123, 2), dataTask(0x124, 0)});
        ASSERT_TRUE(h.waitForResults(good.size(), 5000));
        // Nine data bytes do not fit a classic frame: the packer refuses the whole batch.
        const quint32 bad = h.send(dataTask(0x125, 9));
        ASSERT_TRUE(h.waitFor([&] { return h.outcomeOf(bad) != nullptr; }, 5000));
        EXPECT_EQ(h.outcomeOf(bad)->status, 2);
        EXPECT_EQ(h.outcomeOf(bad)->error, 13u);
        EXPECT_EQ(h.session->snapshot().lastTxError, 13u);
        EXPECT_TRUE(h.session->snapshot().txFaulted);

        const auto lines = log.matching(QStringLiteral("TX USB batch"));
        ASSERT_EQ(lines.size(), 2);
        const auto batches = h.batches();
        ASSERT_EQ(batches.size(), 1u);
        const BatchView first = viewBatch(batches[0]);
        QString hex;
        for (size_t i = 0; i < batches[0].size(); ++i)
            hex += QStringLiteral("%1%2").arg(i ? QStringLiteral(" ") : QString()).arg(batches[0][i], 2, 16, QLatin1Char('0'));
        EXPECT_EQ(lines.at(0).text, QStringLiteral("TX USB batch baseSeq= %1 frames= 2 written= true packet= \"%2\"")
                                        .arg(first.baseSeq)
                                        .arg(hex));
        EXPECT_EQ(lines.at(1).text, QStringLiteral("TX USB batch baseSeq= %1 frames= 1 written= false packet= \"\"")
                                        .arg(static_cast<quint16>(first.baseSeq + 2)));
        EXPECT_EQ(lines.at(0).category, QStringLiteral("zorvik.transport"));
    }
    qunsetenv("ZORVIK_TRACE_TX");
}

TEST(TransportPipeline, IdleConnectionStopsServiceTimerNextResultRestartsIt)
{
    Harness h;
    ASSERT_TRUE(h.open());
    // Nothing queued, in flight or undelivered: the timer stops within a tick or two.
    ASSERT_TRUE(h.waitFor([&] { return !h.peer().serviceTimer.isActive(); }, 2000));

    // Results still arrive, each round after the connection went idle again.
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        const QList<quint32> ids = h.send(QList<TxTask>{dataTask(0x123, 8), dataTask(0x124, 2)});
        ASSERT_TRUE(h.waitForResults(2 * (round + 1), 5000));
        for (quint32 id : ids) {
            const Outcome* outcome = h.outcomeOf(id);
            ASSERT_NE(outcome, nullptr);
            EXPECT_EQ(outcome->status, 1);
        }
        ASSERT_TRUE(h.waitFor([&] { return !h.peer().serviceTimer.isActive(); }, 2000));
    }
    EXPECT_TRUE(h.duplicates().isEmpty());
}

TEST(TransportPipeline, FirstResultAfterTheOpenDoesNotWaitForAServiceTick)
{
    // A frame sent at once after the open: its result is handed over as soon as it is queued,
    // as every later one is when the connection is idle, not at a tick of the service timer.
    Harness h;
    int ticks = 0;
    QObject::connect(&h.peer().serviceTimer, &QTimer::timeout, [&] { ++ticks; });
    ASSERT_TRUE(h.open());
    const quint32 id = h.send(dataTask(0x123, 8));
    int ticksBeforeResult = -1;
    ASSERT_TRUE(h.waitFor(
        [&] {
            if (h.outcomeOf(id) && ticksBeforeResult < 0)
                ticksBeforeResult = ticks;
            return ticksBeforeResult >= 0;
        },
        5000));
    EXPECT_EQ(h.outcomeOf(id)->status, 1);
    EXPECT_EQ(ticksBeforeResult, 0) << "the first result waited for the service timer";
}
