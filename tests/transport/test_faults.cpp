// Faults of the USB path and of the adapter: every frame still gets exactly one result, and the
// pipeline goes on or stops as the fault demands.
#include "session_harness.h"

#include "drivers/driver_table.h"
#include "drivers/usb_platform.h"
#include "usbdevice/usbdevice.h"

#include <QMutexLocker>
#include <QRegularExpression>
#include <QThread>

#include <atomic>
#include <memory>

#include <gtest/gtest.h>

namespace virtual_adapter = drivers::virtual_adapter;

using transport::TransportSession;
using transport::TxTask;
using usbdev::usbdevice;

using namespace transport_test;

namespace {

QList<TxTask> frames(int n, int bytes = 8)
{
    QList<TxTask> tasks;
    for (int i = 0; i < n; ++i)
        tasks.append(dataTask(0x100 + i, bytes));
    return tasks;
}

// Whether the device has traced an event of this kind for the batch starting at seq.
bool traced(char kind, quint16 seq)
{
    for (const auto& event : usbdevice::instance()->traceRing().snapshot().events) {
        if (event.kind == kind && event.seq == seq)
            return true;
    }
    return false;
}

void expectOneResultEach(const Harness& h, const QList<quint32>& ids)
{
    EXPECT_TRUE(h.duplicates().isEmpty());
    for (quint32 id : ids)
        EXPECT_NE(h.outcomeOf(id), nullptr) << "no result for track id " << id;
    EXPECT_EQ(h.outcomes.size(), ids.size());
}

} // namespace

TEST(TransportFaults, WriteTimeoutRecoversThePipeAndResendsUnderTheOriginalNumbers)
{
    LogCapture log;
    Harness h;
    ASSERT_TRUE(h.open());
    h.adapter()->stallWrites(0x01, 1);
    const QList<quint32> ids = h.send(frames(3));
    ASSERT_TRUE(h.waitForResults(ids.size(), 8000));
    expectOneResultEach(h, ids);
    for (quint32 id : ids) {
        EXPECT_EQ(h.outcomeOf(id)->status, 1);
        EXPECT_EQ(h.outcomeOf(id)->retries, 1);
    }

    const auto timeouts = log.matching(QStringLiteral("[USB TX] write timeout; recover OUT 0x01"));
    ASSERT_EQ(timeouts.size(), 1);
    EXPECT_EQ(timeouts.first().text,
              QStringLiteral("[USB TX] write timeout; recover OUT 0x01 before retrying original seq= 1"));
    for (const Outcome& outcome : h.outcomes)
        EXPECT_GE(outcome.atMs, timeouts.first().atMs) << "no result before the resend";

    const auto retries = log.matching(QStringLiteral("[USB TX RETRY]"));
    ASSERT_EQ(retries.size(), 3);
    const QRegularExpression retryLine(QStringLiteral(
        "^\\[USB TX RETRY\\] seq=(\\d) \\(0x000(\\d)\\) retry=1/4 scheduledAgeMs=1000 ageMs=(\\d+) batchFrames=3 bytes=56$"));
    for (int i = 0; i < 3; ++i) {
        const auto match = retryLine.match(retries.at(i).text);
        ASSERT_TRUE(match.hasMatch()) << retries.at(i).text.toStdString();
        EXPECT_EQ(match.captured(1).toInt(), i + 1);
        EXPECT_EQ(match.captured(2).toInt(), i + 1);
        EXPECT_GE(match.captured(3).toInt(), 1000);
    }

    const auto batches = h.batches();
    ASSERT_FALSE(batches.empty());
    EXPECT_EQ(viewBatch(batches.back()).baseSeq, 1);
    EXPECT_EQ(viewBatch(batches.back()).frames, 3);
    bool aborted = false, reset = false;
    for (const auto& call : h.adapter()->calls()) {
        aborted |= call.op == virtual_adapter::Op::AbortPipe && call.pipe == 0x01;
        reset |= call.op == virtual_adapter::Op::ResetPipe && call.pipe == 0x01;
    }
    EXPECT_TRUE(aborted && reset) << "OUT 0x01 recovered before the resend";
    EXPECT_FALSE(h.session->snapshot().txFaulted);
    EXPECT_EQ(h.peer().txWindow.available(), TransportSession::kTxWindowFrames);
}

TEST(TransportFaults, FailedWritesSettleTheBatchByTheirError)
{
    struct Row {
        const char* name;
        quint32 error;
        int status;
        quint32 resultError;
        bool disconnects;
    };
    const Row rows[] = {
        {"general_failure", drivers::err::GenFailure, 2, drivers::err::GenFailure, false},
        {"device_gone", drivers::err::DeviceNotConnected, 3, 0, true},
        {"invalid_handle", drivers::err::InvalidHandle, 3, 0, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        LogCapture log;
        Harness h;
        ASSERT_TRUE(h.open());
        h.adapter()->failNext(virtual_adapter::Op::WritePipe01, row.error);
        const QList<quint32> ids = h.send(frames(4));
        ASSERT_TRUE(h.waitForResults(ids.size(), 5000));
        expectOneResultEach(h, ids);
        for (quint32 id : ids) {
            EXPECT_EQ(h.outcomeOf(id)->status, row.status);
            EXPECT_EQ(h.outcomeOf(id)->error, row.resultError);
        }
        EXPECT_FALSE(h.session->snapshot().txRunning);
        if (row.disconnects) {
            ASSERT_TRUE(h.waitFor([&] { return h.stateChanges.contains(false); }, 3000));
            const auto lines = log.matching(QStringLiteral("[USB] Disconnected, Windows error:"));
            ASSERT_EQ(lines.size(), 1);
            EXPECT_EQ(lines.first().text, QStringLiteral("[USB] Disconnected, Windows error: %1").arg(row.error));
        } else {
            EXPECT_TRUE(h.session->snapshot().txFaulted);
            EXPECT_EQ(h.session->snapshot().lastTxError, row.error);
            EXPECT_TRUE(h.session->snapshot().connected) << "the connection stays up until the session closes";
            const quint32 late = h.send(dataTask(0x7, 1));
            ASSERT_TRUE(h.waitFor([&] { return h.outcomeOf(late) != nullptr; }, 1000));
            EXPECT_EQ(h.outcomeOf(late)->status, 3);
        }
        EXPECT_EQ(h.peer().txWindow.available(), TransportSession::kTxWindowFrames);
    }
}

TEST(TransportFaults, FailedWriteOfFramesAcknowledgedMeanwhileFaultsWithItsError)
{
    Harness h;
    TransportSession* session = h.session.get();
    // The adapter acknowledges every frame of the first batch while the driver is still
    // reporting that write as failed.
    drivers::DriverTable table = virtual_adapter::driver().table;
    auto inner = table.writePipe;
    auto dataWrites = std::make_shared<std::atomic<int>>(0);
    table.writePipe = [inner, dataWrites, session](drivers::InterfaceHandle i, uint8_t pipe, const uint8_t* data,
                                                   uint32_t length, uint32_t* transferred, drivers::Overlapped* o) {
        if (pipe == 0x01 && !o && length >= 8 && data[2] == 0x32 && ++*dataWrites == 1) {
            const quint16 base = static_cast<quint16>(data[4] | (data[5] << 8));
            for (int k = 0; k < data[3]; ++k)
                TransportSessionTestPeer(*session).onMcuAckReceived(static_cast<quint16>(base + k), 0, 1000u + k);
            if (transferred)
                *transferred = 0;
            drivers::setLastError(drivers::err::GenFailure);
            return false;
        }
        return inner(i, pipe, data, length, transferred, o);
    };
    ASSERT_TRUE(usbdevice::instance()->setDriverTableOverride(table));
    ASSERT_TRUE(h.open());

    const QList<quint32> ids = h.send(frames(3));
    ASSERT_TRUE(h.waitForResults(ids.size(), 3000));
    expectOneResultEach(h, ids);
    for (quint32 id : ids)
        EXPECT_EQ(h.outcomeOf(id)->status, 1) << "acknowledged before the write reported its failure";
    ASSERT_TRUE(h.waitFor([&] { return !h.session->snapshot().txRunning; }, 2000));
    EXPECT_TRUE(h.session->snapshot().txFaulted);
    EXPECT_EQ(h.session->snapshot().lastTxError, drivers::err::GenFailure) << "a faulted pipeline reports why";
    EXPECT_EQ(h.peer().txWindow.available(), TransportSession::kTxWindowFrames);

    h.destroySession();
    usbdevice::instance()->setDriverTableOverride(std::nullopt);
}

TEST(TransportFaults, FaultAfterTheServiceWentIdleStillCancelsWhatWaitsInTheQueue)
{
    // The first write's frames are all acknowledged while the driver is still failing it, so the
    // session delivers their results and, with nothing left anywhere, stops its service timer.
    // Frames queued after that, while the worker is still in the write, are the worker's no
    // more once the failure faults the pipeline.
    Harness h;
    TransportSession* session = h.session.get();
    drivers::DriverTable table = virtual_adapter::driver().table;
    auto inner = table.writePipe;
    struct Gate {
        std::atomic<bool> inWrite{false};
        std::atomic<bool> release{false};
        std::atomic<int> dataWrites{0};
    };
    auto gate = std::make_shared<Gate>();
    // Whatever fails below, the held write is let go before the session is destroyed.
    struct ReleaseOnExit {
        std::shared_ptr<Gate> gate;
        ~ReleaseOnExit() { gate->release = true; }
    } releaseOnExit{gate};
    table.writePipe = [inner, gate, session](drivers::InterfaceHandle i, uint8_t pipe, const uint8_t* data,
                                             uint32_t length, uint32_t* transferred, drivers::Overlapped* o) {
        if (pipe == 0x01 && !o && length >= 8 && data[2] == 0x32 && ++gate->dataWrites == 1) {
            const quint16 base = static_cast<quint16>(data[4] | (data[5] << 8));
            for (int k = 0; k < data[3]; ++k)
                TransportSessionTestPeer(*session).onMcuAckReceived(static_cast<quint16>(base + k), 0, 1000u + k);
            gate->inWrite = true;
            while (!gate->release.load())
                QThread::msleep(1);
            if (transferred)
                *transferred = 0;
            drivers::setLastError(drivers::err::GenFailure);
            return false;
        }
        return inner(i, pipe, data, length, transferred, o);
    };
    ASSERT_TRUE(usbdevice::instance()->setDriverTableOverride(table));
    ASSERT_TRUE(h.open());

    const QList<quint32> first = h.send(frames(3));
    ASSERT_TRUE(h.waitFor([&] { return gate->inWrite.load() && h.outcomes.size() == 3; }, 3000));
    EXPECT_TRUE(h.waitFor([&] { return h.peer().serviceIdle.load(); }, 1000)) << "the service did not go idle";
    const QList<quint32> queued = h.send(frames(2));
    gate->release = true;

    ASSERT_TRUE(h.waitFor([&] { return !h.session->snapshot().txRunning; }, 2000));
    EXPECT_TRUE(h.session->snapshot().txFaulted);
    EXPECT_TRUE(h.waitForResults(first.size() + queued.size(), 2000)) << "queued frames were left without a result";
    expectOneResultEach(h, first + queued);
    for (quint32 id : queued) {
        ASSERT_NE(h.outcomeOf(id), nullptr);
        EXPECT_EQ(h.outcomeOf(id)->status, 3);
    }
    EXPECT_EQ(h.peer().txWindow.available(), TransportSession::kTxWindowFrames);

    h.destroySession();
    usbdevice::instance()->setDriverTableOverride(std::nullopt);
}

TEST(TransportFaults, AbortDuringAWriteSettlesInFlightAndKeepsThePipelineRunning)
{
    Harness h;
    ASSERT_TRUE(h.open());
    h.adapter()->stallWrites(0x01, 1);
    const QList<quint32> ids = h.send(frames(13));
    // The first batch is in the stalled write; the rest wait in the queue.
    ASSERT_TRUE(h.waitFor([&] { return h.pendingCount() > 0 && traced('T', 1); }, 2000));
    const int written = h.pendingCount();
    ASSERT_LT(written, ids.size());
    h.session->cancelTx(true);
    ASSERT_EQ(h.outcomes.size(), ids.size() - written) << "queued frames come back before the call returns";
    for (int i = 0; i < ids.size() - written; ++i) {
        EXPECT_EQ(h.outcomes.at(i).trackId, ids.at(written + i));
        EXPECT_EQ(h.outcomes.at(i).status, 3);
    }
    ASSERT_TRUE(h.waitForResults(ids.size(), 3000));
    expectOneResultEach(h, ids);
    for (int i = 0; i < written; ++i) {
        EXPECT_EQ(h.outcomeOf(ids.at(i))->status, 4) << "a write carried it";
        EXPECT_EQ(h.outcomeOf(ids.at(i))->error, 0u);
    }

    // The pipeline keeps running: new frames go out and are acknowledged.
    const QList<quint32> more = h.send(frames(2));
    ASSERT_TRUE(h.waitFor([&] { return h.outcomeOf(more.last()) != nullptr; }, 3000));
    EXPECT_EQ(h.outcomeOf(more.first())->status, 1);
    EXPECT_EQ(h.outcomeOf(more.last())->status, 1);
    EXPECT_FALSE(h.session->snapshot().txFaulted);
    EXPECT_FALSE(h.peer().resetRequested.load());
    EXPECT_EQ(h.peer().txWindow.available(), TransportSession::kTxWindowFrames);
}

TEST(TransportFaults, FailureAcknowledgementHoldsTheFrameUntilItsResendIsAccepted)
{
    // A refused frame waits for its retry time, as one without an answer does: the single send's
    // time-out after its send, a second after the first send for the batch rule.
    struct Row {
        const char* name;
        TxTask task;
        int minResendMs; // earliest resend after the first send, with a little slack for rounding
        bool retired;
    };
    const Row rows[] = {
        {"per_attempt", perAttemptTask(0x42, 300, 3), 250, true},
        {"batch_rule", dataTask(0x43, 8), 900, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        virtual_adapter::Config config = fastConfig();
        config.nackEvery = 1; // the adapter refuses every first send once
        config.ackDelayUs = 30000; // the hold lasts at least this long, however soon the resend
        LogCapture log;
        Harness h(config);
        ASSERT_TRUE(h.open());
        const qint64 sentAt = nowMs();
        // A second frame queued behind it must wait: no new batch while a frame is failing.
        const quint32 id = h.send(row.task);
        ASSERT_TRUE(h.waitFor(
            [&] {
                QMutexLocker lock(&h.peer().pendingMutex);
                return h.peer().holdNewBatches;
            },
            2000))
            << "the failure acknowledgement holds new batches";
        const quint32 behind = h.send(perAttemptTask(0x44, 400, 2));
        ASSERT_TRUE(h.waitFor([&] { return h.outcomeOf(id) != nullptr; }, 8000));
        const Outcome outcome = *h.outcomeOf(id);
        EXPECT_EQ(outcome.status, 1);
        EXPECT_EQ(outcome.error, 0u);
        EXPECT_EQ(outcome.retries, 1);
        const auto retries = log.matching(QStringLiteral("[USB TX RETRY] seq=1 "));
        ASSERT_EQ(retries.size(), 1);
        EXPECT_GE(retries.at(0).atMs - sentAt, row.minResendMs) << "resent before its retry time";
        EXPECT_GE(outcome.atMs - sentAt, row.minResendMs);
        const auto batches = h.batches();
        ASSERT_GE(batches.size(), 2u);
        EXPECT_EQ(viewBatch(batches[1]).baseSeq, 1) << "resent under its own number";
        EXPECT_EQ(viewBatch(batches[1]).frames, 1) << "the frame behind was held back";
        EXPECT_EQ(h.isRetired(1), row.retired);
        ASSERT_TRUE(h.waitFor([&] { return h.outcomeOf(behind) != nullptr; }, 4000));
        EXPECT_EQ(h.outcomeOf(behind)->status, 1);
        EXPECT_GE(h.outcomeOf(behind)->atMs, outcome.atMs);
        EXPECT_EQ(h.peer().txWindow.available(), TransportSession::kTxWindowFrames);
    }
}

TEST(TransportFaults, UnplugInTheMiddleDeliversEverythingThenReportsTheLoss)
{
    LogCapture log;
    virtual_adapter::Config config = fastConfig();
    config.ackDelayUs = 20000;
    {
        Harness h(config);
        const ThreadCensus threads;
        ASSERT_TRUE(h.open());
        const QList<quint32> ids = h.send(frames(40));
        ASSERT_TRUE(h.waitForResults(5, 5000));
        h.adapter()->vanish();
        ASSERT_TRUE(h.waitFor([&] { return h.stateChanges.contains(false); }, 5000));
        expectOneResultEach(h, ids);
        for (const Outcome& outcome : h.outcomes) {
            EXPECT_FALSE(outcome.afterDisconnected) << "track id " << outcome.trackId;
            EXPECT_TRUE(outcome.status >= 1 && outcome.status <= 4);
        }
        EXPECT_EQ(log.matching(QStringLiteral("[USB] Disconnected, Windows error: 1167")).size(), 1);
        EXPECT_FALSE(h.session->snapshot().connected);
        EXPECT_TRUE(h.session->snapshot().diagnosticStatus.isEmpty());
        EXPECT_EQ(h.peer().txWindow.available(), TransportSession::kTxWindowFrames);
        // A joined thread may take a moment to leave the process table.
        EXPECT_TRUE(h.waitFor([&] { return threads.started() == 0; }, 2000))
            << threads.started() << " threads started by the open still run";
    }
}

TEST(TransportFaults, CloseWithFramesQueuedAndInFlight)
{
    virtual_adapter::Config config = fastConfig();
    config.ackDelayUs = 300000; // in flight for a while
    Harness h(config);
    ASSERT_TRUE(h.open());
    const QList<quint32> ids = h.send(frames(30));
    // The window is two batches of five (a burst's first batch takes half of it), and a frame
    // enters the table before its batch is written: both writes must have been made.
    ASSERT_TRUE(h.waitFor([&] { return h.pendingCount() == 10 && traced('W', 1) && traced('W', 6); }, 2000));
    const qint64 start = nowMs();
    h.session->disconnectDevice();
    EXPECT_LT(nowMs() - start, 3000) << "the disconnect sequence does not hang";
    ASSERT_EQ(h.stateChanges, (QList<bool>{true, false}));
    expectOneResultEach(h, ids);
    int cancelled = 0;
    for (const Outcome& outcome : h.outcomes) {
        EXPECT_FALSE(outcome.afterDisconnected);
        if (outcome.status == 3) {
            ++cancelled;
        } else {
            EXPECT_EQ(outcome.status, 4) << "written, never acknowledged";
        }
        EXPECT_EQ(outcome.error, 0u);
    }
    EXPECT_EQ(cancelled, 20);
    EXPECT_EQ(h.peer().txWindow.available(), TransportSession::kTxWindowFrames);
}

TEST(TransportFaults, LostDeviceDuringAResendReportsWrittenFramesAsUnacknowledged)
{
    // Before the resend the frame was either taken by the adapter (and refused) or sent by a
    // write that timed out: in both cases it may be on the bus, so 'never sent' would be wrong.
    struct Row {
        const char* name;
        bool refusedByAdapter; // otherwise the first write stalls into its time-out
    };
    const Row rows[] = {{"first_write_completed", true}, {"first_write_timed_out", false}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        LogCapture log;
        virtual_adapter::Config config = fastConfig();
        if (row.refusedByAdapter)
            config.nackEvery = 1; // the first send is refused by the adapter, so a resend follows
        Harness h(config);
        // The resend, the second batch write, finds the device gone. Decided in the driver, so
        // the outcome does not depend on how quickly this thread sees the first write.
        drivers::DriverTable table = virtual_adapter::driver().table;
        auto inner = table.writePipe;
        auto batchWrites = std::make_shared<std::atomic<int>>(0);
        table.writePipe = [inner, batchWrites](drivers::InterfaceHandle i, uint8_t pipe, const uint8_t* data,
                                               uint32_t length, uint32_t* transferred, drivers::Overlapped* o) {
            if (pipe == 0x01 && length >= 8 && data[2] == 0x32 && ++*batchWrites == 2) {
                if (transferred)
                    *transferred = 0;
                drivers::setLastError(drivers::err::DeviceNotConnected);
                return false;
            }
            return inner(i, pipe, data, length, transferred, o);
        };
        ASSERT_TRUE(usbdevice::instance()->setDriverTableOverride(table));
        ASSERT_TRUE(h.open());
        if (!row.refusedByAdapter)
            h.adapter()->stallWrites(0x01, 1);
        // The resend is due 2000 ms after the first send, well after a stalled write has ended.
        const quint32 id = h.send(perAttemptTask(0x42, row.refusedByAdapter ? 300 : 2000, 3));
        ASSERT_TRUE(h.waitFor([&] { return h.outcomeOf(id) != nullptr; }, 8000));
        if (row.refusedByAdapter)
            EXPECT_EQ(h.batches().size(), 1u) << "the adapter took the first send";
        else
            EXPECT_FALSE(log.matching(QStringLiteral("[USB TX] write timeout;")).isEmpty());
        EXPECT_EQ(batchWrites->load(), 2);
        EXPECT_EQ(h.outcomeOf(id)->status, 4) << "it may be on the wire; 'never sent' would be wrong";
        EXPECT_EQ(h.outcomeOf(id)->error, 0u);
        EXPECT_EQ(h.outcomeOf(id)->retries, 1);
        EXPECT_TRUE(log.matching(QStringLiteral("[USB TX RETRY] seq=1 ")).size() == 1) << "lost during the resend";
        ASSERT_TRUE(h.waitFor([&] { return h.stateChanges.contains(false); }, 3000));
        EXPECT_EQ(h.outcomes.size(), 1);
        h.destroySession();
        ASSERT_TRUE(usbdevice::instance()->setDriverTableOverride(std::nullopt));
    }
}

TEST(TransportFaults, CloseAbortsAStalledWriteInsteadOfWaitingForItsTimeout)
{
    Harness h;
    ASSERT_TRUE(h.open());
    h.adapter()->stallWrites(0x01, 1);
    const QList<quint32> ids = h.send(frames(4));
    ASSERT_TRUE(h.waitFor([&] { return traced('T', 1); }, 2000));
    const qint64 start = nowMs();
    h.session->disconnectDevice();
    // The stalled write would take its full 1000 ms pipe time-out; the abort ends it at once.
    EXPECT_LT(nowMs() - start, 800);
    expectOneResultEach(h, ids);
    for (const Outcome& outcome : h.outcomes) {
        EXPECT_EQ(outcome.status, 3) << "the write never completed";
        EXPECT_FALSE(outcome.afterDisconnected);
    }
    EXPECT_EQ(h.stateChanges, (QList<bool>{true, false}));
}
