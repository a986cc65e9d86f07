// Retransmission choices on a running pipeline: which frame goes first and which frames join it.
// The frames in flight are placed directly, under the table's lock, as the worker would leave them
// after their first send; the adapter then acknowledges what is resent.
#include "session_harness.h"

#include <QMutexLocker>

#include <gtest/gtest.h>

using transport::PendingTxInfo;
using transport::TransportSession;

using namespace transport_test;

namespace {

// Caller holds pendingMutex and has taken the frame's permit.
void placeWritten(TransportSession& s, quint16 seq, qint64 createdAgoMs, int retries)
{
    PendingTxInfo info;
    info.trackId = 1000u + seq;
    info.frame.id = 0x300;
    info.frame.seq = seq;
    info.frame.direction = 1;
    info.frame.txFlag = 1;
    info.frame.length = 2;
    info.frame.data = QByteArray::fromHex("a1b2");
    info.createdAtMs = s.now() - createdAgoMs;
    info.lastSendMs = info.createdAtMs;
    info.retries = retries;
    info.baseSeq = seq;
    info.usbCompleted = true;
    TransportSessionTestPeer(s).pendingTx.insert(seq, info);
}

} // namespace

TEST(TransportRetransmission, ResendStartsAtTheFirstFrameWithRetriesLeft)
{
    LogCapture log;
    Harness h;
    ASSERT_TRUE(h.open());
    ASSERT_TRUE(h.peer().txWindow.tryAcquire(3));
    {
        QMutexLocker lock(&h.peer().pendingMutex);
        placeWritten(*h.session, 10, 0, 4); // no retries left
        placeWritten(*h.session, 11, 0, 0);
        placeWritten(*h.session, 12, 0, 0);
        h.peer().lastSequence = 12;
    }
    EXPECT_TRUE(h.peer().submitTxPacket(QByteArray("ignored"), 10, 3, true));

    const auto batches = h.batches();
    ASSERT_EQ(batches.size(), 1u);
    EXPECT_EQ(viewBatch(batches[0]).baseSeq, 11);
    EXPECT_EQ(viewBatch(batches[0]).frames, 2);
    const auto lines = log.matching(QStringLiteral("[USB TX RETRY]"));
    ASSERT_EQ(lines.size(), 2);
    EXPECT_TRUE(lines.at(0).text.startsWith(QStringLiteral("[USB TX RETRY] seq=11 (0x000b) retry=1/4 scheduledAgeMs=1000 ageMs=")));
    EXPECT_TRUE(lines.at(0).text.endsWith(QStringLiteral(" batchFrames=2 bytes=28")));
    EXPECT_TRUE(lines.at(1).text.startsWith(QStringLiteral("[USB TX RETRY] seq=12 (0x000c) retry=1/4 ")));

    ASSERT_TRUE(h.waitFor([&] { return h.outcomes.size() == 2; }, 3000));
    for (const Outcome& outcome : h.outcomes) {
        EXPECT_EQ(outcome.status, 1);
        EXPECT_EQ(outcome.retries, 1);
    }
    EXPECT_EQ(h.outcomeOf(1010), nullptr);
    QMutexLocker lock(&h.peer().pendingMutex);
    ASSERT_TRUE(h.peer().pendingTx.contains(10));
    EXPECT_EQ(h.peer().pendingTx.value(10).retries, 4);
}

TEST(TransportRetransmission, EarliestDueFirstThenTheNumberFurthestBehind)
{
    Harness h;
    ASSERT_TRUE(h.open());
    ASSERT_TRUE(h.peer().txWindow.tryAcquire(3));
    {
        QMutexLocker lock(&h.peer().pendingMutex);
        h.peer().lastSequence = 5;
        placeWritten(*h.session, 4, 1500, 0);      // due 500 ms ago
        placeWritten(*h.session, 3, 1000, 0);      // due now, 2 behind
        placeWritten(*h.session, 0xFFFE, 1000, 0); // due now, 7 behind (before the wrap)
        // Same creation time for the tie.
        h.peer().pendingTx[0xFFFE].createdAtMs = h.peer().pendingTx[3].createdAtMs;
        h.peer().pendingTx[0xFFFE].lastSendMs = h.peer().pendingTx[3].createdAtMs;
    }
    ASSERT_TRUE(h.waitFor([&] { return h.outcomes.size() == 3; }, 3000));
    const auto batches = h.batches();
    ASSERT_EQ(batches.size(), 3u);
    EXPECT_EQ(viewBatch(batches[0]).baseSeq, 4);
    EXPECT_EQ(viewBatch(batches[1]).baseSeq, 0xFFFE);
    EXPECT_EQ(viewBatch(batches[2]).baseSeq, 3);
    for (const auto& packet : batches)
        EXPECT_EQ(viewBatch(packet).frames, 1) << "numbers that are not pending end a resend";
    for (const Outcome& outcome : h.outcomes)
        EXPECT_EQ(outcome.retries, 1);
    EXPECT_EQ(h.peer().txWindow.available(), TransportSession::kTxWindowFrames);
}
