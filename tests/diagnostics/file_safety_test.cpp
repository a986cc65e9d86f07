// Whatever is put at one of the diagnostic files' names in the application directory, other than
// a plain file of our own, is left alone: a link's target is neither written, truncated nor
// replaced, a FIFO gets no bytes, and the reports go to the per-user data directory instead,
// with one warning saying why.
#include "usbdevice/diagnostics/ack_timeout_report.h"
#include "usbdevice/diagnostics/discard_log.h"
#include "usbdevice/diagnostics/write_log.h"

#include "diag_test_support.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <functional>
#include <optional>
#include <ostream>
#include <string>

#ifndef Q_OS_WIN
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace diagnostics = usbdev::diagnostics;

using diagtest::Planted;

namespace {

struct DiagnosticFile {
    const char* name;
    // Writes the n-th report through the file's own writer.
    std::function<void(int n)> write;
    // What the n-th report leaves in the file that received it.
    std::function<QString(int n)> mark;
};

struct Case {
    int file;  // index into files()
    Planted kind;
};

std::vector<DiagnosticFile> files()
{
    return {
        {"usb-write-errors.log",
         [](int n) {
             diagnostics::appendUsbWriteDiagnostic(diagnostics::defaultWriteErrorsLogPath(),
                                               QStringLiteral("[USB WRITE FAILURE] report #%1").arg(n));
         },
         [](int n) { return QStringLiteral("[USB WRITE FAILURE] report #%1\n[USB WRITE FAILURE END]\n").arg(n); }},
        {"usb-rx-discard.log",
         [](int n) {
             // One log per process: the object lives across the reports of a case.
             static std::optional<diagnostics::DiscardLog> log;
             if (n == 1)
                 log.emplace();
             log->noteRxDiscard(QByteArray(1, char(n)), 0x81, QStringLiteral("sync_mismatch"), false);
         },
         [](int n) {
             return QStringLiteral("[USB RX DISCARD] event=%1 endpoint=0x81 reason=sync_mismatch "
                                   "kind=parser_discard totalBytes=1 offset=0 data=0%1\n")
                 .arg(n);
         }},
        {"usb-ack-timeout.log",
         [](int n) {
             QElapsedTimer clock;
             clock.start();
             diagnostics::TraceRing ring(clock);
             ring.recordAt(5, 'R', 0, 0x81, QByteArray("\x5a\xa5", 2));
             diagnostics::saveAckTimeoutDiagnostic(QStringLiteral("report #%1").arg(n),
                                               diagnostics::AckTimeoutContext(), ring);
         },
         [](int n) { return QStringLiteral("\nreport #%1\n").arg(n); }},
    };
}

std::vector<Case> allCases()
{
    std::vector<Case> out;
    const Planted kinds[] = {Planted::LinkToFile, Planted::DanglingLink, Planted::Directory,
                             Planted::Fifo,       Planted::DeviceNode,   Planted::HardLink};
    for (int f = 0; f < 3; ++f)
        for (Planted k : kinds)
            out.push_back(Case{f, k});
    return out;
}

// Short enough for one line of ctest's output: "write_errors_dangling_link".
std::string caseName(const ::testing::TestParamInfo<Case>& info)
{
    // "usb-write-errors.log" -> "write_errors"
    std::string file = files()[size_t(info.param.file)].name;
    file = file.substr(4, file.size() - 8);
    for (char& c : file)
        if (c == '-')
            c = '_';
    const char* kind = "";
    switch (info.param.kind) {
    case Planted::LinkToFile: kind = "link_to_file"; break;
    case Planted::DanglingLink: kind = "dangling_link"; break;
    case Planted::Directory: kind = "directory"; break;
    case Planted::Fifo: kind = "fifo"; break;
    case Planted::DeviceNode: kind = "device_node"; break;
    case Planted::HardLink: kind = "hard_link"; break;
    }
    return file + "_" + kind;
}

// What a failure prints for the row: "usb-write-errors.log, dangling symbolic link".
void PrintTo(const Case& c, std::ostream* out)
{
    *out << files()[size_t(c.file)].name << ", " << diagtest::plantedName(c.kind);
}

class PlantedName : public diagtest::DiagFixture, public ::testing::WithParamInterface<Case> {};

TEST_P(PlantedName, IsLeftAloneReportsGoToDataDir)
{
    const DiagnosticFile file = files()[size_t(GetParam().file)];
    const Planted kind = GetParam().kind;
    useDirs(dirs.appDir(), dirs.dataDir());
    const QString planted = dirs.appDir() + "/" + file.name;
    const QString victim = dirs.path("victim.txt");  // outside the application directory
    const QByteArray original = "someone else's file\n";
    if (kind != Planted::DanglingLink)
        diagtest::writeFile(victim, original);
    const QString cannot = diagtest::plant(kind, planted, victim);
    if (!cannot.isEmpty())
        GTEST_SKIP() << diagtest::plantedName(kind) << ": " << cannot.toStdString();
    std::optional<diagtest::FifoReader> reader;
    if (kind == Planted::Fifo)
        reader.emplace(planted);

    file.write(1);
    file.write(2);

    if (kind == Planted::DanglingLink) {
        EXPECT_FALSE(QFile::exists(victim)) << "the link's target was created";
    } else {
        EXPECT_EQ(diagtest::readFile(victim).toUtf8(), original) << "the target was changed";
    }
    EXPECT_TRUE(diagtest::stillPlanted(kind, planted)) << "what stood at the name was replaced";
    if (reader) {
        EXPECT_EQ(reader->readAvailable(), QByteArray()) << "bytes were written into the FIFO";
    }

    // The library goes on working: both reports are in the data directory's file.
    const QString saved = diagtest::readFile(dirs.dataDir() + "/" + file.name);
    const bool replacedAsWhole = QString(file.name) == "usb-ack-timeout.log";
    if (!replacedAsWhole) {
        EXPECT_TRUE(saved.contains(file.mark(1))) << saved.toStdString();
    }
    EXPECT_TRUE(saved.contains(file.mark(2))) << saved.toStdString();

    // Why, once for the two reports.
    int warnings = 0;
    for (const QString& line : log.texts())
        warnings += line.contains(" refused " + planted + ": ") ? 1 : 0;
    EXPECT_EQ(warnings, 1) << log.texts().join("\n").toStdString();

    // No temporary file was left beside it.
    const QStringList left = QDir(dirs.appDir()).entryList(QDir::AllEntries | QDir::System
                                                           | QDir::Hidden | QDir::NoDotAndDotDot);
    EXPECT_EQ(left, QStringList{QString(file.name)});
}

INSTANTIATE_TEST_SUITE_P(Each, PlantedName, ::testing::ValuesIn(allCases()),
                         caseName);

class FileSafetyTest : public diagtest::DiagFixture {};

// A plain file of our own at the name is still written in place.
TEST_F(FileSafetyTest, PlainFileIsWrittenInPlace)
{
    useDirs(dirs.appDir(), dirs.dataDir());
    for (const DiagnosticFile& file : files()) {
        SCOPED_TRACE(file.name);
        file.write(1);
        EXPECT_TRUE(diagtest::readFile(dirs.appDir() + "/" + file.name).contains(file.mark(1)));
        EXPECT_FALSE(QFile::exists(dirs.dataDir() + "/" + file.name));
    }
    for (const QString& line : log.texts())
        EXPECT_FALSE(line.contains(" refused ")) << line.toStdString();
}

#ifndef Q_OS_WIN

// The account nobody runs these tests as.
constexpr uid_t kOtherUser = 65534;

// Gives `path` to the other account; empty, or why it cannot be done here (the caller skips).
QString giveAway(const QString& path)
{
    if (::chown(QFile::encodeName(path).constData(), kOtherUser, kOtherUser) != 0)
        return QStringLiteral("chown needs root: ") + qt_error_string(errno);
    return QString();
}

// A file another account made in the program's folder, writable for everyone, is neither written
// nor read by this process (root's included): the reports go to the data folder, and one warning
// says why.
TEST_F(FileSafetyTest, AFileOfAnotherUserIsLeftAlone)
{
    useDirs(dirs.appDir(), dirs.dataDir());
    const QByteArray original = "planted by another account\n";
    for (const DiagnosticFile& file : files()) {
        SCOPED_TRACE(file.name);
        const QString planted = dirs.appDir() + "/" + file.name;
        diagtest::writeFile(planted, original);
        ASSERT_TRUE(QFile::setPermissions(planted, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadGroup
                                                       | QFileDevice::WriteGroup | QFileDevice::ReadOther
                                                       | QFileDevice::WriteOther));
        if (const QString cannot = giveAway(planted); !cannot.isEmpty())
            GTEST_SKIP() << cannot.toStdString();
    }
    for (const DiagnosticFile& file : files()) {
        SCOPED_TRACE(file.name);
        file.write(1);
        file.write(2);
        const QString planted = dirs.appDir() + "/" + file.name;
        EXPECT_EQ(diagtest::readFile(planted).toUtf8(), original) << "the other account's file was changed";
        struct stat st;
        ASSERT_EQ(::lstat(QFile::encodeName(planted).constData(), &st), 0) << "the file was replaced";
        EXPECT_EQ(st.st_uid, kOtherUser) << "the file was replaced";
        EXPECT_TRUE(diagtest::readFile(dirs.dataDir() + "/" + file.name).contains(file.mark(2)));
        int warnings = 0;
        for (const QString& line : log.texts())
            warnings += line.contains(" refused " + planted + ": a file of another user (uid 65534)") ? 1 : 0;
        EXPECT_EQ(warnings, 1) << log.texts().join("\n").toStdString();
    }
}

// Nothing is written into a program folder that belongs to another account, or into a system
// folder, even where this process may write (root): the data folder takes the reports.
TEST_F(FileSafetyTest, AFolderOfAnotherUserOrASystemFolderIsNotUsed)
{
    QTemporaryDir system(QStringLiteral("/usr/lib/zorvik-diag-test-XXXXXX"));
    const struct {
        const char* name;
        QString folder;
        std::function<QString()> prepare;
    } cases[] = {
        {"another user's folder", dirs.appDir(), [&] { return giveAway(dirs.appDir()); }},
        {"a folder below /usr", system.path(),
         [&] { return system.isValid() ? QString() : QStringLiteral("cannot create a folder below /usr/lib"); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (const QString cannot = c.prepare(); !cannot.isEmpty()) {
            std::printf("skipped %s: %s\n", c.name, cannot.toUtf8().constData());
            continue;
        }
        useDirs(c.folder, dirs.dataDir());
        ASSERT_TRUE(QDir(dirs.dataDir()).removeRecursively());
        for (const DiagnosticFile& file : files()) {
            SCOPED_TRACE(file.name);
            file.write(1);
            EXPECT_FALSE(QFile::exists(c.folder + "/" + file.name)) << "written into " << c.folder.toStdString();
            EXPECT_TRUE(diagtest::readFile(dirs.dataDir() + "/" + file.name).contains(file.mark(1)));
        }
        const QStringList left = QDir(c.folder).entryList(QDir::AllEntries | QDir::System | QDir::Hidden
                                                          | QDir::NoDotAndDotDot);
        EXPECT_TRUE(left.isEmpty()) << left.join(", ").toStdString();
    }
}

#endif

}  // namespace
