// The device's command channel: the one synchronous command of the process with its wait for the
// reply, and the polled reader of IN 0x82, which takes the pipe over from the IN 0x82 worker once
// synchronous transmission has begun, with the IN 0x82 bytes not yet forming a packet.
//
// The command writes themselves go through the device (usbdevice::WriteCommand, under its
// commandWriteMutex); the packets read here go to the device's dispatch, which raises its
// signals. The channel reads the open interface from the device's UsbLink without a lock.
//
// Lock order inside the channel (never taken in the reverse direction):
//   commandMutex -> the command write's locks -> commandWaitMutex
//   commandReadMutex -> the dispatch's locks (discardMutex, traceMutex, ackTimeMutex, and what the
//     directly connected receivers of the device's signals take) -> commandWaitMutex
#pragma once

#include "usbdevice/usb_link.h"

#include "common/thread_annotations.h"

#include <QByteArray>
#include <QMutex>

#include <functional>

class QEventLoop;

namespace usbdev {
class usbdevice;

class CommandChannel {
public:
    static constexpr int kCommandReadSize = 64;

    // The polled reader at one instant.
    struct ReadState {
        quint32 error = 0;            // the latched read failure, 0 when none
        bool pending = false;         // a read is in flight
        bool failureReported = false; // the latched failure has been reported
        int bufferedBytes = 0;        // IN 0x82 bytes not yet forming a packet
    };

    CommandChannel(usbdevice& device, const UsbLink& link);

    CommandChannel(const CommandChannel&) = delete;
    CommandChannel& operator=(const CommandChannel&) = delete;

    // ---- The synchronous command -----------------------------------------------------------
    // Writes `request` and waits on a nested event loop for the reply with `code`. Only one in the
    // process at a time: a concurrent caller fails at once with err::Busy.
    bool sendSync(unsigned char code, const QByteArray& request, QByteArray& reply, int timeoutMs);
    // Ends the synchronous command's wait: cancelled, or answered by `response` when `code` is
    // the command's own. Any thread; nothing happens when no command waits. A wait cancelled
    // because the adapter was lost carries its error (lostError, nonzero), which sendSync leaves
    // as its last error: the caller can tell the loss from a refusal before anyone else has
    // handled it.
    void endWait(bool cancelled, unsigned char code, const QByteArray* response, uint32_t lostError = 0);

    // ---- The polled IN 0x82 reader ---------------------------------------------------------
    // 1 = bytes were parsed, 0 = nothing yet, -1 = failure (last error set). A failure other than
    // a cancellation is latched: every later read fails with it until the reader is restarted.
    int read(unsigned long waitMs);
    // True for the first caller after a latched failure: that caller reports it.
    bool claimFailureReport();
    // Cancels and collects a read in flight; closeEvent also releases the read's event.
    void cancelRead(bool closeEvent);
    // A fresh reader for synchronous transmission: no read, no event, no latched failure.
    void restart();

    // ---- IN 0x82 bytes ---------------------------------------------------------------------
    // Appends bytes read from IN 0x82 and dispatches every whole packet; bytes that cannot start
    // one are discarded. The IN 0x82 worker calls it before synchronous transmission, the polled
    // reader (under commandReadMutex) afterwards.
    void parse(const unsigned char* p, unsigned long n);
    // Empties the buffer once no reader runs (the close), returning what it held.
    QByteArray takeBufferedBytes();

    // Runs `work` with the polled reader kept out (the device changes its operation table).
    void whileReaderHeld(const std::function<void()>& work);
    ReadState readState() const;

private:
    // The device's lock declarations name the locks below to state the order between them.
    friend class usbdevice;

    int latchReadError(quint32 error) ZORVIK_REQUIRES(commandReadMutex);
    void cancelReadLocked(bool closeEvent) ZORVIK_REQUIRES(commandReadMutex);

    usbdevice& device;
    const UsbLink& link;

    // commandMutex: one synchronous command in the process at a time (tried, never waited for).
    // Held across the nested event loop; nothing is taken after it by sendSync itself except what
    // the write takes (commandWriteMutex and its followers) and commandWaitMutex.
    annotated::Mutex<QMutex> commandMutex;
    // commandWaitMutex guards commandWait, the synchronous command's wait as the threads that end
    // it see it. Taken after commandMutex and after any lock held where replies are dispatched
    // (commandReadMutex and the receive side's); nothing is taken after it but Qt's own lock for
    // posting to the waiting loop.
    annotated::Mutex<QMutex> commandWaitMutex;
    struct SyncCommandWait {
        QEventLoop* loop = nullptr; // null: no command waits; cleared before the loop goes
        unsigned char code = 0;
        bool replied = false;
        bool cancelled = false;
        uint32_t lostError = 0; // the disconnection that cancelled the wait, if one did
        QByteArray reply;
    } commandWait ZORVIK_GUARDED_BY(commandWaitMutex);

    // commandReadMutex guards the read state below and commandRxBuffer while the polled reader
    // owns it. May be followed by discardMutex, traceMutex, ackTimeMutex (parsing and dispatch
    // run inside it), by whatever directly connected receivers of the dispatch signals take (the
    // transport session's pendingMutex, the session's state mutex) and by commandWaitMutex.
    mutable annotated::Mutex<QMutex> commandReadMutex ZORVIK_ACQUIRED_BEFORE(commandWaitMutex);
    drivers::Overlapped commandRead ZORVIK_GUARDED_BY(commandReadMutex);
    unsigned char commandReadBuffer[kCommandReadSize] ZORVIK_GUARDED_BY(commandReadMutex) = {};
    bool commandReadPending ZORVIK_GUARDED_BY(commandReadMutex) = false;
    quint32 commandReadError ZORVIK_GUARDED_BY(commandReadMutex) = 0;
    // Set once the latched failure has been reported; test-and-set outside the read lock.
    std::atomic<bool> commandReadFailureReported{false};
    // IN 0x82 bytes not yet forming a packet: used by the IN 0x82 worker before synchronous
    // transmission, by the polled reader under commandReadMutex afterwards, emptied by the close
    // under commandReadMutex once the worker has been joined. Not marked as guarded: the worker's
    // use needs no lock, because nothing else touches the buffer while it runs.
    QByteArray commandRxBuffer;
};

} // namespace usbdev
