#include "usbdevice/diagnostics/diagnostic_paths.h"

#include "common/thread_annotations.h"

#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>
#include <QMutex>
#include <QStandardPaths>

#ifdef Q_OS_WIN
#include <windows.h>
#include <vector>
#endif

namespace usbdiag {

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

}  // namespace usbdiag
