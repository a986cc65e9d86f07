/*
 * Sends failure and recovery texts through the write log and checks both results: the file that
 * took the block and the captured Qt log lines. A block is a header line with time and process,
 * the text, and an end marker; blockBodies takes a file apart again and fails on a foreign or
 * broken block. The tests first set the application and data directories with useDirs and then ask
 * for the default path, which follows from them. The later tests cover parallel writers, the
 * file's size limit and the log budget, which is reset before it is measured.
 */
#include "usbdevice/diagnostics/write_log.h"

#include "usbdevice/diagnostics/diagnostic_paths.h"
#include "diag_test_support.h"

#include "usbdevice/diagnostics/log_budget.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>

#include <thread>
#include <vector>

namespace diagnostics = usbdev::diagnostics;

using diagtest::DiagFixture;
using diagnostics::DiagnosticPaths;

namespace {

// Splits a file of blocks and checks each block's first line; returns the blocks' bodies.
QStringList blockBodies(const QString& content)
{
    QStringList bodies;
    QStringList lines = content.split('\n');
    // Content that ends with a line feed splits into a last, empty entry, which is dropped below.
    // An empty file gives just that entry and so no bodies.
    EXPECT_TRUE(lines.isEmpty() || lines.last().isEmpty()) << "file does not end with a line feed";
    if (!lines.isEmpty())
        lines.removeLast();
    // Path and time go in through a single arg call, so a percent sequence within the path is not
    // taken for a place marker.
    const QString idPart = QStringLiteral(" [USB WRITE LOG] pid=%1 exe=%2 exeModified=%3")
                               .arg(DiagnosticPaths::processId())
                               .arg(DiagnosticPaths::executablePath(),
                                    DiagnosticPaths::executableModifiedText());
    QString body;
    bool inBlock = false;
    for (const QString& line : lines) {
        if (!inBlock) {
            // The time stamp has no space in it, so the first space ends it. The rest must name
            // this very process, which makes a block left by another one fail here.
            const int cut = line.indexOf(' ');
            EXPECT_GT(cut, 0) << line.toStdString();
            diagtest::expectRecentIsoMs(line.left(cut));
            EXPECT_EQ(line.mid(cut), idPart);
            inBlock = true;
            body.clear();
            continue;
        }
        body += line + '\n';
        // Either marker closes a block, whatever its heading. The marker line stays in the body,
        // so callers can compare which of the two was written.
        if (line == "[USB OUT RECOVERY END]" || line == "[USB WRITE FAILURE END]") {
            bodies << body;
            inBlock = false;
        }
    }
    // A block cut off before its marker is not among the returned bodies; this check is what
    // reports it.
    EXPECT_FALSE(inBlock) << "unterminated block";
    return bodies;
}

class WriteLogTest : public DiagFixture {};

TEST_F(WriteLogTest, BlocksAreAppendedWithTheirEndMarker)
{
    useDirs(dirs.appDir(), dirs.dataDir());
    const QString path = diagnostics::defaultWriteErrorsLogPath();
    ASSERT_EQ(path, dirs.appDir() + "/usb-write-errors.log");
    // The file exists beforehand, so that a writer that truncated it instead of appending would be
    // noticed.
    diagtest::writeFile(path, "earlier content\n");

    // The recovery marker is expected only where the text begins with the exact, upper-case
    // heading; the other texts count as failures. The %1 and %2 in the second text must reach the
    // file unchanged.
    const struct {
        QString text;
        const char* marker;
    } cases[] = {
        {"[USB OUT RECOVERY] seq=5 attempt=1 stage=X success=1", "[USB OUT RECOVERY END]"},
        {"[USB WRITE FAILURE] stage=USB_OUT_WRITE mode=synchronous\nerror=121 100%1 %2",
         "[USB WRITE FAILURE END]"},
        {"[usb out recovery] lower case is a failure report", "[USB WRITE FAILURE END]"},
        {" [USB OUT RECOVERY] not at the start", "[USB WRITE FAILURE END]"},
    };
    QStringList expectedBodies;
    for (const auto& c : cases) {
        diagnostics::appendUsbWriteDiagnostic(path, c.text);
        expectedBodies << c.text + '\n' + c.marker + '\n';
    }

    const QString content = diagtest::readFile(path);
    ASSERT_TRUE(content.startsWith("earlier content\n"));
    // "earlier content" and its line feed are 16 characters, so the blocks begin at index 16.
    EXPECT_EQ(blockBodies(content.mid(16)), expectedBodies);
    EXPECT_FALSE(QFile::exists(dirs.dataDir() + "/usb-write-errors.log"));

    // Each block is logged whole, then where it went.
    const QList<diagtest::LogLine> lines = log.lines();
    // Two lines for each of the four blocks: the block at index 2i, the path it was saved to at 2i
    // + 1.
    ASSERT_EQ(lines.size(), 8);
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(lines[2 * i].type, QtWarningMsg);
        EXPECT_TRUE(lines[2 * i].text.endsWith(" exeModified=" + DiagnosticPaths::executableModifiedText()
                                               + '\n' + expectedBodies[i]));
        EXPECT_EQ(lines[2 * i + 1].text, "[USB WRITE LOG] saved: " + path);
    }
}

TEST_F(WriteLogTest, UnusableApplicationDirectoryFallsBackEveryTimeAfterAWarning)
{
    useDirs(dirs.unusableDir(), dirs.dataDir());
    const QString appPath = diagnostics::defaultWriteErrorsLogPath();
    const QString dataPath = dirs.dataDir() + "/usb-write-errors.log";

    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        log.clear();
        diagnostics::appendUsbWriteDiagnostic(appPath, QStringLiteral("[USB WRITE FAILURE] #%1").arg(round));
        const QList<diagtest::LogLine> lines = log.lines();
        // The block itself, the failed attempt in the application directory, then the data file
        // that took it.
        ASSERT_EQ(lines.size(), 3);
        // The application directory is tried first again on every block.
        EXPECT_TRUE(lines[1].text.startsWith("[USB WRITE LOG] save errors: " + appPath + ": "))
            << lines[1].text.toStdString();
        // Longer than the bare prefix, so a reason for the failure follows the path.
        EXPECT_GT(lines[1].text.size(), ("[USB WRITE LOG] save errors: " + appPath + ": ").size());
        // Failed attempts are joined with "; ", so its absence means that one place failed and the
        // fallback did not.
        EXPECT_FALSE(lines[1].text.contains("; "));
        EXPECT_EQ(lines[1].type, QtWarningMsg);
        EXPECT_EQ(lines[2].text, "[USB WRITE LOG] saved: " + dataPath);
    }
    EXPECT_EQ(blockBodies(diagtest::readFile(dataPath)),
              (QStringList{"[USB WRITE FAILURE] #0\n[USB WRITE FAILURE END]\n",
                           "[USB WRITE FAILURE] #1\n[USB WRITE FAILURE END]\n"}));

    // Once the application directory becomes usable it wins again.
    ASSERT_TRUE(QFile::remove(dirs.blockerFile()));
    // The blocking file has to go first, since no directory can be made beneath a plain file.
    ASSERT_TRUE(QDir().mkpath(dirs.unusableDir()));
    log.clear();
    diagnostics::appendUsbWriteDiagnostic(appPath, "[USB WRITE FAILURE] #2");
    EXPECT_EQ(log.texts().last(), "[USB WRITE LOG] saved: " + appPath);
    // Just the block and its saved line: with the first attempt successful there is no line about
    // errors.
    EXPECT_EQ(log.texts().size(), 2);
    EXPECT_EQ(blockBodies(diagtest::readFile(appPath)),
              QStringList{"[USB WRITE FAILURE] #2\n[USB WRITE FAILURE END]\n"});
}

TEST_F(WriteLogTest, NothingSavedLeavesTheBlockInTheLog)
{
    const QString unusableData = dirs.path("blocker/data");
    const struct {
        const char* name;
        QString dataDir;
        // How many places are tried and fail. An empty data directory is not tried, so it adds no
        // entry; an unusable one is the second entry, after the application directory.
        int failures;
    } cases[] = {
        {"no data location", QString(), 1},
        {"unusable data location", unusableData, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        useDirs(dirs.unusableDir(), c.dataDir);
        log.clear();
        const QString appPath = diagnostics::defaultWriteErrorsLogPath();
        diagnostics::appendUsbWriteDiagnostic(appPath, "[USB WRITE FAILURE] lost");
        const QList<diagtest::LogLine> lines = log.lines();
        ASSERT_EQ(lines.size(), 3);
        // The block is logged whole before the outcome of saving it, so it can still be read when
        // no file took it.
        EXPECT_TRUE(lines[0].text.endsWith("\n[USB WRITE FAILURE] lost\n[USB WRITE FAILURE END]\n"));
        const QString errors = lines[1].text;
        ASSERT_TRUE(errors.startsWith("[USB WRITE LOG] save errors: " + appPath + ": "));
        const QStringList entries = errors.mid(QString("[USB WRITE LOG] save errors: ").size())
                                        .split("; ");
        ASSERT_EQ(entries.size(), c.failures);
        if (c.failures == 2) {
            EXPECT_TRUE(entries[1].startsWith(unusableData + "/usb-write-errors.log: "));
        }
        EXPECT_EQ(lines[2].text,
                  "[USB WRITE LOG] could not save file; diagnostics remain in Qt output");
        EXPECT_EQ(lines[2].type, QtWarningMsg);
    }
}

TEST_F(WriteLogTest, ConcurrentWritersNeverInterleaveBlocks)
{
    // Without a data directory no block can go to a fallback file, so all 160 must be found in
    // this one.
    useDirs(dirs.appDir(), QString());
    const QString path = diagnostics::defaultWriteErrorsLogPath();
    constexpr int kThreads = 4;
    constexpr int kBlocks = 40;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            // Each writer fills its blocks with a letter of its own, 'a' for writer 0 up to 'd'
            // for writer 3, so bytes mixed in from another writer break the comparison below.
            for (int i = 0; i < kBlocks; ++i)
                diagnostics::appendUsbWriteDiagnostic(
                    path, QStringLiteral("[USB WRITE FAILURE] writer=%1 block=%2\n%3")
                              .arg(t)
                              .arg(i)
                              .arg(QString(300, QChar('a' + t))));
        });
    for (auto& th : threads)
        th.join();

    const QStringList bodies = blockBodies(diagtest::readFile(path));
    ASSERT_EQ(bodies.size(), kThreads * kBlocks);
    // Writers may alternate in any order, but one writer's blocks follow its own calls: next[t] is
    // the block number due from writer t, from 0 to 39.
    QList<int> next(kThreads, 0);
    for (const QString& body : bodies) {
        // One digit is enough to read the writer's number while kThreads is at most 10.
        const int t = body.mid(QString("[USB WRITE FAILURE] writer=").size(), 1).toInt();
        ASSERT_TRUE(t >= 0 && t < kThreads);
        EXPECT_EQ(body, QStringLiteral("[USB WRITE FAILURE] writer=%1 block=%2\n%3\n[USB WRITE FAILURE END]\n")
                            .arg(t)
                            .arg(next[t]++)
                            .arg(QString(300, QChar('a' + t))));
    }
}

// A block as another process of the application left it in the file.
QByteArray foreignBlock(int n, int textBytes)
{
    // The header's pid and path differ from this process's, so blockBodies fails on any such block
    // that is still in the file.
    return QStringLiteral("2020-01-01T00:00:00.000 [USB WRITE LOG] pid=1 exe=/old/host "
                          "exeModified=2020-01-01T00:00:00.000\n[USB WRITE FAILURE] old #%1 %2\n"
                          "[USB WRITE FAILURE END]\n")
        .arg(n)
        .arg(QString(textBytes, QLatin1Char('o')))
        .toUtf8();
}

// The file is shared by every process and session of the application and only ever appended
// to, so it needs a limit of its own: the oldest blocks go, whole, and the file always starts
// with a block.
TEST_F(WriteLogTest, FileStaysUnderItsLimitByDroppingTheOldestWholeBlocks)
{
    useDirs(dirs.appDir(), QString());
    const QString path = diagnostics::defaultWriteErrorsLogPath();
    const qint64 limit = diagnostics::WriteLog::kFileLimitBytes;
    // An earlier process left three times the limit.
    QByteArray earlier;
    for (int n = 0; earlier.size() < 3 * limit; ++n)
        earlier += foreignBlock(n, 1900);
    diagtest::writeFile(path, earlier);

    const QString filler(1900, QLatin1Char('n'));
    int trims = 0;
    qint64 previous = QFileInfo(path).size();
    constexpr int kBlocks = 1200;  // over twice the limit of new blocks
    for (int i = 0; i < kBlocks; ++i) {
        diagnostics::appendUsbWriteDiagnostic(path, QStringLiteral("[USB WRITE FAILURE] new #%1 %2").arg(i).arg(filler));
        const qint64 size = QFileInfo(path).size();
        // Holds from the first append on, which must already bring the oversized file under the
        // limit.
        ASSERT_LE(size, limit) << "after block " << i;
        // An append alone makes the file grow, so a smaller size afterwards means that old blocks
        // were removed. The first append counts too, as previous starts at the size of the earlier
        // content.
        trims += size < previous ? 1 : 0;
        previous = size;
    }
    // Shrunk to half the limit each time, so rewritten rarely.
    EXPECT_GE(trims, 2);
    EXPECT_LE(trims, 6);

    // Only new blocks are left: the newest ones, in order, each whole.
    const QStringList bodies = blockBodies(diagtest::readFile(path));
    ASSERT_FALSE(bodies.isEmpty());
    // If 400 blocks are left of the 1200, the first must be number 800: a gap or a missing newest
    // block shifts the numbers and fails.
    const int first = kBlocks - int(bodies.size());
    for (int k = 0; k < bodies.size(); ++k)
        ASSERT_EQ(bodies[k], QStringLiteral("[USB WRITE FAILURE] new #%1 %2\n[USB WRITE FAILURE END]\n")
                                 .arg(first + k)
                                 .arg(filler));
    // A block takes more than 2000 bytes with its header, so this understates what was kept; the
    // 4000 leave room for about two blocks.
    EXPECT_GE(qint64(bodies.size()) * 2000, limit / 2 - 4000) << "kept far less than half the limit";

    int removalNotes = 0;
    for (const QString& line : log.texts())
        removalNotes += line.startsWith(QStringLiteral("[USB WRITE LOG] file limit of %1 bytes reached; ").arg(limit))
                            && line.endsWith(" bytes of the oldest blocks removed: " + path);
    // One note for each shrink, with the limit and the path in it, so no removal goes unmentioned.
    EXPECT_EQ(removalNotes, trims);
}

// Blocks that no file takes stay in the log, but a device that keeps failing must not flood it:
// what is logged stays within the file's log budget, and how much was left out is said.
TEST_F(WriteLogTest, UnsavedBlocksAreLoggedWithinTheBudget)
{
    useDirs(dirs.unusableDir(), QString());
    const QString path = diagnostics::defaultWriteErrorsLogPath();
    const QString filler(1900, QLatin1Char('x'));
    // The budget's allowance is earned from here on, as the test's time is measured.
    diagnostics::LogBudget::writeLog().resetForTesting();
    QElapsedTimer clock;
    clock.start();
    for (int i = 0; i < 2000; ++i)  // about 4 MB of blocks
        diagnostics::appendUsbWriteDiagnostic(path, "[USB WRITE FAILURE] " + filler);
    // elapsed drops the fraction of a millisecond; the added one keeps the allowance below from
    // being set too low.
    const qint64 elapsedMs = clock.elapsed() + 1;

    qint64 loggedBytes = 0;
    int blocks = 0;
    int summaries = 0;
    for (const QString& line : log.texts()) {
        // Counts everything captured, the lines about the file and the summaries included, as
        // UTF-8 bytes.
        loggedBytes += line.toUtf8().size();
        blocks += line.contains("[USB WRITE FAILURE END]") ? 1 : 0;
        summaries += line.startsWith("[USB DIAG LOG] usb-write-errors.log: ") ? 1 : 0;
    }
    const qint64 budget = diagnostics::LogBudget::kBurstBytes
                          + diagnostics::LogBudget::kBytesPerSecond * elapsedMs / 1000;
    EXPECT_GT(blocks, 0);
    EXPECT_LT(blocks, 2000);
    // The budget counts each block with its lines about the file; it may be passed by the last
    // block admitted. Summaries come on top.
    const qint64 oneBlock = 2400;
    EXPECT_LE(loggedBytes, budget + oneBlock + qint64(summaries) * 300);
    // The budget's total holds as well, however long the loop took and however much allowance it
    // earned back.
    EXPECT_LE(loggedBytes, diagnostics::LogBudget::writeLog().totalBytes() + qint64(summaries) * 300);
    const diagnostics::LogBudget::Counters c = diagnostics::LogBudget::writeLog().counters();
    // A refused block counts as one text together with its lines about the file: with 700 blocks
    // logged, the count must be 1300.
    EXPECT_EQ(c.refusedTexts, quint64(2000 - blocks));
    // A summary comes along with an admitted block, so there cannot be more summaries than blocks.
    EXPECT_LE(summaries, blocks);
}

}  // namespace
