/*
 * Turns a time-out request and the trace ring into one size-limited text report and saves it to
 * the first location that accepts it. A request passes from submit() through the single pending
 * slot to run(), which writes it outside the lock once the interval has passed. finish() stops
 * that thread, then writes what is left on its own thread. The slot, the stop flag and the
 * interval timer are shared under writerMutex, and each change that could end a wait is followed
 * by a wake.
 */
#include "usbdevice/diagnostics/ack_timeout_report.h"

#include "usbdevice/diagnostics/ack_time.h"
#include "usbdevice/diagnostics/budgeted_log.h"
#include "usbdevice/diagnostics/diag_log.h"
#include "usbdevice/diagnostics/diagnostic_paths.h"
#include "usbdevice/diagnostics/log_budget.h"
#include "usbdevice/diagnostics/safe_file.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFileInfo>
#include <QStringList>
#include <QThread>

#include <algorithm>

namespace usbdev::diagnostics {

namespace {

QString flag(bool b) { return b ? QStringLiteral("1") : QStringLiteral("0"); }

// The shortest event line, "0 R seq=0 value=0\n"; and every data byte takes at least three
// characters of hexadecimal. Together they bound how many events could fit a limit.
constexpr qint64 kShortestLineBytes = 18;
constexpr qint64 kHexBytesPerDataByte = 3;
// Room kept for the line that says how many events were left out.
constexpr qint64 kOmissionLineReserve = 256;

// The caller's description within kTextLimitBytes of UTF-8, cut at a line end when there is one.
QString shortenedText(const QString& text)
{
    const qint64 limit = AckTimeoutLimits::kTextLimitBytes;
    const QByteArray utf8 = text.toUtf8();
    if (utf8.size() <= limit)
        return text;
    // The search starts at limit - 1, so the kept part ends before a line feed and is shorter than
    // the limit; the appended note brings its own line feed.
    qsizetype cut = utf8.lastIndexOf('\n', limit - 1);
    if (cut <= 0) {
        cut = limit;
        // UTF-8 continuation bytes have the form 10xxxxxx. If a three-byte character starts at
        // limit - 1, the byte at limit is a continuation, so cut steps back once to the lead byte
        // and the whole character is left out.
        while (cut > 0 && (static_cast<uchar>(utf8.at(cut)) & 0xC0) == 0x80)
            --cut;  // not inside a character
    }
    return QString::fromUtf8(utf8.constData(), cut)
           + QStringLiteral("\n[time-out description shortened: %1 of %2 bytes shown]")
                 .arg(cut)
                 .arg(utf8.size());
}

}  // namespace

QString ackTimeoutHeader(const QDateTime& time, const QString& text, const AckTimeoutContext& c,
                         const TraceSnapshot& snapshot)
{
    const qint64 span = snapshot.retainedSpanUs;
    // A lastAck of 0x81020005 prints as endpoint 0x81, status 2 and sequence 5.
    const quint32 endpoint = (c.lastAck >> 24) & 0xFFu;
    // Concatenated rather than filled in with arg(): the caller's text may contain '%'.
    QString h;
    h += DiagnosticPaths::isoMs(time) + QLatin1String(" [USB ACK TIMEOUT] pid=")
         + QString::number(DiagnosticPaths::processId()) + QLatin1String(" exe=")
         + DiagnosticPaths::executablePath() + QLatin1String(" exeModified=")
         + DiagnosticPaths::executableModifiedText() + QLatin1Char('\n');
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
    h += QLatin1String("traceEvents=") + QString::number(snapshot.retainedEvents)
         + QLatin1String(" droppedOldOrOverLimit=") + QString::number(snapshot.droppedOldOrOverLimit)
         + QLatin1String(" retainedSpanUs=") + QString::number(span) + QLatin1Char('\n');
    h += QLatin1String("OUTRecoveryAttempts=") + QString::number(c.OUTRecoveryAttempts)
         + QLatin1String(" OUTRecoveryFailures=") + QString::number(c.OUTRecoveryFailures)
         + QLatin1String(" OUTPipeResetPending=") + flag(c.OUTPipeResetPending)
         + QLatin1String(" deviceRecoveryNeeded=") + flag(c.deviceRecoveryNeeded)
         + QLatin1Char('\n');
    h += QLatin1String("TRACE: t_us relative to device object creation; T=OUT submit, W=OUT result "
                       "(value=error), R=raw IN (value=endpoint), E=IN completion error, A=ACK "
                       "decision (status,reason), P=OUT recovery stage.\n");
    return h;
}

QString traceEventLine(const TraceEvent& e)
{
    QString line = QString::number(e.t_us) + QLatin1Char(' ') + QChar::fromLatin1(e.kind)
                   + QLatin1String(" seq=") + QString::number(e.seq);
    // An 'A' value is the pair packed by ackDecisionValue, so it is split here: 517 prints as
    // status=5 reason=duplicate.
    if (e.kind == 'A') {
        line += QLatin1String(" status=") + QString::number(e.value & 0xFF)
                + QLatin1String(" reason=") + QLatin1String(ackDecisionName(e.value >> 8));
    } else {
        line += QLatin1String(" value=") + QString::number(e.value);
        if (e.kind == 'P')
            line += QLatin1String(" stage=") + QString::fromLatin1(e.data);
    }
    // A 'P' event reaches this too, so its data appears twice, as stage text and as hexadecimal.
    if (!e.data.isEmpty())
        line += QLatin1String(" bytes=") + QString::number(e.data.size()) + QLatin1String(" hex=")
                + QString::fromLatin1(e.data.toHex(' '));
    line += QLatin1Char('\n');
    return line;
}

void writeAckTimeoutReport(const AckTimeoutRequest& request, const TraceRing& ring)
{
    const qint64 limit = AckTimeoutLimits::kFileLimitBytes;
    // The copy is bounded before any formatting: 2097152 / 18 allows 116508 events and 2097152 / 3
    // allows 699050 data bytes. More than that could not fit the file even with no header.
    const TraceSnapshot snapshot = ring.snapshotUpTo(request.mark, int(limit / kShortestLineBytes),
                                                     limit / kHexBytesPerDataByte);
    const QString header =
        ackTimeoutHeader(request.time, shortenedText(request.text), request.context, snapshot);
    const QByteArray head = header.toUtf8();

    QByteArray notes;
    if (request.replaced > 0)
        notes += QStringLiteral("REPORTS: this report replaced %1 earlier time-out reports that "
                                "were not yet written; at most one report is written per %2 ms.\n")
                     .arg(request.replaced)
                     .arg(AckTimeoutLimits::kMinIntervalMs)
                     .toUtf8();

    // The newest events that fit, taken from the end.
    const qint64 room = limit - head.size() - notes.size() - kOmissionLineReserve;
    // Sizes are measured on the UTF-8 lines, not on the QString lengths, because the limit is in
    // bytes. If the header leaves no room, the first line already fails the test and the report
    // has no events.
    QList<QByteArray> newestFirst;
    qint64 used = 0;
    for (qsizetype i = snapshot.events.size() - 1; i >= 0; --i) {
        QByteArray line = traceEventLine(snapshot.events.at(i)).toUtf8();
        // Stopping at the first line that does not fit, instead of skipping it, keeps the printed
        // events an unbroken run up to the newest one copied.
        if (used + line.size() > room)
            break;
        used += line.size();
        newestFirst.append(std::move(line));
    }
    // Based on retainedEvents, the figure the header prints as traceEvents, so the two lines
    // agree.
    const qint64 leftOut = qint64(snapshot.retainedEvents) - newestFirst.size();
    if (leftOut > 0)
        notes += QStringLiteral("TRACE: newest %1 of %2 events shown; the %3 older ones are left "
                                "out to keep this file under %4 bytes.\n")
                     .arg(newestFirst.size())
                     .arg(snapshot.retainedEvents)
                     .arg(leftOut)
                     .arg(limit)
                     .toUtf8();

    QByteArray bytes;
    bytes.reserve(head.size() + notes.size() + used);
    bytes += head;
    bytes += notes;
    // The lines were collected newest first; walking backwards puts them in the order of the
    // snapshot again.
    for (auto it = newestFirst.crbegin(); it != newestFirst.crend(); ++it)
        bytes += *it;

    QStringList candidates;
    const QString appPath = DiagnosticPaths::applicationFile(QStringLiteral("usb-ack-timeout.log"));
    if (!appPath.isEmpty())
        candidates << appPath;
    const QString dataPath = DiagnosticPaths::appDataFile(QStringLiteral("usb-ack-timeout.log"));
    if (!dataPath.isEmpty() && dataPath != appPath)
        candidates << dataPath;

    // The first successful replace ends the function, so one report goes to one file. A refusal is
    // warned about at once, while another kind of failure just moves on to the next candidate.
    for (int i = 0; i < candidates.size(); ++i) {
        const QString& path = candidates.at(i);
        if (path == dataPath)  // the application directory is never created, only used
            QDir().mkpath(QFileInfo(path).absolutePath());
        QString error;
        bool refused = false;
        if (DiagFile::replace(path, bytes, &error, &refused)) {
            ZORVIK_LOG_WARNING(lcUsbDiag).noquote() << "[USB ACK diagnostic] saved:" << path;
            return;
        }
        if (refused)
            DiagFile::warnRefusedOnce(QStringLiteral("[USB ACK diagnostic]"), path, error);
    }
    // Reached when no candidate exists or none could be written. Only the header goes to the log,
    // and its size is put to the budget first.
    if (LogBudget::ackReport().admit(qsizetype(sizeof "[USB ACK diagnostic] unable to save trace\n ") + head.size()))
        qCWarning(lcUsbDiag).noquote() << "[USB ACK diagnostic] unable to save trace\n" << header;
}

void saveAckTimeoutDiagnostic(const QString& text, const AckTimeoutContext& context,
                              const TraceRing& ring)
{
    // Bypasses AckTimeoutWriter altogether, so neither its interval nor its replacement of waiting
    // requests applies.
    writeAckTimeoutReport(
        AckTimeoutRequest{QDateTime::currentDateTime(), text, context, ring.mark(), 0}, ring);
}

// ---- AckTimeoutWriter ---------------------------------------------------------------------------

AckTimeoutWriter::AckTimeoutWriter(const TraceRing& r) : ring(r) {}

// The thread's lambda uses this object, so it must be joined before the members are destroyed. The
// ring is held by reference and has to outlive the writer.
AckTimeoutWriter::~AckTimeoutWriter()
{
    finish();
}

void AckTimeoutWriter::submit(const QString& text, const AckTimeoutContext& context)
{
    // The mark takes no lock: this runs on the transmit worker, which must not wait for the
    // writer's copy of the ring.
    AckTimeoutRequest request{QDateTime::currentDateTime(), text, context, ring.mark(), 0};
    annotated::Locker lock(writerMutex);
    ++count.submitted;
    if (pending) {
        // The count accumulates along a chain: if A, B and C arrive before a write, B carries 1
        // and C carries 2.
        request.replaced = pending->replaced + 1;
        ++count.replaced;
    }
    pending = std::move(request);
    // While finish() runs it writes what is waiting itself, this request included.
    if (!thread && !stopping) {
        thread.reset(QThread::create([this] { run(); }));
        thread->setObjectName(QStringLiteral("usb-ack-report"));
        thread->start();
    }
    wake.wakeAll();
}

// Holds writerMutex except while waiting or writing. After each wait the loop starts over and
// checks stopping, pending and the interval again, so an early or spurious wake does no harm.
void AckTimeoutWriter::run()
{
    annotated::Locker lock(writerMutex);
    while (!stopping) {
        if (!pending) {
            wake.wait(&writerMutex.native());
            continue;
        }
        // The timer starts when a write ends: 300 ms after that, with an interval of 1000, 700 ms
        // remain. Before the first report the timer is invalid and nothing is held back.
        const qint64 due =
            sinceLastWrite.isValid() ? minIntervalMs - sinceLastWrite.elapsed() : 0;
        if (due > 0) {
            waitingForInterval = true;
            // The request stays in pending during this wait, so a newer submit() can still replace
            // it.
            wake.wait(&writerMutex.native(), QDeadlineTimer(due));
            continue;
        }
        waitingForInterval = false;
        AckTimeoutRequest request = std::move(*pending);
        // Moving from the value leaves the optional engaged; without the reset the loop would take
        // the emptied request as a new one.
        pending.reset();
        // write() locks writerMutex itself, so calling it with the lock held would deadlock.
        lock.unlock();
        write(request);
        lock.relock();
    }
    // A stop during the interval wait leaves the flag set; clearing it keeps counters() from
    // reporting a wait that has ended.
    waitingForInterval = false;
}

void AckTimeoutWriter::write(const AckTimeoutRequest& request)
{
    std::function<void()> hook;
    {
        annotated::Locker lock(writerMutex);
        // Copied under the lock but called without it, so the hook may call counters() or submit()
        // without deadlock.
        hook = beforeWrite;
    }
    if (hook)
        hook();
    writeAckTimeoutReport(request, ring);
    annotated::Locker lock(writerMutex);
    ++count.written;
    sinceLastWrite.start();
}

void AckTimeoutWriter::finish()
{
    std::unique_ptr<QThread> writer;
    {
        annotated::Locker lock(writerMutex);
        stopping = true;
        wake.wakeAll();
        // Taking the thread out under the lock lets wait() run without it; run() needs the lock to
        // see stopping and return.
        writer = std::move(thread);
    }
    // The writer ends once a report it is writing is done; what is waiting stays for us. At
    // process exit on Windows the thread may already have been ended by the system; wait()
    // then returns at once.
    if (writer)
        writer->wait();
    writer.reset();
    // A submit() during these writes sees stopping and starts no thread, leaving its request for
    // the next round. Finding the slot empty and clearing stopping happen under one lock, so no
    // request can slip in between and be stranded.
    for (;;) {
        std::optional<AckTimeoutRequest> last;
        {
            annotated::Locker lock(writerMutex);
            last.swap(pending);
            if (!last) {
                stopping = false;
                return;
            }
        }
        write(*last);
    }
}

AckTimeoutWriter::Counters AckTimeoutWriter::counters() const
{
    annotated::Locker lock(writerMutex);
    Counters c = count;
    c.waitingForInterval = waitingForInterval;
    // True while a thread object is held, even if that thread is only waiting; finish() makes it
    // false before the join.
    c.threadRunning = thread != nullptr;
    return c;
}

void AckTimeoutWriter::setMinIntervalForTesting(qint64 ms)
{
    annotated::Locker lock(writerMutex);
    minIntervalMs = ms;
    // A writer in its timed wait would otherwise sleep out the old interval; waking makes it
    // compute the remaining time anew.
    wake.wakeAll();
}

void AckTimeoutWriter::setBeforeWriteForTesting(std::function<void()> hook)
{
    annotated::Locker lock(writerMutex);
    // Applies from the next write; one that has already copied its hook keeps the old one.
    beforeWrite = std::move(hook);
}

} // namespace usbdev::diagnostics
