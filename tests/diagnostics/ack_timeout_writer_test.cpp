// The writer of the time-out reports: the transmit worker only hands a request over; the writer
// thread writes at most one report per interval, a newer request replacing one still waiting,
// and finish() (close, process exit) writes the last one before it returns.
#include "usbdevice/diagnostics/ack_timeout_report.h"

#include "diag_test_support.h"
#include "support/eventually.h"

#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QSemaphore>
#include <QThread>

#include <chrono>
#include <functional>
#include <future>

namespace diagnostics = usbdev::diagnostics;

using diagnostics::AckTimeoutWriter;

namespace {

// The writer thread runs on its own; the limit only stops a broken build from hanging, it is not
// a speed requirement (the default would do, but writes under Wine can be slow).
constexpr int kWriterLimitMs = 20000;

class AckTimeoutWriterTest : public diagtest::DiagFixture {
protected:
    AckTimeoutWriterTest()
    {
        clock.start();
        useDirs(dirs.appDir(), QString());
    }

    QString report() const { return diagtest::readFile(dirs.appDir() + "/usb-ack-timeout.log"); }

    QElapsedTimer clock;
    diagnostics::TraceRing ring{clock};
};

// The shape of "transmission never waits for a report": while a report is being written (made
// slow on purpose), asking for the next one returns at once, and neither is in the file yet.
TEST_F(AckTimeoutWriterTest, SubmitReturnsWhileASlowWriteIsStillGoingOn)
{
    AckTimeoutWriter writer(ring);
    QSemaphore writing;
    QSemaphore mayFinish;
    writer.setBeforeWriteForTesting([&] {
        writing.release();
        mayFinish.acquire();
    });

    writer.submit("first time-out", diagnostics::AckTimeoutContext());
    ASSERT_TRUE(writing.tryAcquire(1, 20000)) << "the writer thread never began to write";
    auto second = std::async(std::launch::async, [&] {
        writer.submit("second time-out", diagnostics::AckTimeoutContext());
    });
    const bool returned = second.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
    EXPECT_TRUE(returned) << "submit waited for the write in progress";
    EXPECT_EQ(report(), QString()) << "written before the slow write was let go";
    EXPECT_EQ(writer.counters().written, 0u);

    mayFinish.release(2);
    second.wait();
    writer.finish();
    EXPECT_TRUE(report().contains("\nsecond time-out\n"));
    const AckTimeoutWriter::Counters c = writer.counters();
    EXPECT_EQ(c.submitted, 2u);
    EXPECT_EQ(c.written, 2u);
    EXPECT_EQ(c.replaced, 0u);
    EXPECT_FALSE(c.threadRunning);
}

// Requests within the interval are not written one by one: the newest waits for its turn,
// replacing the others, and its report says how many it replaced.
TEST_F(AckTimeoutWriterTest, RequestsWithinTheIntervalReplaceEachOtherAndAreCounted)
{
    AckTimeoutWriter writer(ring);
    writer.setMinIntervalForTesting(3600 * 1000);  // nothing but finish() can end the wait
    writer.submit("A", diagnostics::AckTimeoutContext());
    ASSERT_TRUE(testsupport::eventually([&] { return writer.counters().written == 1; }, kWriterLimitMs));
    EXPECT_TRUE(report().contains("\nA\n"));
    EXPECT_FALSE(report().contains("REPORTS:")) << "nothing was replaced";

    for (const char* text : {"B", "C", "D"})
        writer.submit(text, diagnostics::AckTimeoutContext());
    ASSERT_TRUE(testsupport::eventually([&] { return writer.counters().waitingForInterval; }, kWriterLimitMs));
    EXPECT_EQ(writer.counters().written, 1u) << "written although within the interval";

    writer.finish();  // close: the waiting report goes out now
    const QString content = report();
    EXPECT_TRUE(content.contains("\nD\n"));
    EXPECT_FALSE(content.contains("\nB\n"));
    EXPECT_FALSE(content.contains("\nC\n"));
    EXPECT_EQ(content.count(QStringLiteral("REPORTS: this report replaced 2 earlier time-out reports that "
                                           "were not yet written; at most one report is written per 1000 ms.\n")),
              1);
    const AckTimeoutWriter::Counters c = writer.counters();
    EXPECT_EQ(c.written, 2u);
    EXPECT_EQ(c.replaced, 2u);
    EXPECT_FALSE(c.threadRunning);

    // A request after finish() starts a writer again, and the interval still holds.
    writer.submit("E", diagnostics::AckTimeoutContext());
    ASSERT_TRUE(testsupport::eventually([&] { return writer.counters().waitingForInterval; }, kWriterLimitMs));
    EXPECT_TRUE(writer.counters().threadRunning);
    writer.finish();
    EXPECT_TRUE(report().contains("\nE\n"));
    EXPECT_FALSE(report().contains("REPORTS:"));
}

// The report shows the trace as it was when the time-out was found, not when it was written.
TEST_F(AckTimeoutWriterTest, TraceEndsWhereTheRequestWasMade)
{
    AckTimeoutWriter writer(ring);
    QSemaphore writing;
    QSemaphore mayFinish;
    writer.setBeforeWriteForTesting([&] {
        writing.release();
        mayFinish.acquire();
    });
    ring.recordAt(10, 'T', 1, 0, QByteArray("\x01", 1));
    ring.recordAt(20, 'W', 1, 121);
    writer.submit("timed out", diagnostics::AckTimeoutContext());
    ASSERT_TRUE(writing.tryAcquire(1, 20000));
    ring.recordAt(30, 'R', 0, 0x81, QByteArray("late", 4));  // after the request
    mayFinish.release();
    writer.finish();

    const QString content = report();
    EXPECT_TRUE(content.contains("traceEvents=2 droppedOldOrOverLimit=0 retainedSpanUs=10\n"));
    EXPECT_TRUE(content.endsWith("10 T seq=1 value=0 bytes=1 hex=01\n20 W seq=1 value=121\n"))
        << content.toStdString();
}

TEST_F(AckTimeoutWriterTest, DestructionWritesTheWaitingReport)
{
    {
        AckTimeoutWriter writer(ring);
        writer.setMinIntervalForTesting(3600 * 1000);
        writer.submit("first", diagnostics::AckTimeoutContext());
        ASSERT_TRUE(testsupport::eventually([&] { return writer.counters().written == 1; }, kWriterLimitMs));
        writer.submit("last", diagnostics::AckTimeoutContext());
        ASSERT_TRUE(testsupport::eventually([&] { return writer.counters().waitingForInterval; }, kWriterLimitMs));
    }
    EXPECT_TRUE(report().contains("\nlast\n"));
}

TEST_F(AckTimeoutWriterTest, FinishWithoutRequestsStartsNoThread)
{
    AckTimeoutWriter writer(ring);
    writer.finish();
    writer.finish();
    EXPECT_FALSE(writer.counters().threadRunning);
    EXPECT_EQ(report(), QString());
}

// The device at process exit: the last report, held back by the interval or being written when
// main() returns, still reaches the file, and the process ends.
TEST_F(AckTimeoutWriterTest, ProcessExitWritesTheLastReport)
{
    for (const char* mode : {"waiting", "writing"}) {
        SCOPED_TRACE(mode);
        diagtest::DiagDirs probeDirs;
        QProcess probe;
        probe.start(QStringLiteral(ZORVIK_DIAG_EXIT_PROBE),
                    QStringList{QString::fromLatin1(mode), probeDirs.appDir()});
        ASSERT_TRUE(probe.waitForFinished(60000)) << "the probe did not end";
        const QString out = QString::fromUtf8(probe.readAllStandardError());
        EXPECT_EQ(probe.exitStatus(), QProcess::NormalExit) << out.toStdString();
        EXPECT_EQ(probe.exitCode(), 0) << out.toStdString();
        ASSERT_TRUE(out.contains("leaving main")) << out.toStdString();
        const QString content = diagtest::readFile(probeDirs.appDir() + "/usb-ack-timeout.log");
        EXPECT_TRUE(content.contains("\nlast report\n")) << content.toStdString() << out.toStdString();
    }
}

}  // namespace
