// The device's side of the command channel: command writes to OUT 0x02 with the time base they
// set, and the entry points of the synchronous command and the polled IN 0x82 reader
// (command_channel.cpp), with the one-time report of a failed read.
#include "usbdevice/usbdevice.h"

#include "usbdevice/usb_logging.h"

#include "common/le_bytes.h"

namespace usbdev {

namespace {

using drivers::lastError;
using drivers::setLastError;
namespace err = drivers::err;

} // namespace

bool usbdevice::WriteCommand(const unsigned char* data, unsigned long length)
{
    const quint8 commandOut = link.pipeIds.load().commandOut;
    if (!commandOut)
        return false;
    const bool written = WriteToBulkEndpoint(commandOut, data, length);
    if (data && length > 2 && written && data[0] == protocol::kSync0 && data[1] == protocol::kSync1) {
        // The receive side widens batch times against the host time of the read-device command
        // and stamps frames with the channel of the open-CAN command.
        if (data[2] == protocol::cmd::ReadDevice && length > 10)
            hostTimeBaseUs.exchange(qint64(le::read64(data + 3)));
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
    return commands.sendSync(code, request, reply, timeoutMs);
}

int usbdevice::readCommandResponses(unsigned long waitMs)
{
    return commands.read(waitMs);
}

bool usbdevice::pollCommandResponses(unsigned long waitMs)
{
    if (!link.synchronousTx.load() || link.cancelRequested.load() || !isInterfaceOpen())
        return false;
    const int result = commands.read(waitMs);
    if (result == -1) {
        const uint32_t error = lastError();
        if (!link.cancelRequested.load() && commands.claimFailureReport()) {
            ZORVIK_LOG_WARNING(lcUsbCmd) << "[USB 0x82] read stopped after I/O error:" << error << "; reconnect required";
            emit usbDisconnected(error);
        }
        setLastError(error);
    }
    return result == 1;
}

void usbdevice::cancelCommandRead(bool closeEvent)
{
    commands.cancelRead(closeEvent);
}

void usbdevice::finishCommandRead()
{
    commands.cancelRead(false);
}

void usbdevice::processCmdResponse(const unsigned char* p, unsigned long n)
{
    commands.parse(p, n);
}

} // namespace usbdev
