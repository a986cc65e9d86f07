// The device's acknowledgement time-out report: the transport's deadline check asks for it on
// the transmit worker, and the file is written by another thread, so transmission never waits
// for megabytes of trace to reach the disk; stop writes the last one before it returns.
#include "support/sim_fixture.h"

#include <QMutex>
#include <QMutexLocker>
#include <QThread>

#include <atomic>

#include <gtest/gtest.h>

using testsupport::SimDeviceTest;

namespace {

// Guards savedOn. A leaf lock, taken by whichever thread logs.
QMutex savedOnMutex;
QList<Qt::HANDLE> savedOn;  // the threads that logged "[USB ACK diagnostic] saved:"
// The handler below ours; other threads log while it is installed and removed.
std::atomic<QtMessageHandler> chained{nullptr};

void noteSavingThread(QtMsgType type, const QMessageLogContext& context, const QString& message)
{
    if (message.startsWith(QLatin1String("[USB ACK diagnostic] saved:"))) {
        QMutexLocker lock(&savedOnMutex);
        savedOn << QThread::currentThreadId();
    }
    if (const QtMessageHandler next = chained.load())
        next(type, context, message);
}

QList<Qt::HANDLE> savingThreads()
{
    QMutexLocker lock(&savedOnMutex);
    return savedOn;
}

class AckReportTest : public SimDeviceTest {};

TEST_F(AckReportTest, TheReportIsWrittenByAnotherThreadThanTheCallers)
{
    open(true, true);
    {
        QMutexLocker lock(&savedOnMutex);
        savedOn.clear();
    }
    chained.store(qInstallMessageHandler(noteSavingThread));
    dev->saveAckTimeoutDiagnostic(QStringLiteral("timeoutSeq=7 baseSeq=7"));
    const bool saved = testsupport::eventually([] { return !savingThreads().isEmpty(); }, 20000, testsupport::runEvents);
    qInstallMessageHandler(chained.load());
    ASSERT_TRUE(saved) << log.dump().toStdString();
    EXPECT_NE(savingThreads().first(), QThread::currentThreadId());
    EXPECT_TRUE(testsupport::DiagnosticDirs::read(dirs->appFile(QStringLiteral("usb-ack-timeout.log")))
                    .contains(QStringLiteral("\ntimeoutSeq=7 baseSeq=7\n")));
}

TEST_F(AckReportTest, StopWritesTheLastReportOfTheConnection)
{
    open(true, true);
    for (const char* text : {"first", "second", "third"})
        dev->saveAckTimeoutDiagnostic(QString::fromLatin1(text));
    dev->stop();
    const QString content =
        testsupport::DiagnosticDirs::read(dirs->appFile(QStringLiteral("usb-ack-timeout.log")));
    EXPECT_TRUE(content.contains(QStringLiteral("\nthird\n"))) << content.toStdString();
    EXPECT_FALSE(dev->ackTimeoutWriter().counters().threadRunning);
}

}  // namespace
