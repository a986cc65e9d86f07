// Where the diagnostic files go and what identifies the process in their headers.
//
// Works without an application object: the executable is found through the operating system
// (/proc/self/exe, GetModuleFileNameW) when the host has not created one.
#pragma once

#include <QDateTime>
#include <QString>

namespace usbdiag {

class DiagnosticPaths {
public:
    // Directory of the host executable; empty when it cannot be found.
    static QString applicationDir();
    // `name` inside applicationDir(); empty when that directory is unknown.
    static QString applicationFile(const QString& name);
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

}  // namespace usbdiag
