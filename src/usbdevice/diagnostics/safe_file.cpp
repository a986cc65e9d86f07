/*
 * Opens, checks, reads, writes and replaces the diagnostic files, with a Windows and a POSIX
 * implementation behind one class. open() first asks whether the folder may be used, then opens
 * the name without following a link, and judges the opened file before a truncation may touch its
 * content. Failures passed to fail() store the reason and close the file, and the object can then
 * be opened again. replace() uses no object: it checks folder and name, fills a new file beside
 * the target and renames it. warnRefusedOnce() shares a process-wide set of reported paths,
 * guarded by its own lock.
 */
#include "usbdevice/diagnostics/safe_file.h"

#include "usbdevice/diagnostics/budgeted_log.h"
#include "usbdevice/diagnostics/diag_log.h"
#include "usbdevice/diagnostics/diagnostic_paths.h"

#include "common/thread_annotations.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMutex>
#include <QSet>

#include <atomic>

#ifdef Q_OS_WIN
#include <windows.h>
#else
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace usbdev::diagnostics {

namespace {

// Numbers the temporary names of this process. Trivially destructible, so still usable while
// the process exits.
std::atomic<quint32> temporaryCounter{0};

// A name beside `path` for a file that is renamed over it; the exclusive create makes it one that
// did not exist, and another is tried when it did.
QString temporaryNameFor(const QString& path)
{
    // Process id, counter and the low 24 bits of the millisecond clock, in base 36: process 1295
    // with counter 0 gives "<path>.zz-0-<time>". The counter separates threads of this process,
    // the id separates processes. Extending `path` itself keeps the file in the same folder, so
    // the rename stays on one volume.
    return path + QLatin1Char('.') + QString::number(QCoreApplication::applicationPid(), 36)
           + QLatin1Char('-') + QString::number(temporaryCounter.fetch_add(1), 36)
           + QLatin1Char('-')
           + QString::number(quint64(QDateTime::currentMSecsSinceEpoch()) & 0xFFFFFFu, 36);
}

constexpr int kTemporaryNameAttempts = 16;

// Why nothing may be written in the folder of `path`; empty when something may.
QString refusalOfFolderOf(const QString& path)
{
    return DiagnosticPaths::refusalOfFolder(QFileInfo(path).absolutePath());
}

// Guards warnedPaths, which holds at most the few candidate paths. A leaf lock. Both are built
// when the library loads, so they outlive the device, which may still report at process exit.
annotated::Mutex<QMutex> warnedMutex;
// Paths are compared as given and never removed, so a path stays silent for the rest of the
// process even if it is usable in between.
QSet<QString> warnedPaths ZORVIK_GUARDED_BY(warnedMutex);

#ifdef Q_OS_WIN

std::wstring nativePath(const QString& path)
{
    return QDir::toNativeSeparators(path).toStdWString();
}

QString lastErrorText(DWORD code) { return qt_error_string(static_cast<int>(code)); }

// Why an open handle is not one of our plain files; empty when it is.
QString refusalOf(HANDLE h)
{
    // Pipes and consoles stop here; the queries below are meant for files on a disk.
    if (GetFileType(h) != FILE_TYPE_DISK)
        return QStringLiteral("not a regular file");
    BY_HANDLE_FILE_INFORMATION info;
    if (!GetFileInformationByHandle(h, &info))
        return QStringLiteral("not a regular file (") + lastErrorText(GetLastError())
               + QLatin1Char(')');
    // Tested before the directory attribute because a junction carries both, and it should be
    // reported as a link.
    if (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)
        return QStringLiteral("a symbolic link or another reparse point");
    if (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)
        return QStringLiteral("a directory");
    if (info.nNumberOfLinks > 1)
        return QStringLiteral("a file with other hard links");
    return QString();
}

// Why the name itself is not one we may replace; empty when it may (or when it is missing). The
// name is opened for its attributes only, the link itself rather than its target.
QString refusalOfName(const QString& path)
{
    // Backup semantics are needed to get a handle to a directory at all. Sharing everything keeps
    // this short look from blocking others that use the file.
    HANDLE h = CreateFileW(nativePath(path).c_str(), FILE_READ_ATTRIBUTES,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING,
                           FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        // A name that cannot be opened may still give up its attributes, so a link or directory is
        // recognised here too instead of passing as missing.
        const DWORD attributes = GetFileAttributesW(nativePath(path).c_str());
        if (attributes != INVALID_FILE_ATTRIBUTES
            && (attributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)))
            return (attributes & FILE_ATTRIBUTE_REPARSE_POINT)
                       ? QStringLiteral("a symbolic link or another reparse point")
                       : QStringLiteral("a directory");
        return QString();  // missing, or unusable, which the open or rename will report
    }
    const QString kind = refusalOf(h);
    CloseHandle(h);
    return kind;
}

#else

QString errnoText(int code) { return qt_error_string(code); }

// Callers rule out a regular file first, so the last line covers just the remaining unknown types.
// A link can show up only through lstat(), since fstat() describes a file that is already open.
QString kindOf(mode_t mode)
{
    if (S_ISLNK(mode))
        return QStringLiteral("a symbolic link");
    if (S_ISDIR(mode))
        return QStringLiteral("a directory");
    if (S_ISFIFO(mode))
        return QStringLiteral("a FIFO");
    if (S_ISCHR(mode) || S_ISBLK(mode))
        return QStringLiteral("a device");
    if (S_ISSOCK(mode))
        return QStringLiteral("a socket");
    return QStringLiteral("not a regular file");
}

// Repeats after short writes: if 60 of 100 bytes are taken, the next call starts at byte 60 with
// 40 left. Empty input succeeds without a call. After an error the bytes already written stay in
// the file, and `errorText` is set only on failure.
bool writeFd(int fd, const QByteArray& bytes, QString* errorText)
{
    const char* p = bytes.constData();
    qsizetype left = bytes.size();
    while (left > 0) {
        const ssize_t n = ::write(fd, p, static_cast<size_t>(left));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            *errorText = errnoText(errno);
            return false;
        }
        // Without this exit a call that makes no progress would be repeated forever.
        if (n == 0) {
            *errorText = QStringLiteral("no bytes written");
            return false;
        }
        p += n;
        left -= n;
    }
    return true;
}

#endif

}  // namespace

DiagFile::~DiagFile()
{
    close();
}

// Returns false so that callers can fail in one statement. The text is complete before close()
// runs, so closing cannot change the system error it was built from. Leaving out `refused` marks
// an ordinary failure.
bool DiagFile::fail(const QString& text, bool refused)
{
    error = text;
    refusedKind = refused;
    close();
    return false;
}

#ifdef Q_OS_WIN

// Null alone means closed: open() stores a handle only after ruling out INVALID_HANDLE_VALUE.
bool DiagFile::isOpen() const
{
    return handle != nullptr;
}

void DiagFile::close()
{
    if (handle) {
        CloseHandle(static_cast<HANDLE>(handle));
        handle = nullptr;
    }
}

bool DiagFile::open(const QString& path, Mode mode)
{
    close();
    error.clear();
    refusedKind = false;
    openMode = mode;
    if (const QString folder = refusalOfFolderOf(path); !folder.isEmpty())
        return fail(QStringLiteral("not used: ") + folder);
    const bool reading = mode == Mode::Read;
    // The writing modes ask for read access as well, so readAt() works on a file opened for
    // appending.
    const DWORD access = reading ? GENERIC_READ : GENERIC_READ | GENERIC_WRITE;
    // The reparse-point flag opens a link itself instead of what it points to, so its target
    // is never touched; the checks below then refuse it.
    HANDLE h = CreateFileW(nativePath(path).c_str(), access,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           reading ? OPEN_EXISTING : OPEN_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        // Saved before refusalOfName(), whose own system calls overwrite the last error.
        const DWORD code = GetLastError();
        const QString kind = refusalOfName(path);
        if (!kind.isEmpty())
            return fail(QStringLiteral("refused: ") + kind, true);
        return fail(lastErrorText(code));
    }
    // Stored before the checks so that fail() closes it when one of them refuses the file.
    handle = h;
    const QString kind = refusalOf(h);
    if (!kind.isEmpty())
        return fail(QStringLiteral("refused: ") + kind, true);
    if (mode == Mode::Truncate && !truncate())
        return false;
    return true;
}

bool DiagFile::writeAll(const QByteArray& bytes)
{
    if (!handle)
        return fail(QStringLiteral("not open"));
    const char* p = bytes.constData();
    qsizetype left = bytes.size();
    while (left > 0) {
        // WriteFile takes a 32-bit length, so larger buffers go out in pieces of at most 1 GiB:
        // 2.5 GiB becomes 1, 1 and 0.5.
        const DWORD chunk = static_cast<DWORD>(qMin<qsizetype>(left, 1 << 30));
        DWORD written = 0;
        OVERLAPPED at = {};
        // Both offsets all ones: at the end of the file, as an append-only handle writes.
        at.Offset = 0xFFFFFFFFu;
        at.OffsetHigh = 0xFFFFFFFFu;
        const BOOL ok = WriteFile(static_cast<HANDLE>(handle), p, chunk, &written,
                                  openMode == Mode::Append ? &at : nullptr);
        // Sets the error without fail(), so the handle stays open after a failed write, while a
        // write to a closed object goes through fail().
        if (!ok || written == 0) {
            error = ok ? QStringLiteral("no bytes written") : lastErrorText(GetLastError());
            return false;
        }
        p += written;
        left -= written;
    }
    return true;
}

bool DiagFile::truncate()
{
    if (!handle)
        return fail(QStringLiteral("not open"));
    LARGE_INTEGER zero = {};
    // The order matters: SetEndOfFile cuts the file at the current position, so the position must
    // be moved to the start first.
    if (!SetFilePointerEx(static_cast<HANDLE>(handle), zero, nullptr, FILE_BEGIN)
        || !SetEndOfFile(static_cast<HANDLE>(handle))) {
        error = lastErrorText(GetLastError());
        return false;
    }
    return true;
}

qint64 DiagFile::size()
{
    LARGE_INTEGER size = {};
    if (!handle || !GetFileSizeEx(static_cast<HANDLE>(handle), &size))
        return -1;
    return size.QuadPart;
}

QByteArray DiagFile::readAt(qint64 offset, qint64 length)
{
    QByteArray out;
    if (!handle || length <= 0)
        return out;
    out.resize(length);
    qint64 got = 0;
    while (got < length) {
        OVERLAPPED at = {};
        // The 64-bit position is split into two 32-bit halves: 0x100000010 becomes Offset 0x10 and
        // OffsetHigh 1.
        const quint64 pos = quint64(offset + got);
        at.Offset = DWORD(pos & 0xFFFFFFFFu);
        at.OffsetHigh = DWORD(pos >> 32);
        DWORD n = 0;
        const DWORD chunk = static_cast<DWORD>(qMin<qint64>(length - got, 1 << 30));
        if (!ReadFile(static_cast<HANDLE>(handle), out.data() + got, chunk, &n, &at) || n == 0)
            break;
        got += n;
    }
    // Cuts the buffer to what arrived: asking for 100 bytes at offset 80 of a 120-byte file
    // returns 40. Bytes read before an error are returned as well.
    out.resize(got);
    return out;
}

bool DiagFile::replace(const QString& path, const QByteArray& bytes, QString* errorText,
                       bool* refusedName)
{
    // Cleared first, so an unusable folder or an I/O error leaves it false; it becomes true only
    // when the name itself is refused.
    if (refusedName)
        *refusedName = false;
    if (const QString folder = refusalOfFolderOf(path); !folder.isEmpty()) {
        *errorText = QStringLiteral("not used: ") + folder;
        return false;
    }
    const QString kind = refusalOfName(path);
    if (!kind.isEmpty()) {
        *errorText = QStringLiteral("refused: ") + kind;
        if (refusedName)
            *refusedName = true;
        return false;
    }
    // Only a name that already exists leads to another round; every other outcome returns from
    // inside the loop.
    for (int attempt = 0; attempt < kTemporaryNameAttempts; ++attempt) {
        const QString temp = temporaryNameFor(path);
        const std::wstring nativeTemp = nativePath(temp);
        HANDLE h = CreateFileW(nativeTemp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                               FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
        if (h == INVALID_HANDLE_VALUE) {
            const DWORD code = GetLastError();
            if (code == ERROR_FILE_EXISTS || code == ERROR_ALREADY_EXISTS)
                continue;
            *errorText = lastErrorText(code);
            return false;
        }
        bool ok = true;
        const char* p = bytes.constData();
        qsizetype left = bytes.size();
        while (ok && left > 0) {
            DWORD written = 0;
            const DWORD chunk = static_cast<DWORD>(qMin<qsizetype>(left, 1 << 30));
            ok = WriteFile(h, p, chunk, &written, nullptr) && written > 0;
            p += written;
            left -= written;
        }
        // Flushed before the rename, so the final name is not given to content that has yet to
        // reach the disk.
        ok = ok && FlushFileBuffers(h);
        DWORD code = ok ? 0 : GetLastError();
        // Must come before the move: the handle was opened without sharing, which would make the
        // rename fail. It is closed after a failed write too, but then the earlier error code is
        // kept.
        if (!CloseHandle(h) && ok) {
            ok = false;
            code = GetLastError();
        }
        if (ok && !MoveFileExW(nativeTemp.c_str(), nativePath(path).c_str(),
                               MOVEFILE_REPLACE_EXISTING)) {
            ok = false;
            code = GetLastError();
        }
        if (!ok) {
            DeleteFileW(nativeTemp.c_str());
            *errorText = lastErrorText(code);
        }
        return ok;
    }
    *errorText = QStringLiteral("no unused temporary name");
    return false;
}

#else  // POSIX

bool DiagFile::isOpen() const
{
    return fd >= 0;
}

void DiagFile::close()
{
    if (fd >= 0) {
        ::close(fd);
        // The system may hand the same number to the next file opened, so a second close with the
        // old value could hit an unrelated file.
        fd = -1;
    }
}

bool DiagFile::open(const QString& path, Mode mode)
{
    close();
    error.clear();
    refusedKind = false;
    openMode = mode;
    if (const QString folder = refusalOfFolderOf(path); !folder.isEmpty())
        return fail(QStringLiteral("not used: ") + folder);
    const QByteArray native = QFile::encodeName(path);
    // O_NOFOLLOW: a link at the name fails the open instead of being followed. O_NONBLOCK: a
    // FIFO must not block the open waiting for a reader; it is refused below. The file is never
    // truncated by the open itself: only after it has been checked.
    int flags = O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY;
    if (mode == Mode::Read)
        flags |= O_RDONLY;
    else
        flags |= O_RDWR | O_CREAT | (mode == Mode::Append ? O_APPEND : 0);
    int f;
    do {
        f = ::open(native.constData(), flags, 0644);
    } while (f < 0 && errno == EINTR);
    if (f < 0) {
        // Saved before lstat() can overwrite errno. lstat() then tells a link or directory at the
        // name, reported as refused, from an ordinary failure such as missing permission.
        const int code = errno;
        struct stat st;
        if (::lstat(native.constData(), &st) == 0 && !S_ISREG(st.st_mode))
            return fail(QStringLiteral("refused: ") + kindOf(st.st_mode), true);
        return fail(errnoText(code));
    }
    fd = f;
    struct stat st;
    // Examines the opened file rather than the name, so the answer holds even if the name has been
    // given to another file meanwhile.
    if (::fstat(fd, &st) != 0)
        return fail(errnoText(errno));
    if (!S_ISREG(st.st_mode))
        return fail(QStringLiteral("refused: ") + kindOf(st.st_mode), true);
    if (st.st_nlink > 1)
        return fail(QStringLiteral("refused: a file with other hard links"), true);
    if (st.st_uid != ::geteuid())
        return fail(QStringLiteral("refused: a file of another user (uid %1)").arg(st.st_uid), true);
    // Non-blocking mode was wanted for the open alone. The other status flags, O_APPEND among
    // them, are written back unchanged.
    const int status = ::fcntl(fd, F_GETFL);
    if (status >= 0)
        ::fcntl(fd, F_SETFL, status & ~O_NONBLOCK);
    if (mode == Mode::Truncate && !truncate())
        return false;
    return true;
}

bool DiagFile::writeAll(const QByteArray& bytes)
{
    if (fd < 0)
        return fail(QStringLiteral("not open"));
    return writeFd(fd, bytes, &error);
}

bool DiagFile::truncate()
{
    if (fd < 0)
        return fail(QStringLiteral("not open"));
    int rc;
    do {
        rc = ::ftruncate(fd, 0);
    } while (rc != 0 && errno == EINTR);
    // ftruncate() leaves the offset where it was: after 100 written bytes, the next write would
    // otherwise start at 100 and leave zeros before it.
    if (rc != 0 || ::lseek(fd, 0, SEEK_SET) < 0) {
        error = errnoText(errno);
        return false;
    }
    return true;
}

qint64 DiagFile::size()
{
    struct stat st;
    if (fd < 0 || ::fstat(fd, &st) != 0)
        return -1;
    return qint64(st.st_size);
}

QByteArray DiagFile::readAt(qint64 offset, qint64 length)
{
    QByteArray out;
    if (fd < 0 || length <= 0)
        return out;
    out.resize(length);
    qint64 got = 0;
    while (got < length) {
        // pread() leaves the file offset alone, so reading does not shift where the next write
        // lands.
        const ssize_t n = ::pread(fd, out.data() + got, size_t(length - got), off_t(offset + got));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        got += n;
    }
    out.resize(got);
    return out;
}

bool DiagFile::replace(const QString& path, const QByteArray& bytes, QString* errorText,
                       bool* refusedName)
{
    if (refusedName)
        *refusedName = false;
    if (const QString folder = refusalOfFolderOf(path); !folder.isEmpty()) {
        *errorText = QStringLiteral("not used: ") + folder;
        return false;
    }
    const QByteArray native = QFile::encodeName(path);
    struct stat st;
    // Limited to a plain file with one link, so that links, directories and hard-linked files get
    // their own reason from the next check. A missing name fails both lstat() calls and goes on to
    // be created.
    if (::lstat(native.constData(), &st) == 0 && S_ISREG(st.st_mode) && st.st_nlink == 1
        && st.st_uid != ::geteuid()) {
        *errorText = QStringLiteral("refused: a file of another user (uid %1)").arg(st.st_uid);
        if (refusedName)
            *refusedName = true;
        return false;
    }
    if (::lstat(native.constData(), &st) == 0 && (!S_ISREG(st.st_mode) || st.st_nlink > 1)) {
        // rename() would only replace a link itself, but a planted name means this directory
        // is not ours to use: the caller moves on as for a file it cannot open.
        *errorText = QStringLiteral("refused: ")
                     + (S_ISREG(st.st_mode) ? QStringLiteral("a file with other hard links")
                                            : kindOf(st.st_mode));
        if (refusedName)
            *refusedName = true;
        return false;
    }
    for (int attempt = 0; attempt < kTemporaryNameAttempts; ++attempt) {
        const QByteArray temp = QFile::encodeName(temporaryNameFor(path));
        // O_EXCL with O_NOFOLLOW: only a file created here and now is written, never something
        // that was waiting at the temporary name.
        const int f = ::open(temp.constData(),
                             O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0644);
        if (f < 0) {
            // An interrupted open also uses up one of the attempts and continues with a fresh
            // name.
            if (errno == EEXIST || errno == EINTR)
                continue;
            *errorText = errnoText(errno);
            return false;
        }
        // From here on the temporary file exists, so errors are carried in `ok` to the end instead
        // of returning early; otherwise the file would stay open and be left behind.
        bool ok = writeFd(f, bytes, errorText);
        if (ok && ::fsync(f) != 0) {
            ok = false;
            *errorText = errnoText(errno);
        }
        // Closes in any case, but reports a close error only when nothing failed before, which
        // keeps the first reason.
        if (::close(f) != 0 && ok) {
            ok = false;
            *errorText = errnoText(errno);
        }
        if (ok && ::rename(temp.constData(), native.constData()) != 0) {
            ok = false;
            *errorText = errnoText(errno);
        }
        if (!ok)
            ::unlink(temp.constData());
        return ok;
    }
    *errorText = QStringLiteral("no unused temporary name");
    return false;
}

#endif

void DiagFile::warnRefusedOnce(const QString& tag, const QString& path, const QString& reason)
{
    {
        // Lookup and insertion share one locked section, so of two threads refusing the same path
        // just one logs. The block ends before the logging, which keeps the lock a leaf.
        annotated::Locker lock(warnedMutex);
        if (warnedPaths.contains(path))
            return;
        warnedPaths.insert(path);
    }
    QString kind = reason;
    // Drops the 9-character prefix because the line below says "refused" itself: "refused: a
    // directory" becomes "a directory". Other reasons, such as those starting with "not used: ",
    // are logged whole.
    if (kind.startsWith(QLatin1String("refused: ")))
        kind = kind.mid(9);
    ZORVIK_LOG_WARNING(lcUsbDiag).noquote() << tag << "refused" << path + QLatin1Char(':')
                                   << kind + QLatin1String("; only a plain file of its own is "
                                                           "written there, the next location is used");
}

} // namespace usbdev::diagnostics
