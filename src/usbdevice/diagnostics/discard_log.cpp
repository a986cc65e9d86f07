#include "usbdevice/diagnostics/discard_log.h"

#include "usbdevice/diagnostics/budgeted_log.h"
#include "usbdevice/diagnostics/diag_log.h"
#include "usbdevice/diagnostics/diagnostic_paths.h"
#include "usbdevice/diagnostics/log_budget.h"
#include "usbdevice/diagnostics/safe_file.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStringList>

namespace usbdev::diagnostics {

namespace {

constexpr int kLineBytes = 256;

// The mask keeps the field at two digits: 0x182 prints as 82 and 5 as 05.
QString hex2(quint32 v) { return QStringLiteral("%1").arg(v & 0xFFu, 2, 16, QLatin1Char('0')); }
QString hex4(quint32 v) { return QStringLiteral("%1").arg(v & 0xFFFFu, 4, 16, QLatin1Char('0')); }

// Three outcomes, because No lets the caller try the next location while Full ends file logging
// for the object.
enum class Saved { Yes, No, Full };

// On success *sizeAfter is the file's size once the bytes are in. Full: the bytes would take the
// file (as it is now, written by any process) past `limit`; nothing was written. *refused is set
// when the name holds something other than a plain file of its own.
Saved writeAll(const QString& path, const QByteArray& bytes, bool truncate, qint64 limit,
               qint64* sizeAfter, bool* refused, QString* error)
{
    // The destructor closes the file on each return, so no handle stays open between events and a
    // log removed meanwhile is created again by the next save.
    DiagFile file;
    if (!file.open(path, truncate ? DiagFile::Mode::Truncate : DiagFile::Mode::Append)) {
        *refused = file.refused();
        *error = file.errorString();
        return Saved::No;
    }
    const qint64 before = file.size();
    if (before < 0)
        return Saved::No;
    // Landing exactly on the limit still fits: with a limit of 1000 and 900 bytes present, 100
    // more are written and 101 give Full.
    if (before + bytes.size() > limit)
        return Saved::Full;
    if (!file.writeAll(bytes))
        return Saved::No;
    *sizeAfter = file.size();
    return *sizeAfter >= 0 ? Saved::Yes : Saved::No;
}

}  // namespace

// The path is resolved once, here. An empty one is no error: noteRxDiscard then goes straight to
// the per-user location.
DiscardLog::DiscardLog()
    : rxDiscardLogPath(DiagnosticPaths::applicationFile(QStringLiteral("usb-rx-discard.log")))
{
}

DiscardLog::DiscardLog(const QString& path) : rxDiscardLogPath(path) {}

void DiscardLog::noteRxDiscard(const QByteArray& data, quint8 endpoint, const QString& reason,
                               bool closeResidual)
{
    if (data.isEmpty())
        return;

    annotated::Locker lock(discardMutex);
    closeReportDone = false;
    const quint64 size = static_cast<quint64>(data.size());
    if (closeResidual)
        closeResidualBytes += size;
    else
        parserDiscardBytes += size;
    const quint64 event = ++discardRecordCount;

    // Checked before the text is built, so a full log also costs no formatting.
    if (fileFull)
        return;

    QString text;
    if (!discardLogStarted)
        text += DiagnosticPaths::nowIsoMs() + QLatin1String(" pid=")
                + QString::number(DiagnosticPaths::processId()) + QLatin1String(" exe=")
                + DiagnosticPaths::executablePath() + QLatin1Char('\n');
    const QString prefix = QLatin1String("[USB RX DISCARD] event=") + QString::number(event)
                           + QLatin1String(" endpoint=0x") + hex2(endpoint)
                           + QLatin1String(" reason=") + reason + QLatin1String(" kind=")
                           + QLatin1String(closeResidual ? "close_residual" : "parser_discard")
                           + QLatin1String(" totalBytes=") + QString::number(data.size());
    for (qsizetype offset = 0; offset < data.size(); offset += kLineBytes)
        text += prefix + QLatin1String(" offset=") + QString::number(offset)
                + QLatin1String(" data=")
                + QString::fromLatin1(data.mid(offset, kLineBytes).toHex(' ')) + QLatin1Char('\n');

    QStringList candidates;
    if (!rxDiscardLogPath.isEmpty())
        candidates << rxDiscardLogPath;
    const QString dataPath = DiagnosticPaths::appDataFile(QStringLiteral("usb-rx-discard.log"));
    if (!discardLogStarted && !dataPath.isEmpty() && dataPath != rxDiscardLogPath)
        candidates << dataPath;

    const QByteArray bytes = text.toUtf8();
    for (int i = 0; i < candidates.size(); ++i) {
        const QString path = candidates.at(i);
        if (path == dataPath)  // the application directory is never created, only used
            QDir().mkpath(QFileInfo(path).absolutePath());
        qint64 sizeAfter = 0;
        bool refused = false;
        QString error;
        const Saved saved = writeAll(path, bytes, !discardLogStarted, kFileLimitBytes, &sizeAfter,
                                     &refused, &error);
        if (saved == Saved::Full) {
            // The file never passes its limit; from now on events are only counted.
            fileFull = true;
            ZORVIK_LOG_WARNING(lcUsbDiag).noquote()
                << QStringLiteral("[USB RX DISCARD] log file limit reached (%1 bytes); further "
                                  "discards are only counted:")
                       .arg(kFileLimitBytes)
                << path;
            return;
        }
        if (saved == Saved::Yes) {
            // A file shorter than what was already replayed was removed or cut behind our back;
            // its content is new to the next report.
            if (sizeAfter - bytes.size() < reportedFileBytes)
                reportedFileBytes = 0;
            discardLogStarted = true;
            rxDiscardLogPath = path;
            return;
        }
        if (refused)
            DiagFile::warnRefusedOnce(QStringLiteral("[USB RX DISCARD]"), path, error);
    }
    // Every unsaved event would otherwise go to the logger whole, as fast as the device sends
    // garbage.
    constexpr qsizetype kPrefixBytes = sizeof "[USB RX DISCARD] unable to save; data follows:\n ";
    if (LogBudget::discardLog().admit(kPrefixBytes + bytes.size()))
        qCWarning(lcUsbDiag).noquote() << "[USB RX DISCARD] unable to save; data follows:\n" << text;
}

void DiscardLog::reportReceiveDiagnostics(quint32 lastAck, qint32 lastSuccessfulWriteSeq,
                                          quint32 lastWriteFrameCount)
{
    annotated::Locker lock(discardMutex);
    if (closeReportDone)
        return;
    closeReportDone = true;

    const quint32 ackSeq = lastAck & 0xFFFFu;
    const quint32 ackStatus = (lastAck >> 16) & 0xFFu;
    const quint32 ackEndpoint = (lastAck >> 24) & 0xFFu;
    if (ackEndpoint == 0) {
        qCInfo(lcUsbDiag).noquote()
            << QStringLiteral("[USB关闭统计] 本次软件运行未解析到ACK，无最后ACK seq");
    } else {
        qCInfo(lcUsbDiag).noquote()
            << QStringLiteral("[USB关闭统计] 最后解析ACK seq=%1 (0x%2) status=%3 endpoint=0x%4")
                   .arg(ackSeq)
                   .arg(hex4(ackSeq))
                   .arg(ackStatus)
                   .arg(hex2(ackEndpoint));
    }

    if (lastSuccessfulWriteSeq < 0 || lastWriteFrameCount < 1) {
        qCInfo(lcUsbDiag).noquote() << QStringLiteral("[USB关闭统计] 本次软件运行无完整写入的CAN批次");
    } else {
        const quint32 first = static_cast<quint32>(lastSuccessfulWriteSeq);
        // Unsigned arithmetic: a count near 2^32 must wrap, not overflow.
        const quint32 last = (first + lastWriteFrameCount - 1u) % 65536u;
        qCInfo(lcUsbDiag).noquote()
            << QStringLiteral("[USB关闭统计] 最后USB写入批次首seq=%1 (0x%2) 末帧seq=%3 (0x%4) 帧数=%5")
                   .arg(first)
                   .arg(hex4(first))
                   .arg(last)
                   .arg(hex4(last))
                   .arg(lastWriteFrameCount);
    }

    qCInfo(lcUsbDiag).noquote()
        << QStringLiteral("[USB关闭统计] 解析丢弃字节=%1 关闭时残留字节=%2 记录数=%3")
               .arg(parserDiscardBytes)
               .arg(closeResidualBytes)
               .arg(discardRecordCount);

    if (!discardLogStarted)
        return;
    qCInfo(lcUsbDiag).noquote() << "[USB RX DISCARD] file:" << rxDiscardLogPath;
    // Read without following a link either: what stands at the name now is logged.
    DiagFile file;
    if (!file.open(rxDiscardLogPath, DiagFile::Mode::Read)) {
        ZORVIK_LOG_WARNING(lcUsbDiag) << "[USB RX DISCARD] cannot read saved data:" << file.errorString();
        return;
    }
    const qint64 end = file.size();
    const qint64 from = reportedFileBytes <= end ? reportedFileBytes : 0;
    qint64 start = from;
    QByteArray replay;
    if (end - from > kReplayLimitBytes) {
        // Start at the first line that begins within the tail; the byte before it decides.
        const qint64 before = end - kReplayLimitBytes - 1;
        const QByteArray chunk = file.readAt(before, end - before);
        qsizetype first = 1;
        if (!chunk.isEmpty() && chunk.at(0) != '\n') {
            const qsizetype lineEnd = chunk.indexOf('\n', 1);
            first = lineEnd < 0 ? chunk.size() : lineEnd + 1;
        }
        first = qMin(first, chunk.size());
        start = before + first;
        replay = chunk.mid(first);
        qCInfo(lcUsbDiag).noquote()
            << QStringLiteral("[USB RX DISCARD] replay shortened to the newest lines; bytes left "
                              "out: %1")
                   .arg(start - from);
    } else {
        replay = file.readAt(from, end - from);
    }
    reportedFileBytes = start + replay.size();
    if (!LogBudget::discardReplay().admit(replay.size())) {
        qCInfo(lcUsbDiag).noquote()
            << QStringLiteral("[USB RX DISCARD] replay left out to limit the log output; the file "
                              "keeps the lines; bytes left out: %1")
                   .arg(replay.size());
        return;
    }
    for (qsizetype pos = 0; pos < replay.size();) {
        qsizetype lineEnd = replay.indexOf('\n', pos);
        if (lineEnd < 0)
            lineEnd = replay.size() - 1;
        qCInfo(lcUsbDiag).noquote()
            << QString::fromUtf8(replay.constData() + pos, lineEnd + 1 - pos).trimmed();
        pos = lineEnd + 1;
    }
}

// Copied under the lock, so the values belong to one moment and not to a half-recorded event.
DiscardLog::Counters DiscardLog::counters() const
{
    annotated::Locker lock(discardMutex);
    return Counters{parserDiscardBytes, closeResidualBytes, discardRecordCount,
                    discardLogStarted, closeReportDone, rxDiscardLogPath};
}

} // namespace usbdev::diagnostics
