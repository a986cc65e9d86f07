// "usb-ack-timeout.log": the latest acknowledgement time-out with the trace ring, replaced as a
// whole by each report.
//
// The deadline check runs on the transmit worker, so the report is only requested there
// (AckTimeoutWriter::submit, constant time) and written by a writer thread of its own: at most
// one report per kMinIntervalMs, a newer request replacing one still waiting (the report says how
// many it replaced). The file is kept under kFileLimitBytes by printing only the newest trace
// events that fit.
#pragma once

#include "usbdevice/diagnostics/trace_ring.h"

#include "common/thread_annotations.h"

#include <QDateTime>
#include <QElapsedTimer>
#include <QMutex>
#include <QString>
#include <QWaitCondition>

#include <functional>
#include <memory>
#include <optional>

class QThread;

namespace usbdev::diagnostics {

// Device state printed in the report header, read by the caller without a lock.
struct AckTimeoutContext {
    bool RX81Running = false;
    quint64 RX81Bytes = 0;
    qint32 fragmentBytes = 0;
    quint64 ACK81 = 0;
    quint64 ACK82 = 0;
    quint32 lastAck = 0;   // seq bits 0-15, status 16-23, endpoint 24-31
    quint64 OUTRecoveryAttempts = 0;
    quint64 OUTRecoveryFailures = 0;
    bool OUTPipeResetPending = false;
    bool deviceRecoveryNeeded = false;
};

// Everything a report needs, captured when the time-out is found.
struct AckTimeoutRequest {
    QDateTime time;      // local time of the request, printed in the header
    QString text;        // the caller's description of the frames that timed out
    AckTimeoutContext context;
    TraceMark mark;      // the trace up to this point is printed
    quint64 replaced = 0;  // earlier requests this one replaced before they were written
};

struct AckTimeoutLimits {
    // The whole report file stays under this size.
    static constexpr qint64 kFileLimitBytes = 2 * 1024 * 1024;
    // The caller's description is shortened to this many bytes (at a line end) first.
    static constexpr qint64 kTextLimitBytes = 256 * 1024;
    // Reports are written at most this often; requests in between replace each other.
    static constexpr qint64 kMinIntervalMs = 1000;
};

// Writes one report now on the calling thread: copies the newest events of the ring up to the
// request's mark that fit the file limit, then commits the report over the application
// directory's file, or else the per-user data directory's. Never fails visibly.
void writeAckTimeoutReport(const AckTimeoutRequest& request, const TraceRing& ring);

// A request made now and written at once, on the calling thread.
void saveAckTimeoutDiagnostic(const QString& text, const AckTimeoutContext& context,
                              const TraceRing& ring);

// The header for a snapshot, without the trace lines. Exposed for the logger fallback and for
// tests.
QString ackTimeoutHeader(const QDateTime& time, const QString& text,
                         const AckTimeoutContext& context, const TraceSnapshot& snapshot);
QString traceEventLine(const TraceEvent& event);

// The device's writer of time-out reports.
class AckTimeoutWriter {
public:
    explicit AckTimeoutWriter(const TraceRing& ring);
    ~AckTimeoutWriter();  // finish()
    AckTimeoutWriter(const AckTimeoutWriter&) = delete;
    AckTimeoutWriter& operator=(const AckTimeoutWriter&) = delete;

    // Records the request and returns without touching a file: captures the time, the ring's
    // mark and the caller's data, replaces a request still waiting, and wakes the writer thread
    // (started on the first request after a finish()).
    void submit(const QString& text, const AckTimeoutContext& context);

    // Waits for a report being written, writes the one still waiting on the calling thread at
    // once (the interval does not hold it back) and ends the writer thread. Called at close and
    // at process exit; a later submit() starts a new writer thread.
    void finish();

    struct Counters {
        quint64 submitted = 0;
        quint64 written = 0;
        quint64 replaced = 0;   // requests replaced by newer ones before they were written
        bool waitingForInterval = false;  // the writer holds a request back for the interval
        bool threadRunning = false;
    };
    Counters counters() const;

    // Tests: a different interval; a function run on the writing thread just before each
    // report is written (to make writing slow or to observe it).
    void setMinIntervalForTesting(qint64 ms);
    void setBeforeWriteForTesting(std::function<void()> hook);

private:
    void run();
    void write(const AckTimeoutRequest& request);

    const TraceRing& ring;
    // Guards every member below. Never held while a report is formatted or written, nor while the
    // ring's traceMutex is taken. A leaf lock.
    mutable annotated::Mutex<QMutex> writerMutex;
    QWaitCondition wake;  // a request arrived, finish() began or the interval changed
    std::optional<AckTimeoutRequest> pending ZORVIK_GUARDED_BY(writerMutex);
    std::unique_ptr<QThread> thread ZORVIK_GUARDED_BY(writerMutex);
    bool stopping ZORVIK_GUARDED_BY(writerMutex) = false;
    bool waitingForInterval ZORVIK_GUARDED_BY(writerMutex) = false;
    // Invalid until the first report of this object.
    QElapsedTimer sinceLastWrite ZORVIK_GUARDED_BY(writerMutex);
    qint64 minIntervalMs ZORVIK_GUARDED_BY(writerMutex) = AckTimeoutLimits::kMinIntervalMs;
    std::function<void()> beforeWrite ZORVIK_GUARDED_BY(writerMutex);
    Counters count ZORVIK_GUARDED_BY(writerMutex);
};

} // namespace usbdev::diagnostics
