/*
 * Checks where the library finds its own executable and where it lets diagnostic files go.
 * Expected values come from Qt's own file and standard-path functions and from the binary's path
 * given by the build. The tests share process-wide state, namely the application object, its name
 * and the directory override, so their order matters, and those that set a name or an override
 * clear it at the end; the first needs a process in which no application object exists. On systems
 * other than Windows, the rules that refuse a folder are checked as well.
 */
#include "usbdevice/diagnostics/diagnostic_paths.h"

#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#ifndef Q_OS_WIN
#include <unistd.h>
#endif

using usbdev::diagnostics::DiagnosticPaths;

namespace {

// Both sides of a comparison are made canonical, so a symbolic link on the way to the binary does
// not count as a difference; the path must exist, since canonicalFilePath() gives an empty string
// otherwise.
const QString kBinary = QFileInfo(QStringLiteral(ZORVIK_TEST_BINARY_PATH)).canonicalFilePath();

TEST(DiagnosticPaths, FindsTheExecutableWithoutAnApplicationObject)
{
    ASSERT_EQ(QCoreApplication::instance(), nullptr);
    EXPECT_EQ(QFileInfo(DiagnosticPaths::executablePath()).canonicalFilePath(), kBinary);
    EXPECT_EQ(QFileInfo(DiagnosticPaths::applicationDir()).canonicalFilePath(),
              QFileInfo(kBinary).absolutePath());
    EXPECT_EQ(DiagnosticPaths::applicationFile("usb-write-errors.log"),
              DiagnosticPaths::applicationDir() + "/usb-write-errors.log");
    EXPECT_EQ(DiagnosticPaths::executableModifiedText(),
              DiagnosticPaths::isoMs(QFileInfo(kBinary).lastModified()));
    EXPECT_EQ(DiagnosticPaths::processId(), QCoreApplication::applicationPid());
}

TEST(DiagnosticPaths, SameAnswersWithAnApplicationObject)
{
    int argc = 1;
    QByteArray arg0 = kBinary.toLocal8Bit();
    char* argv[] = {arg0.data(), nullptr};
    QCoreApplication app(argc, argv);
    // First queries from several threads at once, as diagnostics of different threads do.
    std::vector<std::thread> threads;
    // Sized before the threads start: each writes its own element and the vector never
    // reallocates, so no lock is needed, and the joins make the results visible here.
    std::vector<QString> seen(4);
    for (int i = 0; i < 4; ++i)
        threads.emplace_back([&seen, i] {
            seen[i] = (i % 2) ? DiagnosticPaths::executablePath() : DiagnosticPaths::applicationDir();
        });
    for (auto& th : threads)
        th.join();
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(QFileInfo(seen[i]).canonicalFilePath(),
                  (i % 2) ? kBinary : QFileInfo(kBinary).absolutePath());
    EXPECT_EQ(QFileInfo(DiagnosticPaths::executablePath()).canonicalFilePath(), kBinary);
    EXPECT_EQ(QFileInfo(DiagnosticPaths::applicationDir()).canonicalFilePath(),
              QFileInfo(kBinary).absolutePath());
    // The application object names the data directory after the executable.
    EXPECT_EQ(DiagnosticPaths::appDataDir(),
              QStandardPaths::writableLocation(QStandardPaths::AppLocalDataLocation));
    EXPECT_TRUE(DiagnosticPaths::appDataDir().endsWith("test_diagnostics"));
}

TEST(DiagnosticPaths, DataDirectoryHasAName)
{
    QCoreApplication::setApplicationName(QString());  // an earlier application object names it
    ASSERT_TRUE(QCoreApplication::applicationName().isEmpty());
    const QString generic = QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation);
    ASSERT_FALSE(generic.isEmpty());
    // With an empty name there is no folder of the application's own, so a fixed folder name is
    // added to the generic location.
    EXPECT_EQ(DiagnosticPaths::appDataDir(), generic + "/zorvik");
    EXPECT_EQ(DiagnosticPaths::appDataFile("usb-rx-discard.log"),
              generic + "/zorvik/usb-rx-discard.log");

    QCoreApplication::setApplicationName("hostapp");
    // The new name takes effect at the next call, so the answer cannot have been kept from the
    // first query.
    EXPECT_EQ(DiagnosticPaths::appDataDir(),
              QStandardPaths::writableLocation(QStandardPaths::AppLocalDataLocation));
    EXPECT_TRUE(DiagnosticPaths::appDataDir().endsWith("/hostapp"));
    QCoreApplication::setApplicationName(QString());
}

TEST(DiagnosticPaths, OverrideRedirectsBothDirectories)
{
    DiagnosticPaths::setOverride("/tmp/a", "/tmp/b");
    EXPECT_EQ(DiagnosticPaths::applicationFile("x.log"), "/tmp/a/x.log");
    EXPECT_EQ(DiagnosticPaths::appDataFile("x.log"), "/tmp/b/x.log");

    DiagnosticPaths::setOverride("/tmp/a", QString());  // the platform gives no data location
    EXPECT_TRUE(DiagnosticPaths::appDataDir().isEmpty());
    // An empty directory must give an empty file path; plain joining would give "/x.log", a file
    // in the root folder.
    EXPECT_TRUE(DiagnosticPaths::appDataFile("x.log").isEmpty());

    DiagnosticPaths::setOverride(QString(), QString());  // no application directory either
    // Two empty strings are still an override and do not bring back the real directories;
    // clearOverride() does.
    EXPECT_TRUE(DiagnosticPaths::applicationFile("x.log").isEmpty());

    DiagnosticPaths::clearOverride();
    EXPECT_EQ(QFileInfo(DiagnosticPaths::applicationDir()).canonicalFilePath(),
              QFileInfo(kBinary).absolutePath());
}

TEST(DiagnosticPaths, IsoTimeWithMillisecondsAndNoZone)
{
    // A component with few digits is padded: 7 ms becomes ".007" and 3 o'clock becomes "03".
    const struct {
        QDateTime t;
        const char* text;
    } cases[] = {
        {QDateTime(QDate(2024, 5, 1), QTime(12, 34, 56, 789)), "2024-05-01T12:34:56.789"},
        {QDateTime(QDate(2031, 12, 9), QTime(3, 4, 5, 7)), "2031-12-09T03:04:05.007"},
        {QDateTime(QDate(2000, 1, 1), QTime(0, 0, 0, 0)), "2000-01-01T00:00:00.000"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(DiagnosticPaths::isoMs(c.t), QString::fromLatin1(c.text));
}

#ifndef Q_OS_WIN
// The folders no diagnostic file goes into, by the path as given and as resolved.
TEST(DiagnosticPaths, SystemFoldersAreTheSystemsTreesAndNothingBeside)
{
    // Names count by whole components from the root: "/usrx" and "/tmp/usr/bin" only resemble a
    // system tree, and the root itself is not one.
    const struct {
        const char* path;
        bool system;
    } rows[] = {
        {"/usr", true},          {"/usr/bin", true},        {"/usr/local/bin", true}, {"/bin", true},
        {"/sbin", true},         {"/lib", true},            {"/lib64/x", true},       {"/usr/bin/../lib", true},
        {"/usrx", false},        {"/library", false},       {"/binaries/app", false}, {"/opt/app", false},
        {"/home/user/bin", false}, {"/tmp/usr/bin", false}, {"/", false},
    };
    for (const auto& row : rows)
        EXPECT_EQ(DiagnosticPaths::isSystemFolder(QString::fromLatin1(row.path)), row.system) << row.path;
    // A link elsewhere that leads into one of them.
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    ASSERT_TRUE(QFile::link(QStringLiteral("/usr/bin"), dir.path() + "/tools"));
    // As text this path lies in the temporary folder; only following the link reveals /usr/bin.
    EXPECT_TRUE(DiagnosticPaths::isSystemFolder(dir.path() + "/tools"));
    EXPECT_FALSE(DiagnosticPaths::isSystemFolder(dir.path()));
}

TEST(DiagnosticPaths, AFolderIsRefusedWhenItIsASystemOneOrNotTheEffectiveUsers)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    EXPECT_EQ(DiagnosticPaths::refusalOfFolder(dir.path()), QString());
    EXPECT_EQ(DiagnosticPaths::refusalOfFolder(dir.path() + "/missing"), QString()) << "the open tells";
    EXPECT_EQ(DiagnosticPaths::refusalOfFolder(QStringLiteral("/usr/bin")), QStringLiteral("a system folder"));
    if (::geteuid() != 0)
        GTEST_SKIP() << "giving a folder to another account needs root";
    ASSERT_EQ(::chown(QFile::encodeName(dir.path()).constData(), 65534, 65534), 0);
    // Root could still write here, so the refusal comes from comparing the owner with the
    // effective user, not from trying access.
    EXPECT_EQ(DiagnosticPaths::refusalOfFolder(dir.path()), QStringLiteral("a folder of another user (uid 65534)"));
}
#endif

}  // namespace
