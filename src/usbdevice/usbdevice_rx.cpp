// IN 0x81 receive loop: one endpoint packet per overlapped read, batched delivery of the decoded
// frames and the one-time report of a vanished adapter.
#include "usbdevice.h"

#include "usb_logging.h"

#include <QThread>

#include <mutex>
#include <string>

namespace usbdev {

namespace {

constexpr int kReadBufferSize = 4096;
constexpr int kHeldFramesReserve = 2000;
// Frames are handed over as soon as the pipe has nothing more for the loop: when the read issued
// after them is left pending. While reads keep completing at once (a flood) they gather, up to
// this many frames and for at most this long, so that a flood still gives large batches and
// few wake-ups of the readers.
constexpr int kFlushFrameCount = 1000;
constexpr qint64 kFlushIntervalMs = 29;
constexpr unsigned char kDataInEndpoint = 0x81;
const char kReportRule[] = "==========================================================";

} // namespace

void usbdevice::setCancellableRead(ReceiveLoop loop, drivers::Overlapped* record)
{
    annotated::Locker lock(cancellableReadMutex);
    cancellableReads[loop] = record;
}

void usbdevice::cancelReadOf(ReceiveLoop loop)
{
    const uint32_t callerError = drivers::lastError();
    {
        annotated::Locker lock(cancellableReadMutex);
        drivers::Overlapped* record = cancellableReads[loop];
        const drivers::DeviceHandle device = link.deviceHandle.load();
        // Nothing in flight under the record is no failure: its loop then sees its flag
        // cleared before it waits.
        if (record && device)
            link.ops.cancelIo(device, record);
    }
    drivers::setLastError(callerError);
}

void usbdevice::run()
{
    qCDebug(lcUsbRx) << "USB 接收线程启动, ID:" << QThread::currentThreadId();
    {
        // Said once per process: the answer is the same for every loop of it.
        static std::once_flag told;
        const std::string priority = drivers::raiseThreadPriority(drivers::ThreadRole::ReceiveLoop);
        std::call_once(told, [&] { qCInfo(lcUsbRx) << "[USB 0x81] receive loop priority:" << priority.c_str(); });
    }

    drivers::Overlapped record;
    record.event = drivers::createEvent();
    if (!record.event) {
        const uint32_t error = drivers::lastError(); // before the log line, which may reset it
        ZORVIK_LOG_WARNING(lcUsbRx) << "[USB-ERR] 创建事件对象失败, Error:" << error;
        return;
    }

    // The buffer outlives every read issued into it: a read still pending at the end of the
    // loop is cancelled and collected before the buffer goes.
    std::vector<uint8_t> readBuffer(kReadBufferSize, 0);
    uint32_t readLength = link.inMaxPacketSize.load();
    if (readLength == 0)
        readLength = 1;
    if (readLength > kReadBufferSize)
        readLength = kReadBufferSize;

    QByteArray fragment;
    fragment.reserve(kFragmentReserve);
    QList<protocol::CanFrame> held;
    held.reserve(kHeldFramesReserve);
    QElapsedTimer flushTimer;
    flushTimer.start();
    quint64 totalBytes = 0;
    quint64 totalFrames = 0;
    bool pending = false;
    bool disconnected = false;
    uint32_t disconnectError = 0;

    qCInfo(lcUsbRx) << "[USB 0x81] read request length=" << readLength << "bytes (one endpoint packet)";

    const auto flush = [&] {
        emit framesReceivedBatch(held);
        held.clear();
        held.reserve(kHeldFramesReserve);
        flushTimer.restart();
    };
    const auto consume = [&](uint32_t n) {
        if (n == 0)
            return;
        noteRxLength(n, kDataInEndpoint);
        totalBytes += n;
        totalFrames += static_cast<quint64>(processDataResponse(readBuffer.data(), n, fragment, held));
    };

    const drivers::DriverTable& drv = link.ops;
    setCancellableRead(kLoop81, &record);
    while (RX81Running.load()) {
        drivers::InterfaceHandle iface = link.winUsbHandle.load();
        if (!iface) {
            QThread::msleep(50);
            continue;
        }

        bool readError = false;
        uint32_t error = 0;
        bool collect = false;
        if (!pending) {
            drivers::resetEvent(record.event);
            record.internal = 0;
            record.internalHigh = 0;
            uint32_t transferred = 0;
            if (drv.readPipe(iface, link.pipeIds.load().dataIn, readBuffer.data(), readLength, &transferred, &record)) {
                pending = true;
                collect = true;
            } else {
                error = drivers::lastError();
                if (error == drivers::err::IoPending) {
                    pending = true;
                } else {
                    readError = true;
                }
            }
        }

        if (readError) {
            recordTrace('E', 0, static_cast<qint32>(error), QByteArray());
            ZORVIK_LOG_WARNING(lcUsbRx) << "[USB-ERR] WinUsb_ReadPipe 硬件报错! Error:" << error;
            if (isUsbDisconnectedError(error)) {
                ZORVIK_LOG_WARNING(lcUsbRx) << "[USB] 检测到USB设备已断开, Error:" << error;
                RX81Running.store(false);
                disconnected = true;
                disconnectError = error;
                break;
            }
            QThread::msleep(20);
            continue;
        }

        if (!collect) {
            // Checked after the read was issued: a stop that came before it had nothing to
            // cancel. The read still in flight is ended after the loop.
            if (!RX81Running.load())
                break;
            // The pipe has nothing more for now: what the reads brought goes to the readers
            // before the loop sleeps, and the loop sleeps without a period (a stop cancels).
            if (!held.isEmpty())
                flush();
            const uint32_t waitResult = drv.waitRead(record.event, drivers::kInfinite);
            if (waitResult == drivers::kWaitObject0) {
                // Woken by a stop's cancel, or data just before it: the end of the loop collects.
                if (!RX81Running.load())
                    break;
                collect = true;
            } else if (waitResult == drivers::kWaitTimeout) {
                // A driver that bounds every wait: the read stays pending and is waited for again.
            } else {
                ZORVIK_LOG_WARNING(lcUsbRx) << "[USB-ERR] WaitForSingleObject 异常等待状态:" << waitResult;
                // The wait failed, not necessarily the read: one that completed before the
                // cancel delivered real bytes, and dropping them would lose frames and cut a
                // batch in two.
                uint32_t transferred = 0;
                drv.cancelIo(link.deviceHandle.load(), &record);
                const bool completed = drv.getOverlappedResultRead(iface, &record, &transferred, true);
                pending = false;
                if (completed)
                    consume(transferred);
            }
        }

        if (collect) {
            uint32_t transferred = 0;
            if (drv.getOverlappedResultRead(iface, &record, &transferred, false)) {
                pending = false;
                consume(transferred);
            } else {
                error = drivers::lastError();
                recordTrace('E', 0, static_cast<qint32>(error), QByteArray());
                if (error == drivers::err::IoIncomplete) {
                    QThread::msleep(1);
                    continue;
                }
                pending = false;
                if (isUsbDisconnectedError(error)) {
                    ZORVIK_LOG_WARNING(lcUsbRx) << "[USB] WinUsb_GetOverlappedResult 检测到USB设备已断开, Error:" << error;
                    RX81Running.store(false);
                    disconnected = true;
                    disconnectError = error;
                    break;
                }
                if (error != drivers::err::SemTimeout && error != 0)
                    ZORVIK_LOG_WARNING(lcUsbRx) << "[USB-ERR] WinUsb_GetOverlappedResult 真实失败, Error:" << error;
            }
        }

        if (held.size() >= kFlushFrameCount || (flushTimer.elapsed() > kFlushIntervalMs && !held.isEmpty()))
            flush();
    }

    setCancellableRead(kLoop81, nullptr);
    if (!disconnected && pending) {
        // A stop with a read in flight (perhaps cancelled by the stop already): it ends now
        // with what it had got, and bytes it completed with are processed like any others.
        drivers::InterfaceHandle iface = link.winUsbHandle.load();
        uint32_t transferred = 0;
        drv.cancelIo(link.deviceHandle.load(), &record);
        const bool ok = drv.getOverlappedResultRead(iface, &record, &transferred, true);
        pending = false;
        if (ok)
            consume(transferred);
    }

    if (!held.isEmpty())
        flush();
    if (!fragment.isEmpty())
        noteRxDiscard(fragment, kDataInEndpoint, QStringLiteral("close_remaining_bytes"), true);

    qCDebug(lcUsbRx) << kReportRule;
    qCDebug(lcUsbRx) << "【USB 接收链路终极核算报告】";
    qCDebug(lcUsbRx) << "1. 驱动管道物理交付总字节:" << totalBytes;
    qCDebug(lcUsbRx) << "2. 最终成功解析有效 CAN 帧:" << totalFrames;
    qCDebug(lcUsbRx) << "3. rxDataBuffer 滞留碎片长度:" << fragment.size();
    qCDebug(lcUsbRx) << kReportRule;

    drivers::closeEvent(record.event);
    record.event = nullptr;

    if (disconnected) {
        ZORVIK_LOG_WARNING(lcUsbRx) << "[USB] 接收线程退出，通知上层设备已断开, Error:" << disconnectError;
        emit usbDisconnected(disconnectError);
    }
}

} // namespace usbdev
