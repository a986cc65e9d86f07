/*
 * Supplies the diagnostics tests with log capture, throwaway directories and obstacles planted at
 * file names. A fixture's members build the temporary tree and install the message handler first,
 * then its constructor refills the process-wide log budgets; a test calls useDirs() to point the
 * library at the tree, and TearDown() undoes the redirection while the tree still exists. Captured
 * lines sit in one list behind a mutex, shared by all captures. plant() and stillPlanted() are
 * meant as a pair around the code under test, with one version for Windows and one for POSIX.
 */
#include "diag_test_support.h"

#include "usbdevice/diagnostics/diagnostic_paths.h"
#include "usbdevice/diagnostics/log_budget.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QLoggingCategory>
#include <QMutexLocker>
#include <QRegularExpression>

#include <cstring>

#ifdef Q_OS_WIN
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>
#endif

namespace diagnostics = usbdev::diagnostics;

namespace diagtest {

namespace {
// Qt's message handler is a plain function pointer without an object, so the captured lines live
// at namespace scope; messages can come from other threads, hence the lock.
QMutex captureMutex;
QList<LogLine> captured;
}  // namespace

LogCapture::LogCapture()
{
    // The library's categories show only warnings unless asked; the tests read every level.
    QLoggingCategory::setFilterRules(QStringLiteral("zorvik.*.debug=true\nzorvik.*.info=true"));
    // Empty the list before the handler goes in, so a capture starts without lines left by the
    // previous one.
    QMutexLocker lock(&captureMutex);
    captured.clear();
    previous = qInstallMessageHandler(&LogCapture::handler);
}

LogCapture::~LogCapture()
{
    qInstallMessageHandler(previous);
}

void LogCapture::handler(QtMsgType type, const QMessageLogContext& context, const QString& msg)
{
    // A message may carry a null category, which strcmp must not be given.
    if (context.category && std::strcmp(context.category, "zorvik.usb.diag") == 0) {
        QMutexLocker lock(&captureMutex);
        captured.append(LogLine{type, msg});
    }
}

QList<LogLine> LogCapture::lines() const
{
    // The caller gets a copy made under the lock, so it can walk the lines while other threads go
    // on logging.
    QMutexLocker lock(&captureMutex);
    return captured;
}

QStringList LogCapture::texts() const
{
    QStringList out;
    for (const LogLine& l : lines())
        out << l.text;
    return out;
}

void LogCapture::clear()
{
    QMutexLocker lock(&captureMutex);
    captured.clear();
}

QString readFile(const QString& path)
{
    QFile f(path);
    // A file that cannot be opened gives a null string, which compares equal to an empty one;
    // tests use this to say that nothing was written.
    if (!f.open(QIODevice::ReadOnly))
        return QString();
    return QString::fromUtf8(f.readAll());
}

void writeFile(const QString& path, const QByteArray& bytes)
{
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate)) << path.toStdString();
    ASSERT_EQ(f.write(bytes), bytes.size());
}

QString spacedHex(const QByteArray& bytes)
{
    static const char digits[] = "0123456789abcdef";
    QString out;
    for (int i = 0; i < bytes.size(); ++i) {
        // Without the unsigned cast a byte such as 0xa5 could be negative and index before the
        // table; as unsigned it gives 'a' from the upper four bits and '5' from the lower.
        const unsigned char b = static_cast<unsigned char>(bytes[i]);
        if (i)
            out += ' ';
        out += QChar::fromLatin1(digits[b >> 4]);
        out += QChar::fromLatin1(digits[b & 15]);
    }
    return out;
}

DiagDirs::DiagDirs()
{
    EXPECT_TRUE(root.isValid());
    QDir().mkpath(appDir());
    QFile blocker(blockerFile());
    EXPECT_TRUE(blocker.open(QIODevice::WriteOnly));
}

namespace {
// The budgets are shared by the whole process, so what one test spends would otherwise reduce what
// the next may log.
void resetLogBudgets()
{
    diagnostics::LogBudget::writeLog().resetForTesting();
    diagnostics::LogBudget::discardLog().resetForTesting();
    diagnostics::LogBudget::ackReport().resetForTesting();
    diagnostics::LogBudget::discardReplay().resetForTesting();
}
}  // namespace

DiagFixture::DiagFixture()
{
    resetLogBudgets();
}

void DiagFixture::TearDown()
{
    resetLogBudgets();
    diagnostics::DiagnosticPaths::clearOverride();
}

void DiagFixture::useDirs(const QString& appDir, const QString& dataDir)
{
    diagnostics::DiagnosticPaths::setOverride(appDir, dataDir);
}

void expectRecentIsoMs(const QString& stamp)
{
    // The pattern fixes the exact shape, with three digits of milliseconds and no zone suffix; the
    // parse below then rejects impossible dates such as month 13.
    static const QRegularExpression form(
        QStringLiteral("^\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\\.\\d{3}$"));
    EXPECT_TRUE(form.match(stamp).hasMatch()) << stamp.toStdString();
    const QDateTime t = QDateTime::fromString(stamp, QStringLiteral("yyyy-MM-dd'T'HH:mm:ss.zzz"));
    ASSERT_TRUE(t.isValid()) << stamp.toStdString();
    // The text has no zone and is read as local time; two minutes either way leave room for a slow
    // run.
    EXPECT_LE(qAbs(t.secsTo(QDateTime::currentDateTime())), 120) << stamp.toStdString();
}

const char* plantedName(Planted kind)
{
    switch (kind) {
    case Planted::LinkToFile: return "symbolic link to a file";
    case Planted::DanglingLink: return "dangling symbolic link";
    case Planted::Directory: return "directory";
    case Planted::Fifo: return "FIFO";
    case Planted::DeviceNode: return "device node";
    case Planted::HardLink: return "hard link";
    }
    return "?";
}

#ifdef Q_OS_WIN

namespace {
std::wstring native(const QString& path)
{
    return QDir::toNativeSeparators(path).toStdWString();
}
}  // namespace

QString plant(Planted kind, const QString& path, const QString& victim)
{
    switch (kind) {
    case Planted::LinkToFile:
    case Planted::DanglingLink: {
        // 0x2: SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE (Developer Mode).
        if (!CreateSymbolicLinkW(native(path).c_str(), native(victim).c_str(), 0x2))
            return QStringLiteral("symbolic links cannot be created here (they need Developer "
                                  "Mode or the privilege; Wine supports them only in part)");
        // Creation alone proves nothing: the name is queried again and must show up as a reparse
        // point, or the link is removed and the caller told why.
        const DWORD attributes = GetFileAttributesW(native(path).c_str());
        if (attributes == INVALID_FILE_ATTRIBUTES || !(attributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
            DeleteFileW(native(path).c_str());
            return QStringLiteral("this file system does not present the link as a reparse "
                                  "point (Wine maps it to a host link it follows)");
        }
        return QString();
    }
    case Planted::Directory:
        return QDir().mkdir(path) ? QString() : QStringLiteral("mkdir failed");
    case Planted::Fifo:
    case Planted::DeviceNode:
        return QStringLiteral("a Windows file system has no FIFOs or device nodes");
    case Planted::HardLink:
        return CreateHardLinkW(native(path).c_str(), native(victim).c_str(), nullptr)
                   ? QString()
                   : QStringLiteral("hard links cannot be created here");
    }
    return QStringLiteral("unknown kind");
}

bool stillPlanted(Planted kind, const QString& path)
{
    const DWORD attributes = GetFileAttributesW(native(path).c_str());
    switch (kind) {
    case Planted::LinkToFile:
    case Planted::DanglingLink:
        return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT);
    case Planted::Directory:
        return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY);
    case Planted::HardLink: {
        // Asking for attributes alone and sharing everything helps this open succeed beside other
        // open handles; a link count above 1 shows that the second name is still there.
        HANDLE h = CreateFileW(native(path).c_str(), FILE_READ_ATTRIBUTES,
                               FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                               OPEN_EXISTING, 0, nullptr);
        if (h == INVALID_HANDLE_VALUE)
            return false;
        BY_HANDLE_FILE_INFORMATION info;
        const bool ok = GetFileInformationByHandle(h, &info) && info.nNumberOfLinks > 1;
        CloseHandle(h);
        return ok;
    }
    default:
        return false;
    }
}

FifoReader::FifoReader(const QString&) {}
FifoReader::~FifoReader() = default;
QByteArray FifoReader::readAvailable() { return QByteArray(); }

#else

QString plant(Planted kind, const QString& path, const QString& victim)
{
    const QByteArray p = QFile::encodeName(path);
    const QByteArray v = QFile::encodeName(victim);
    switch (kind) {
    case Planted::LinkToFile:
    case Planted::DanglingLink:
        // A symbolic link needs no existing target, so both kinds are made alike; whether it
        // dangles depends on the victim alone.
        return ::symlink(v.constData(), p.constData()) == 0 ? QString() : qt_error_string(errno);
    case Planted::Directory:
        return ::mkdir(p.constData(), 0755) == 0 ? QString() : qt_error_string(errno);
    case Planted::Fifo:
        return ::mkfifo(p.constData(), 0644) == 0 ? QString() : qt_error_string(errno);
    case Planted::DeviceNode:
        // The same device as /dev/null; creating one needs privileges.
        if (::mknod(p.constData(), S_IFCHR | 0666, makedev(1, 3)) != 0)
            return QStringLiteral("cannot create a device node here: ") + qt_error_string(errno);
        return QString();
    case Planted::HardLink:
        return ::link(v.constData(), p.constData()) == 0 ? QString() : qt_error_string(errno);
    }
    return QStringLiteral("unknown kind");
}

bool stillPlanted(Planted kind, const QString& path)
{
    struct stat st;
    // lstat looks at the name itself; stat would follow a link and report the type of its target.
    if (::lstat(QFile::encodeName(path).constData(), &st) != 0)
        return false;
    switch (kind) {
    case Planted::LinkToFile:
    case Planted::DanglingLink: return S_ISLNK(st.st_mode);
    case Planted::Directory: return S_ISDIR(st.st_mode);
    case Planted::Fifo: return S_ISFIFO(st.st_mode);
    case Planted::DeviceNode: return S_ISCHR(st.st_mode);
    // Two names means the victim and this one; had the file been replaced by a new one, the count
    // would be 1.
    case Planted::HardLink: return S_ISREG(st.st_mode) && st.st_nlink == 2;
    }
    return false;
}

FifoReader::FifoReader(const QString& path)
    : fd(::open(QFile::encodeName(path).constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC))
{
    EXPECT_GE(fd, 0) << path.toStdString();
}

FifoReader::~FifoReader()
{
    if (fd >= 0)
        ::close(fd);
}

QByteArray FifoReader::readAvailable()
{
    QByteArray out;
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        // read gives 0 when no writer holds the FIFO and -1 when a writer does but the pipe is
        // empty; both end the loop with what was gathered so far.
        if (n <= 0)
            break;
        out.append(buffer, n);
    }
    return out;
}

#endif

}  // namespace diagtest
