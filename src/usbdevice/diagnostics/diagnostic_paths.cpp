#include "usbdevice/diagnostics/diagnostic_paths.h"

#include "common/thread_annotations.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMutex>
#include <QStandardPaths>
#include <QStringList>

#ifdef Q_OS_WIN
#include <windows.h>
#include <aclapi.h>
#include <vector>
#else
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace usbdev::diagnostics {

namespace {

struct Override {
    bool active = false;
    QString appDir;
    QString dataDir;
};

// Guards the override. A leaf lock, taken briefly by every path query.
annotated::Mutex<QMutex> overrideMutex;
Override pathOverride ZORVIK_GUARDED_BY(overrideMutex);

bool overridden(QString* appDir, QString* dataDir)
{
    annotated::Locker lock(overrideMutex);
    if (!pathOverride.active)
        return false;
    if (appDir)
        *appDir = pathOverride.appDir;
    if (dataDir)
        *dataDir = pathOverride.dataDir;
    return true;
}

// The host executable as the operating system knows it; the library may be loaded into a host
// that never creates an application object, so that object cannot be required.
QString osExecutablePath()
{
#if defined(Q_OS_WIN)
    std::vector<wchar_t> buffer(MAX_PATH);
    for (;;) {
        const DWORD n = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
        if (n == 0)
            return QString();
        if (n < buffer.size())
            return QFileInfo(QString::fromWCharArray(buffer.data(), static_cast<int>(n)))
                .absoluteFilePath();
        if (buffer.size() >= 32768)
            return QString();
        buffer.resize(buffer.size() * 2);
    }
#elif defined(Q_OS_LINUX)
    return QFile::symLinkTarget(QStringLiteral("/proc/self/exe"));
#else
    return QString();
#endif
}

// Qt fills its cache of the executable's path on first use without a lock, and diagnostics are
// written from several threads at once; queries of ours into it are serialised here. A leaf lock.
annotated::Mutex<QMutex> qtPathMutex;

QString knownExecutablePath()
{
    if (QCoreApplication::instance()) {
        annotated::Locker lock(qtPathMutex);
        return QCoreApplication::applicationFilePath();
    }
    return osExecutablePath();
}

QString fileIn(const QString& dir, const QString& name)
{
    if (dir.isEmpty())
        return QString();
    return dir + QLatin1Char('/') + name;
}

// Whether `path` is `root` or below it; roots and paths with '/' separators, no trailing one.
bool isAtOrBelow(const QString& path, const QString& root, Qt::CaseSensitivity cs)
{
    if (root.isEmpty())
        return false;
    return path.compare(root, cs) == 0 || path.startsWith(root + QLatin1Char('/'), cs);
}

#ifdef Q_OS_WIN

QString environmentFolder(const char* name)
{
    return QDir::cleanPath(QDir::fromNativeSeparators(qEnvironmentVariable(name)));
}

QStringList systemFolders()
{
    QStringList roots;
    wchar_t buffer[MAX_PATH];
    const UINT n = GetWindowsDirectoryW(buffer, MAX_PATH);
    if (n > 0 && n < MAX_PATH)
        roots << QDir::cleanPath(QDir::fromNativeSeparators(QString::fromWCharArray(buffer, int(n))));
    roots << environmentFolder("ProgramFiles") << environmentFolder("ProgramFiles(x86)")
          << environmentFolder("ProgramW6432");
    roots.removeAll(QString());
    roots.removeAll(QStringLiteral("."));
    return roots;
}

// The token's user, or its default owner (an elevated process makes its files the
// Administrators group's): the two owners that are this process's own.
bool ownedByThisProcess(PSID owner)
{
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token))
        return false;
    bool mine = false;
    for (TOKEN_INFORMATION_CLASS kind : {TokenUser, TokenOwner}) {
        DWORD size = 0;
        GetTokenInformation(token, kind, nullptr, 0, &size);
        if (size == 0)
            continue;
        std::vector<BYTE> info(size);
        if (!GetTokenInformation(token, kind, info.data(), size, &size))
            continue;
        const PSID sid = kind == TokenUser ? reinterpret_cast<TOKEN_USER*>(info.data())->User.Sid
                                           : reinterpret_cast<TOKEN_OWNER*>(info.data())->Owner;
        mine = mine || EqualSid(owner, sid);
    }
    CloseHandle(token);
    return mine;
}

bool folderOwnedByThisProcess(const QString& dir)
{
    const std::wstring native = QDir::toNativeSeparators(dir).toStdWString();
    PSID owner = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (GetNamedSecurityInfoW(native.c_str(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner,
                              nullptr, nullptr, nullptr, &descriptor)
        != ERROR_SUCCESS)
        return false;
    const bool mine = owner && ownedByThisProcess(owner);
    LocalFree(descriptor);
    return mine;
}

#endif

}  // namespace

QString DiagnosticPaths::applicationDir()
{
    QString dir;
    if (overridden(&dir, nullptr))
        return dir;
    if (QCoreApplication::instance()) {
        annotated::Locker lock(qtPathMutex);
        return QCoreApplication::applicationDirPath();
    }
    const QString exe = osExecutablePath();
    return exe.isEmpty() ? QString() : QFileInfo(exe).absolutePath();
}

QString DiagnosticPaths::applicationFile(const QString& name)
{
    return fileIn(applicationDir(), name);
}

bool DiagnosticPaths::isSystemFolder(const QString& dir)
{
    const QFileInfo info(dir);
    const QStringList forms{QDir::cleanPath(info.absoluteFilePath()), info.canonicalFilePath()};
#ifdef Q_OS_WIN
    const QStringList roots = systemFolders();
    const Qt::CaseSensitivity cs = Qt::CaseInsensitive;
#else
    // Plain strings: asked at process exit too, after the static objects have gone.
    static const char* const kRoots[] = {"/usr", "/bin", "/sbin", "/lib", "/lib32", "/lib64", "/libx32"};
    QStringList roots;
    for (const char* root : kRoots)
        roots << QLatin1String(root);
    const Qt::CaseSensitivity cs = Qt::CaseSensitive;
#endif
    for (const QString& form : forms)
        for (const QString& root : roots)
            if (!form.isEmpty() && isAtOrBelow(form, root, cs))
                return true;
    return false;
}

QString DiagnosticPaths::refusalOfFolder(const QString& dir)
{
    if (dir.isEmpty())
        return QString();
#ifdef Q_OS_WIN
    // Elsewhere a folder the user can write is the user's to use, as before.
    if (isSystemFolder(dir) && !folderOwnedByThisProcess(dir))
        return QStringLiteral("a system folder");
    return QString();
#else
    if (isSystemFolder(dir))
        return QStringLiteral("a system folder");
    struct stat st;
    if (::stat(QFile::encodeName(dir).constData(), &st) != 0)
        return QString();
    if (st.st_uid != ::geteuid())
        return QStringLiteral("a folder of another user (uid %1)").arg(st.st_uid);
    return QString();
#endif
}

QString DiagnosticPaths::appDataDir()
{
    QString dir;
    if (overridden(nullptr, &dir))
        return dir;
    // Without an application name the platform would hand out the shared data root itself.
    if (QCoreApplication::applicationName().isEmpty())
        return fileIn(QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation),
                      QStringLiteral("zorvik"));
    return QStandardPaths::writableLocation(QStandardPaths::AppLocalDataLocation);
}

QString DiagnosticPaths::appDataFile(const QString& name)
{
    return fileIn(appDataDir(), name);
}

QString DiagnosticPaths::executablePath()
{
    const QString exe = knownExecutablePath();
    return exe.isEmpty() ? QStringLiteral("unknown") : exe;
}

QString DiagnosticPaths::executableModifiedText()
{
    const QString exe = knownExecutablePath();
    if (exe.isEmpty())
        return QStringLiteral("unknown");
    const QDateTime modified = QFileInfo(exe).lastModified();
    return modified.isValid() ? isoMs(modified.toLocalTime()) : QStringLiteral("unknown");
}

qint64 DiagnosticPaths::processId()
{
    return QCoreApplication::applicationPid();
}

QString DiagnosticPaths::isoMs(const QDateTime& localTime)
{
    return localTime.toString(QStringLiteral("yyyy-MM-dd'T'HH:mm:ss.zzz"));
}

QString DiagnosticPaths::nowIsoMs()
{
    return isoMs(QDateTime::currentDateTime());
}

void DiagnosticPaths::setOverride(const QString& appDir, const QString& dataDir)
{
    annotated::Locker lock(overrideMutex);
    pathOverride.active = true;
    pathOverride.appDir = appDir;
    pathOverride.dataDir = dataDir;
}

void DiagnosticPaths::clearOverride()
{
    annotated::Locker lock(overrideMutex);
    pathOverride = Override();
}

} // namespace usbdev::diagnostics
