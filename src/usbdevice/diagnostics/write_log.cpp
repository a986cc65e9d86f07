#include "usbdevice/diagnostics/write_log.h"

#include "usbdevice/diagnostics/budgeted_log.h"
#include "usbdevice/diagnostics/diag_log.h"
#include "usbdevice/diagnostics/diagnostic_paths.h"
#include "usbdevice/diagnostics/log_budget.h"
#include "usbdevice/diagnostics/safe_file.h"

#include "common/thread_annotations.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMutex>
#include <QStringList>

namespace usbdev::diagnostics {

namespace {

// Serialises every writer of "usb-write-errors.log" in the process, so blocks never interleave.
// Held only while the candidates are tried; logging happens outside it. writeMutex may be held
// when it is taken (a recovery reports under it); nothing is taken while it is held.
annotated::Mutex<QMutex> fileMutex;

// A block begins with its time stamp (23 characters) and this.
const QByteArray kBlockStartTail = QByteArrayLiteral(" [USB WRITE LOG] pid=");
constexpr int kStampLength = 23;

// Offset of the first block that begins within `tail`; `tail` starts at a line start when
// `atFileStart`. -1 when no block begins in it.
qsizetype firstBlockStart(const QByteArray& tail, bool atFileStart)
{
    for (qsizetype i = 0; i < tail.size();) {
        if ((i > 0 || atFileStart) && tail.mid(i + kStampLength, kBlockStartTail.size()) == kBlockStartTail)
            return i;
        const qsizetype lineEnd = tail.indexOf('\n', i);
        if (lineEnd < 0)
            return -1;
        i = lineEnd + 1;
    }
    return -1;
}

struct AppendResult {
    bool ok = false;
    bool refused = false;
    QString error;
    qint64 removedBytes = 0;  // older blocks dropped to stay under the limit
};

AppendResult appendBlock(const QString& path, const QByteArray& bytes)
{
    AppendResult r;
    if (bytes.size() > WriteLog::kKeepBytes) {
        r.error = QStringLiteral("block larger than %1 bytes").arg(WriteLog::kKeepBytes);
        return r;
    }
    DiagFile file;
    if (!file.open(path, DiagFile::Mode::Append)) {
        r.error = file.errorString();
        r.refused = file.refused();
        return r;
    }
    const qint64 size = file.size();
    if (size < 0) {
        r.error = QStringLiteral("size unknown");
        return r;
    }
    if (size + bytes.size() <= WriteLog::kFileLimitBytes) {
        r.ok = file.writeAll(bytes);
        if (!r.ok)
            r.error = file.errorString();
        return r;
    }
    // Full: keep the newest whole blocks that leave room for this one within kKeepBytes, so the
    // file is rewritten once per half of its limit, not on every block.
    const qint64 room = WriteLog::kKeepBytes - bytes.size();
    const qint64 from = qMax<qint64>(0, size - room);
    QByteArray kept = file.readAt(from, size - from);
    const qsizetype start = firstBlockStart(kept, from == 0);
    kept = start < 0 ? QByteArray() : kept.mid(start);
    if (!file.truncate() || !file.writeAll(kept + bytes)) {
        r.error = file.errorString();
        return r;
    }
    r.ok = true;
    r.removedBytes = size - kept.size();
    return r;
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
    const QByteArray bytes = block.toUtf8();

    QStringList candidates;
    if (!writeErrorsLogPath.isEmpty())
        candidates << writeErrorsLogPath;
    const QString dataPath = DiagnosticPaths::appDataFile(QStringLiteral("usb-write-errors.log"));
    if (!dataPath.isEmpty() && dataPath != writeErrorsLogPath)
        candidates << dataPath;

    QString savedPath;
    QStringList failures;
    QStringList refusals;
    qint64 removedBytes = 0;
    {
        annotated::Locker lock(fileMutex);
        for (int i = 0; i < candidates.size(); ++i) {
            const QString& path = candidates.at(i);
            if (path == dataPath)  // the application directory is never created, only used
                QDir().mkpath(QFileInfo(path).absolutePath());
            const AppendResult r = appendBlock(path, bytes);
            if (r.ok) {
                savedPath = path;
                removedBytes = r.removedBytes;
                break;
            }
            failures << path + QLatin1String(": ") + r.error;
            if (r.refused)
                refusals << path << r.error;
        }
    }

    for (int i = 0; i + 1 < refusals.size(); i += 2)
        DiagFile::warnRefusedOnce(QStringLiteral("[USB WRITE LOG]"), refusals.at(i), refusals.at(i + 1));
    if (removedBytes > 0)
        ZORVIK_LOG_WARNING(lcUsbDiag).noquote()
            << QStringLiteral("[USB WRITE LOG] file limit of %1 bytes reached; %2 bytes of the "
                              "oldest blocks removed:")
                   .arg(WriteLog::kFileLimitBytes)
                   .arg(removedBytes)
            << savedPath;

    // The block and the lines about where it went are logged together, after the files were
    // tried, or left out together.
    const QString errors = failures.isEmpty()
                               ? QString()
                               : QLatin1String("[USB WRITE LOG] save errors: ")
                                     + failures.join(QLatin1String("; "));
    const QString outcome =
        savedPath.isEmpty()
            ? QStringLiteral("[USB WRITE LOG] could not save file; diagnostics remain in Qt output")
            : QLatin1String("[USB WRITE LOG] saved: ") + savedPath;
    if (!LogBudget::writeLog().admit(bytes.size() + errors.toUtf8().size() + outcome.toUtf8().size()))
        return;
    qCWarning(lcUsbDiag).noquote() << block;
    if (!failures.isEmpty())
        qCWarning(lcUsbDiag).noquote() << "[USB WRITE LOG] save errors:"
                                       << failures.join(QLatin1String("; "));
    if (!savedPath.isEmpty())
        qCWarning(lcUsbDiag).noquote() << "[USB WRITE LOG] saved:" << savedPath;
    else
        qCWarning(lcUsbDiag) << "[USB WRITE LOG] could not save file; diagnostics remain in Qt output";
}

} // namespace usbdev::diagnostics
