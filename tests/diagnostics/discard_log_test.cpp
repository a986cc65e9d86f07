/*
 * Drives the log of discarded receive bytes through real files and compares both the file and the
 * captured log output with lines built independently here. Where files are involved, the
 * directories are redirected first, since the log picks its file from them; then discards are
 * noted and file, counters and log are read back. The cases go from where and how lines are saved,
 * through the file's size limit, to the close report, which replays the lines saved since the last
 * one. The last two flood the log and check that budgets hold the output down while the counts
 * stay complete.
 */
#include "usbdevice/diagnostics/discard_log.h"

#include "usbdevice/diagnostics/diagnostic_paths.h"
#include "diag_test_support.h"

#include "usbdevice/diagnostics/log_budget.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>

#include <algorithm>

namespace diagnostics = usbdev::diagnostics;

using diagtest::DiagDirs;
using diagtest::DiagFixture;
using diagnostics::DiagnosticPaths;
using diagnostics::DiscardLog;

namespace {

// Reproducible filler: byte i is i * 7 + seed modulo 256, so seed 3 starts 03 0a 11. As 7 is odd,
// all 256 byte values occur before it repeats, zero and newline included.
QByteArray pattern(int size, int seed = 0)
{
    QByteArray b(size, '\0');
    for (int i = 0; i < size; ++i)
        b[i] = static_cast<char>((i * 7 + seed) & 0xFF);
    return b;
}

// The expected text of one saved line. endpoint is the hex digits without 0x; total is the size of
// the whole event and offset the place of this chunk in it, so the lines of a split event share
// everything but offset and data.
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
    // The stamp holds no space, so the first one ends it; the rest is compared as one piece
    // because the executable's path may hold spaces itself.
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
    // Old content must vanish: the first save of this object starts the file anew, and only later
    // saves append.
    diagtest::writeFile(path, "left by an earlier process\n");
    DiscardLog d;
    EXPECT_EQ(d.counters().rxDiscardLogPath, path);

    d.noteRxDiscard(QByteArray::fromHex("5aa5ff"), 0x81, "bad_sync", false);
    d.noteRxDiscard(QByteArray::fromHex("0102"), 0x82, "close_remaining_bytes", true);

    QStringList lines = diagtest::readFile(path).split('\n');
    // The header, two events and the empty piece after the last newline.
    ASSERT_EQ(lines.size(), 4);
    expectHeader(lines[0]);
    EXPECT_EQ(lines[1] + '\n', discardLine(1, "81", "bad_sync", "parser_discard", 3, 0,
                                           QByteArray::fromHex("5aa5ff")));
    EXPECT_EQ(lines[2] + '\n', discardLine(2, "82", "close_remaining_bytes", "close_residual", 2, 0,
                                           QByteArray::fromHex("0102")));
    EXPECT_EQ(lines[3], "");
    EXPECT_TRUE(log.lines().isEmpty());

    const DiscardLog::Counters c = d.counters();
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
    // 600 bytes make lines of 256, 256 and 88 bytes; with the header and the empty piece after the
    // last newline that is 5.
    ASSERT_EQ(lines.size(), 5);
    const int offsets[] = {0, 256, 512};
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(lines[1 + i] + '\n',
                  discardLine(1, "81", "fragment_buffer_overflow", "parser_discard", 600,
                              offsets[i], data.mid(offsets[i], 256)));
    // Counting the hex pairs after data= counts the bytes: 600 - 512 = 88.
    EXPECT_EQ(lines[3].section("data=", 1).split(' ').size(), 88);  // the last line holds 88 bytes
    EXPECT_EQ(d.counters().discardRecordCount, 1u);
    EXPECT_EQ(d.counters().parserDiscardBytes, 600u);

    // Exactly 256 bytes stay on one line.
    d.noteRxDiscard(pattern(256), 0x81, "x", false);
    // The blank after the number keeps event=2 from matching event=20 and the like; a count of 1
    // shows that no empty second line was added.
    EXPECT_EQ(diagtest::readFile(dirs.appDir() + "/usb-rx-discard.log").count("event=2 "), 1);
}

TEST_F(DiscardLogTest, EmptyDataChangesNothing)
{
    useDirs(dirs.appDir(), dirs.dataDir());
    DiscardLog d;
    // With the report already made, the empty discards below must not make a new one due.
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
    useDirs(dirs.unusableDir(), dirs.dataDir());
    DiscardLog d;
    const QString dataPath = dirs.dataDir() + "/usb-rx-discard.log";
    d.noteRxDiscard(QByteArray("\x01", 1), 0x81, "a", false);
    EXPECT_EQ(d.counters().rxDiscardLogPath, dataPath);

    // Even when the application directory becomes usable, the started file goes on.
    ASSERT_TRUE(QFile::remove(dirs.blockerFile()));
    // With the blocking file gone, the first choice could now be written, yet moving there would
    // split one run's log over two files.
    ASSERT_TRUE(QDir().mkpath(dirs.unusableDir()));
    d.noteRxDiscard(QByteArray("\x02", 1), 0x81, "b", false);

    const QStringList lines = diagtest::readFile(dataPath).split('\n');
    // One header for both events shows that the second was appended rather than starting the file
    // again.
    ASSERT_EQ(lines.size(), 4);
    expectHeader(lines[0]);
    EXPECT_TRUE(lines[1].startsWith("[USB RX DISCARD] event=1 "));
    EXPECT_TRUE(lines[2].startsWith("[USB RX DISCARD] event=2 "));
    EXPECT_FALSE(QFile::exists(dirs.unusableDir() + "/usb-rx-discard.log"));
    EXPECT_TRUE(log.lines().isEmpty());
}

TEST_F(DiscardLogTest, UnsavedEventsAreLoggedAndKeepTheirHeader)
{
    // The application directory is unusable and there is no data directory, so neither place can
    // take the file.
    useDirs(dirs.unusableDir(), QString());
    DiscardLog d;
    for (int event = 1; event <= 2; ++event) {
        SCOPED_TRACE(event);
        log.clear();
        d.noteRxDiscard(QByteArray::fromHex("aabb"), 0x82, "bad_length", false);
        const QList<diagtest::LogLine> lines = log.lines();
        ASSERT_EQ(lines.size(), 1);
        EXPECT_EQ(lines[0].type, QtWarningMsg);
        const QString prefix = "[USB RX DISCARD] unable to save; data follows:\n ";
        ASSERT_TRUE(lines[0].text.startsWith(prefix)) << lines[0].text.toStdString();
        // What follows the prefix has the form of the file's content, header included, and ends in
        // a newline; hence 3 pieces.
        const QStringList text = lines[0].text.mid(prefix.size()).split('\n');
        ASSERT_EQ(text.size(), 3);
        expectHeader(text[0]);  // not started: the header comes again
        EXPECT_EQ(text[1] + '\n', discardLine(event, "82", "bad_length", "parser_discard", 2, 0,
                                              QByteArray::fromHex("aabb")));
    }
    // The accounting stands although nothing was saved.
    EXPECT_EQ(d.counters().parserDiscardBytes, 4u);
    EXPECT_EQ(d.counters().discardRecordCount, 2u);
    EXPECT_FALSE(d.counters().discardLogStarted);
}

// A file that stopped growing at the limit stays usable: its last line is whole.
QByteArray fileTail(const QString& path, qint64 bytes)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return QByteArray();
    f.seek(std::max<qint64>(0, f.size() - bytes));
    return f.readAll();
}

TEST_F(DiscardLogTest, FileStopsGrowingAtItsLimitAndWarnsOnce)
{
    useDirs(dirs.appDir(), QString());
    const QString path = dirs.appDir() + "/usb-rx-discard.log";
    DiscardLog d;
    const qint64 limit = DiscardLog::kFileLimitBytes;
    const QByteArray big = pattern(1 << 20, 5);  // about 3.5 MB of text per event

    qint64 size = 0;
    qint64 largestEvent = 0;
    int written = 0;
    int events = 0;
    // A byte takes about three characters as hex with its blank, so 2/3 of the limit in raw bytes
    // offers the file twice what it may hold.
    quint64 bytes = 0;
    // Far more than the limit: twice its size in big events, then a stream of small ones.
    for (; bytes < 2 * quint64(limit) / 3; ++events) {
        d.noteRxDiscard(big, 0x81, "fragment_buffer_overflow", false);
        bytes += quint64(big.size());
        const qint64 now = QFileInfo(path).size();
        // A change in size is how a saved event is recognised; the growth gives its length as
        // text.
        if (now != size) {
            EXPECT_LE(now, limit) << "written past the limit";
            largestEvent = std::max(largestEvent, now - size);
            ++written;
        }
        size = now;
    }
    // Small events might still fit in the space that is left, but once the limit has stopped the
    // log they must stay out too, so the size stays as it was.
    for (int i = 0; i < 50; ++i, ++events) {
        d.noteRxDiscard(QByteArray::fromHex("00112233"), 0x82, "bad_length", i % 2 == 0);
        bytes += 4;
    }

    const qint64 finalSize = QFileInfo(path).size();
    EXPECT_EQ(finalSize, size);
    // Never past the limit, and it stopped only because the next big event did not fit.
    EXPECT_LE(finalSize, limit);
    // Had the largest event still fitted, the log would have stopped too early.
    EXPECT_GT(finalSize + largestEvent, limit);
    EXPECT_LT(written, events);
    const QByteArray tail = fileTail(path, 4096);
    ASSERT_TRUE(tail.endsWith('\n'));
    // The last line must carry the number of events written, which shows that the saved events are
    // the first ones and that nothing later slipped in after the stop.
    const QList<QByteArray> tailLines = tail.trimmed().split('\n');
    EXPECT_TRUE(tailLines.last().startsWith(
        QStringLiteral("[USB RX DISCARD] event=%1 ").arg(written).toUtf8()))
        << tailLines.last().left(80).toStdString();

    // Every event still counts.
    const DiscardLog::Counters c = d.counters();
    EXPECT_EQ(c.discardRecordCount, quint64(events));
    EXPECT_EQ(c.parserDiscardBytes + c.closeResidualBytes, bytes);
    // Even values of i were residual: 25 of the 50 small events with 4 bytes each, 100 in all.
    EXPECT_EQ(c.closeResidualBytes, 25u * 4u);

    const QList<diagtest::LogLine> lines = log.lines();
    // One warning covers all the events left out; one for each would let a steady stream fill the
    // log instead of the file.
    ASSERT_EQ(lines.size(), 1);
    EXPECT_EQ(lines[0].type, QtWarningMsg);
    EXPECT_EQ(lines[0].text, QStringLiteral("[USB RX DISCARD] log file limit reached (%1 bytes); "
                                            "further discards are only counted: %2")
                                 .arg(limit)
                                 .arg(path));
}

// The lines a close report prints when no ACK was parsed and when no batch was written completely.
const QString kNoAck = QStringLiteral("[USB关闭统计] 本次软件运行未解析到ACK，无最后ACK seq");
const QString kNoBatch = QStringLiteral("[USB关闭统计] 本次软件运行无完整写入的CAN批次");

TEST_F(DiscardLogTest, CloseReportLines)
{
    // lastAck packs three values: in 0x81051234 the top byte 0x81 is the endpoint, 05 the status
    // and the low half 0x1234 (4660) the sequence number. An endpoint byte of 0 means no ACK,
    // whatever the rest holds. A batch needs a seq of at least 0 and a count above 0; its last
    // frame is seq + count - 1 in 16 bits, so 65534 with 3 frames reaches 65536, which wraps to 0.
    const struct {
        const char* name;
        quint32 lastAck;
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
        // A fresh object for each case, since a second report without new discards would print
        // nothing.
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
    d.reportReceiveDiagnostics(0, -1, 0);
    EXPECT_EQ(log.texts().size(), 3);
    log.clear();
    d.reportReceiveDiagnostics(0, -1, 0);
    EXPECT_TRUE(log.lines().isEmpty());

    d.noteRxDiscard(pattern(300), 0x81, "bad_sync", false);
    d.noteRxDiscard(QByteArray::fromHex("01"), 0x81, "close_remaining_bytes", true);
    d.reportReceiveDiagnostics(0, -1, 0);
    const QString path = dirs.appDir() + "/usb-rx-discard.log";
    const QStringList fileLines = diagtest::readFile(path).trimmed().split('\n');
    // The header, two lines for 300 bytes (256 and 44) and one for the residual byte.
    ASSERT_EQ(fileLines.size(), 4);
    QStringList expected{kNoAck, kNoBatch,
                         "[USB关闭统计] 解析丢弃字节=300 关闭时残留字节=1 记录数=2",
                         "[USB RX DISCARD] file: " + path};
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
    ASSERT_TRUE(QFile::remove(path));
    d.reportReceiveDiagnostics(0, -1, 0);
    const QList<diagtest::LogLine> lines = log.lines();
    // The three statistics lines and the file line come out as usual; the read error is added as
    // the fifth.
    ASSERT_EQ(lines.size(), 5);
    EXPECT_EQ(lines[3].text, "[USB RX DISCARD] file: " + path);
    EXPECT_EQ(lines[4].type, QtWarningMsg);
    // The error text is a quoted piece.
    EXPECT_TRUE(lines[4].text.startsWith("[USB RX DISCARD] cannot read saved data: \""))
        << lines[4].text.toStdString();
    // The wording of the error depends on the platform, so only the frame around it is checked.
    EXPECT_TRUE(lines[4].text.endsWith("\""));
}

// Readable on failure: the size, then the first line that differs.
void expectSameLines(const QStringList& got, const QStringList& expected)
{
    // A difference in length does not stop the comparison, as the first differing line usually
    // tells more. After that one the loop ends: a single missing line would shift all that follow.
    EXPECT_EQ(got.size(), expected.size());
    for (qsizetype i = 0; i < std::min(got.size(), expected.size()); ++i) {
        if (got[i] != expected[i]) {
            ADD_FAILURE() << "line " << i << " is\n  " << got[i].left(200).toStdString()
                          << "\nexpected\n  " << expected[i].left(200).toStdString();
            return;
        }
    }
}

// Turns file content into lines as the report logs them: empty pieces, such as the one after the
// last newline, are dropped and line ends trimmed.
QStringList fileLines(const QByteArray& bytes)
{
    QStringList out;
    for (const QByteArray& line : bytes.split('\n'))
        if (!line.isEmpty())
            out << QString::fromUtf8(line).trimmed();
    return out;
}

QString totalsLine(quint64 parser, quint64 residual, quint64 records)
{
    return QStringLiteral("[USB关闭统计] 解析丢弃字节=%1 关闭时残留字节=%2 记录数=%3")
        .arg(parser)
        .arg(residual)
        .arg(records);
}

TEST_F(DiscardLogTest, EachCloseReportReplaysOnlyTheLinesSavedSinceThePreviousOne)
{
    useDirs(dirs.appDir(), QString());
    const QString path = dirs.appDir() + "/usb-rx-discard.log";
    DiscardLog d;
    const QByteArray long300 = pattern(300, 1);
    const struct Round {
        const char* name;
        QList<QByteArray> data;
        bool dropFileFirst;  // someone removed the file behind the log's back
    } rounds[] = {
        {"first report: header and the first event", {QByteArray::fromHex("a1")}, false},
        {"second report: only the two new events", {long300, QByteArray::fromHex("0102")}, false},
        {"third report: only the newest event", {QByteArray::fromHex("ff")}, false},
        {"file removed: the new file is replayed whole", {QByteArray::fromHex("7e7e")}, true},
    };
    // The byte offset up to which earlier reports have replayed the file; what lies beyond it is
    // what the next report has to show.
    qint64 reportedUpTo = 0;
    int event = 0;
    for (const Round& r : rounds) {
        SCOPED_TRACE(r.name);
        if (r.dropFileFirst) {
            ASSERT_TRUE(QFile::remove(path));
            // A removed file is begun again from offset 0, so the old offset would cut off its
            // start.
            reportedUpTo = 0;
        }
        for (const QByteArray& data : r.data)
            d.noteRxDiscard(data, 0x81, "bad_sync", false);
        // Event numbers run on across rounds and across the removed file: 1, 3, 4, 5.
        event += int(r.data.size());
        log.clear();
        d.reportReceiveDiagnostics(0, -1, 0);

        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::ReadOnly));
        const QByteArray all = f.readAll();
        const DiscardLog::Counters c = d.counters();
        QStringList expected{kNoAck, kNoBatch,
                             totalsLine(c.parserDiscardBytes, 0, c.discardRecordCount),
                             "[USB RX DISCARD] file: " + path};
        expected << fileLines(all.mid(reportedUpTo));
        expectSameLines(log.texts(), expected);
        // Guards the expectation itself: built from the file, it would also match if the newest
        // event had never been saved.
        EXPECT_TRUE(expected.last().startsWith(QStringLiteral("[USB RX DISCARD] event=%1 ").arg(event)));
        reportedUpTo = all.size();
    }
}

// Every line of this stream is exactly 1024 bytes, so the replay limit falls on a line boundary.
QString reasonForKiloByteLine(int event, const QByteArray& chunk)
{
    // Measure the line with an empty reason, newline included, and fill up with one letter per
    // missing byte. The event number is part of it, so going from 9 to 10 makes the reason one
    // letter shorter.
    const int base = int(discardLine(event, "81", QString(), "parser_discard", int(chunk.size()), 0,
                                     chunk)
                             .toUtf8()
                             .size());
    return QString(1024 - base, QLatin1Char('r'));
}

TEST_F(DiscardLogTest, CloseReportReplaysOnlyTheNewestTailOfALargeBacklog)
{
    const qint64 replayLimit = DiscardLog::kReplayLimitBytes;
    const struct {
        const char* name;
        bool reportedBefore;  // an earlier report already replayed the file's start
        bool kiloByteLines;
    } cases[] = {
        {"one big event, the cut falls inside a line", false, false},
        {"many 1 KiB lines after an earlier report, the cut falls on a line start", true, true},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        DiagDirs caseDirs;
        useDirs(caseDirs.appDir(), QString());
        const QString path = caseDirs.appDir() + "/usb-rx-discard.log";
        DiscardLog d;
        qint64 from = 0;
        // This report uses up the header and the first event, which are not 1024 bytes long, so
        // the backlog begins on a line start and holds nothing but 1 KiB lines.
        if (tc.reportedBefore) {
            d.noteRxDiscard(QByteArray::fromHex("01"), 0x81, "bad_sync", false);
            d.reportReceiveDiagnostics(0, -1, 0);
            from = QFileInfo(path).size();
        }
        int kiloLines = 0;
        if (tc.kiloByteLines) {
            const QByteArray chunk = pattern(256, 9);
            for (; kiloLines < 1100; ++kiloLines) {
                const int event = int(d.counters().discardRecordCount) + 1;
                d.noteRxDiscard(chunk, 0x81, reasonForKiloByteLine(event, chunk), false);
            }
        } else {
            d.noteRxDiscard(pattern(400 * 1024, 2), 0x81, "fragment_buffer_overflow", false);
        }

        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::ReadOnly));
        const QByteArray all = f.readAll();
        ASSERT_GT(all.size() - from, replayLimit);
        if (tc.kiloByteLines) {
            ASSERT_EQ(all.size() - from, 1100 * 1024);
        }

        // The replay starts at the first line that begins within the last replayLimit bytes.
        qint64 start = all.size() - replayLimit;
        // A newline just before the start means that a whole line begins there and must be kept;
        // otherwise the rest of the cut line is skipped too. The assertion above keeps start - 1
        // within the array.
        if (all.at(start - 1) != '\n')
            start = all.indexOf('\n', start) + 1;
        const qint64 leftOut = start - from;
        if (tc.kiloByteLines) {
            // 1100 lines less the 1024 that fit leave 76 lines out, 77824 bytes.
            EXPECT_EQ(leftOut, 1100 * 1024 - replayLimit);
            EXPECT_EQ(fileLines(all.mid(start)).size(), 1024);
        }

        log.clear();
        d.reportReceiveDiagnostics(0, -1, 0);
        const DiscardLog::Counters c = d.counters();
        QStringList expected{kNoAck, kNoBatch,
                             totalsLine(c.parserDiscardBytes, 0, c.discardRecordCount),
                             "[USB RX DISCARD] file: " + path,
                             QStringLiteral("[USB RX DISCARD] replay shortened to the newest lines; "
                                            "bytes left out: %1")
                                 .arg(leftOut)};
        expected << fileLines(all.mid(start));
        expectSameLines(log.texts(), expected);
        for (const auto& l : log.lines())
            EXPECT_EQ(l.type, QtInfoMsg);
    }
}

// A device that sends garbage while no file can be written must not flood the log either: the
// unsaved events are logged within the file's log budget and every event is still counted.
TEST_F(DiscardLogTest, UnsavedEventsAreLoggedWithinTheBudget)
{
    useDirs(dirs.unusableDir(), QString());
    DiscardLog d;
    const QByteArray data = pattern(1000, 4);  // about 3 KB of text per event
    constexpr int kEvents = 1500;
    // The budget's allowance is earned from here on, as the test's time is measured.
    diagnostics::LogBudget::discardLog().resetForTesting();
    QElapsedTimer clock;
    clock.start();
    for (int i = 0; i < kEvents; ++i)
        d.noteRxDiscard(data, 0x81, "sync_mismatch", false);
    // elapsed() drops the fraction of a millisecond; adding 1 keeps the allowance computed below
    // from being too small.
    const qint64 elapsedMs = clock.elapsed() + 1;

    qint64 loggedBytes = 0;
    qint64 summaryBytes = 0;
    qint64 longestEvent = 0;
    int logged = 0;
    int summaries = 0;
    for (const QString& line : log.texts()) {
        const qint64 bytes = line.toUtf8().size();
        loggedBytes += bytes;
        if (line.startsWith("[USB RX DISCARD] unable to save; data follows:\n")) {
            ++logged;
            longestEvent = std::max(longestEvent, bytes);
        }
        if (line.startsWith("[USB DIAG LOG] usb-rx-discard.log: ")) {
            ++summaries;
            summaryBytes += bytes;
        }
    }
    // Both bounds matter: some events have to get through, and some have to be held back, or the
    // budget was not put to the test.
    EXPECT_GT(logged, 0);
    EXPECT_LT(logged, kEvents);
    // The summaries of what was left out are not charged to the budget, and the event that
    // spends the last of the allowance is written whole.
    EXPECT_LE(loggedBytes, diagnostics::LogBudget::kBurstBytes
                               + diagnostics::LogBudget::kBytesPerSecond * elapsedMs / 1000
                               + summaryBytes + longestEvent);
    // The budget's own tally has to cover what was logged, apart from the uncharged summaries.
    EXPECT_LE(loggedBytes, diagnostics::LogBudget::discardLog().totalBytes() + summaryBytes);
    EXPECT_LE(summaries, logged);
    EXPECT_EQ(d.counters().discardRecordCount, quint64(kEvents));
    EXPECT_EQ(d.counters().parserDiscardBytes, quint64(kEvents) * 1000u);
}

// Each close replays at most the newest mebibyte of new lines; a device that is reconnected every
// few seconds while it sends garbage must not turn that into a flood of the log.
TEST_F(DiscardLogTest, RepeatedCloseReportsReplayWithinTheBudget)
{
    useDirs(dirs.appDir(), QString());
    DiscardLog d;
    QElapsedTimer clock;
    clock.start();
    constexpr int kRounds = 6;
    for (int round = 0; round < kRounds; ++round) {
        d.noteRxDiscard(pattern(400 * 1024, round), 0x81, "sync_mismatch", false);  // ~1.4 MB of lines
        d.reportReceiveDiagnostics(0, -1, 0);
    }
    const qint64 elapsedMs = clock.elapsed() + 1;

    qint64 replayedBytes = 0;
    int leftOut = 0;
    for (const QString& line : log.texts()) {
        // The captured text lacks the newline that the line has in the file; the 1 adds it, so
        // sizes are counted as in the file.
        if (line.startsWith("[USB RX DISCARD] event="))
            replayedBytes += line.toUtf8().size() + 1;
        leftOut += line.startsWith("[USB RX DISCARD] replay left out to limit the log output; the "
                                   "file keeps the lines; bytes left out: ")
                       ? 1
                       : 0;
    }
    EXPECT_GT(replayedBytes, 0);
    EXPECT_GE(leftOut, 1);
    // The bound leaves room for one whole replay beyond the burst and the allowance earned over
    // time, for a replay begun on the last of it.
    EXPECT_LE(replayedBytes, diagnostics::LogBudget::kReplayBurstBytes + DiscardLog::kReplayLimitBytes
                                 + diagnostics::LogBudget::kBytesPerSecond * elapsedMs / 1000);
    // Every report still gives its totals.
    int totals = 0;
    for (const QString& line : log.texts())
        totals += line.startsWith(QStringLiteral("[USB关闭统计] 解析丢弃字节=")) ? 1 : 0;
    EXPECT_EQ(totals, kRounds);
}

}  // namespace
