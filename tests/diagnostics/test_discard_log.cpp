/*
 * Exercises how discarded receive bytes are counted, saved as text lines and summed up in a close
 * report. Tests that involve a file choose the directories with useDirs() before they build the
 * DiscardLog, then feed noteRxDiscard() and compare the file, the counters and the captured log. A
 * saved discard leaves the log silent, while one that cannot be saved is logged as a warning with
 * its data. reportReceiveDiagnostics() prints the totals and the saved lines once, then stays
 * silent until another discard arrives.
 */
#include "UsbDevice/diagnostics/discard_log.h"

#include "UsbDevice/diagnostics/diagnostic_paths.h"
#include "diag_test_support.h"

#include <QDir>
#include <QFile>

using diagtest::DiagFixture;
using usbdiag::DiagnosticPaths;
using usbdiag::DiscardLog;

namespace {

// Byte i is (i * 7 + seed) modulo 256, so seed 3 starts 3, 10, 17. The sequence repeats after 256
// bytes: full 256-byte chunks of one pattern hold equal data and differ only in the offset printed
// with them.
QByteArray pattern(int size, int seed = 0)
{
    QByteArray b(size, '\0');
    for (int i = 0; i < size; ++i)
        b[i] = static_cast<char>((i * 7 + seed) & 0xFF);
    return b;
}

// Builds one expected record line with its final newline. 'total' is the size of the whole event,
// while 'chunk' is just the part printed on this line. Callers that split the file at newlines add
// the newline back before comparing.
QString discardLine(int event, const char* endpoint, const QString& reason, const char* kind,
                    int total, int offset, const QByteArray& chunk)
{
    return QStringLiteral("[USB RX DISCARD] event=%1 endpoint=0x%2 reason=%3 kind=%4 totalBytes=%5 "
                          "offset=%6 data=")
               .arg(event)
               .arg(QLatin1String(endpoint), reason, QLatin1String(kind))
               .arg(total)
               .arg(offset)
           + diagtest::spacedHex(chunk) + '\n';
}

// The header line carries the time, the pid and the executable.
void expectHeader(const QString& line)
{
    // The time differs from run to run, so it is cut off at the first space and checked only for
    // being recent; the rest must match exactly. A failed ASSERT leaves this helper but not the
    // calling test.
    const int cut = line.indexOf(' ');
    ASSERT_GT(cut, 0);
    diagtest::expectRecentIsoMs(line.left(cut));
    EXPECT_EQ(line.mid(cut), QStringLiteral(" pid=%1 exe=%2")
                                 .arg(DiagnosticPaths::processId())
                                 .arg(DiagnosticPaths::executablePath()));
}

class DiscardLogTest : public DiagFixture {};

TEST_F(DiscardLogTest, FirstSaveTruncatesWithHeaderLaterSavesAppend)
{
    useDirs(dirs.appDir(), dirs.dataDir());
    const QString path = dirs.appDir() + "/usb-rx-discard.log";
    diagtest::writeFile(path, "left by an earlier process\n");
    DiscardLog d;
    // The path is known before anything is saved, and the application directory wins over the data
    // directory.
    EXPECT_EQ(d.counters().rxDiscardLogPath, path);

    d.noteRxDiscard(QByteArray::fromHex("5aa5ff"), 0x81, "bad_sync", false);
    d.noteRxDiscard(QByteArray::fromHex("0102"), 0x82, "close_remaining_bytes", true);

    QStringList lines = diagtest::readFile(path).split('\n');
    // Header, two records and the empty piece after the last newline. A fifth piece would mean
    // that the old content survived or the header was repeated.
    ASSERT_EQ(lines.size(), 4);
    expectHeader(lines[0]);
    EXPECT_EQ(lines[1] + '\n', discardLine(1, "81", "bad_sync", "parser_discard", 3, 0,
                                           QByteArray::fromHex("5aa5ff")));
    EXPECT_EQ(lines[2] + '\n', discardLine(2, "82", "close_remaining_bytes", "close_residual", 2, 0,
                                           QByteArray::fromHex("0102")));
    EXPECT_EQ(lines[3], "");
    EXPECT_TRUE(log.lines().isEmpty());

    const DiscardLog::Counters c = d.counters();
    // The last argument of noteRxDiscard() picks the total: false adds the 3 bytes to the
    // parser's, true adds the 2 bytes to the close residue.
    EXPECT_EQ(c.parserDiscardBytes, 3u);
    EXPECT_EQ(c.closeResidualBytes, 2u);
    EXPECT_EQ(c.discardRecordCount, 2u);
    EXPECT_TRUE(c.discardLogStarted);
    EXPECT_FALSE(c.closeReportDone);
}

TEST_F(DiscardLogTest, LargeDiscardIsSplitInto256ByteLines)
{
    useDirs(dirs.appDir(), QString());
    DiscardLog d;
    const QByteArray data = pattern(600, 3);
    d.noteRxDiscard(data, 0x81, "fragment_buffer_overflow", false);

    const QStringList lines = diagtest::readFile(dirs.appDir() + "/usb-rx-discard.log").split('\n');
    // 600 bytes make lines of 256, 256 and 88 bytes; with the header and the empty last piece that
    // is five. All three lines carry event 1 and the full total of 600, and the discard counts as
    // one record.
    ASSERT_EQ(lines.size(), 5);
    const int offsets[] = {0, 256, 512};
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(lines[1 + i] + '\n',
                  discardLine(1, "81", "fragment_buffer_overflow", "parser_discard", 600,
                              offsets[i], data.mid(offsets[i], 256)));
    EXPECT_EQ(lines[3].section("data=", 1).split(' ').size(), 88);  // the last line holds 88 bytes
    EXPECT_EQ(d.counters().discardRecordCount, 1u);
    EXPECT_EQ(d.counters().parserDiscardBytes, 600u);

    // Exactly 256 bytes stay on one line.
    d.noteRxDiscard(pattern(256), 0x81, "x", false);
    // The space after the number keeps event=20 and the like from matching.
    EXPECT_EQ(diagtest::readFile(dirs.appDir() + "/usb-rx-discard.log").count("event=2 "), 1);
}

TEST_F(DiscardLogTest, EmptyDataChangesNothing)
{
    useDirs(dirs.appDir(), dirs.dataDir());
    DiscardLog d;
    // Marking the report as done first lets the check below show that empty discards do not reopen
    // it.
    d.reportReceiveDiagnostics(0, -1, 0);  // sets closeReportDone
    log.clear();
    d.noteRxDiscard(QByteArray(), 0x81, "bad_sync", false);
    d.noteRxDiscard(QByteArray(), 0x82, "close_remaining_bytes", true);
    const DiscardLog::Counters c = d.counters();
    EXPECT_EQ(c.parserDiscardBytes, 0u);
    EXPECT_EQ(c.closeResidualBytes, 0u);
    EXPECT_EQ(c.discardRecordCount, 0u);
    EXPECT_FALSE(c.discardLogStarted);
    EXPECT_TRUE(c.closeReportDone);
    EXPECT_FALSE(QFile::exists(dirs.appDir() + "/usb-rx-discard.log"));
    EXPECT_TRUE(log.lines().isEmpty());
}

TEST_F(DiscardLogTest, FallbackFileKeepsTheLogOnceStarted)
{
    // With the first choice unusable, the save falls back to the data directory, and the reported
    // path follows.
    useDirs(dirs.unusableDir(), dirs.dataDir());
    DiscardLog d;
    const QString dataPath = dirs.dataDir() + "/usb-rx-discard.log";
    d.noteRxDiscard(QByteArray("\x01", 1), 0x81, "a", false);
    EXPECT_EQ(d.counters().rxDiscardLogPath, dataPath);

    // Even when the application directory becomes usable, the started file goes on.
    ASSERT_TRUE(QFile::remove(dirs.blockerFile()));
    ASSERT_TRUE(QDir().mkpath(dirs.unusableDir()));
    d.noteRxDiscard(QByteArray("\x02", 1), 0x81, "b", false);

    const QStringList lines = diagtest::readFile(dataPath).split('\n');
    ASSERT_EQ(lines.size(), 4);
    expectHeader(lines[0]);
    EXPECT_TRUE(lines[1].startsWith("[USB RX DISCARD] event=1 "));
    EXPECT_TRUE(lines[2].startsWith("[USB RX DISCARD] event=2 "));
    EXPECT_FALSE(QFile::exists(dirs.unusableDir() + "/usb-rx-discard.log"));
    EXPECT_TRUE(log.lines().isEmpty());
}

TEST_F(DiscardLogTest, UnsavedEventsAreLoggedAndKeepTheirHeader)
{
    // No data directory is given either, so neither event finds a place to be saved.
    useDirs(dirs.unusableDir(), QString());
    DiscardLog d;
    for (int event = 1; event <= 2; ++event) {
        SCOPED_TRACE(event);
        log.clear();
        d.noteRxDiscard(QByteArray::fromHex("aabb"), 0x82, "bad_length", false);
        const QList<diagtest::LogLine> lines = log.lines();
        ASSERT_EQ(lines.size(), 1);
        EXPECT_EQ(lines[0].type, QtWarningMsg);
        // The prefix ends with a newline and a space, so the text after it begins directly with
        // the header's time.
        const QString prefix = "[USB RX DISCARD] unable to save; data follows:\n ";
        ASSERT_TRUE(lines[0].text.startsWith(prefix)) << lines[0].text.toStdString();
        const QStringList text = lines[0].text.mid(prefix.size()).split('\n');
        ASSERT_EQ(text.size(), 3);
        expectHeader(text[0]);  // not started: the header comes again
        // The event number goes on from 1 to 2 even though the first event was never saved.
        EXPECT_EQ(text[1] + '\n', discardLine(event, "82", "bad_length", "parser_discard", 2, 0,
                                              QByteArray::fromHex("aabb")));
    }
    // The accounting stands although nothing was saved.
    EXPECT_EQ(d.counters().parserDiscardBytes, 4u);
    EXPECT_EQ(d.counters().discardRecordCount, 2u);
    EXPECT_FALSE(d.counters().discardLogStarted);
}

const QString kNoAck = QStringLiteral("[USB关闭统计] 本次软件运行未解析到ACK，无最后ACK seq");
const QString kNoBatch = QStringLiteral("[USB关闭统计] 本次软件运行无完整写入的CAN批次");

TEST_F(DiscardLogTest, CloseReportLines)
{
    const struct {
        const char* name;
        // Packed as endpoint in the top byte, status in the next and seq in the low 16 bits:
        // 0x81051234 gives endpoint 0x81, status 5 and seq 0x1234, which is 4660. A zero endpoint
        // byte means no ACK, whatever the other bits hold.
        quint32 lastAck;
        // A negative seq or a zero count each means no batch. Otherwise the last frame is seq +
        // count - 1 modulo 65536: 65534 with 3 frames ends at 0, and 4660 with 10 frames ends at
        // 4669.
        qint32 seq;
        quint32 count;
        QString ackLine;
        QString batchLine;
    } cases[] = {
        {"nothing yet", 0, -1, 0, kNoAck, kNoBatch},
        {"ack on 0x81", 0x81051234u, 10, 0,
         QStringLiteral("[USB关闭统计] 最后解析ACK seq=4660 (0x1234) status=5 endpoint=0x81"), kNoBatch},
        {"endpoint byte 0 means none", 0x00ff1234u, -5, 3, kNoAck, kNoBatch},
        {"batch wraps its last frame", 0x82000001u, 65534, 3,
         QStringLiteral("[USB关闭统计] 最后解析ACK seq=1 (0x0001) status=0 endpoint=0x82"),
         QStringLiteral("[USB关闭统计] 最后USB写入批次首seq=65534 (0xfffe) 末帧seq=0 (0x0000) 帧数=3")},
        {"single frame", 0, 0, 1, kNoAck,
         QStringLiteral("[USB关闭统计] 最后USB写入批次首seq=0 (0x0000) 末帧seq=0 (0x0000) 帧数=1")},
        {"ten frames", 0, 0x1234, 10, kNoAck,
         QStringLiteral("[USB关闭统计] 最后USB写入批次首seq=4660 (0x1234) 末帧seq=4669 (0x123d) 帧数=10")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case needs a new object, because a second report without a discard in between
        // prints nothing.
        DiscardLog d{QString()};
        log.clear();
        d.reportReceiveDiagnostics(c.lastAck, c.seq, c.count);
        const QStringList expected{c.ackLine, c.batchLine,
                                   "[USB关闭统计] 解析丢弃字节=0 关闭时残留字节=0 记录数=0"};
        EXPECT_EQ(log.texts(), expected);
        for (const auto& l : log.lines())
            EXPECT_EQ(l.type, QtInfoMsg);
    }
}

TEST_F(DiscardLogTest, CloseReportPrintsOncePerBatchOfDiscardsWithTheSavedLines)
{
    useDirs(dirs.appDir(), QString());
    DiscardLog d;
    // The first report prints its three lines even though nothing was discarded; the repeated one
    // prints none.
    d.reportReceiveDiagnostics(0, -1, 0);
    EXPECT_EQ(log.texts().size(), 3);
    log.clear();
    d.reportReceiveDiagnostics(0, -1, 0);
    EXPECT_TRUE(log.lines().isEmpty());

    // New discards make the next report print again, with totals that cover both of them.
    d.noteRxDiscard(pattern(300), 0x81, "bad_sync", false);
    d.noteRxDiscard(QByteArray::fromHex("01"), 0x81, "close_remaining_bytes", true);
    d.reportReceiveDiagnostics(0, -1, 0);
    const QString path = dirs.appDir() + "/usb-rx-discard.log";
    // trimmed() drops the final newline, so no empty piece follows. The four lines are the header,
    // two for the 300 bytes (256 and 44) and one for the single residual byte.
    const QStringList fileLines = diagtest::readFile(path).trimmed().split('\n');
    ASSERT_EQ(fileLines.size(), 4);
    QStringList expected{kNoAck, kNoBatch,
                         "[USB关闭统计] 解析丢弃字节=300 关闭时残留字节=1 记录数=2",
                         "[USB RX DISCARD] file: " + path};
    // Every saved line, header included, comes back as a log text of its own after the path.
    expected << fileLines;
    EXPECT_EQ(log.texts(), expected);
    EXPECT_TRUE(d.counters().closeReportDone);

    log.clear();
    d.reportReceiveDiagnostics(0, -1, 0);
    EXPECT_TRUE(log.lines().isEmpty());
}

TEST_F(DiscardLogTest, CloseReportWarnsWhenTheSavedFileIsGone)
{
    useDirs(dirs.appDir(), QString());
    DiscardLog d;
    d.noteRxDiscard(QByteArray::fromHex("ff"), 0x81, "bad_sync", false);
    const QString path = dirs.appDir() + "/usb-rx-discard.log";
    // Removed only after a successful save, so the report still expects a file and fails when it
    // reads it.
    ASSERT_TRUE(QFile::remove(path));
    d.reportReceiveDiagnostics(0, -1, 0);
    const QList<diagtest::LogLine> lines = log.lines();
    // Three summary lines, the path and the warning. The path is logged even though the read
    // fails, so the log still names the file.
    ASSERT_EQ(lines.size(), 5);
    EXPECT_EQ(lines[3].text, "[USB RX DISCARD] file: " + path);
    EXPECT_EQ(lines[4].type, QtWarningMsg);
    // The error text is a quoted piece.
    EXPECT_TRUE(lines[4].text.startsWith("[USB RX DISCARD] cannot read saved data: \""))
        << lines[4].text.toStdString();
    EXPECT_TRUE(lines[4].text.endsWith("\""));
}

}  // namespace
