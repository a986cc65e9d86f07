// Where the diagnostic files go and what identifies the process in their headers.
//
// Works without an application object: the executable is found through the operating system
// (/proc/self/exe, GetModuleFileNameW) when the host has not created one.
#pragma once

#include <QDateTime>
#include <QString>

namespace usbdev::diagnostics {

class DiagnosticPaths {
public:
    // Directory of the host executable; empty when it cannot be found.
    static QString applicationDir();
    // `name` inside applicationDir(); empty when that directory is unknown.
    static QString applicationFile(const QString& name);
    // Why no diagnostic file may be written in `dir`; empty when one may, or when `dir` cannot be
    // examined (it is missing, say: the open then fails on its own). The executable's folder,
    // the files' first place, is often not the user's: an interpreter's in /usr/bin, a program's
    // under Program Files, a folder of another account. Files there would be read or forged by
    // others, or a privileged process would append to what another user planted. So never a
    // system folder (isSystemFolder) unless, on Windows, the user owns it; on POSIX only a folder
    // whose owner is the effective user (root included). The next candidate is used then.
    static QString refusalOfFolder(const QString& dir);
    // /usr, /bin, /sbin, /lib (and /lib32, /lib64, /libx32) and everything below them, by the
    // path as given and as resolved; on Windows the Windows folder and the program-files folders.
    static bool isSystemFolder(const QString& dir);
    // Per-user writable application-local data directory; empty when the platform gives none.
    // Without an application name the directory is named "zorvik".
    static QString appDataDir();
    // `name` inside appDataDir(); empty when there is none.
    static QString appDataFile(const QString& name);

    // Full path of the host executable, or "unknown".
    static QString executablePath();
    // Last modification time of the executable in isoMs form, or "unknown".
    static QString executableModifiedText();
    static qint64 processId();

    // Local date-time as 2024-05-01T12:34:56.789 (no zone suffix).
    static QString isoMs(const QDateTime& localTime);
    static QString nowIsoMs();

    // Redirects applicationDir() and appDataDir() (tests). An empty dataDir means "the platform
    // gives no data location". Objects that compute their paths at construction see the override
    // only when constructed after it.
    static void setOverride(const QString& appDir, const QString& dataDir);
    static void clearOverride();
};

} // namespace usbdev::diagnostics
