// The command channel: the synchronous command with its nested event loop, the polled reader of
// IN 0x82 and the IN 0x82 stream parser that feeds the device's dispatch.
#include "usbdevice/command_channel.h"

#include "usbdevice/usbdevice.h"

#include "common/le_bytes.h"

#include <QEventLoop>
#include <QTimer>

namespace usbdev {

namespace {

using drivers::lastError;
using drivers::setLastError;
namespace err = drivers::err;

// Sends commands and waits for their replies in a nested event loop, and separately polls IN 0x82
// with one overlapped read at a time, cutting the received bytes into packets for the device's
// dispatch. A reply or a cancellation reaches the waiting command through endWait. commandMutex
// admits one command at a time, commandWaitMutex guards the wait record, and commandReadMutex
// guards the read and the receive buffer. A read error sticks until restart clears it.
constexpr unsigned char kLegacyInEndpoint = 0x82;

} // namespace

CommandChannel::CommandChannel(usbdevice& owner, const UsbLink& openLink)
    : device(owner),
      link(openLink)
{
}

// ---- The synchronous command -------------------------------------------------------------------

bool CommandChannel::sendSync(unsigned char code, const QByteArray& request, QByteArray& reply, int timeoutMs)
{
    // A second command is refused with Busy instead of waiting its turn: a call made from inside
    // the nested event loop would wait for a command that cannot end before the call returns.
    if (!commandMutex.tryLock()) {
        setLastError(err::Busy);
        return false;
    }

    bool replied = false;
    bool cancelled = false;
    uint32_t lostError = 0;
    bool written = false;
    uint32_t writeError = 0;
    {
        QEventLoop loop;
        QTimer timer;
        timer.setSingleShot(true);
        // The time-out is a lower bound for the caller: a coarse timer may fire early.
        timer.setTimerType(Qt::PreciseTimer);
        QObject::connect(&timer, &QTimer::timeout, &loop, &QEventLoop::quit);
        {
            // Published before the write, so that a reply faster than the write's return counts.
            annotated::Locker wait(commandWaitMutex);
            commandWait = SyncCommandWait{};
            commandWait.loop = &loop;
            commandWait.code = code;
        }

        written = device.WriteCommand(request);
        // Saved at once, since later calls may overwrite the last error before it is handed to the
        // caller below.
        writeError = lastError();
        if (written) {
            // A negative time-out starts no timer, so only a reply or a cancellation ends the
            // wait.
            if (timeoutMs >= 0)
                timer.start(timeoutMs);
            bool ended = false;
            {
                annotated::Locker wait(commandWaitMutex);
                ended = commandWait.replied || commandWait.cancelled;
            }
            // An end reported meanwhile has already posted its quit, which exec() delivers.
            if (!ended)
                loop.exec();
        }

        // From here on nothing reaches this loop: the ends of the wait check `loop` under the
        // same lock, and a quit still queued goes with the loop.
        annotated::Locker wait(commandWaitMutex);
        replied = commandWait.replied;
        cancelled = commandWait.cancelled;
        lostError = commandWait.lostError;
        // After a plain time-out the caller's buffer is left as it was.
        if (replied)
            reply = commandWait.reply;
        // Clears the loop pointer while the loop still exists, so a late endWait finds no wait and
        // returns.
        commandWait = SyncCommandWait{};
    }
    commandMutex.unlock();

    if (!written) {
        setLastError(writeError);
        return false;
    }
    // A cancellation wins over a reply that has also arrived: the reply is emptied and the command
    // counts as failed.
    if (replied && cancelled)
        reply.clear();
    if (cancelled && lostError != 0)
        setLastError(lostError);
    return replied && !cancelled;
}

// Reports a reply or a cancellation to the waiting command and does nothing when there is none. A
// cancellation ignores code and response.
void CommandChannel::endWait(bool cancelled, unsigned char code, const QByteArray* response, uint32_t lostError)
{
    annotated::Locker wait(commandWaitMutex);
    QEventLoop* loop = commandWait.loop;
    if (!loop)
        return;
    if (cancelled) {
        commandWait.cancelled = true;
        // Only the first loss error is kept, so later ones do not hide the cause.
        if (lostError != 0 && commandWait.lostError == 0)
            commandWait.lostError = lostError;
    } else {
        // Only the first reply with the command's own code answers it.
        if (commandWait.replied || !response || code != commandWait.code || response->isEmpty())
            return;
        commandWait.replied = true;
        commandWait.reply = *response;
    }
    // Posted while the lock keeps the loop alive; the waiting thread quits it from inside exec().
    QMetaObject::invokeMethod(loop, [loop] { loop->quit(); }, Qt::QueuedConnection);
}

// ---- The polled IN 0x82 reader -----------------------------------------------------------------

int CommandChannel::latchReadError(quint32 error)
{
    // Later reads return this error without touching the pipe until restart clears it. The -1 lets
    // callers return the result directly.
    commandReadError = error;
    setLastError(error);
    return -1;
}

int CommandChannel::read(unsigned long waitMs)
{
    annotated::Locker lock(commandReadMutex);
    const drivers::InterfaceHandle iface = link.winUsbHandle.load();
    if (!link.synchronousTx.load() || link.cancelRequested.load() || !iface) {
        setLastError(err::OperationAborted);
        return -1;
    }
    const quint8 legacyIn = link.pipeIds.load().legacyIn;
    if (!legacyIn)
        return 0;
    if (commandReadError) {
        setLastError(commandReadError);
        return -1;
    }
    if (!commandRead.event) {
        commandRead.event = drivers::createEvent();
        if (!commandRead.event)
            return latchReadError(lastError() ? lastError() : quint32(err::ReadFault));
    }

    const drivers::DriverTable& ops = link.ops;
    bool completedAtOnce = false;
    if (!commandReadPending) {
        const drivers::EventHandle event = commandRead.event;
        commandRead = drivers::Overlapped{};
        commandRead.event = event;
        drivers::resetEvent(event);
        uint32_t count = 0;
        if (ops.readPipe(iface, legacyIn, commandReadBuffer, kCommandReadSize, &count, &commandRead)) {
            commandReadPending = true;
            completedAtOnce = true;
        } else if (lastError() == err::IoPending) {
            commandReadPending = true;
        } else {
            return latchReadError(lastError() ? lastError() : quint32(err::ReadFault));
        }
    }

    if (!completedAtOnce) {
        const uint32_t wait = ops.waitRead(commandRead.event, uint32_t(waitMs));
        if (wait == drivers::kWaitTimeout)
            return 0;
        if (wait == drivers::kWaitFailed)
            return latchReadError(lastError() ? lastError() : quint32(err::ReadFault));
        if (wait != drivers::kWaitObject0)
            return latchReadError(err::ReadFault);
    }

    uint32_t count = 0;
    if (ops.getOverlappedResultRead(iface, &commandRead, &count, false)) {
        commandReadPending = false;
        if (count > uint32_t(kCommandReadSize))
            return latchReadError(err::InvalidData);
        if (count == 0)
            return 0;
        parse(commandReadBuffer, count);
        return 1;
    }
    const uint32_t error = lastError();
    if (error == err::IoIncomplete)
        return 0;
    commandReadPending = false;
    if (error == err::OperationAborted && link.cancelRequested.load()) {
        setLastError(err::OperationAborted);
        return -1;
    }
    return latchReadError(error ? error : quint32(err::ReadFault));
}

bool CommandChannel::claimFailureReport()
{
    // exchange returns the old value, so only the first caller after a restart gets true and
    // reports the failure.
    return !commandReadFailureReported.exchange(true);
}

void CommandChannel::cancelReadLocked(bool closeEvent)
{
    if (commandReadPending) {
        const drivers::InterfaceHandle iface = link.winUsbHandle.load();
        uint32_t count = 0;
        if (!link.ops.getOverlappedResultRead(iface, &commandRead, &count, false)
            && lastError() == err::IoIncomplete) {
            link.ops.cancelIo(link.deviceHandle.load(), &commandRead);
            link.ops.getOverlappedResultRead(iface, &commandRead, &count, true);
        }
        commandReadPending = false;
    }
    if (closeEvent && commandRead.event) {
        drivers::closeEvent(commandRead.event);
        commandRead = drivers::Overlapped{};
    }
}

void CommandChannel::cancelRead(bool closeEvent)
{
    annotated::Locker lock(commandReadMutex);
    cancelReadLocked(closeEvent);
}

void CommandChannel::restart()
{
    annotated::Locker lock(commandReadMutex);
    // Cancels the old read before the error is cleared, so its outcome cannot count against the
    // new start. Buffered bytes are kept.
    cancelReadLocked(true);
    commandReadError = 0;
    commandReadFailureReported.store(false);
}

// ---- IN 0x82 bytes -----------------------------------------------------------------------------

void CommandChannel::parse(const unsigned char* p, unsigned long n)
{
    if (!p || n == 0)
        return;

    const QByteArray bytes(reinterpret_cast<const char*>(p), static_cast<qsizetype>(n));
    device.recordTrace('R', 0, kLegacyInEndpoint, bytes);
    device.noteRxLength(n, kLegacyInEndpoint);
    // Transfers need not match packet borders, so an incomplete packet stays in the buffer until
    // later bytes complete it.
    commandRxBuffer.append(bytes);

    const auto dropFront = [this](qsizetype count, const char* reason) {
        device.noteRxDiscard(commandRxBuffer.left(count), kLegacyInEndpoint, QString::fromLatin1(reason), false);
        commandRxBuffer.remove(0, count);
    };

    // Three bytes are the two sync bytes and the code, the least needed to choose how the size is
    // found.
    while (commandRxBuffer.size() >= 3) {
        const QByteArray& b = commandRxBuffer;
        if (static_cast<quint8>(b[0]) != protocol::kSync0 || static_cast<quint8>(b[1]) != protocol::kSync1) {
            qsizetype k = 1;
            const qsizetype lastStart = b.size() - 2;
            while (k <= lastStart &&
                   !(static_cast<quint8>(b[k]) == protocol::kSync0 && static_cast<quint8>(b[k + 1]) == protocol::kSync1))
                ++k;
            // With no sync pair found, all but the last two bytes are dropped, because the final
            // byte may be the first half of a pair. Four such bytes lose two. At least one byte
            // goes each time, so the loop moves on.
            if (k > lastStart)
                k = lastStart;
            dropFront(k, "sync_mismatch");
            continue;
        }

        const quint8 code = static_cast<quint8>(b[2]);
        int size;
        if (code == protocol::cmd::TxAck) {
            if (b.size() < 9)
                break;
            size = protocol::txAckPacketSize(le::read16(b, 3));
            if (size < 0) {
                // Only one byte is dropped, because the sync pair may have been chance and a real
                // packet may start right behind it.
                dropFront(1, "invalid_ack_length");
                continue;
            }
        } else if (protocol::hasExtendedControlHeader(code)) {
            if (b.size() < 5)
                break;
            size = protocol::extendedControlResponseSize(code, le::read16(b, 3));
            if (size < 0) {
                dropFront(1, "unknown_command");
                continue;
            }
        } else {
            size = protocol::controlResponseSize(code);
            if (size < 0) {
                dropFront(1, "unknown_command");
                continue;
            }
        }

        if (b.size() < size)
            break;
        const QByteArray packet = b.left(size);
        // Removed before dispatch, so the buffer already starts at the next packet while the
        // handler runs.
        commandRxBuffer.remove(0, size);
        device.dispatchResponse(packet, kLegacyInEndpoint);
    }
}

QByteArray CommandChannel::takeBufferedBytes()
{
    QByteArray residual;
    annotated::Locker lock(commandReadMutex);
    // Hands the unparsed rest to the caller and leaves the buffer empty.
    residual.swap(commandRxBuffer);
    return residual;
}

void CommandChannel::whileReaderHeld(const std::function<void()>& work)
{
    // No read, cancel or restart can run during work, which in turn must not call members here
    // that take this mutex.
    annotated::Locker lock(commandReadMutex);
    work();
}

CommandChannel::ReadState CommandChannel::readState() const
{
    ReadState state;
    // One hold of the lock makes the error, the pending flag and the byte count belong to the same
    // moment. The report flag is atomic and can change without the lock.
    annotated::Locker lock(commandReadMutex);
    state.error = commandReadError;
    state.pending = commandReadPending;
    state.failureReported = commandReadFailureReported.load();
    state.bufferedBytes = int(commandRxBuffer.size());
    return state;
}

} // namespace usbdev
