// The command channel: command writes to OUT 0x02, the synchronous command with its nested event
// loop, and the polled reader of IN 0x82 that takes over from the IN 0x82 worker once
// synchronous transmission has begun.
#include "usbdevice/usbdevice.h"

#include "usbdevice/usb_logging.h"

#include <QEventLoop>
#include <QMutexLocker>
#include <QTimer>

namespace {

using usbplat::lastError;
using usbplat::setLastError;
namespace err = usbplat::err;

qint64 readLe64(const unsigned char* p)
{
    quint64 value = 0;
    for (int i = 7; i >= 0; --i)
        value = (value << 8) | p[i];
    return qint64(value);
}

} // namespace

bool usbdevice::WriteCommand(const unsigned char* data, unsigned long length)
{
    const quint8 commandOut = pipeIds.load().commandOut;
    if (!commandOut)
        return false;
    const bool written = WriteToBulkEndpoint(commandOut, data, length);
    if (data && length > 2 && written && data[0] == protocol::kSync0 && data[1] == protocol::kSync1) {
        // The receive side widens batch times against the host time of the read-device command
        // and stamps frames with the channel of the open-CAN command.
        if (data[2] == protocol::cmd::ReadDevice && length > 10)
            hostTimeBaseUs.exchange(readLe64(data + 3));
        else if (data[2] == protocol::cmd::OpenCan && length > 4)
            openCanParamByte.exchange(qint32(data[4]));
    }
    return written;
}

bool usbdevice::WriteCommand(const QByteArray& command)
{
    return WriteCommand(reinterpret_cast<const unsigned char*>(command.constData()),
                        static_cast<unsigned long>(command.size()));
}

bool usbdevice::SendCommandSync(unsigned char code, const QByteArray& request, QByteArray& reply, int timeoutMs)
{
    if (!commandMutex.tryLock()) {
        setLastError(err::Busy);
        return false;
    }

    bool replied = false;
    bool cancelled = false;
    bool written = false;
    uint32_t writeError = 0;
    {
        QEventLoop loop;
        QTimer timer;
        timer.setSingleShot(true);
        // The time-out is a lower bound for the caller: a coarse timer may fire early.
        timer.setTimerType(Qt::PreciseTimer);
        connect(&timer, &QTimer::timeout, &loop, &QEventLoop::quit);
        {
            // Published before the write, so that a reply faster than the write's return counts.
            QMutexLocker wait(&commandWaitMutex);
            commandWait = SyncCommandWait{};
            commandWait.loop = &loop;
            commandWait.code = code;
        }

        written = WriteCommand(request);
        writeError = lastError();
        if (written) {
            if (timeoutMs >= 0)
                timer.start(timeoutMs);
            bool ended = false;
            {
                QMutexLocker wait(&commandWaitMutex);
                ended = commandWait.replied || commandWait.cancelled;
            }
            // An end reported meanwhile has already posted its quit, which exec() delivers.
            if (!ended)
                loop.exec();
        }

        // From here on nothing reaches this loop: the ends of the wait check `loop` under the
        // same lock, and a quit still queued goes with the loop.
        QMutexLocker wait(&commandWaitMutex);
        replied = commandWait.replied;
        cancelled = commandWait.cancelled;
        if (replied)
            reply = commandWait.reply;
        commandWait = SyncCommandWait{};
    }
    commandMutex.unlock();

    if (!written) {
        setLastError(writeError);
        return false;
    }
    if (replied && cancelled)
        reply.clear();
    return replied && !cancelled;
}

void usbdevice::endSyncCommandWait(bool cancelled, unsigned char code, const QByteArray* response)
{
    QMutexLocker wait(&commandWaitMutex);
    QEventLoop* loop = commandWait.loop;
    if (!loop)
        return;
    if (cancelled) {
        commandWait.cancelled = true;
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

int usbdevice::latchCommandReadError(quint32 error)
{
    commandReadError = error;
    setLastError(error);
    return -1;
}

int usbdevice::readCommandResponses(unsigned long waitMs)
{
    QMutexLocker lock(&commandReadMutex);
    const usbplat::InterfaceHandle iface = winUsbHandle.load();
    if (!synchronousTx.load() || cancelRequested.load() || !iface) {
        setLastError(err::OperationAborted);
        return -1;
    }
    const quint8 legacyIn = pipeIds.load().legacyIn;
    if (!legacyIn)
        return 0;
    if (commandReadError) {
        setLastError(commandReadError);
        return -1;
    }
    if (!commandRead.event) {
        commandRead.event = usbplat::createEvent();
        if (!commandRead.event)
            return latchCommandReadError(lastError() ? lastError() : quint32(err::ReadFault));
    }

    bool completedAtOnce = false;
    if (!commandReadPending) {
        const usbplat::EventHandle event = commandRead.event;
        commandRead = usbplat::Overlapped{};
        commandRead.event = event;
        usbplat::resetEvent(event);
        uint32_t count = 0;
        if (DriverTable.readPipe(iface, legacyIn, commandReadBuffer, kCommandReadSize, &count, &commandRead)) {
            commandReadPending = true;
            completedAtOnce = true;
        } else if (lastError() == err::IoPending) {
            commandReadPending = true;
        } else {
            return latchCommandReadError(lastError() ? lastError() : quint32(err::ReadFault));
        }
    }

    if (!completedAtOnce) {
        const uint32_t wait = DriverTable.waitRead(commandRead.event, uint32_t(waitMs));
        if (wait == usbplat::kWaitTimeout)
            return 0;
        if (wait == usbplat::kWaitFailed)
            return latchCommandReadError(lastError() ? lastError() : quint32(err::ReadFault));
        if (wait != usbplat::kWaitObject0)
            return latchCommandReadError(err::ReadFault);
    }

    uint32_t count = 0;
    if (DriverTable.getOverlappedResultRead(iface, &commandRead, &count, false)) {
        commandReadPending = false;
        if (count > uint32_t(kCommandReadSize))
            return latchCommandReadError(err::InvalidData);
        if (count == 0)
            return 0;
        processCmdResponse(commandReadBuffer, count);
        return 1;
    }
    const uint32_t error = lastError();
    if (error == err::IoIncomplete)
        return 0;
    commandReadPending = false;
    if (error == err::OperationAborted && cancelRequested.load()) {
        setLastError(err::OperationAborted);
        return -1;
    }
    return latchCommandReadError(error ? error : quint32(err::ReadFault));
}

bool usbdevice::pollCommandResponses(unsigned long waitMs)
{
    if (!synchronousTx.load() || cancelRequested.load() || !isInterfaceOpen())
        return false;
    const int result = readCommandResponses(waitMs);
    if (result == -1) {
        const uint32_t error = lastError();
        if (!cancelRequested.load() && !commandReadFailureReported.exchange(true)) {
            qCWarning(lcUsbCmd) << "[USB 0x82] read stopped after I/O error:" << error << "; reconnect required";
            emit usbDisconnected(error);
        }
        setLastError(error);
    }
    return result == 1;
}

void usbdevice::cancelCommandReadLocked(bool closeEvent)
{
    if (commandReadPending) {
        const usbplat::InterfaceHandle iface = winUsbHandle.load();
        uint32_t count = 0;
        if (!DriverTable.getOverlappedResultRead(iface, &commandRead, &count, false)
            && lastError() == err::IoIncomplete) {
            DriverTable.cancelIo(deviceHandle.load(), &commandRead);
            DriverTable.getOverlappedResultRead(iface, &commandRead, &count, true);
        }
        commandReadPending = false;
    }
    if (closeEvent && commandRead.event) {
        usbplat::closeEvent(commandRead.event);
        commandRead = usbplat::Overlapped{};
    }
}

void usbdevice::cancelCommandRead(bool closeEvent)
{
    QMutexLocker lock(&commandReadMutex);
    cancelCommandReadLocked(closeEvent);
}

void usbdevice::finishCommandRead()
{
    cancelCommandRead(false);
}
