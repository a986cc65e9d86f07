/*
 * Turns one acknowledgement time-out into a text report and stores it where it can.
 * saveAckTimeoutDiagnostic() copies the trace ring once, builds the header and the event lines
 * from that copy, and offers the finished bytes to up to two paths in turn. The first path that
 * commits ends the work; if none does, the header alone goes to the log. The two text builders
 * touch no file, so their output can be checked without one.
 */
#include "UsbDevice/diagnostics/ack_timeout_report.h"

#include "UsbDevice/diagnostics/ack_time.h"
#include "UsbDevice/diagnostics/diag_log.h"
#include "UsbDevice/diagnostics/diagnostic_paths.h"

#include <QDir>
#include <QFileInfo>
#include <QSaveFile>
#include <QStringList>

namespace usbdiag {

namespace {

QString flag(bool b) { return b ? QStringLiteral("1") : QStringLiteral("0"); }

// QSaveFile collects the bytes in a temporary file and puts it in place of `path` only at
// commit(), so a reader never meets a half-written report.
bool commitReport(const QString& path, const QByteArray& bytes)
{
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return false;
    // A short write counts as failure, so a truncated trace cannot replace a complete older one.
    if (file.write(bytes) != bytes.size()) {
        file.cancelWriting();
        return false;
    }
    return file.commit();  // false leaves any earlier report untouched
}

}  // namespace

// Packs the state into `key=value` lines. A lastAck of 0x82010007, for example, prints as
// lastAckSeq=7, lastAckStatus=1 and lastAckEndpoint=0x82.
QString ackTimeoutHeader(const QString& text, const AckTimeoutContext& c,
                         const TraceSnapshot& snapshot)
{
    // Last minus first event time, which relies on the snapshot being in time order; the empty
    // check keeps first() and last() off an empty list.
    const qint64 span =
        snapshot.events.isEmpty() ? 0 : snapshot.events.last().t_us - snapshot.events.first().t_us;
    const quint32 endpoint = (c.lastAck >> 24) & 0xFFu;
    // Concatenated rather than filled in with arg(): the caller's text may contain '%'.
    QString h;
    h += DiagnosticPaths::nowIsoMs() + QLatin1String(" [USB ACK TIMEOUT] pid=")
         + QString::number(DiagnosticPaths::processId()) + QLatin1String(" exe=")
         + DiagnosticPaths::executablePath() + QLatin1String(" exeModified=")
         + DiagnosticPaths::executableModifiedText() + QLatin1Char('\n');
    // The 5000 is fixed text, not taken from the context, so it has to be edited by hand if the
    // deadline changes.
    h += QLatin1String("ACK deadline=5000ms; this reports unmatched frames, not failure of the "
                       "last USB batch.\n");
    h += text + QLatin1Char('\n');
    h += QLatin1String("RX81Running=") + flag(c.RX81Running) + QLatin1String(" RX81Bytes=")
         + QString::number(c.RX81Bytes) + QLatin1String(" fragmentBytes=")
         + QString::number(c.fragmentBytes) + QLatin1String(" ACK81=") + QString::number(c.ACK81)
         + QLatin1String(" ACK82=") + QString::number(c.ACK82) + QLatin1Char('\n');
    h += QLatin1String("lastAckSeq=") + QString::number(c.lastAck & 0xFFFFu)
         + QLatin1String(" lastAckStatus=") + QString::number((c.lastAck >> 16) & 0xFFu)
         + QLatin1String(" lastAckEndpoint=0x")
         + QStringLiteral("%1").arg(endpoint, 2, 16, QLatin1Char('0')) + QLatin1Char('\n');
    h += QLatin1String("traceEvents=") + QString::number(snapshot.events.size())
         + QLatin1String(" droppedOldOrOverLimit=") + QString::number(snapshot.droppedOldOrOverLimit)
         + QLatin1String(" retainedSpanUs=") + QString::number(span) + QLatin1Char('\n');
    h += QLatin1String("OUTRecoveryAttempts=") + QString::number(c.OUTRecoveryAttempts)
         + QLatin1String(" OUTRecoveryFailures=") + QString::number(c.OUTRecoveryFailures)
         + QLatin1String(" OUTPipeResetPending=") + flag(c.OUTPipeResetPending)
         + QLatin1String(" deviceRecoveryNeeded=") + flag(c.deviceRecoveryNeeded)
         + QLatin1Char('\n');
    // Legend for the kind letters that traceEventLine() prints; a new kind needs an entry here
    // too.
    h += QLatin1String("TRACE: t_us relative to device object creation; T=OUT submit, W=OUT result "
                       "(value=error), R=raw IN (value=endpoint), E=IN completion error, A=ACK "
                       "decision (status,reason), P=OUT recovery stage.\n");
    return h;
}

QString traceEventLine(const TraceEvent& e)
{
    QString line = QString::number(e.t_us) + QLatin1Char(' ') + QChar::fromLatin1(e.kind)
                   + QLatin1String(" seq=") + QString::number(e.seq);
    // An 'A' event packs two fields into value: the status in the low byte and the decision above
    // it. 0x0301 gives status 1 and the name of decision 3.
    if (e.kind == 'A') {
        line += QLatin1String(" status=") + QString::number(e.value & 0xFF)
                + QLatin1String(" reason=") + QLatin1String(ackDecisionName(e.value >> 8));
    } else {
        line += QLatin1String(" value=") + QString::number(e.value);
        // For 'P' the data bytes are the stage name as text; they are printed again below as hex,
        // like any other event's data.
        if (e.kind == 'P')
            line += QLatin1String(" stage=") + QString::fromLatin1(e.data);
    }
    if (!e.data.isEmpty())
        line += QLatin1String(" bytes=") + QString::number(e.data.size()) + QLatin1String(" hex=")
                + QString::fromLatin1(e.data.toHex(' '));
    line += QLatin1Char('\n');
    return line;
}

void saveAckTimeoutDiagnostic(const QString& text, const AckTimeoutContext& context,
                              const TraceRing& ring)
{
    // Header and event lines share this one snapshot, so the traceEvents count matches the lines
    // that follow even while the ring keeps filling.
    const TraceSnapshot snapshot = ring.snapshot();
    const QString header = ackTimeoutHeader(text, context, snapshot);

    QString report = header;
    for (const TraceEvent& e : snapshot.events)
        report += traceEventLine(e);
    const QByteArray bytes = report.toUtf8();

    QStringList candidates;
    const QString appPath = DiagnosticPaths::applicationFile(QStringLiteral("usb-ack-timeout.log"));
    if (!appPath.isEmpty())
        candidates << appPath;
    const QString dataPath = DiagnosticPaths::appDataFile(QStringLiteral("usb-ack-timeout.log"));
    // Equal paths are listed once, so a failed location is not tried a second time.
    if (!dataPath.isEmpty() && dataPath != appPath)
        candidates << dataPath;

    for (int i = 0; i < candidates.size(); ++i) {
        const QString& path = candidates.at(i);
        if (path == dataPath)  // the application directory is never created, only used
            QDir().mkpath(QFileInfo(path).absolutePath());
        if (commitReport(path, bytes)) {
            qCWarning(lcUsbDiag).noquote() << "[USB ACK diagnostic] saved:" << path;
            return;
        }
    }
    // Also reached when both paths came back empty. The event lines are left out here; only the
    // header is logged.
    qCWarning(lcUsbDiag).noquote() << "[USB ACK diagnostic] unable to save trace\n" << header;
}

}  // namespace usbdiag
