// Bulk OUT writes, their statistics and reports, the OUT 0x01 recovery and the data-path switches.
#include "support/sim_fixture.h"

#include "protocol/protocol.h"

#include <QElapsedTimer>
#include <QFile>
#include <QRegularExpression>
#include <QThread>

#include <atomic>

#include <gtest/gtest.h>

namespace diagnostics = usbdev::diagnostics;

namespace virtual_adapter = drivers::virtual_adapter;

using usbdev::usbdevice;

using testsupport::SimDeviceTest;
namespace err = drivers::err;

namespace {

const unsigned char* bytes(const QByteArray& a)
{
    return reinterpret_cast<const unsigned char*>(a.constData());
}

// Frame i has identifier 0x100 + i and eight bytes of value i, so batchOf(3, s) carries 0x100 to
// 0x102. The result is a real transmit batch, which the device's frame and payload counts depend
// on; plain filler bytes give no such counts.
QByteArray batchOf(int frames, unsigned short seq)
{
    QList<protocol::CanFrame> list;
    for (int i = 0; i < frames; ++i) {
        protocol::CanFrame f;
        f.id = 0x100 + i;
        f.length = 8;
        f.dlc = 8;
        f.data = QByteArray(8, char(i));
        list << f;
    }
    return protocol::packTxBatch(list, seq);
}

// A negative policy or value means not compared, so 0 can still be asked for, as the IN 0x82
// time-out check does. Failed calls are counted too.
int countCalls(const virtual_adapter::VirtualAdapter& a, virtual_adapter::Op op, int pipe, int policy = -1, int value = -1)
{
    int n = 0;
    for (const virtual_adapter::CallRecord& c : a.calls())
        if (c.op == op && c.pipe == pipe && (policy < 0 || int(c.policy) == policy)
            && (value < 0 || int(c.value) == value))
            ++n;
    return n;
}

// One line "key=value" of a report, or an empty string.
QString field(const QString& text, const QString& key)
{
    // The key must follow white space or open the text, so "error" does not match inside
    // "driverError=31". The value ends at the next white space. With several reports in the text
    // the first match wins, so a test that reads fields from more than one report removes the old
    // file in between.
    const QRegularExpression re(QStringLiteral("(?:^|[\\s])%1=(\\S*)").arg(QRegularExpression::escape(key)));
    const QRegularExpressionMatch m = re.match(text);
    return m.hasMatch() ? m.captured(1) : QString();
}

} // namespace

// Tests of this class start with an open session, receivers running, synchronous transmission
// begun and an empty log. A test that needs another adapter has to stop this session first.
class WriteTest : public SimDeviceTest {
protected:
    void SetUp() override
    {
        SimDeviceTest::SetUp();
        open(true, true);
        log.clear();
    }
    // A null string means there is no log file, which is how the tests below show that a call
    // wrote no report.
    QString writeLog() const
    {
        return testsupport::DiagnosticDirs::read(dirs->appFile(QStringLiteral("usb-write-errors.log")));
    }
};

// On a closed, cancelled device the write fails on the missing handle but the recovery on the
// cancel; once allowDataWrites lifts that, the recovery too reports InvalidHandle. An open
// interface without beginSynchronousTx gives the same answer for both.
TEST_F(SimDeviceTest, DataWritesNeedTheDataPathAndAnOpenInterface)
{
    const QByteArray packet = batchOf(1, 1);
    // Closed (and cancelled by the stop, which the recovery checks first).
    EXPECT_FALSE(dev->writeTxPacket(bytes(packet), packet.size(), 1, 100));
    EXPECT_EQ(drivers::lastError(), err::InvalidHandle);
    EXPECT_FALSE(dev->recoverDataOutPipe(1));
    EXPECT_EQ(drivers::lastError(), err::OperationAborted);
    dev->allowDataWrites();
    EXPECT_FALSE(dev->recoverDataOutPipe(1));
    EXPECT_EQ(drivers::lastError(), err::InvalidHandle);
    // Open, but synchronous transmission has not begun.
    open(true, false);
    const quint64 requested = dev->writeStatistics().requestedBytes;
    EXPECT_FALSE(dev->writeTxPacket(bytes(packet), packet.size(), 1, 100));
    EXPECT_EQ(drivers::lastError(), err::InvalidHandle);
    EXPECT_FALSE(dev->recoverDataOutPipe(1));
    EXPECT_EQ(drivers::lastError(), err::InvalidHandle);
    // A refused write is not a request: it leaves the totals, the adapter and the log as they
    // were.
    EXPECT_EQ(dev->writeStatistics().requestedBytes, requested);
    EXPECT_TRUE(adapter()->writes(0x01).empty());
    EXPECT_TRUE(log.startingWith(QStringLiteral("[USB WRITE")).isEmpty());
}

TEST_F(WriteTest, BeginSynchronousTxSetsTimeoutsAndLogsThePaths)
{
    dev->stop();
    for (bool legacy : {false, true}) {
        SCOPED_TRACE(legacy);
        virtual_adapter::Config config = testsupport::quietConfig();
        config.legacyIn = legacy;
        install(config);
        open(true, false);
        log.clear();
        ASSERT_TRUE(dev->beginSynchronousTx());
        EXPECT_TRUE(dev->linkState().synchronousTx);
        EXPECT_FALSE(dev->hasCommandWorker());
        EXPECT_EQ(dev->writeState().configuredPipeTimeoutMs, 1000);
        EXPECT_EQ(countCalls(*adapter(), virtual_adapter::Op::SetPipePolicy, 0x01, 3, 1000), 1);
        // IN 0x82 gets its zero time-out a second time when the polled reader takes the pipe over.
        // The 1000 ms call on OUT 0x01 is made once, since the open had used 500.
        EXPECT_EQ(countCalls(*adapter(), virtual_adapter::Op::SetPipePolicy, 0x82, 3, 0), legacy ? 2 : 0); // open + here
        EXPECT_EQ(log.startingWith(QStringLiteral("[USB TX]")) + log.startingWith(QStringLiteral("[USB WRITE LOG]")),
                  (QStringList{QStringLiteral("[USB TX] OUT 0x01; command OUT 0x02; CAN/ACK/control on shared IN 0x81; "
                                              "legacy 0x82 present= %1 ; OUT timeoutMs= 1000 ; ACK timeout=5000 ms")
                                   .arg(legacy ? QStringLiteral("true") : QStringLiteral("false")),
                               QStringLiteral("[USB WRITE LOG] failure diagnostics: %1")
                                   .arg(dirs->appFile(QStringLiteral("usb-write-errors.log")))}));
        dev->stop();
    }
}

// Success is silent: totals, last-write data and the trace change, but nothing is logged and no
// report file appears. The bytes the adapter received are compared too, so the packet must arrive
// unaltered.
TEST_F(WriteTest, CompleteWriteUpdatesStatisticsTraceAndLastWriteSilently)
{
    const QByteArray packet = batchOf(3, 0x1234);
    const usbdevice::WriteStatistics before = dev->writeStatistics();
    ASSERT_TRUE(dev->writeTxPacket(bytes(packet), packet.size(), 0x1234, 100));
    const usbdevice::WriteStatistics after = dev->writeStatistics();
    EXPECT_EQ(after.requestedBytes - before.requestedBytes, quint64(packet.size()));
    EXPECT_EQ(after.successfulBytes - before.successfulBytes, quint64(packet.size()));
    EXPECT_EQ(after.failedBytes, before.failedBytes);
    EXPECT_EQ(after.failureCount, before.failureCount);
    EXPECT_EQ(dev->writeState().lastSuccessfulWriteSeq, 0x1234);
    EXPECT_EQ(dev->writeState().lastWriteFrameCount, 3u);
    EXPECT_EQ(dev->writeState().lastSuccessfulWriteBytes, quint32(packet.size()));
    EXPECT_GE(dev->writeState().lastSuccessfulWriteTimeMs, 0);
    ASSERT_EQ(adapter()->writes(0x01).size(), 1u);
    EXPECT_EQ(QByteArray(reinterpret_cast<const char*>(adapter()->writes(0x01)[0].data()), packet.size()), packet);

    const diagnostics::TraceSnapshot trace = dev->traceRing().snapshot();
    QList<char> kinds;
    // Events of other kinds are passed over. What remains must be T before W, both with the full
    // packet and value 0; in a failed write W carries the error code instead.
    for (const diagnostics::TraceEvent& e : trace.events)
        if (e.kind == 'T' || e.kind == 'W') {
            kinds << e.kind;
            EXPECT_EQ(e.seq, 0x1234);
            EXPECT_EQ(e.value, 0);
            EXPECT_EQ(e.data, packet);
        }
    EXPECT_EQ(kinds, (QList<char>{'T', 'W'}));
    EXPECT_TRUE(log.messagesOf(QStringLiteral("zorvik.usb.tx")).isEmpty()) << log.dump().toStdString();
    EXPECT_TRUE(log.startingWith(QStringLiteral("[USB WRITE")).isEmpty()) << log.dump().toStdString();
    EXPECT_TRUE(writeLog().isNull());

    // A packet that is not a transmit batch counts no frames.
    const QByteArray raw(20, '\x01');
    ASSERT_TRUE(dev->writeTxPacket(bytes(raw), raw.size(), 9, 100));
    EXPECT_EQ(dev->writeState().lastWriteFrameCount, 0u);
}

// The device remembers the time-out last set on OUT 0x01 and calls the driver only for a different
// one, after limiting the request to 1 to 1000 ms. Starting from 1000, the rows give: 0 sets 1,
// 5000 sets 1000, 250 sets 250, the second 250 sets nothing, 1000 sets 1000.
TEST_F(WriteTest, PipeTimeoutIsClampedAndSetOnlyWhenItChanges)
{
    struct Case {
        unsigned long requested;
        int applied;
    };
    const Case cases[] = {{0, 1}, {5000, 1000}, {250, 250}, {250, 250}, {1000, 1000}};
    const QByteArray packet = batchOf(1, 1);
    int previous = dev->writeState().configuredPipeTimeoutMs;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.requested);
        const int setsBefore = countCalls(*adapter(), virtual_adapter::Op::SetPipePolicy, 0x01, 3, c.applied);
        ASSERT_TRUE(dev->writeTxPacket(bytes(packet), packet.size(), 1, c.requested));
        EXPECT_EQ(dev->writeState().configuredPipeTimeoutMs, c.applied);
        EXPECT_EQ(countCalls(*adapter(), virtual_adapter::Op::SetPipePolicy, 0x01, 3, c.applied) - setsBefore,
                  c.applied == previous ? 0 : 1);
        previous = c.applied;
    }
}

// A request of 300 ms differs from the 1000 in force, so the write has to set the policy first and
// meets the fault there. It ends before any byte is requested: no totals, no report, and
// configuredPipeTimeoutMs stays 1000, so a later 300 is tried again.
TEST_F(WriteTest, FailingTimeoutPolicyFailsTheWriteWithoutCounting)
{
    adapter()->failNext(virtual_adapter::Op::SetPipePolicy, err::GenFailure);
    const QByteArray packet = batchOf(1, 1);
    const usbdevice::WriteStatistics before = dev->writeStatistics();
    EXPECT_FALSE(dev->writeTxPacket(bytes(packet), packet.size(), 1, 300));
    EXPECT_EQ(drivers::lastError(), err::GenFailure);
    EXPECT_EQ(dev->writeStatistics().requestedBytes, before.requestedBytes);
    EXPECT_EQ(dev->writeStatistics().failureCount, before.failureCount);
    EXPECT_EQ(dev->writeState().configuredPipeTimeoutMs, 1000);
    EXPECT_TRUE(log.messagesOf(QStringLiteral("zorvik.usb.tx")).isEmpty());
    EXPECT_TRUE(writeLog().isNull());
}

// The driver reports success but 3 bytes too few. The device turns that into WriteFault (29)
// itself, which is why the report shows WritePipeReturned=1 and driverError=0 next to error=29.
// Size minus 3 bytes count as successful, 3 as failed, and one failure is added.
TEST_F(WriteTest, ShortWriteIsAWriteFaultWithTheConfirmedCount)
{
    const QByteArray packet = batchOf(2, 40);
    adapter()->shortWriteNext(3);
    const usbdevice::WriteStatistics before = dev->writeStatistics();
    EXPECT_FALSE(dev->writeTxPacket(bytes(packet), packet.size(), 40, 100));
    EXPECT_EQ(drivers::lastError(), err::WriteFault);
    const usbdevice::WriteStatistics after = dev->writeStatistics();
    EXPECT_EQ(after.successfulBytes - before.successfulBytes, quint64(packet.size() - 3));
    EXPECT_EQ(after.failedBytes - before.failedBytes, 3u);
    EXPECT_EQ(after.failureCount - before.failureCount, 1u);
    // A short write does not ask for recovery; a time-out does.
    EXPECT_FALSE(dev->writeState().deviceRecoveryNeeded);

    const QString report = writeLog();
    ASSERT_FALSE(report.isEmpty());
    EXPECT_TRUE(report.contains(QStringLiteral("[USB WRITE FAILURE] stage=USB_OUT_WRITE mode=synchronous\n")));
    EXPECT_EQ(field(report, QStringLiteral("error")), QStringLiteral("29"));
    EXPECT_EQ(field(report, QStringLiteral("errorName")), QStringLiteral("ERROR_WRITE_FAULT"));
    EXPECT_EQ(field(report, QStringLiteral("WritePipeReturned")), QStringLiteral("1"));
    EXPECT_EQ(field(report, QStringLiteral("driverError")), QStringLiteral("0"));
    EXPECT_EQ(field(report, QStringLiteral("requestedBytes")), QString::number(packet.size()));
    EXPECT_EQ(field(report, QStringLiteral("driverReportedTransferred")), QString::number(packet.size() - 3));
    EXPECT_EQ(field(report, QStringLiteral("confirmedSuccessfulBytes")), QString::number(packet.size() - 3));
    EXPECT_EQ(field(report, QStringLiteral("batchFrameCount")), QStringLiteral("2"));
    // The payload length sits in bytes 6 and 7, low byte first: 0x20 0x01 gives 0x0120, or 288.
    // The quint8 casts keep a byte of 0x80 or more from becoming negative.
    EXPECT_EQ(field(report, QStringLiteral("batchPayloadBytes")),
              QString::number(quint8(packet[6]) | (quint8(packet[7]) << 8)));
    EXPECT_EQ(field(report, QStringLiteral("seq")), QStringLiteral("40"));
    EXPECT_EQ(field(report, QStringLiteral("configuredPipeTimeoutMs")), QStringLiteral("100"));
    EXPECT_TRUE(report.contains(QStringLiteral("packetHex=") + QString::fromLatin1(packet.toHex(' '))));
    EXPECT_TRUE(report.contains(QStringLiteral("[USB WRITE FAILURE END]")));

    // The trace shows the write fault.
    const diagnostics::TraceSnapshot trace = dev->traceRing().snapshot();
    ASSERT_FALSE(trace.events.isEmpty());
    EXPECT_EQ(trace.events.last().kind, 'W');
    EXPECT_EQ(trace.events.last().value, 29);
}

// The hex dump is cut at 4096 bytes and says so; 5 bytes fit whole. Neither packet is a transmit
// batch, so the frame count and payload are reported as -1 rather than read from filler bytes.
TEST_F(WriteTest, ReportDumpAndBatchFieldsFollowThePacket)
{
    struct Case {
        int length;
        const char* dumpBytes;
        const char* truncated;
        const char* frameCount;
        const char* payload;
    };
    const Case cases[] = {
        {5, "5", "0", "-1", "-1"},
        {5000, "4096", "1", "-1", "-1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.length);
        // Reports are appended, and field returns the first match, so the second row would
        // otherwise read the first row's report.
        QFile::remove(dirs->appFile(QStringLiteral("usb-write-errors.log")));
        QByteArray packet(c.length, '\x5c');
        adapter()->failNext(virtual_adapter::Op::WritePipe01, err::GenFailure);
        EXPECT_FALSE(dev->writeTxPacket(bytes(packet), packet.size(), 2, 100));
        EXPECT_EQ(drivers::lastError(), err::GenFailure);
        const QString report = writeLog();
        // Code 31 has no name of its own in the report and gets the general one, while 29 and 121
        // are named.
        EXPECT_EQ(field(report, QStringLiteral("errorName")), QStringLiteral("WIN32_ERROR"));
        EXPECT_EQ(field(report, QStringLiteral("WritePipeReturned")), QStringLiteral("0"));
        EXPECT_EQ(field(report, QStringLiteral("driverError")), QStringLiteral("31"));
        EXPECT_EQ(field(report, QStringLiteral("dataDumpBytes")), QLatin1String(c.dumpBytes));
        EXPECT_EQ(field(report, QStringLiteral("dataDumpTruncated")), QLatin1String(c.truncated));
        EXPECT_EQ(field(report, QStringLiteral("batchFrameCount")), QLatin1String(c.frameCount));
        EXPECT_EQ(field(report, QStringLiteral("batchPayloadBytes")), QLatin1String(c.payload));
        const QString hex = report.section(QStringLiteral("packetHex="), 1).section(QLatin1Char('\n'), 0, 0);
        EXPECT_EQ(hex.split(QLatin1Char(' ')).size(), QString::fromLatin1(c.dumpBytes).toInt());
    }
}

TEST_F(WriteTest, ReportBeforeAnyAcknowledgementShowsNone)
{
    // Acknowledgement and last-write data outlive sessions, so an earlier test in the same process
    // may have filled them. Then there is no "none" state to look at and the test skips itself.
    if (dev->receiveStatistics().lastAck != 0 || dev->writeState().lastSuccessfulWriteSeq != -1)
        GTEST_SKIP() << "needs a process that has seen no acknowledgement and no complete write (ctest runs each case alone)";
    const QByteArray packet = batchOf(1, 5);
    adapter()->failNext(virtual_adapter::Op::WritePipe01, err::GenFailure);
    EXPECT_FALSE(dev->writeTxPacket(bytes(packet), packet.size(), 5, 100));
    const QString report = writeLog();
    // Absence has its own values: a present flag of 0, endpoint 0x00, and -1 for the ages and the
    // sequence, so that an age of 0 ms or sequence 0 cannot be mistaken for it.
    EXPECT_EQ(field(report, QStringLiteral("lastAckPresent")), QStringLiteral("0"));
    EXPECT_EQ(field(report, QStringLiteral("lastAckEndpoint")), QStringLiteral("0x00"));
    EXPECT_EQ(field(report, QStringLiteral("lastACKAgeMs")), QStringLiteral("-1"));
    EXPECT_EQ(field(report, QStringLiteral("lastSuccessfulWriteSeq")), QStringLiteral("-1"));
    EXPECT_EQ(field(report, QStringLiteral("lastSuccessfulWriteAgeMs")), QStringLiteral("-1"));
    EXPECT_EQ(field(report, QStringLiteral("RX81Running")), QStringLiteral("1"));
    EXPECT_EQ(field(report, QStringLiteral("cancelRequested")), QStringLiteral("0"));
    EXPECT_EQ(field(report, QStringLiteral("endpointNeedsRecovery")), QStringLiteral("0"));
    EXPECT_TRUE(report.contains(
        QStringLiteral("driverReportedTransferred on failure is diagnostic only; it does not confirm MCU/CAN delivery.\n")));
}

// Follows a time-out through to full recovery. The failed write sets two flags: recoverDataOutPipe
// clears OUTPipeResetPending after aborting and resetting OUT 0x01, while deviceRecoveryNeeded
// stays until a complete write has gone through.
TEST_F(WriteTest, TimeoutSetsBothFlagsAndTheNextRecoveryResetsOut01Only)
{
    const QByteArray packet = batchOf(2, 100);
    adapter()->stallWrites(0x01);
    const usbdevice::WriteStatistics before = dev->writeStatistics();
    EXPECT_FALSE(dev->writeTxPacket(bytes(packet), packet.size(), 100, 20));
    EXPECT_EQ(drivers::lastError(), err::SemTimeout);
    EXPECT_TRUE(dev->writeState().deviceRecoveryNeeded);
    EXPECT_TRUE(dev->writeState().OUTPipeResetPending);
    EXPECT_EQ(dev->writeStatistics().failedBytes - before.failedBytes, quint64(packet.size()));
    EXPECT_EQ(field(writeLog(), QStringLiteral("errorName")), QStringLiteral("ERROR_SEM_TIMEOUT"));
    EXPECT_EQ(field(writeLog(), QStringLiteral("endpointNeedsRecovery")), QStringLiteral("1"));

    const auto callsBefore = adapter()->calls().size();
    const quint64 attemptsBefore = dev->writeState().OUTRecoveryAttempts;
    log.clear();
    // Sequence 102 differs from the 100 of the failed write, so the report and the trace events
    // are seen to carry the sequence given to the recovery.
    ASSERT_TRUE(dev->recoverDataOutPipe(102));
    EXPECT_EQ(drivers::lastError(), 0u);
    EXPECT_FALSE(dev->writeState().OUTPipeResetPending);
    EXPECT_TRUE(dev->writeState().deviceRecoveryNeeded);
    EXPECT_EQ(dev->writeState().OUTRecoveryAttempts, attemptsBefore + 1);
    EXPECT_EQ(dev->writeState().OUTRecoveryFailures, 0u);

    // Only calls made since callsBefore are looked at, but without regard to the pipe: an abort or
    // reset of IN 0x81 or OUT 0x02 would show up here as well.
    std::vector<std::pair<virtual_adapter::Op, int>> pipeCalls;
    const auto calls = adapter()->calls();
    for (size_t i = callsBefore; i < calls.size(); ++i)
        if (calls[i].op == virtual_adapter::Op::AbortPipe || calls[i].op == virtual_adapter::Op::ResetPipe)
            pipeCalls.emplace_back(calls[i].op, calls[i].pipe);
    EXPECT_EQ(pipeCalls, (std::vector<std::pair<virtual_adapter::Op, int>>{{virtual_adapter::Op::AbortPipe, 0x01}, {virtual_adapter::Op::ResetPipe, 0x01}}));

    const QString text = writeLog();
    const QString recovery = text.mid(text.indexOf(QStringLiteral("[USB OUT RECOVERY] ")));
    EXPECT_TRUE(recovery.startsWith(
        QStringLiteral("[USB OUT RECOVERY] seq=102 attempt=%1 stage=PIPE_RESET_DONE_AWAITING_WRITE_AND_ACK success=1 error=0 elapsedMs=")
            .arg(attemptsBefore + 1)))
        << text.toStdString();
    EXPECT_TRUE(recovery.contains(QStringLiteral("resetPending=0 deviceRecoveryNeeded=1\n"
                                                 "Only OUT 0x01 was aborted/reset. IN 0x81 and command OUT 0x02 were not reset.\n"
                                                 "ResetPipe success is not CAN success; subsequent USB write and MCU ACK must "
                                                 "confirm recovery.\n[USB OUT RECOVERY END]")));

    // One event precedes each of the two driver calls and one gives the outcome; on a failed
    // recovery the outcome event names the failing stage instead.
    QStringList stages;
    for (const diagnostics::TraceEvent& e : dev->traceRing().snapshot().events)
        if (e.kind == 'P') {
            EXPECT_EQ(e.seq, 102);
            stages << QString::fromLatin1(e.data);
        }
    EXPECT_EQ(stages, (QStringList{QStringLiteral("abort_out_01_begin"), QStringLiteral("reset_out_01_begin"),
                                   QStringLiteral("PIPE_RESET_DONE_AWAITING_WRITE_AND_ACK")}));

    // Nothing pending any more: no work, no report.
    const QString logBefore = writeLog();
    EXPECT_TRUE(dev->recoverDataOutPipe(103));
    EXPECT_EQ(writeLog(), logBefore);
    EXPECT_EQ(dev->writeState().OUTRecoveryAttempts, attemptsBefore + 1);

    // A complete write clears the remaining flag.
    ASSERT_TRUE(dev->writeTxPacket(bytes(packet), packet.size(), 102, 100));
    EXPECT_FALSE(dev->writeState().deviceRecoveryNeeded);
}

// Each row fails one step of the recovery, abort or reset. The failure is counted and
// OUTPipeResetPending stays set, which is what lets the second call try again and succeed. The
// reset row injects code 0 and still expects GenFailure, so a failure cannot pass as error 0.
TEST_F(WriteTest, FailedRecoveryIsCountedAndKeepsTheResetPending)
{
    struct Case {
        virtual_adapter::Op op;
        quint32 injected;
        quint32 expected;
        const char* stage;
    };
    const Case cases[] = {
        {virtual_adapter::Op::AbortPipe, err::DeviceNotConnected, err::DeviceNotConnected, "ABORT_OUT_01"},
        {virtual_adapter::Op::ResetPipe, 0, err::GenFailure, "RESET_OUT_01"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.stage);
        adapter()->stallWrites(0x01);
        const QByteArray packet = batchOf(1, 7);
        ASSERT_FALSE(dev->writeTxPacket(bytes(packet), packet.size(), 7, 10));
        ASSERT_TRUE(dev->writeState().OUTPipeResetPending);
        const quint64 failures = dev->writeState().OUTRecoveryFailures;
        adapter()->failNext(c.op, c.injected);
        EXPECT_FALSE(dev->recoverDataOutPipe(7));
        EXPECT_EQ(drivers::lastError(), c.expected);
        EXPECT_EQ(dev->writeState().OUTRecoveryFailures, failures + 1);
        EXPECT_TRUE(dev->writeState().OUTPipeResetPending);
        const QString text = writeLog();
        // The space after the code closes it off, so error=31 would not match a longer number
        // starting with 31.
        EXPECT_TRUE(text.contains(QStringLiteral("stage=%1 success=0 error=%2 ").arg(QLatin1String(c.stage)).arg(c.expected)))
            << text.toStdString();
        const diagnostics::TraceEvent last = dev->traceRing().snapshot().events.last();
        EXPECT_EQ(last.kind, 'P');
        EXPECT_EQ(last.value, int(c.expected));
        EXPECT_EQ(QString::fromLatin1(last.data), QLatin1String(c.stage));
        // Succeeds on the next try.
        EXPECT_TRUE(dev->recoverDataOutPipe(7));
    }
}

// Cancelling twice aborts the pipe once. Until allowDataWrites is called, the synchronous write,
// the overlapped write on 0x01 and the recovery fail with OperationAborted and add nothing to the
// requested bytes.
TEST_F(WriteTest, CancelAbortsOnceAndAllowReadmitsWrites)
{
    const QByteArray packet = batchOf(1, 1);
    const int abortsBefore = countCalls(*adapter(), virtual_adapter::Op::AbortPipe, 0x01);
    dev->cancelDataWrites();
    dev->cancelDataWrites();
    EXPECT_EQ(countCalls(*adapter(), virtual_adapter::Op::AbortPipe, 0x01) - abortsBefore, 1);
    EXPECT_TRUE(dev->linkState().cancelRequested);

    const usbdevice::WriteStatistics before = dev->writeStatistics();
    EXPECT_FALSE(dev->writeTxPacket(bytes(packet), packet.size(), 1, 100));
    EXPECT_EQ(drivers::lastError(), err::OperationAborted);
    EXPECT_FALSE(dev->WriteToBulkEndpoint(0x01, bytes(packet), packet.size()));
    EXPECT_EQ(drivers::lastError(), err::OperationAborted);
    EXPECT_FALSE(dev->recoverDataOutPipe(1));
    EXPECT_EQ(drivers::lastError(), err::OperationAborted);
    EXPECT_EQ(dev->writeStatistics().requestedBytes, before.requestedBytes);
    // Command writes are not data writes: they go on.
    EXPECT_TRUE(dev->WriteCommand(protocol::GetSetTerminalResistorCmd(0, false)));

    dev->allowDataWrites();
    EXPECT_FALSE(dev->linkState().cancelRequested);
    EXPECT_TRUE(dev->writeTxPacket(bytes(packet), packet.size(), 1, 100));
}

// What a cancel aborts depends on who reads IN 0x82. OUT 0x01 is aborted in both phases; IN 0x82
// only in the second, when synchronous transmission has made it the polled reader's pipe and a
// read is pending.
TEST_F(SimDeviceTest, CancelAlsoEndsThePendingIn82ReadDuringSynchronousTransmission)
{
    virtual_adapter::Config config = testsupport::quietConfig();
    config.legacyIn = true;
    install(config);
    open(false, false);
    auto aborts = [&](int pipe) {
        int n = 0;
        for (const virtual_adapter::CallRecord& c : adapter()->calls())
            n += c.op == virtual_adapter::Op::AbortPipe && c.pipe == pipe;
        return n;
    };
    // Before synchronous transmission IN 0x82 belongs to its worker and is left alone.
    dev->cancelDataWrites();
    EXPECT_EQ(aborts(0x01), 1);
    EXPECT_EQ(aborts(0x82), 0);
    ASSERT_TRUE(dev->beginSynchronousTx());
    dev->allowDataWrites();
    // A zero wait finds nothing to read yet but leaves the read pending, so the cancel below has
    // something to end.
    EXPECT_EQ(dev->readCommandResponses(0), 0);
    ASSERT_TRUE(dev->commandReadState().pending);
    dev->cancelDataWrites();
    dev->cancelDataWrites();
    // Two in all: one from the first cancel, and one from the pair just made, because the second
    // of a pair does not abort again.
    EXPECT_EQ(aborts(0x01), 2);
    EXPECT_EQ(aborts(0x82), 1);
    // Cancelled, the reader refuses; re-admitted, it drops the aborted read and latches nothing.
    EXPECT_EQ(dev->readCommandResponses(0), -1);
    EXPECT_EQ(drivers::lastError(), err::OperationAborted);
    dev->allowDataWrites();
    EXPECT_FALSE(dev->commandReadState().pending);
    EXPECT_EQ(dev->commandReadState().error, 0u);
    EXPECT_EQ(dev->readCommandResponses(0), 0);
}

// One thread blocks in a stalled write while another cancels. The write has to end early with
// OperationAborted and, unlike a time-out, without marking the device for recovery.
TEST_F(WriteTest, CancelEndsABlockedWrite)
{
    adapter()->stallWrites(0x01);
    const QByteArray packet = batchOf(1, 1);
    std::atomic<bool> done{false};
    bool result = true;
    quint32 error = 0;
    QThread* writer = QThread::create([&] {
        result = dev->writeTxPacket(bytes(packet), packet.size(), 1, 1000);
        error = drivers::lastError();
        done = true;
    });
    writer->start();
    // Gives the writer time to get into the driver call, so that the cancel meets a write under
    // way.
    QThread::msleep(50);
    dev->cancelDataWrites();
    // The thread is joined before result and error are read, as these two are plain variables. The
    // 3000 ms leave room for the 1000 ms pipe limit to pass if the abort had no effect.
    ASSERT_TRUE(writer->wait(3000));
    delete writer;
    EXPECT_TRUE(done.load());
    EXPECT_FALSE(result);
    // OperationAborted, not the SemTimeout of the pipe's 1000 ms time-out: the abort ended it.
    EXPECT_EQ(error, err::OperationAborted);
    EXPECT_FALSE(dev->writeState().deviceRecoveryNeeded);
}

// The overlapped path has its own report format and serves both OUT pipes. Of the rows here, only
// a time-out on OUT 0x01 sets the two recovery flags, and only writes to OUT 0x01 enter the write
// totals; the command pipe still gets a report.
TEST_F(WriteTest, OverlappedWriteTimeoutMarksTheDataPipeForRecovery)
{
    struct Case {
        const char* name;
        std::function<void(virtual_adapter::VirtualAdapter&)> inject;
        quint8 pipe;
        quint32 error;
        bool flags;
    };
    // A data time-out is reached in two ways, a wait that returns 258 on a stalled write and a
    // completion that itself ends with 121. Both must come out as SemTimeout with the flags set.
    // The same wait result on OUT 0x02 gives the error without the flags.
    const std::vector<Case> cases = {
        {"data wait times out", [](virtual_adapter::VirtualAdapter& a) { a.stallWrites(0x01); a.failNext(virtual_adapter::Op::WaitWrite, 258); },
         0x01, err::SemTimeout, true},
        {"data completes with 121", [](virtual_adapter::VirtualAdapter& a) { a.failNext(virtual_adapter::Op::CollectWrite, err::SemTimeout); },
         0x01, err::SemTimeout, true},
        {"data short write", [](virtual_adapter::VirtualAdapter& a) { a.shortWriteNext(1, 0x01); }, 0x01, err::WriteFault, false},
        {"data submit fails", [](virtual_adapter::VirtualAdapter& a) { a.failNext(virtual_adapter::Op::WritePipe01, err::GenFailure); }, 0x01,
         err::GenFailure, false},
        {"command wait times out", [](virtual_adapter::VirtualAdapter& a) { a.stallWrites(0x02); a.failNext(virtual_adapter::Op::WaitWrite, 258); },
         0x02, err::SemTimeout, false},
        {"command short write", [](virtual_adapter::VirtualAdapter& a) { a.shortWriteNext(2, 0x02); }, 0x02, err::WriteFault, false},
    };
    const QByteArray packet = batchOf(1, 3);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(dev->recoverDataOutPipe(0)); // clears what an earlier case left
        // The recovery clears only OUTPipeResetPending; a complete write is needed to clear
        // deviceRecoveryNeeded, or the rows expecting no flags would see those of an earlier one.
        ASSERT_TRUE(dev->writeTxPacket(bytes(packet), packet.size(), 0, 100));
        QFile::remove(dirs->appFile(QStringLiteral("usb-write-errors.log")));
        c.inject(*adapter());
        const usbdevice::WriteStatistics before = dev->writeStatistics();
        EXPECT_FALSE(dev->WriteToBulkEndpoint(c.pipe, bytes(packet), packet.size()));
        EXPECT_EQ(drivers::lastError(), c.error);
        EXPECT_EQ(dev->writeState().deviceRecoveryNeeded, c.flags);
        EXPECT_EQ(dev->writeState().OUTPipeResetPending, c.flags);
        const usbdevice::WriteStatistics after = dev->writeStatistics();
        EXPECT_EQ(after.failureCount - before.failureCount, c.pipe == 0x01 ? 1u : 0u);
        EXPECT_EQ(after.requestedBytes - before.requestedBytes, c.pipe == 0x01 ? quint64(packet.size()) : 0u);
        const QString text = writeLog();
        EXPECT_TRUE(text.contains(QStringLiteral("[USB WRITE FAILURE] mode=overlapped\nUSB OUT pipe=%1 requested=%2 ")
                                      .arg(c.pipe)
                                      .arg(packet.size())))
            << text.toStdString();
        EXPECT_TRUE(text.contains(QStringLiteral(" error=%1 ").arg(c.error)));
        // The header is the first 11 bytes as 22 hex digits without separators, followed directly
        // by the line end.
        EXPECT_TRUE(text.contains(QStringLiteral(" header=") + QString::fromLatin1(packet.left(11).toHex()) + QLatin1Char('\n')));
        EXPECT_TRUE(text.contains(QStringLiteral("(failure does not confirm CAN delivery)\n[USB WRITE FAILURE END]")));
    }
}

// ZORVIK_TRACE_TX takes effect without a new open: the same session prints nothing, then one line
// after the variable is set. Command writes leave the data totals alone either way.
TEST_F(WriteTest, CommandWriteTraceLineOnlyWithTraceEnvironment)
{
    const QByteArray command = protocol::GetSetTerminalResistorCmd(0, true);
    const quint64 requested = dev->writeStatistics().requestedBytes;
    ASSERT_TRUE(dev->WriteCommand(command));
    EXPECT_TRUE(log.startingWith(QStringLiteral("USB OUT")).isEmpty()) << log.dump().toStdString();

    qputenv("ZORVIK_TRACE_TX", "1");
    ASSERT_TRUE(dev->WriteCommand(command));
    qunsetenv("ZORVIK_TRACE_TX");
    const QStringList lines = log.startingWith(QStringLiteral("USB OUT"));
    ASSERT_EQ(lines.size(), 1) << log.dump().toStdString();
    EXPECT_EQ(log.levelOf(lines[0]), QtInfoMsg);
    // Both submit codes are accepted, since the write may complete at once (0) or still be pending
    // after it is submitted (997). arg replaces both %1, so requested and completed must each
    // equal the command size; elapsedMs can be any whole number.
    const QRegularExpression re(QStringLiteral(
        "^USB OUT pipe=2 requested=%1 completed=%1 submit=(0|997) wait=0 completion=0 error=0 elapsedMs=\\d+ header=%2$")
                                    .arg(command.size())
                                    .arg(QString::fromLatin1(command.left(11).toHex())));
    EXPECT_TRUE(re.match(lines[0]).hasMatch()) << lines[0].toStdString();
    EXPECT_EQ(dev->writeStatistics().requestedBytes, requested);
}

// Same set-up as WriteTest, except that the application directory cannot be written to, which
// forces the report into the data directory.
class ReadOnlyAppDirWriteTest : public WriteTest {
protected:
    bool readOnlyAppDir() const override { return true; }
};

TEST_F(ReadOnlyAppDirWriteTest, WriteLogLandsInTheDataDirectoryAfterSaveErrors)
{
    const QByteArray packet = batchOf(1, 9);
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        log.clear();
        adapter()->failNext(virtual_adapter::Op::WritePipe01, err::GenFailure);
        EXPECT_FALSE(dev->writeTxPacket(bytes(packet), packet.size(), 9, 100));
        const QStringList warnings = log.messages(QtWarningMsg);
        const QString appFile = dirs->appFile(QStringLiteral("usb-write-errors.log"));
        const QString dataFile = dirs->dataFile(QStringLiteral("usb-write-errors.log"));
        // Positions in the list of warnings, -1 for not found; comparing them checks that the
        // failed save is reported before the successful one.
        int saveErrors = -1, saved = -1;
        for (int i = 0; i < warnings.size(); ++i) {
            if (warnings[i].startsWith(QStringLiteral("[USB WRITE LOG] save errors: ") + appFile))
                saveErrors = i;
            if (warnings[i] == QStringLiteral("[USB WRITE LOG] saved: ") + dataFile)
                saved = i;
        }
        // Every block tries the application directory first.
        EXPECT_GE(saveErrors, 0) << log.dump().toStdString();
        EXPECT_GT(saved, saveErrors) << log.dump().toStdString();
        const QString text = testsupport::DiagnosticDirs::read(dataFile);
        EXPECT_EQ(text.count(QStringLiteral("[USB WRITE FAILURE END]")), round + 1);
        EXPECT_FALSE(QFile::exists(appFile));
    }
}

// A null pointer with a length of 16 is refused on each of the three write paths before totals,
// adapter or report file are touched.
TEST_F(WriteTest, MissingBytesAreRefusedBeforeTheDriver)
{
    const usbdevice::WriteStatistics before = dev->writeStatistics();
    EXPECT_FALSE(dev->writeTxPacket(nullptr, 16, 1, 100));
    EXPECT_EQ(drivers::lastError(), err::InvalidParameter);
    EXPECT_FALSE(dev->WriteToBulkEndpoint(0x01, nullptr, 16));
    EXPECT_EQ(drivers::lastError(), err::InvalidParameter);
    EXPECT_FALSE(dev->WriteCommand(nullptr, 16));
    EXPECT_EQ(drivers::lastError(), err::InvalidParameter);
    const usbdevice::WriteStatistics after = dev->writeStatistics();
    EXPECT_EQ(after.requestedBytes, before.requestedBytes);
    EXPECT_EQ(after.failureCount, before.failureCount);
    EXPECT_TRUE(adapter()->writes(0x01).empty());
    EXPECT_TRUE(adapter()->writes(0x02).empty());
    EXPECT_TRUE(writeLog().isNull());
}
