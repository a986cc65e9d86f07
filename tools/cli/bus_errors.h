// Error frames as a SocketCAN driver reports them, made from the adapter's bus diagnostic
// reports (ZORVIK_GetBusStatus): a change of the bus state, a protocol error named by the last
// error code, and the error counters with them. candump shows such frames with #ERROR_MASK and
// explains them with -e.
//
// The adapter's bus state is 0 error active, 1 error warning, 2 error passive, 3 bus off; its
// last error code is the CAN controller's: 0 none, 1 stuff, 2 form, 3 acknowledgement, 4 bit
// recessive, 5 bit dominant, 6 CRC, 7 unchanged since the last report.
#pragma once

#include "frame_text.h"

#include <zorvik.h>

#include <cstdint>

namespace zcli {

// Error classes (the identifier bits of an error frame) and the details in its data.
constexpr uint32_t kErrLostArbitration = 0x002;
constexpr uint32_t kErrController = 0x004;
constexpr uint32_t kErrProtocol = 0x008;
constexpr uint32_t kErrNoAck = 0x020;
constexpr uint32_t kErrBusOff = 0x040;
constexpr uint32_t kErrBusError = 0x080;
constexpr uint32_t kErrRestarted = 0x100;
constexpr uint8_t kCtrlRxWarning = 0x04;
constexpr uint8_t kCtrlTxWarning = 0x08;
constexpr uint8_t kCtrlRxPassive = 0x10;
constexpr uint8_t kCtrlTxPassive = 0x20;
constexpr uint8_t kCtrlActive = 0x40;
constexpr uint8_t kProtForm = 0x02;
constexpr uint8_t kProtStuff = 0x04;
constexpr uint8_t kProtBit0 = 0x08;
constexpr uint8_t kProtBit1 = 0x10;
constexpr uint8_t kProtLocCrcSequence = 0x08;
constexpr uint8_t kProtLocAckSlot = 0x19;

class BusErrorFrames {
public:
    // The error frame for this report when it tells something the previous one did not (a new
    // bus state, or a protocol error in a report that differs from the last); false when there is
    // nothing to report. The first report is compared with an error-active bus without errors.
    bool next(const ZORVIK_BusStatus& status, SocketCanFrame& frame);
    // The bus-error frame for a received frame the adapter flagged with a bus error.
    SocketCanFrame flaggedFrame() const;

private:
    ZORVIK_BusStatus last_{};
};

// The 64-bit adapter time of a report's 32-bit time: the value nearest `nearUs` (the time of a
// recent frame) with these low 32 bits.
uint64_t extendReportTime(uint32_t reportUs, uint64_t nearUs);

} // namespace zcli
