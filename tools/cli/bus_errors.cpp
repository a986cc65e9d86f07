/*
 * Turns successive adapter status reports into SocketCAN error frames and widens 32-bit report
 * times to 64 bits. next() compares a report with the one kept in last_ and builds a frame from
 * the state change and the last error code. flaggedFrame() takes its counters from last_ too, so
 * it shows those of the latest report given to next(); reports must therefore arrive in order.
 */
#include "bus_errors.h"

namespace zcli {

namespace {

uint8_t counter(uint32_t value)
{
    // Saturates, since the counter gets one data byte: 256 becomes 255 rather than 0.
    return static_cast<uint8_t>(value > 255 ? 255 : value);
}

// The controller-problem bits of a warning or passive state: for the side whose counter is the
// higher (both when they are equal), as Linux drivers report a state change.
uint8_t stateBits(uint32_t state, uint32_t tx, uint32_t rx)
{
    const uint8_t txBit = state == 1 ? kCtrlTxWarning : kCtrlTxPassive;
    const uint8_t rxBit = state == 1 ? kCtrlRxWarning : kCtrlRxPassive;
    return static_cast<uint8_t>((tx >= rx ? txBit : 0) | (rx >= tx ? rxBit : 0));
}

} // namespace

bool BusErrorFrames::next(const ZORVIK_BusStatus& status, SocketCanFrame& frame)
{
    const ZORVIK_BusStatus before = last_;
    // Stored before any return, so a report that yields no frame still becomes the base of the
    // next comparison.
    last_ = status;
    const bool changed = status.busState != before.busState || status.lastErrorCode != before.lastErrorCode ||
                         status.txErrorCount != before.txErrorCount || status.rxErrorCount != before.rxErrorCount;
    if (!changed)
        return false;
    frame = SocketCanFrame{};
    uint32_t classes = 0;
    if (status.busState != before.busState) {
        if (before.busState == 3 && status.busState < 3)
            classes |= kErrRestarted;
        if (status.busState == 3) {
            classes |= kErrBusOff;
        } else if (status.busState == 0) {
            // A step from bus off straight to error active is told by the restarted class alone.
            if (before.busState != 3) {
                classes |= kErrController;
                frame.data[1] = kCtrlActive;
            }
        } else if (status.busState <= 2) {
            classes |= kErrController;
            frame.data[1] = stateBits(status.busState, status.txErrorCount, status.rxErrorCount);
        }
    }
    // Reached on a mere counter change too, so a repeated code with a higher count gives a new
    // frame; 0 and 7 add no class.
    switch (status.lastErrorCode) {
    case 1: classes |= kErrProtocol | kErrBusError; frame.data[2] = kProtStuff; break;
    case 2: classes |= kErrProtocol | kErrBusError; frame.data[2] = kProtForm; break;
    case 3: classes |= kErrProtocol | kErrBusError | kErrNoAck; frame.data[3] = kProtLocAckSlot; break;
    case 4: classes |= kErrProtocol | kErrBusError; frame.data[2] = kProtBit1; break;
    case 5: classes |= kErrProtocol | kErrBusError; frame.data[2] = kProtBit0; break;
    case 6: classes |= kErrProtocol | kErrBusError; frame.data[3] = kProtLocCrcSequence; break;
    default: break;
    }
    if (classes == 0)
        return false;
    frame.canId = kCanErrFlag | classes;
    frame.length = 8;
    frame.data[6] = counter(status.txErrorCount);
    frame.data[7] = counter(status.rxErrorCount);
    return true;
}

SocketCanFrame BusErrorFrames::flaggedFrame() const
{
    SocketCanFrame frame;
    frame.canId = kCanErrFlag | kErrBusError;
    frame.length = 8;
    frame.data[6] = counter(last_.txErrorCount);
    frame.data[7] = counter(last_.rxErrorCount);
    return frame;
}

uint64_t extendReportTime(uint32_t reportUs, uint64_t nearUs)
{
    const uint64_t wrap = 1ull << 32;
    // Borrows the high half of nearUs, then corrects by one wrap if the result lies more than half
    // a wrap away. With nearUs 0x100000010 and reportUs 0xFFFFFFF0, the candidate 0x1FFFFFFF0
    // becomes 0xFFFFFFF0, 32 us before nearUs.
    uint64_t candidate = (nearUs & ~(wrap - 1)) | reportUs;
    if (candidate > nearUs && candidate - nearUs > wrap / 2 && candidate >= wrap)
        candidate -= wrap;
    else if (candidate < nearUs && nearUs - candidate > wrap / 2)
        candidate += wrap;
    return candidate;
}

} // namespace zcli
