// Retransmission and time-out timing with acknowledgements that never come. These wait for the
// real deadlines, so they are few; they assert order and generous bounds, not exact times.
#include "session_harness.h"

#include "drivers/usb_platform.h"
#include "usbdevice/diagnostics/log_budget.h"

#include <QElapsedTimer>
#include <QRegularExpression>

#include <gtest/gtest.h>

using transport::TransportSession;
using transport::TxTask;

using namespace transport_test;

namespace {

// One resend as the log reports it; ageMs is compared below with the time since the frame's first
// send.
struct RetryLine {
    int seq;
    int retry;
    int ageMs;
};

// Lines that carry the tag but do not fit the pattern are dropped silently. Callers therefore
// check the size of the list first, or a changed log format would leave their loops nothing to
// test.
QList<RetryLine> retryLines(const LogCapture& log)
{
    static const QRegularExpression re(
        QStringLiteral("^\\[USB TX RETRY\\] seq=(\\d+) \\(0x[0-9a-f]{4}\\) retry=(\\d+)/\\d+ .* ageMs=(\\d+) "));
    QList<RetryLine> out;
    for (const auto& line : log.matching(QStringLiteral("[USB TX RETRY]"))) {
        const auto m = re.match(line.text);
        if (m.hasMatch())
            out.append({m.captured(1).toInt(), m.captured(2).toInt(), m.captured(3).toInt()});
    }
    return out;
}

// Slack for a loaded machine: a resend may be late, never early.
constexpr int kLateMs = 600;

} // namespace

TEST(TransportTiming, UnacknowledgedBatchResentEverySecondStopsPipelineAtFive)
{
    removeAckTimeoutReport();
    LogCapture log;
    drivers::virtual_adapter::Config config = fastConfig();
    config.dropAckEvery = 1;
    Harness h(config);
    ASSERT_TRUE(h.open());
    const qint64 sentAt = nowMs();
    const QList<quint32> ids = h.send({dataTask(0x10, 8), dataTask(0x11, 8), dataTask(0x12, 8)});
    ASSERT_TRUE(h.waitForResults(ids.size(), 5000 + 4000));

    // Four resends of each frame, due 1000, 2000, 3000 and 4000 ms after the first send.
    const QList<RetryLine> lines = retryLines(log);
    ASSERT_EQ(lines.size(), 12);
    for (int i = 0; i < lines.size(); ++i) {
        const RetryLine& line = lines.at(i);
        const int k = i / 3 + 1;
        EXPECT_EQ(line.retry, k);
        EXPECT_EQ(line.seq, i % 3 + 1);
        EXPECT_GE(line.ageMs, k * 1000);
        EXPECT_LT(line.ageMs, k * 1000 + kLateMs);
    }

    // At 5000 ms one frame stops the pipeline; the worker settles the other two as written.
    int timedOut = 0;
    for (const Outcome& outcome : h.outcomes) {
        EXPECT_EQ(outcome.status, 4);
        EXPECT_EQ(outcome.retries, 4);
        EXPECT_GE(outcome.atMs - sentAt, 5000);
        EXPECT_LT(outcome.atMs - sentAt, 5000 + 2 * kLateMs);
        if (outcome.error == drivers::err::SemTimeout)
            ++timedOut;
        else
            EXPECT_EQ(outcome.error, 0u);
    }
    EXPECT_EQ(timedOut, 1);
    EXPECT_EQ(log.matching(QStringLiteral("[USB TX] ACK timeout: seq=")).size(), 1);
    EXPECT_TRUE(h.session->snapshot().txFaulted);
    EXPECT_FALSE(h.session->snapshot().txRunning);
    EXPECT_EQ(h.session->snapshot().lastTxError, drivers::err::SemTimeout);
    EXPECT_EQ(h.peer().txWindow.available(), TransportSession::kTxWindowFrames);

    // The worker writes the report after it has released the frames, so it may trail the results.
    ASSERT_TRUE(h.waitFor([] { return readAckTimeoutReport().contains(QStringLiteral("timeoutSeq=")); }, 3000));
    const QString report = readAckTimeoutReport();
    EXPECT_EQ(report.count(QStringLiteral("timeoutSeq=")), 1);
    EXPECT_TRUE(report.contains(QStringLiteral("outstanding=3\n")));
    EXPECT_EQ(report.count(QStringLiteral("WAIT seq=")), 3);
    EXPECT_FALSE(report.contains(QStringLiteral("frameTimeout")));
}

TEST(TransportTiming, PerAttemptAndContinuingFramesTimeOutAlonePipelineGoesOn)
{
    removeAckTimeoutReport();
    LogCapture log;
    drivers::virtual_adapter::Config config = fastConfig();
    config.dropAckEvery = 1;
    Harness h(config);
    ASSERT_TRUE(h.open());
    TxTask continuing = dataTask(0x20, 4);
    continuing.continueOnTimeout = true;
    const qint64 sentAt = nowMs();
    const QList<quint32> ids = h.send({perAttemptTask(0x21, 200, 2), continuing});
    const quint32 perAttempt = ids.at(0);
    const quint32 cont = ids.at(1);

    ASSERT_TRUE(h.waitFor([&] { return h.outcomeOf(perAttempt) != nullptr; }, 3000));
    const Outcome single = *h.outcomeOf(perAttempt);
    EXPECT_EQ(single.status, 4);
    EXPECT_EQ(single.error, drivers::err::SemTimeout);
    EXPECT_EQ(single.retries, 2);
    // Resent T after each send, timed out T after the last one.
    EXPECT_GE(single.atMs - sentAt, 600);
    EXPECT_LT(single.atMs - sentAt, 600 + 3 * kLateMs);
    QList<RetryLine> early;
    for (const RetryLine& line : retryLines(log)) {
        if (line.seq == 1)
            early.append(line);
    }
    ASSERT_EQ(early.size(), 2);
    EXPECT_GE(early.at(0).ageMs, 200);
    EXPECT_GE(early.at(1).ageMs, early.at(0).ageMs + 200);
    EXPECT_TRUE(h.session->snapshot().txRunning);
    EXPECT_FALSE(h.session->snapshot().txFaulted);

    ASSERT_TRUE(h.waitFor([&] { return h.outcomeOf(cont) != nullptr; }, 8000));
    const Outcome alone = *h.outcomeOf(cont);
    EXPECT_EQ(alone.status, 4);
    EXPECT_EQ(alone.error, drivers::err::SemTimeout);
    EXPECT_EQ(alone.retries, 4);
    EXPECT_GE(alone.atMs - sentAt, 5000);
    EXPECT_LT(alone.atMs - sentAt, 5000 + 2 * kLateMs);
    EXPECT_TRUE(h.session->snapshot().txRunning);
    EXPECT_FALSE(h.session->snapshot().txFaulted);
    EXPECT_EQ(h.session->snapshot().lastTxError, 0u);
    EXPECT_TRUE(log.matching(QStringLiteral("[USB TX] ACK timeout")).isEmpty());
    EXPECT_TRUE(h.isRetired(1));
    EXPECT_TRUE(h.isRetired(2));

    ASSERT_TRUE(h.waitFor([] { return readAckTimeoutReport().contains(QStringLiteral("frameTimeout")); }, 3000));
    const QString report = readAckTimeoutReport();
    EXPECT_EQ(report.count(QStringLiteral("frameTimeout seq=")), 1) << report.toStdString();
    EXPECT_TRUE(report.contains(QStringLiteral("frameTimeout seq=2 ")));
    EXPECT_FALSE(report.contains(QStringLiteral("timeoutSeq=")));
    EXPECT_EQ(h.peer().txWindow.available(), TransportSession::kTxWindowFrames);
}

TEST(TransportTiming, RetransmissionLinesKeepToTheirCategorysBudget)
{
    // Frames that are never acknowledged and resent every millisecond: thousands of retry lines
    // a second, of which the log keeps a burst and then its steady rate.
    usbdev::diagnostics::LogBudget& budget = usbdev::diagnostics::LogBudget::forCategory("zorvik.transport");
    budget.resetForTesting();
    LogCapture log;
    drivers::virtual_adapter::Config config = fastConfig();
    config.dropAckEvery = 1;
    Harness h(config);
    ASSERT_TRUE(h.open());
    QElapsedTimer clock;
    clock.start();
    QList<TxTask> tasks;
    for (int i = 0; i < 10; ++i)
        tasks.append(perAttemptTask(0x30 + quint32(i), 1, 300));
    const QList<quint32> ids = h.send(tasks);
    ASSERT_TRUE(h.waitForResults(ids.size(), 20000));
    const qint64 elapsedMs = clock.elapsed() + 1;
    int resent = 0;
    for (const Outcome& outcome : h.outcomes)
        resent += outcome.retries;
    const QList<RetryLine> shown = retryLines(log);
    ASSERT_GT(shown.size(), 0);
    EXPECT_LT(shown.size(), resent);
    qint64 bytes = 0;
    for (const auto& line : log.matching(QStringLiteral("[USB TX RETRY]")))
        bytes += line.text.size();
    EXPECT_LE(bytes, usbdev::diagnostics::LogBudget::kBurstBytes + 400 +
                         usbdev::diagnostics::LogBudget::kCategoryBytesPerSecond * elapsedMs / 1000);
    EXPECT_GT(budget.counters().refusedTexts, 0u);
    budget.resetForTesting();
}
