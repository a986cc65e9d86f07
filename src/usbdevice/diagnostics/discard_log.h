// Accounting of received bytes that had to be thrown away, "usb-rx-discard.log", and the receive
// report printed at close.
#pragma once

#include "common/thread_annotations.h"

#include <QByteArray>
#include <QMutex>
#include <QString>

namespace usbdev::diagnostics {

class DiscardLog {
public:
    // A device that keeps sending garbage must not fill the disk: the file never grows past this
    // size; once an event does not fit, discards are still counted but no longer written.
    static constexpr qint64 kFileLimitBytes = 16 * 1024 * 1024;
    // Most of the saved file one close report writes to the logger; older lines are left out.
    static constexpr qint64 kReplayLimitBytes = 1024 * 1024;

    // First candidate: applicationFile("usb-rx-discard.log") at construction.
    DiscardLog();
    explicit DiscardLog(const QString& rxDiscardLogPath);

    // Counts the bytes (close residual or parser discard), numbers the event and writes it in
    // lines of at most 256 bytes. The first successful save of the object truncates the file and
    // carries a header; later saves append, until an event would take the file past
    // kFileLimitBytes (one warning, then events are only counted). Empty data does nothing.
    void noteRxDiscard(const QByteArray& data, quint8 endpoint, const QString& reason,
                       bool closeResidual);

    // The close report from the discard-accounting step on: last acknowledgement, last complete
    // batch, discard totals and the discard lines saved since the previous report (at most their
    // last kReplayLimitBytes, starting at a line), within the replay's log budget
    // (LogBudget::discardReplay). The caller reads the two write values under
    // its writeMutex and releases it before calling. Printed once per batch of discards.
    void reportReceiveDiagnostics(quint32 lastAck, qint32 lastSuccessfulWriteSeq,
                                  quint32 lastWriteFrameCount);

    struct Counters {
        quint64 parserDiscardBytes;
        quint64 closeResidualBytes;
        quint64 discardRecordCount;
        bool discardLogStarted;
        bool closeReportDone;
        QString rxDiscardLogPath;
    };
    Counters counters() const;

private:
    // Guards every member below and the discard file, for a whole noteRxDiscard or close report
    // (file work included), so events are numbered, counted and written in one order. Taken after
    // openMutex (stop recording residual bytes) or commandReadMutex (polled IN 0x82 parsing), and
    // never while writeMutex is held; nothing is taken while it is held.
    mutable annotated::Mutex<QMutex> discardMutex;
    quint64 parserDiscardBytes ZORVIK_GUARDED_BY(discardMutex) = 0;
    quint64 closeResidualBytes ZORVIK_GUARDED_BY(discardMutex) = 0;
    quint64 discardRecordCount ZORVIK_GUARDED_BY(discardMutex) = 0;
    bool discardLogStarted ZORVIK_GUARDED_BY(discardMutex) = false;
    bool closeReportDone ZORVIK_GUARDED_BY(discardMutex) = false;
    QString rxDiscardLogPath ZORVIK_GUARDED_BY(discardMutex);
    // An event did not fit; the limit warning has been logged.
    bool fileFull ZORVIK_GUARDED_BY(discardMutex) = false;
    // Offset up to which a close report has replayed the file.
    qint64 reportedFileBytes ZORVIK_GUARDED_BY(discardMutex) = 0;
};

} // namespace usbdev::diagnostics
