// Routing of every non-CAN packet into the device's signals, and the IN 0x82 worker, whose bytes
// the command channel's stream parser turns into packets for the router.
#include "usbdevice.h"

#include "usb_logging.h"

#include "common/le_bytes.h"

#include <QThread>

namespace usbdev {

namespace {

// Sizes both the stack buffer and the read request, so one read cannot deliver more than the
// buffer holds.
constexpr uint32_t kLegacyReadSize = 64;

QString upperHex(const QByteArray& bytes)
{
    return QString::fromLatin1(bytes.toHex().toUpper());
}

} // namespace

void usbdevice::dispatchResponse(const QByteArray& packet, unsigned char endpoint)
{
    const auto reject = [&](const char* reason) {
        noteRxDiscard(packet, endpoint, QString::fromLatin1(reason), false);
    };

    if (packet.size() < 3) {
        reject("short_response");
        return;
    }
    if (static_cast<quint8>(packet[0]) != protocol::kSync0 || static_cast<quint8>(packet[1]) != protocol::kSync1) {
        reject("invalid_response_sync");
        return;
    }

    const quint8 code = static_cast<quint8>(packet[2]);
    if (code == protocol::cmd::TxAck) {
        protocol::ZorvikTxAckBatch batch;
        if (!protocol::decodeTxAckBatch(packet, batch)) {
            reject("invalid_ack_packet");
            return;
        }
        const quint64 base = expandAckTimeUs(batch.baseTimeUs);
        if (!batch.entries.isEmpty())
            lastAckTimeMs.store(deviceClock.elapsed());
        emit mcuAcksReceived(batch, base);
        for (const protocol::ZorvikTxAckPayload& entry : batch.entries) {
            const quint32 packed = static_cast<quint32>(entry.seq) | (static_cast<quint32>(entry.status) << 16) |
                                   (static_cast<quint32>(endpoint) << 24);
            const quint32 previous = lastAck.exchange(packed);
            if ((previous >> 24) != 0 && (previous & 0xFFFFu) == entry.seq)
                sameSeqACKs.fetch_add(1);
            if (endpoint == 0x81)
                ACK81.fetch_add(1);
            else
                ACK82.fetch_add(1);
            emit mcuAckReceived(entry.seq, entry.status, base + entry.timeOffsetUs);
        }
        return;
    }

    if (protocol::hasExtendedControlHeader(code)) {
        if (packet.size() > 8 &&
            packet.size() == protocol::extendedControlResponseSize(code, le::read16(packet, 3))) {
            emit extendedControlResponse(code, packet.mid(9));
        } else {
            reject("invalid_control_length");
        }
        return;
    }

    if (packet.size() != protocol::controlResponseSize(code)) {
        reject("invalid_control_response");
        return;
    }

    // From here the packet has the exact size of its code, so every byte read below exists.
    switch (code) {
    case protocol::cmd::ReadDevice: {
        if (le::read16(packet, 3) != 9) {
            reject("invalid_device_info_length");
            return;
        }
        QByteArray reply;
        reply.reserve(10);
        reply.append(static_cast<char>(code));
        reply.append(packet.constData() + 9, 9);
        qCDebug(lcUsbRx) << "cmd:" << upperHex(reply);
        emit cmdResponseReceived(code, reply);
        return;
    }
    case protocol::cmd::AutoBaud: {
        const quint16 payloadLength = le::read16(packet, 3);
        qCInfo(lcUsbRx).noquote() << "[AutoBaud RAW] endpoint="
                                << QStringLiteral("0x%1").arg(endpoint, 2, 16, QLatin1Char('0'))
                                << "bytes=" << packet.size() << "hex=" << upperHex(packet);
        if (packet.size() == 12 && payloadLength == 3) {
            emit autoBaudResultReceived(le::read16(packet, 9), static_cast<quint8>(packet[11]));
            return;
        }
        qCInfo(lcUsbRx) << "[AutoBaud REJECT] expected=12 bytes, sync=5A A5, cmd=13, payloadLen=3"
                      << "payloadLen=" << payloadLength;
        reject("invalid_auto_baud_response");
        return;
    }
    case protocol::cmd::OpenCan: {
        const quint16 payloadLength = le::read16(packet, 3);
        if (payloadLength != 1 && payloadLength != 3) {
            reject("invalid_open_can_length");
            return;
        }
        QByteArray reply;
        reply.reserve(2);
        reply.append(static_cast<char>(code));
        reply.append(packet[9]);
        qCDebug(lcUsbRx) << "cmd:" << upperHex(reply);
        emit cmdResponseReceived(code, reply);
        return;
    }
    case protocol::cmd::ResistorStatus: {
        if (le::read16(packet, 3) != 1) {
            reject("invalid_resistor_length");
            return;
        }
        const quint8 state = static_cast<quint8>(packet[9]);
        if (state > 1) {
            reject("invalid_resistor_status");
            ZORVIK_LOG_WARNING(lcUsbRx) << "[USB] Invalid terminal resistor state:" << state;
            return;
        }
        qCInfo(lcUsbRx).noquote() << "[R120 RX]" << upperHex(packet);
        emit terminalResistorStatusReceived(state == 1);
        return;
    }
    case protocol::cmd::CanDiagnostic: {
        if (le::read16(packet, 3) != 4) {
            reject("invalid_can_diagnostic_length");
            return;
        }
        const quint8 busState = static_cast<quint8>(packet[9]);
        const quint8 lastErrorCode = static_cast<quint8>(packet[10]);
        if (busState > 3 || lastErrorCode > 7) {
            reject("invalid_can_diagnostic_value");
            return;
        }
        emit canDiagnosticStatusReceived(busState, lastErrorCode, static_cast<quint8>(packet[11]),
                                         static_cast<quint8>(packet[12]), le::read32(packet, 5));
        return;
    }
    case protocol::cmd::IapVersion:
    case protocol::cmd::IapStart:
    case protocol::cmd::IapData:
    case protocol::cmd::IapEnd: {
        const QByteArray reply = packet.mid(2);
        qCDebug(lcUsbRx) << "cmd:" << upperHex(reply);
        emit cmdResponseReceived(code, reply);
        return;
    }
    default:
        // controlResponseSize knows no other code, so nothing else gets this far.
        reject("invalid_control_response");
        return;
    }
}

void usbdevice::cmdReceiveWorker()
{
    qCInfo(lcUsbRx) << "[0x82-THREAD] 命令与 ACK 专属接收线程已启动, TID:" << QThread::currentThreadId();

    drivers::Overlapped record;
    record.event = drivers::createEvent();
    if (!record.event) {
        const uint32_t error = drivers::lastError(); // before the log line, which may reset it
        ZORVIK_LOG_CRITICAL(lcUsbRx) << "[0x82-ERR] 创建 osReader 事件对象失败, Error:" << error;
        return;
    }

    const drivers::DriverTable& drv = link.ops;
    uint8_t buffer[kLegacyReadSize] = {};
    bool pending = false;
    // The interface a pending read was issued on; the handles cannot change while this worker
    // runs, because stop joins it before releasing them.
    drivers::InterfaceHandle readIface = nullptr;

    setCancellableRead(kLoop82, &record);
    while (commandWorkerRunning.load()) {
        drivers::InterfaceHandle iface = link.winUsbHandle.load();
        const uint8_t pipe = link.pipeIds.load().legacyIn;
        if (!iface || pipe == 0) {
            QThread::msleep(50);
            continue;
        }

        if (!pending) {
            drivers::resetEvent(record.event);
            record.internal = 0;
            record.internalHigh = 0;
            drivers::setLastError(0);
            uint32_t transferred = 0;
            if (drv.readPipe(iface, pipe, buffer, kLegacyReadSize, &transferred, &record)) {
                if (drv.getOverlappedResultRead(iface, &record, &transferred, false)) {
                    if (transferred > 0)
                        processCmdResponse(buffer, transferred);
                } else if (drivers::lastError() == drivers::err::IoIncomplete) {
                    // Still running after all: never issue a second read into the same buffer.
                    pending = true;
                    readIface = iface;
                }
                continue;
            }
            const uint32_t error = drivers::lastError();
            if (error != drivers::err::IoPending) {
                ZORVIK_LOG_WARNING(lcUsbRx).noquote() << QStringLiteral("[0x82-ERR] WinUsb_ReadPipe 失败! PipeId: 0x%1, Error: %2")
                                                  .arg(pipe, 2, 16, QLatin1Char('0'))
                                                  .arg(error);
                QThread::msleep(50);
                continue;
            }
            pending = true;
            readIface = iface;
        }

        // Checked after the read was issued: a stop that came before it had nothing to cancel.
        if (!commandWorkerRunning.load())
            break;
        // Without a period: a stop cancels the read.
        const uint32_t waitResult = drv.waitRead(record.event, drivers::kInfinite);
        if (waitResult == drivers::kWaitObject0) {
            uint32_t transferred = 0;
            if (drv.getOverlappedResultRead(readIface, &record, &transferred, false)) {
                pending = false;
                if (transferred > 0)
                    processCmdResponse(buffer, transferred);
            } else {
                const uint32_t error = drivers::lastError();
                // A read reported incomplete is still running and stays pending, so its buffer
                // is never handed to a second read.
                if (error != drivers::err::IoIncomplete) {
                    pending = false;
                    const bool cancelledByStop =
                        error == drivers::err::OperationAborted && !commandWorkerRunning.load();
                    if (error != 0 && error != drivers::err::SemTimeout && !cancelledByStop)
                        ZORVIK_LOG_WARNING(lcUsbRx) << "[0x82-ERR] WinUsb_GetOverlappedResult 失败, Error:" << error;
                }
            }
        } else if (waitResult != drivers::kWaitTimeout) {
            ZORVIK_LOG_WARNING(lcUsbRx) << "[0x82-WARN] 等待异常:" << waitResult;
            // As on IN 0x81: a read that completed before the cancel holds a real reply or
            // acknowledgement.
            uint32_t transferred = 0;
            drv.cancelIo(link.deviceHandle.load(), &record);
            const bool completed = drv.getOverlappedResultRead(readIface, &record, &transferred, true);
            pending = false;
            if (completed && transferred > 0)
                processCmdResponse(buffer, transferred);
        }
    }

    setCancellableRead(kLoop82, nullptr);
    if (pending) {
        uint32_t dropped = 0;
        drv.cancelIo(link.deviceHandle.load(), &record);
        drv.getOverlappedResultRead(readIface, &record, &dropped, true);
    }
    drivers::closeEvent(record.event);
    qCInfo(lcUsbRx) << "[0x82-THREAD] 命令与 ACK 专属接收线程已退出.";
}

} // namespace usbdev
