/*
 * Builds the temporary directory tree for diagnostic files and redirects the diagnostic paths into
 * it until the owning object is destroyed.
 */
#include "support/temp_dirs.h"

#include "usbdevice/diagnostics/diagnostic_paths.h"

#include <QDir>
#include <QFile>

namespace testsupport {

TempDir::TempDir()
{
    dir.setAutoRemove(true);
}

QString TempDir::read(const QString& name) const
{
    return DiagnosticDirs::read(file(name));
}

QString unusableDirIn(const TempDir& parent)
{
    const QString blocker = parent.file(QStringLiteral("not-a-directory"));
    QFile file(blocker);
    if (file.open(QIODevice::WriteOnly))
        file.write("x");
    // The path runs through a regular file, so creating it fails whatever the permissions.
    return blocker + QStringLiteral("/app");
}

DiagnosticDirs::DiagnosticDirs(bool readOnlyApp, bool noDataDir)
{
    if (readOnlyApp) {
        appPath = unusableDirIn(root);
    } else {
        appPath = root.file(QStringLiteral("app"));
        QDir().mkpath(appPath);
    }
    // The data directory is left for the code under test to create.
    dataPath = noDataDir ? QString() : root.file(QStringLiteral("data/zorvik"));
    usbdev::diagnostics::DiagnosticPaths::setOverride(appPath, dataPath);
}

DiagnosticDirs::~DiagnosticDirs()
{
    // Runs before the member holding the directory tree is destroyed, so the override never points
    // at removed directories.
    usbdev::diagnostics::DiagnosticPaths::clearOverride();
}

QString DiagnosticDirs::read(const QString& path)
{
    QFile file(path);
    // Null means the file could not be opened; an empty file gives an empty string that is not
    // null.
    if (!file.open(QIODevice::ReadOnly))
        return QString();
    return QString::fromUtf8(file.readAll());
}

} // namespace testsupport
