// Firmware update: one step per call, each answered by one reply of the adapter.
#include "sdk/sdk_session.h"

#include "common/le_bytes.h"

#include "drivers/usb_platform.h"
#include "usbdevice/usbdevice.h"
#include "protocol/protocol.h"
#include "transport/transport_session.h"

namespace sdk {

using transport::TransportSession;
using usbdev::usbdevice;

// Runs one update step through invokeCommand() and returns its result. The data pointer is read
// only for the data step, and version is written only by the version step, so the other steps use
// neither.
int32_t SdkSession::iapStep(uint32_t op, uint32_t param1, uint32_t param2, const uint8_t* data, uint32_t length,
                            uint32_t* version, int32_t timeoutMs)
{
    // The block is copied now: the caller's buffer is not touched from the session thread.
    QByteArray block;
    if (op == ZORVIK_IAP_DATA)
        block = QByteArray(reinterpret_cast<const char*>(data), static_cast<int>(length));
    return invokeCommand([this, op, param1, param2, block, version, timeoutMs] {
        return iapBody(op, param1, param2, block, version, timeoutMs);
    });
}

int32_t SdkSession::iapBody(uint32_t op, uint32_t param1, uint32_t param2, QByteArray block, uint32_t* version,
                            int32_t timeoutMs)
{
    TransportSession* transport = transport_.load();
    if (!transportUsable())
        return ZORVIK_ERR_NOT_CONNECTED;
    {
        annotated::Locker lock(stateMutex_);
        if (classicScanActive_ || opActive_ || applyInProgress_ || iapActive_)
            return ZORVIK_ERR_BUSY;
        iapActive_ = true;
    }
    // Cleared on every way out, exceptions included.
    struct ClearFlag {
        SdkSession* self;
        ~ClearFlag()
        {
            annotated::Locker lock(self->stateMutex_);
            self->iapActive_ = false;
        }
    } clearFlag{this};

    usbdevice* device = usbdevice::instance();
    QByteArray command;
    unsigned char code = 0;
    switch (op) {
    case ZORVIK_IAP_READ_VERSION:
        command = protocol::getIapVersionCmd();
        code = protocol::cmd::IapVersion;
        break;
    case ZORVIK_IAP_START:
        command = protocol::getIapStartCmd(param1, param2);
        code = protocol::cmd::IapStart;
        break;
    case ZORVIK_IAP_DATA:
        command = protocol::getIapDataCmd(param1, block);
        code = protocol::cmd::IapData;
        break;
    case ZORVIK_IAP_END:
        command = protocol::getIapEndCmd(param1, param2);
        code = protocol::cmd::IapEnd;
        break;
    default:
        return device->WriteCommand(protocol::GetResetCmd()) ? ZORVIK_OK : ZORVIK_ERR_IO;
    }

    QByteArray reply;
    if (!device->SendCommandSync(code, command, reply, timeoutMs)) {
        // The wait may have ended with the adapter's loss before the session learnt of it.
        const bool lost = usbdevice::isUsbDisconnectedError(drivers::lastError());
        return lost || transport->snapshot().disconnecting ? ZORVIK_ERR_NOT_CONNECTED : ZORVIK_ERR_IO;
    }
    if (op == ZORVIK_IAP_READ_VERSION) {
        if (reply.size() != 5 || le::byteAt(reply, 0) != code)
            return ZORVIK_ERR_IO;
        *version = le::read32(reply, 1);
        return ZORVIK_OK;
    }
    if (reply.size() != 2 || le::byteAt(reply, 0) != code || le::byteAt(reply, 1) != 0)
        return ZORVIK_ERR_IO;
    return ZORVIK_OK;
}

} // namespace sdk
