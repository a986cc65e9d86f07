// Candidate handling shared by the three diagnostic files.
#include "usbdevice/diagnostics/ack_timeout_report.h"
#include "usbdevice/diagnostics/discard_log.h"
#include "usbdevice/diagnostics/write_log.h"

#include "diag_test_support.h"

#include <QDir>
#include <QFile>

#include <thread>
#include <vector>

namespace diagnostics = usbdev::diagnostics;

namespace {

class FileCandidatesTest : public diagtest::DiagFixture {};

// When the executable's directory cannot be found there is no first candidate; every file must
// land in the data directory (created with its parents), never in a path relative to "/".
TEST_F(FileCandidatesTest, UnknownApplicationDirectoryUsesTheDataDirectory)
{
    useDirs(QString(), dirs.dataDir());
    ASSERT_FALSE(QDir(dirs.dataDir()).exists());

    EXPECT_TRUE(diagnostics::defaultWriteErrorsLogPath().isEmpty());
    diagnostics::appendUsbWriteDiagnostic(diagnostics::defaultWriteErrorsLogPath(), "[USB WRITE FAILURE] x");
    diagnostics::DiscardLog discards;
    discards.noteRxDiscard(QByteArray("\x10", 1), 0x81, "bad_sync", false);
    QElapsedTimer clock;
    clock.start();
    diagnostics::TraceRing ring(clock);
    diagnostics::saveAckTimeoutDiagnostic("t", diagnostics::AckTimeoutContext(), ring);

    const struct {
        const char* file;
        const char* mustContain;
    } files[] = {
        {"usb-write-errors.log", "[USB WRITE FAILURE] x\n[USB WRITE FAILURE END]\n"},
        {"usb-rx-discard.log", "[USB RX DISCARD] event=1 endpoint=0x81 reason=bad_sync"},
        {"usb-ack-timeout.log", "[USB ACK TIMEOUT]"},
    };
    for (const auto& f : files) {
        SCOPED_TRACE(f.file);
        EXPECT_TRUE(diagtest::readFile(dirs.dataDir() + "/" + f.file).contains(f.mustContain));
    }
    EXPECT_EQ(discards.counters().rxDiscardLogPath, dirs.dataDir() + "/usb-rx-discard.log");
    for (const QString& line : log.texts())
        EXPECT_FALSE(line.contains("save errors")) << line.toStdString();
}

// Reports racing each other each commit a complete file; the survivor is one whole report and
// no temporary file is left behind.
TEST_F(FileCandidatesTest, ConcurrentTimeoutReportsLeaveOneCompleteFile)
{
    useDirs(dirs.appDir(), QString());
    QElapsedTimer clock;
    clock.start();
    diagnostics::TraceRing ring(clock);
    for (int i = 0; i < 200; ++i)
        ring.recordAt(i, 'R', 0, 0x81, QByteArray(64, 'r'));

    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 10; ++i)
                diagnostics::saveAckTimeoutDiagnostic(QStringLiteral("writer %1 report %2").arg(t).arg(i),
                                                  diagnostics::AckTimeoutContext(), ring);
        });
    for (auto& th : threads)
        th.join();

    const QString content = diagtest::readFile(dirs.appDir() + "/usb-ack-timeout.log");
    EXPECT_EQ(content.count("[USB ACK TIMEOUT]"), 1);
    EXPECT_EQ(content.count("writer "), 1);
    EXPECT_EQ(content.count(" R seq=0 value=129 bytes=64 hex="), 200);
    EXPECT_TRUE(content.endsWith("\n"));
    EXPECT_EQ(QDir(dirs.appDir()).entryList(QDir::Files), QStringList{"usb-ack-timeout.log"});
    EXPECT_EQ(log.texts().size(), 40);
}

}  // namespace
