#include "UsbDevice/diagnostics/write_log.h"

#include "UsbDevice/diagnostics/diag_log.h"
#include "UsbDevice/diagnostics/diagnostic_paths.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMutex>
#include <QMutexLocker>
#include <QStringList>

namespace usbdiag {

namespace {

// Serialises every writer of "usb-write-errors.log" in the process, so blocks never interleave.
// Held only while the candidates are tried; logging happens outside it. writeMutex may be held
// when it is taken (a recovery reports under it); nothing is taken while it is held.
QMutex fileMutex;

bool appendAll(const QString& path, const QByteArray& bytes, QString* error)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Append)) {
        *error = file.errorString();
        return false;
    }
    if (file.write(bytes) != bytes.size() || !file.flush()) {
        *error = file.errorString();
        return false;
    }
    file.close();
    if (file.error() != QFileDevice::NoError) {
        *error = file.errorString();
        return false;
    }
    return true;
}

}  // namespace

QString defaultWriteErrorsLogPath()
{
    return DiagnosticPaths::applicationFile(QStringLiteral("usb-write-errors.log"));
}

void appendUsbWriteDiagnostic(const QString& writeErrorsLogPath, const QString& text)
{
    const QString endMarker = text.startsWith(QLatin1String("[USB OUT RECOVERY]"))
                                  ? QStringLiteral("[USB OUT RECOVERY END]")
                                  : QStringLiteral("[USB WRITE FAILURE END]");
    // Concatenated rather than filled in with arg(): the report text may contain '%'.
    const QString block = DiagnosticPaths::nowIsoMs() + QLatin1String(" [USB WRITE LOG] pid=")
                          + QString::number(DiagnosticPaths::processId())
                          + QLatin1String(" exe=") + DiagnosticPaths::executablePath()
                          + QLatin1String(" exeModified=")
                          + DiagnosticPaths::executableModifiedText() + QLatin1Char('\n') + text
                          + QLatin1Char('\n') + endMarker + QLatin1Char('\n');
    qCWarning(lcUsbDiag).noquote() << block;

    QStringList candidates;
    if (!writeErrorsLogPath.isEmpty())
        candidates << writeErrorsLogPath;
    const QString dataPath = DiagnosticPaths::appDataFile(QStringLiteral("usb-write-errors.log"));
    if (!dataPath.isEmpty() && dataPath != writeErrorsLogPath)
        candidates << dataPath;

    const QByteArray bytes = block.toUtf8();
    QString savedPath;
    QStringList failures;
    {
        QMutexLocker lock(&fileMutex);
        for (int i = 0; i < candidates.size(); ++i) {
            const QString& path = candidates.at(i);
            if (path == dataPath)  // the application directory is never created, only used
                QDir().mkpath(QFileInfo(path).absolutePath());
            QString error;
            if (appendAll(path, bytes, &error)) {
                savedPath = path;
                break;
            }
            failures << path + QLatin1String(": ") + error;
        }
    }

    if (!failures.isEmpty())
        qCWarning(lcUsbDiag).noquote() << "[USB WRITE LOG] save errors:"
                                       << failures.join(QLatin1String("; "));
    if (!savedPath.isEmpty())
        qCWarning(lcUsbDiag).noquote() << "[USB WRITE LOG] saved:" << savedPath;
    else
        qCWarning(lcUsbDiag) << "[USB WRITE LOG] could not save file; diagnostics remain in Qt output";
}

}  // namespace usbdiag
