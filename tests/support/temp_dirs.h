// Temporary directories for the diagnostic files, and directories that cannot be written.
#pragma once

#include <QString>
#include <QTemporaryDir>

#include <memory>

namespace testsupport {

// A fresh directory removed with the object.
class TempDir {
public:
    TempDir();
    QString path() const { return dir.path(); }
    QString file(const QString& name) const { return dir.filePath(name); }
    // Contents of a file in it, or a null string when it does not exist.
    QString read(const QString& name) const;

private:
    QTemporaryDir dir;
};

// A directory path nobody can write to, even root: it lies below a regular file, so neither the
// directory nor anything in it can be created (chmod alone does not stop root).
QString unusableDirIn(const TempDir& parent);

// Points the diagnostic files at an application directory and a per-user data directory, both
// temporary, for the life of the object; the device's paths are recomputed while it is closed.
class DiagnosticDirs {
public:
    // readOnlyApp: the application directory cannot be written; noDataDir: the platform gives
    // no per-user data location.
    explicit DiagnosticDirs(bool readOnlyApp = false, bool noDataDir = false);
    ~DiagnosticDirs();

    QString appDir() const { return appPath; }
    QString dataDir() const { return dataPath; }
    QString appFile(const QString& name) const { return appPath + QLatin1Char('/') + name; }
    QString dataFile(const QString& name) const { return dataPath + QLatin1Char('/') + name; }
    static QString read(const QString& path);

private:
    TempDir root;
    QString appPath;
    QString dataPath;
};

} // namespace testsupport
