#include "usbdevice/diagnostics/ack_timeout_report.h"

#include "usbdevice/diagnostics/ack_time.h"
#include "usbdevice/diagnostics/diagnostic_paths.h"
#include "diag_test_support.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>

#include <cstring>

namespace diagnostics = usbdev::diagnostics;

using diagtest::DiagFixture;
using diagnostics::AckDecision;
using diagnostics::DiagnosticPaths;

namespace {

class AckTimeoutReportTest : public DiagFixture {
protected:
    AckTimeoutReportTest() { clock.start(); }

    diagnostics::AckTimeoutContext context() const
    {
        diagnostics::AckTimeoutContext c;
        c.RX81Running = true;
        c.RX81Bytes = 123456;
        c.fragmentBytes = 17;
        c.ACK81 = 40;
        c.ACK82 = 2;
        c.lastAck = 0x8103abcdu;
        c.OUTRecoveryAttempts = 3;
        c.OUTRecoveryFailures = 1;
        c.OUTPipeResetPending = false;
        c.deviceRecoveryNeeded = true;
        return c;
    }

    // The header after its first line, which carries the time.
    static QString headerBody(const QString& text, const char* droppedAndSpan, int events,
                              const char* flags = "OUTPipeResetPending=0 deviceRecoveryNeeded=1")
    {
        // The arg calls apply to the last literal alone, so a percent sign in text is left as it
        // is. Filling in the events first leaves %2 and %3 for the two strings, which are replaced
        // in one pass.
        return QStringLiteral("ACK deadline=5000ms; this reports unmatched frames, not failure of "
                              "the last USB batch.\n")
               + text
               + QStringLiteral("\nRX81Running=1 RX81Bytes=123456 fragmentBytes=17 ACK81=40 ACK82=2\n"
                                "lastAckSeq=43981 lastAckStatus=3 lastAckEndpoint=0x81\n"
                                "traceEvents=%1 %2\n"
                                "OUTRecoveryAttempts=3 OUTRecoveryFailures=1 %3\n"
                                "TRACE: t_us relative to device object creation; T=OUT submit, "
                                "W=OUT result (value=error), R=raw IN (value=endpoint), E=IN "
                                "completion error, A=ACK decision (status,reason), P=OUT recovery "
                                "stage.\n")
                     .arg(events)
                     .arg(QLatin1String(droppedAndSpan), QLatin1String(flags));
    }

    static QString firstLineTail()
    {
        // The two paths go in through a single arg call, so a percent sign followed by a digit in
        // the first path is not taken for a placeholder.
        return QStringLiteral(" [USB ACK TIMEOUT] pid=%1 exe=%2 exeModified=%3")
            .arg(DiagnosticPaths::processId())
            .arg(DiagnosticPaths::executablePath(), DiagnosticPaths::executableModifiedText());
    }

    // Splits the line at its first blank: the part before it must be a recent time, the rest must
    // match exactly. A failed ASSERT here leaves this helper but not the calling test.
    static void expectFirstLine(const QString& line)
    {
        const int cut = line.indexOf(' ');
        ASSERT_GT(cut, 0);
        diagtest::expectRecentIsoMs(line.left(cut));
        EXPECT_EQ(line.mid(cut), firstLineTail());
    }

    QElapsedTimer clock;
    diagnostics::TraceRing ring{clock};
};

TEST_F(AckTimeoutReportTest, ReportCarriesTheHeaderAndEveryEventOldestFirst)
{
    useDirs(dirs.appDir(), dirs.dataDir());
    const QByteArray packet = QByteArray::fromHex("5aa5320a00");
    ring.recordAt(1000, 'T', 17, 0, packet);
    ring.recordAt(1500, 'W', 17, 121, packet);
    ring.recordAt(2000, 'R', 0, 0x81, QByteArray::fromHex("5aa531"));
    ring.recordAt(2100, 'E', 0, 995);
    ring.recordAt(2200, 'A', 17, diagnostics::ackDecisionValue(AckDecision::Matched, 0));
    ring.recordAt(2300, 'A', 18, diagnostics::ackDecisionValue(AckDecision::AfterDeadline, 0x12));
    ring.recordAt(2400, 'A', 19, 7 * 256 + 0xfe);
    ring.recordAt(2500, 'P', 20, 0, QByteArray("PIPE_RESET_DONE"));
    ring.recordAt(2600, 'P', 21, 31, QByteArray("ABORT"));

    diagnostics::saveAckTimeoutDiagnostic("seq=17 timed out 100%", context(), ring);

    const QString path = dirs.appDir() + "/usb-ack-timeout.log";
    const QString content = diagtest::readFile(path);
    const int firstEnd = content.indexOf('\n');
    expectFirstLine(content.left(firstEnd));
    const QString expected =
        headerBody("seq=17 timed out 100%", "droppedOldOrOverLimit=0 retainedSpanUs=1600", 9)
        + "1000 T seq=17 value=0 bytes=5 hex=5a a5 32 0a 00\n"
          "1500 W seq=17 value=121 bytes=5 hex=5a a5 32 0a 00\n"
          "2000 R seq=0 value=129 bytes=3 hex=5a a5 31\n"
          "2100 E seq=0 value=995\n"
          "2200 A seq=17 status=0 reason=matched\n"
          "2300 A seq=18 status=18 reason=after_deadline\n"
          "2400 A seq=19 status=254 reason=unknown\n"
          "2500 P seq=20 value=0 stage=PIPE_RESET_DONE bytes=15 hex="
        + diagtest::spacedHex("PIPE_RESET_DONE")
        + "\n"
          "2600 P seq=21 value=31 stage=ABORT bytes=5 hex=41 42 4f 52 54\n";
    EXPECT_EQ(content.mid(firstEnd + 1), expected);
    EXPECT_EQ(log.texts(), QStringList{"[USB ACK diagnostic] saved: " + path});
    EXPECT_EQ(log.lines().first().type, QtWarningMsg);
    EXPECT_FALSE(QFile::exists(dirs.dataDir() + "/usb-ack-timeout.log"));
}

TEST_F(AckTimeoutReportTest, EveryDecisionNumberHasItsName)
{
    const char* names[] = {"matched", "unknown_sequence", "duplicate", "after_deadline",
                           "disconnecting", "unknown", "unknown"};
    const int decisions[] = {0, 1, 2, 3, 4, 5, 255};
    for (int i = 0; i < 7; ++i) {
        diagnostics::TraceEvent e;
        e.t_us = 5;
        e.kind = 'A';
        e.seq = 65535;
        e.value = decisions[i] * 256 + 1;
        EXPECT_EQ(diagnostics::traceEventLine(e),
                  QStringLiteral("5 A seq=65535 status=1 reason=%1\n").arg(QLatin1String(names[i])));
    }
    diagnostics::TraceEvent negative;
    negative.kind = 'A';
    negative.value = -256;
    EXPECT_EQ(diagnostics::traceEventLine(negative), "0 A seq=0 status=0 reason=unknown\n");
}

TEST_F(AckTimeoutReportTest, RingCountersAppearInTheHeader)
{
    useDirs(dirs.appDir(), QString());
    const QString path = dirs.appDir() + "/usb-ack-timeout.log";

    diagnostics::saveAckTimeoutDiagnostic("empty", context(), ring);
    QString content = diagtest::readFile(path);
    EXPECT_EQ(content.mid(content.indexOf('\n') + 1),
              headerBody("empty", "droppedOldOrOverLimit=0 retainedSpanUs=0", 0));

    ring.recordAt(0, 'R', 0, 0x81);
    ring.recordAt(9000000, 'R', 0, 0x82);  // pushes the first out
    ring.recordAt(9000250, 'R', 0, 0x81);
    diagnostics::AckTimeoutContext c = context();
    c.OUTPipeResetPending = true;
    c.deviceRecoveryNeeded = false;
    diagnostics::saveAckTimeoutDiagnostic("two", c, ring);
    content = diagtest::readFile(path);
    EXPECT_EQ(content.mid(content.indexOf('\n') + 1),
              headerBody("two", "droppedOldOrOverLimit=1 retainedSpanUs=250", 2,
                         "OUTPipeResetPending=1 deviceRecoveryNeeded=0")
                  + "9000000 R seq=0 value=130\n9000250 R seq=0 value=129\n");
}

TEST_F(AckTimeoutReportTest, EachReportReplacesTheWholeFile)
{
    useDirs(dirs.appDir(), dirs.dataDir());
    for (int i = 0; i < 20; ++i)
        ring.recordAt(i, 'R', 0, 0x81, QByteArray(100, 'x'));
    diagnostics::saveAckTimeoutDiagnostic("first report", context(), ring);
    ring.reset();
    ring.recordAt(5, 'E', 0, 22);
    diagnostics::saveAckTimeoutDiagnostic("second report", context(), ring);

    const QString content = diagtest::readFile(dirs.appDir() + "/usb-ack-timeout.log");
    EXPECT_FALSE(content.contains("first report"));
    EXPECT_EQ(content.count("[USB ACK TIMEOUT]"), 1);
    EXPECT_EQ(content.mid(content.indexOf('\n') + 1),
              headerBody("second report", "droppedOldOrOverLimit=0 retainedSpanUs=0", 1)
                  + "5 E seq=0 value=22\n");
    // No temporary file is left behind.
    EXPECT_EQ(QDir(dirs.appDir()).entryList(QDir::Files), QStringList{"usb-ack-timeout.log"});
}

TEST_F(AckTimeoutReportTest, FallsBackToTheDataDirectoryThenToTheLog)
{
    useDirs(dirs.unusableDir(), dirs.dataDir());
    ring.recordAt(1, 'T', 2, 0, QByteArray("\x01\x02", 2));
    diagnostics::saveAckTimeoutDiagnostic("fallback", context(), ring);
    const QString dataPath = dirs.dataDir() + "/usb-ack-timeout.log";
    EXPECT_TRUE(diagtest::readFile(dataPath).endsWith("1 T seq=2 value=0 bytes=2 hex=01 02\n"));
    EXPECT_EQ(log.texts(), QStringList{"[USB ACK diagnostic] saved: " + dataPath});

    const QString unusableData = dirs.path("blocker/data");
    const QString cases[] = {QString(), unusableData};
    for (const QString& dataDir : cases) {
        SCOPED_TRACE(dataDir.toStdString());
        useDirs(dirs.unusableDir(), dataDir);
        log.clear();
        diagnostics::saveAckTimeoutDiagnostic("nowhere", context(), ring);
        const QList<diagtest::LogLine> lines = log.lines();
        ASSERT_EQ(lines.size(), 1);
        EXPECT_EQ(lines[0].type, QtWarningMsg);
        const QString prefix = "[USB ACK diagnostic] unable to save trace\n ";
        ASSERT_TRUE(lines[0].text.startsWith(prefix));
        const QString header = lines[0].text.mid(prefix.size());
        const int firstEnd = header.indexOf('\n');
        expectFirstLine(header.left(firstEnd));
        // The header only, without the event lines.
        EXPECT_EQ(header.mid(firstEnd + 1),
                  headerBody("nowhere", "droppedOldOrOverLimit=0 retainedSpanUs=0", 1));
    }
}

// With busy traffic the ring holds megabytes of data, three times that as text; the report keeps
// under its limit by printing the newest events only, and says how many it left out.
TEST_F(AckTimeoutReportTest, TraceSectionIsCappedToTheNewestEvents)
{
    useDirs(dirs.appDir(), QString());
    const int total = diagnostics::TraceRing::kMaxEvents;
    const QByteArray data(int(diagnostics::TraceRing::kMaxRetainedBytes / total), '\xab');
    for (int i = 0; i < total; ++i)
        ring.recordAt(i, 'R', quint16(i), 0x81, data);
    ASSERT_EQ(ring.size(), total);

    diagnostics::saveAckTimeoutDiagnostic("busy", context(), ring);

    const QString path = dirs.appDir() + "/usb-ack-timeout.log";
    const qint64 limit = diagnostics::AckTimeoutLimits::kFileLimitBytes;
    EXPECT_LE(QFileInfo(path).size(), limit);
    EXPECT_GT(QFileInfo(path).size(), limit * 9 / 10) << "the limit should be used, not wasted";
    const QStringList lines = diagtest::readFile(path).split('\n');
    const QRegularExpression note(QStringLiteral(
        "^TRACE: newest (\\d+) of (\\d+) events shown; the (\\d+) older ones are left out to keep "
        "this file under (\\d+) bytes\\.$"));
    const int noteAt = int(lines.indexOf(note));
    ASSERT_GE(noteAt, 0);
    const QRegularExpressionMatch m = note.match(lines[noteAt]);
    const int shown = m.captured(1).toInt();
    EXPECT_EQ(m.captured(2).toInt(), total);
    EXPECT_EQ(m.captured(3).toInt(), total - shown);
    EXPECT_EQ(m.captured(4).toLongLong(), limit);
    // The header still counts the whole ring.
    EXPECT_TRUE(lines.contains(QStringLiteral("traceEvents=%1 droppedOldOrOverLimit=0 retainedSpanUs=%2")
                                   .arg(total)
                                   .arg(total - 1)));
    // The shown events are the newest ones, oldest first, right after the note.
    ASSERT_EQ(lines.size(), noteAt + 1 + shown + 1);
    EXPECT_EQ(lines.last(), "");
    const QString hex = diagtest::spacedHex(data);
    for (int k = 0; k < shown; ++k) {
        const int i = total - shown + k;
        ASSERT_EQ(lines[noteAt + 1 + k],
                  QStringLiteral("%1 R seq=%2 value=129 bytes=%3 hex=%4")
                      .arg(i)
                      .arg(quint16(i))
                      .arg(data.size())
                      .arg(hex));
    }
}

TEST_F(AckTimeoutReportTest, LongDescriptionIsShortenedAtALineEnd)
{
    useDirs(dirs.appDir(), QString());
    QString text;
    while (text.size() < 3 * diagnostics::AckTimeoutLimits::kTextLimitBytes)
        text += QStringLiteral("WAIT seq=%1 some description of the frame\n").arg(text.size());
    text.chop(1);
    ring.recordAt(1, 'E', 0, 22);
    diagnostics::saveAckTimeoutDiagnostic(text, context(), ring);

    const QString content = diagtest::readFile(dirs.appDir() + "/usb-ack-timeout.log");
    const int cut = content.indexOf("\n[time-out description shortened: ");
    ASSERT_GT(cut, 0);
    const QRegularExpression note(QStringLiteral("\\[time-out description shortened: (\\d+) of (\\d+) bytes shown\\]\n"));
    const QRegularExpressionMatch m = note.match(content, cut);
    ASSERT_TRUE(m.hasMatch());
    const qint64 shownBytes = m.captured(1).toLongLong();
    EXPECT_LE(shownBytes, diagnostics::AckTimeoutLimits::kTextLimitBytes);
    EXPECT_EQ(m.captured(2).toLongLong(), text.toUtf8().size());
    // What is shown is the start of the text, up to the end of a line.
    const int start = content.indexOf("the last USB batch.\n") + int(strlen("the last USB batch.\n"));
    EXPECT_EQ(content.mid(start, cut - start), text.left(int(shownBytes)));
    EXPECT_EQ(text.at(int(shownBytes)), QChar('\n'));
    EXPECT_TRUE(content.endsWith("1 E seq=0 value=22\n"));
}

}  // namespace
