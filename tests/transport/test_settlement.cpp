// Settlement operations driven directly on crafted in-flight state: the device adds nothing
// here except the trace ring and the time-out report that the operations write into.
#include "session_harness.h"

#include "drivers/usb_platform.h"

#include "usbdevice/usbdevice.h"

#include <QMutexLocker>
#include <QRegularExpression>

#include <gtest/gtest.h>

using transport::TxTask;

using transport::PendingTxInfo;
using transport::TransportSession;
using transport::TxStatus;
using usbdev::usbdevice;

using namespace transport_test;

namespace {

class Settlement : public ::testing::Test {
protected:
    void SetUp() override
    {
        drivers::virtual_adapter::install(fastConfig());
        session = std::make_unique<TransportSession>();
        session->setTxResultCallback([this](quint32 trackId, TxStatus status, quint32 error, quint64 ts, int retries) {
            delivered.append(Outcome{trackId, static_cast<int>(status), error, ts, retries, nowMs(), false});
        });
        peer().sessionClock.start();
    }

    void TearDown() override
    {
        session.reset();
        drivers::virtual_adapter::uninstall();
    }

    // Each call returns a fresh temporary wrapper around the same session. What is changed through
    // one wrapper is therefore seen through the next, and a lock on its mutex holds for the
    // session after the wrapper is gone.
    TransportSessionTestPeer peer() { return TransportSessionTestPeer(*session); }

    // A frame in flight holding its permit, as the worker leaves it after a complete first send.
    PendingTxInfo& addPending(quint16 seq, quint32 trackId, int timeoutMs = 0, int maxRetries = 4,
                              qint64 createdAgoMs = 0)
    {
        // One permit is taken for each frame placed, so the number of free permits later shows
        // whether a settlement gave back exactly what it should. With the window already full this
        // expectation fails.
        EXPECT_TRUE(peer().txWindow.tryAcquire());
        PendingTxInfo info;
        info.trackId = trackId;
        info.frame.id = 0x100 + trackId;
        info.frame.seq = seq;
        info.frame.data = QByteArray::fromHex("0102");
        info.frame.length = 2;
        info.createdAtMs = session->now() - createdAgoMs;
        info.lastSendMs = info.createdAtMs;
        info.timeoutMs = timeoutMs;
        // The maxRetries argument counts only for a frame with its own per-attempt timeout. With
        // timeoutMs 0, a batch send, the frame gets 4 whatever the caller passes.
        info.maxRetries = timeoutMs != 0 ? maxRetries : 4;
        info.baseSeq = seq;
        info.usbCompleted = true;
        // Three recognisable bytes, which the time-out report must print back as "5a a5 32".
        info.originalBatch = QByteArray::fromHex("5aa532");
        QMutexLocker lock(&peer().pendingMutex);
        // The lock ends on return. A test that changes the frame through this reference must take
        // pendingMutex again, and must do so before the frame is settled and leaves the table.
        return *peer().pendingTx.insert(seq, info);
    }

    PendingTxInfo pendingCopy(quint16 seq)
    {
        // The result is a copy, and a number that is not pending gives a default-constructed frame
        // rather than a failure. Use isPending() to tell the two apart.
        QMutexLocker lock(&peer().pendingMutex);
        return peer().pendingTx.value(seq);
    }

    bool isPending(quint16 seq)
    {
        QMutexLocker lock(&peer().pendingMutex);
        return peer().pendingTx.contains(seq);
    }

    QList<TransportSession::TxResult> collected()
    {
        // Reading copies the list without draining it, so results pile up over the rows of a table
        // test until serviceTx() delivers them.
        QMutexLocker lock(&peer().pendingMutex);
        return peer().txResults;
    }

    bool retired(quint16 seq)
    {
        QMutexLocker lock(&peer().pendingMutex);
        return peer().retiredSequences.contains(seq);
    }

    bool hold()
    {
        QMutexLocker lock(&peer().pendingMutex);
        return peer().holdNewBatches;
    }

    // Trace values of the acknowledgement decisions recorded for seq, oldest first.
    static QList<qint32> decisionsFor(quint16 seq)
    {
        QList<qint32> values;
        // The ring belongs to the device singleton and also holds events of other frames and
        // kinds. Filtering by number is enough only while a test uses each number once.
        const auto snapshot = usbdevice::instance()->traceRing().snapshot();
        for (const auto& event : snapshot.events) {
            if (event.kind == 'A' && event.seq == seq)
                values.append(event.value);
        }
        return values;
    }

    std::unique_ptr<TransportSession> session;
    QList<Outcome> delivered;
};

// Packs a decision and the acknowledgement code into one trace value, with the code in the low
// byte. Decision 2 for code 7 gives 2 * 256 + 7 = 519, and an accepted code 5 gives just 5.
constexpr qint32 decision(int d, int status) { return d * 256 + (status & 0xFF); }

} // namespace

TEST_F(Settlement, AcknowledgementDecisionsTable)
{
    // Each row runs on a fresh sequence number so the trace of earlier rows does not mix in.
    struct Row {
        const char* name;
        bool pending;
        bool disconnecting;
        bool preAckedSuccess;
        qint64 createdAgoMs;
        QList<int> codes;
        // Runs parallel to codes, one decision for each acknowledgement sent. In the rows below 0
        // is accepted, 1 unknown number, 2 duplicate, 3 past the deadline and 4 disconnecting.
        QList<int> decisions;
        int resultStatus; // 0: no result
        bool stillPending;
        bool holdAfter;
    };
    // Only an accepted success settles a frame. An accepted failure leaves it pending for a resend
    // and holds new batches; a further failure is a duplicate, but a success still settles it. At
    // an age of exactly 5000 ms an acknowledgement is already too late, and the frame stays in the
    // table without a result.
    const Row rows[] = {
        {"unknown_sequence", false, false, false, 0, {0}, {1}, 0, false, false},
        {"disconnecting", true, true, false, 0, {0}, {4}, 0, true, false},
        {"success", true, false, false, 0, {0}, {0}, 1, false, false},
        {"failure_keeps_frame", true, false, false, 0, {5}, {0}, 0, true, true},
        {"second_failure_is_duplicate", true, false, false, 0, {5, 7}, {0, 2}, 0, true, true},
        {"success_after_failure", true, false, false, 0, {5, 0}, {0, 0}, 1, false, false},
        {"anything_after_success_is_duplicate", true, false, true, 0, {0, 3}, {2, 2}, 0, true, false},
        {"after_deadline", true, false, false, 5000, {0}, {3}, 0, true, false},
    };
    quint16 seq = 100;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        ++seq;
        peer().disconnecting.store(false);
        {
            QMutexLocker lock(&peer().pendingMutex);
            peer().holdNewBatches = false;
        }
        // Earlier rows have left their results in the list, so only those added after this count
        // belong to the current row.
        const int resultsBefore = static_cast<int>(collected().size());
        if (row.pending) {
            PendingTxInfo& info = addPending(seq, seq, 0, 4, row.createdAgoMs);
            if (row.preAckedSuccess) {
                QMutexLocker lock(&peer().pendingMutex);
                // The flags are set by hand because a real success acknowledgement would remove
                // the frame at once, leaving nothing for the later codes to hit.
                info.ackReceived = true;
                info.lastAckStatus = 0;
            }
        }
        // Set only after the frame is in place, so that the acknowledgement meets a pending frame
        // and is turned down for the disconnect, not for an unknown number.
        peer().disconnecting.store(row.disconnecting);
        for (int code : row.codes)
            peer().onMcuAckReceived(seq, code, 777);

        QList<qint32> expected;
        for (int i = 0; i < row.codes.size(); ++i)
            expected.append(decision(row.decisions.at(i), row.codes.at(i)));
        EXPECT_EQ(decisionsFor(seq), expected);

        const auto results = collected().mid(resultsBefore);
        if (row.resultStatus == 0) {
            EXPECT_TRUE(results.isEmpty());
        } else {
            ASSERT_EQ(results.size(), 1);
            EXPECT_EQ(static_cast<int>(results.first().status), row.resultStatus);
            EXPECT_EQ(results.first().error, 0u);
            // The timestamp passed with the acknowledgement must come through unchanged. Results
            // settled without an acknowledgement carry none.
            EXPECT_EQ(results.first().timestampUs, std::optional<quint64>(777));
            EXPECT_EQ(results.first().info.trackId, seq);
        }
        EXPECT_EQ(isPending(seq), row.stillPending);
        EXPECT_EQ(hold(), row.holdAfter);

        // Leave nothing behind for the next row; every permit must come back.
        peer().disconnecting.store(false);
        peer().settleOutstandingTx();
        EXPECT_EQ(peer().txWindow.available(), TransportSession::kTxWindowFrames);
    }
}

TEST_F(Settlement, RetirementOfSettledNumbers)
{
    // Which settlements keep a number from being handed out again.
    struct Row {
        const char* name;
        int timeoutMs;
        bool continueOnTimeout;
        int retries;
        int how; // 0 success acknowledgement, 1 completeTx, 2 settleOutstandingTx
        bool retired;
    };
    const Row rows[] = {
        {"batch_ack_first_send", 0, false, 0, 0, false},
        {"batch_ack_after_resend", 0, false, 1, 0, false},
        {"continuing_ack_after_resend", 0, true, 1, 0, true},
        {"per_attempt_ack_first_send", 200, false, 0, 0, false},
        {"per_attempt_ack_after_resend", 200, false, 2, 0, true},
        {"batch_complete", 0, false, 0, 1, false},
        {"continuing_complete", 0, true, 0, 1, true},
        {"per_attempt_complete", 200, false, 0, 1, true},
        {"batch_outstanding", 0, false, 1, 2, false},
        {"continuing_outstanding", 0, true, 0, 2, true},
        {"per_attempt_outstanding", 300, false, 0, 2, true},
    };
    quint16 seq = 2000;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        ++seq;
        PendingTxInfo& info = addPending(seq, seq, row.timeoutMs, 4);
        {
            QMutexLocker lock(&peer().pendingMutex);
            info.continueOnTimeout = row.continueOnTimeout;
            info.retries = row.retries;
        }
        if (row.how == 0)
            peer().onMcuAckReceived(seq, 0, 1);
        else if (row.how == 1)
            peer().completeTx(seq, TxStatus::WriteFailed, drivers::err::GenFailure, std::nullopt);
        else
            peer().settleOutstandingTx();
        EXPECT_FALSE(isPending(seq));
        EXPECT_EQ(retired(seq), row.retired);
        EXPECT_EQ(peer().txWindow.available(), TransportSession::kTxWindowFrames);
    }
}

TEST_F(Settlement, CompleteTxRecordsErrorAndIgnoresUnknownNumbers)
{
    addPending(5, 50);
    addPending(6, 60);
    peer().completeTx(5, TxStatus::WriteFailed, drivers::err::GenFailure, std::nullopt);
    peer().completeTx(9, TxStatus::WriteFailed, 77, std::nullopt); // not pending: nothing at all
    EXPECT_EQ(session->snapshot().lastTxError, drivers::err::GenFailure);
    const auto results = collected();
    ASSERT_EQ(results.size(), 1);
    EXPECT_EQ(results.first().info.trackId, 50u);
    EXPECT_EQ(results.first().status, TxStatus::WriteFailed);
    EXPECT_EQ(results.first().error, drivers::err::GenFailure);
    EXPECT_EQ(peer().txWindow.available(), TransportSession::kTxWindowFrames - 1);
    {
        QMutexLocker lock(&peer().pendingMutex);
        peer().holdNewBatches = true;
    }
    peer().completeTx(6, TxStatus::Cancelled, 0, std::nullopt);
    EXPECT_EQ(session->snapshot().lastTxError, drivers::err::GenFailure) << "a result without error leaves the last error";
    EXPECT_FALSE(hold()) << "an empty table ends the hold";
    EXPECT_EQ(peer().txWindow.available(), TransportSession::kTxWindowFrames);
}

TEST_F(Settlement, OutstandingFramesSettleByWhatTheirWritesDid)
{
    struct Row {
        bool usbCompleted;
        int lastWriteError;
        TxStatus status;
    };
    const Row rows[] = {{false, 0, TxStatus::Cancelled},
                        {true, 0, TxStatus::NotAcknowledged},
                        {false, int(drivers::err::OperationAborted), TxStatus::NotAcknowledged},
                        {true, int(drivers::err::SemTimeout), TxStatus::NotAcknowledged}};
    quint16 seq = 0xFFFE; // across the wrap
    for (const Row& row : rows) {
        PendingTxInfo& info = addPending(seq, seq);
        QMutexLocker lock(&peer().pendingMutex);
        info.usbCompleted = row.usbCompleted;
        info.lastWriteError = row.lastWriteError;
        ++seq;
    }
    {
        QMutexLocker lock(&peer().pendingMutex);
        peer().holdNewBatches = true;
    }
    EXPECT_EQ(peer().txWindow.available(), TransportSession::kTxWindowFrames - 4);
    peer().settleOutstandingTx();
    EXPECT_EQ(peer().txWindow.available(), TransportSession::kTxWindowFrames);
    EXPECT_FALSE(hold());
    const auto results = collected();
    ASSERT_EQ(results.size(), 4);
    seq = 0xFFFE;
    for (const Row& row : rows) {
        auto it = std::find_if(results.begin(), results.end(),
                               [&](const TransportSession::TxResult& r) { return r.info.trackId == seq; });
        ASSERT_NE(it, results.end());
        EXPECT_EQ(it->status, row.status) << "seq " << seq;
        EXPECT_EQ(it->error, 0u);
        EXPECT_FALSE(it->timestampUs.has_value());
        ++seq;
    }
}

TEST_F(Settlement, IsolatedTimeoutsSettleAloneAndPipelineGoesOn)
{
    removeAckTimeoutReport();
    peer().txRunning.store(true);
    addPending(10, 1, 200, 0, 250);           // per-attempt, retries used up, overdue
    addPending(11, 2, 200, 2, 250);           // per-attempt with retries left: never overdue
    PendingTxInfo& cont = addPending(12, 3, 0, 4, 5001); // continuing batch send, clean write
    {
        QMutexLocker lock(&peer().pendingMutex);
        cont.continueOnTimeout = true;
        cont.frame.id = 0x1abc;
        cont.retries = 4;
    }
    addPending(13, 4, 0, 4, 100);             // batch send, not due

    EXPECT_TRUE(peer().checkTxAckDeadline(session->now()));

    EXPECT_FALSE(isPending(10));
    EXPECT_TRUE(isPending(11));
    EXPECT_FALSE(isPending(12));
    EXPECT_TRUE(isPending(13));
    EXPECT_TRUE(retired(10));
    EXPECT_TRUE(retired(12));
    EXPECT_TRUE(session->snapshot().txRunning);
    EXPECT_FALSE(session->snapshot().txFaulted);
    EXPECT_EQ(peer().txWindow.available(), TransportSession::kTxWindowFrames - 2);
    const auto results = collected();
    ASSERT_EQ(results.size(), 2);
    for (const auto& r : results) {
        EXPECT_EQ(r.status, TxStatus::NotAcknowledged);
        EXPECT_EQ(r.error, drivers::err::SemTimeout);
    }

    // Only the continuing frame is described, with its own line.
    const QString report = readAckTimeoutReport();
    const QRegularExpression line(
        QStringLiteral("frameTimeout seq=12 baseSeq=12 frameIndex=0 trackId=3 elapsedMs=(\\d+) canId=0x1abc "
                       "retries=4 lastWriteError=0\n"));
    const auto match = line.match(report);
    ASSERT_TRUE(match.hasMatch()) << report.toStdString();
    EXPECT_GE(match.captured(1).toLongLong(), 5001);
    EXPECT_FALSE(report.contains(QStringLiteral("frameTimeout seq=10")));
    EXPECT_FALSE(report.contains(QStringLiteral("timeoutSeq=")));
}

TEST_F(Settlement, PipelineTimeoutStopsOnOneFrameAndDescribesAllPending)
{
    removeAckTimeoutReport();
    LogCapture log;
    peer().txRunning.store(true);
    PendingTxInfo& overdue = addPending(40, 7, 0, 4, 5200);
    {
        QMutexLocker lock(&peer().pendingMutex);
        overdue.frame.data = QByteArray::fromHex("deadbeef");
        overdue.retries = 4;
    }
    addPending(41, 8, 0, 4, 300);
    PendingTxInfo& acked = addPending(42, 9, 0, 4, 300);
    {
        QMutexLocker lock(&peer().pendingMutex);
        acked.ackReceived = true;
        acked.lastAckStatus = 5;
    }

    EXPECT_FALSE(peer().checkTxAckDeadline(session->now()));

    EXPECT_TRUE(session->snapshot().txFaulted);
    EXPECT_FALSE(session->snapshot().txRunning);
    EXPECT_EQ(session->snapshot().lastTxError, drivers::err::SemTimeout);
    EXPECT_FALSE(isPending(40));
    EXPECT_FALSE(retired(40)) << "the frame that stops the pipeline keeps its number";
    EXPECT_TRUE(isPending(41));
    EXPECT_TRUE(isPending(42));
    EXPECT_EQ(peer().txWindow.available(), TransportSession::kTxWindowFrames - 2);
    const auto results = collected();
    ASSERT_EQ(results.size(), 1);
    EXPECT_EQ(results.first().info.trackId, 7u);
    EXPECT_EQ(results.first().status, TxStatus::NotAcknowledged);
    EXPECT_EQ(results.first().error, drivers::err::SemTimeout);

    const auto warnings = log.matching(QStringLiteral("[USB TX] ACK timeout: seq="));
    ASSERT_EQ(warnings.size(), 1);
    EXPECT_TRUE(QRegularExpression(QStringLiteral("^\\[USB TX\\] ACK timeout: seq= 40 elapsedMs= \\d+$"))
                    .match(warnings.first().text)
                    .hasMatch())
        << warnings.first().text.toStdString();
    EXPECT_EQ(warnings.first().category, QStringLiteral("zorvik.transport"));

    const QString report = readAckTimeoutReport();
    EXPECT_TRUE(QRegularExpression(QStringLiteral(
                    "timeoutSeq=40 baseSeq=40 frameIndex=0 trackId=7 elapsedMs=\\d+ outstanding=3\n"))
                    .match(report)
                    .hasMatch())
        << report.toStdString();
    EXPECT_EQ(report.count(QStringLiteral("WAIT seq=")), 3);
    EXPECT_TRUE(QRegularExpression(QStringLiteral(
                    "WAIT seq=40 baseSeq=40 index=0 trackId=7 ageMs=\\d+ usbCompleted=1 ackReceived=0 "
                    "canId=0x107 data=de ad be ef\noriginalBatchHex=5a a5 32\nretries=4 lastWriteError=0 "
                    "lastAckStatus=-1\n"))
                    .match(report)
                    .hasMatch())
        << report.toStdString();
    EXPECT_TRUE(report.contains(QStringLiteral("lastAckStatus=5\n")));
}

TEST_F(Settlement, RetryScanHoldsNewBatchesWhileAnyFrameIsInRecovery)
{
    // The worker is not running, so the scans decide but nothing is written.
    peer().txRunning.store(false);
    struct Row {
        const char* name;
        qint64 createdAgoMs;
        bool ackFailed;
        int retries;
        bool hold;
    };
    // A frame is in recovery once it is due for a resend, has been refused, or has been resent at
    // least once. The last row holds although its next resend is not due yet: one retry is enough.
    const Row rows[] = {
        {"fresh_frame", 10, false, 0, false},
        {"due_for_resend", 1000, false, 0, true},
        {"failed_not_yet_due", 10, true, 0, true},
        {"resent_not_yet_due", 1100, false, 1, true},
    };
    quint16 seq = 300;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        ++seq;
        PendingTxInfo& info = addPending(seq, seq, 0, 4, row.createdAgoMs);
        {
            QMutexLocker lock(&peer().pendingMutex);
            info.ackFailed = row.ackFailed;
            info.retries = row.retries;
        }
        // The return value is the hold itself, so it must be true even though the stopped worker
        // keeps the scan from sending anything.
        EXPECT_EQ(peer().retryPendingTx(session->now()), row.hold);
        EXPECT_EQ(pendingCopy(seq).retries, row.retries) << "nothing is resent while stopped";
        peer().settleOutstandingTx();
        EXPECT_FALSE(peer().retryPendingTx(session->now())) << "an empty table ends the hold";
    }
}

TEST_F(Settlement, CancelTakesQueuedFramesOnlyInQueueOrder)
{
    addPending(1, 900);
    {
        QMutexLocker lock(&peer().queueMutex);
        // Queued frames hold no permit and no number yet. Frame 1 above is in flight, to show that
        // cancelling leaves it alone.
        for (quint32 id : {31u, 32u, 33u}) {
            TxTask task = dataTask(0x10, 1);
            task.trackId = id;
            peer().txQueue.append(task);
        }
    }
    // Cancelled frames go straight to the callback, without a serviceTx() call. With false, no
    // reset is requested either.
    session->cancelTx(false);
    ASSERT_EQ(delivered.size(), 3);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(delivered.at(i).trackId, 31u + i);
        EXPECT_EQ(delivered.at(i).status, 3);
        EXPECT_EQ(delivered.at(i).error, 0u);
        EXPECT_EQ(delivered.at(i).retries, 0);
    }
    EXPECT_TRUE(isPending(1));
    EXPECT_FALSE(peer().resetRequested.load());
    QMutexLocker lock(&peer().queueMutex);
    EXPECT_TRUE(peer().txQueue.isEmpty());
}

TEST_F(Settlement, ServiceDeliversCollectedResultsInOrderOnce)
{
    // With nothing collected, the callback must not be called at all.
    session->serviceTx();
    EXPECT_TRUE(delivered.isEmpty());

    PendingTxInfo& a = addPending(70, 1);
    {
        QMutexLocker lock(&peer().pendingMutex);
        a.retries = 2;
    }
    addPending(71, 2);
    // Acknowledged in the reverse of number order. Delivery must follow the order of settlement,
    // so track id 2 comes before 1.
    peer().onMcuAckReceived(71, 0, 123456);
    // This timestamp needs more than 32 bits; cut to 32 it would arrive as 1.
    peer().onMcuAckReceived(70, 0, 0x1'0000'0001ull);
    session->serviceTx();
    ASSERT_EQ(delivered.size(), 2);
    EXPECT_EQ(delivered.at(0).trackId, 2u);
    EXPECT_EQ(delivered.at(0).timestampUs, 123456u);
    EXPECT_EQ(delivered.at(1).trackId, 1u);
    EXPECT_EQ(delivered.at(1).timestampUs, 0x1'0000'0001ull);
    EXPECT_EQ(delivered.at(1).retries, 2);
    // A second call must find the list drained, or the receiver would get each result twice.
    session->serviceTx();
    EXPECT_EQ(delivered.size(), 2);
}

TEST_F(Settlement, FaultedPipelineCancelsFramesThatReachTheQueue)
{
    peer().txFaulted.store(true);
    {
        QMutexLocker lock(&peer().queueMutex);
        TxTask task = dataTask(0x10, 1);
        task.trackId = 5;
        peer().txQueue.append(task);
    }
    // One call both cancels the queued frame and delivers its result. With the pipeline faulted
    // nothing would take the frame from the queue for sending, and its sender would wait for a
    // result forever.
    session->serviceTx();
    ASSERT_EQ(delivered.size(), 1);
    EXPECT_EQ(delivered.first().trackId, 5u);
    EXPECT_EQ(delivered.first().status, 3);
}
