// Error frames as a SocketCAN driver reports them, made from the adapter's bus diagnostic
// reports (ZORVIK_GetBusStatus): a change of the bus state, a protocol error named by the last
// error code, and the error counters with them. candump shows such frames with #ERROR_MASK and
// explains them with -e. Every route (the tool, the bridge, the Qt plugin, Python's port) makes
// its error frames here, in the layout of Linux's <linux/can/error.h>:
//
//   can_id   CAN_ERR_FLAG | classes: CRTL 0x004 on a change of the error state (warning,
//            passive, back to active), PROT 0x008 | BUSERROR 0x080 on a protocol error,
//            ACK 0x020 with them on an acknowledgement error (as Linux's flexcan reports it),
//            BUSOFF 0x040 on entering bus off, RESTARTED 0x100 on leaving it, CNT 0x200 always
//            (data[6..7] hold the counters)
//   data[1]  controller problem, per side from its own counter: tx/rx warning (0x08/0x04) from
//            96, tx/rx passive (0x20/0x10) from 128; back to error active 0x40
//   data[2]  protocol error type: stuff 0x04, form 0x02, bit1 (recessive) 0x10, bit0 (dominant) 0x08
//   data[3]  protocol error location: CRC sequence 0x08 (CRC error), ACK slot 0x19 (ack error)
//   data[6]  transmit error counter, data[7] receive error counter (255 at most)
//
// The adapter's bus state is 0 error active, 1 error warning, 2 error passive, 3 bus off; its
// last error code is the CAN controller's: 0 none, 1 stuff, 2 form, 3 acknowledgement, 4 bit
// recessive, 5 bit dominant, 6 CRC, 7 unchanged since the last report.
#pragma once

#include <hostcan/frame_text.h>

#include <zorvik.h>

#include <cstdint>
#include <string>

namespace hostcan {

// Error classes (the identifier bits of an error frame) and the details in its data.
constexpr uint32_t kErrTxTimeout = 0x001;
constexpr uint32_t kErrLostArbitration = 0x002;
constexpr uint32_t kErrController = 0x004;
constexpr uint32_t kErrProtocol = 0x008;
constexpr uint32_t kErrTransceiver = 0x010;
constexpr uint32_t kErrNoAck = 0x020;
constexpr uint32_t kErrBusOff = 0x040;
constexpr uint32_t kErrBusError = 0x080;
constexpr uint32_t kErrRestarted = 0x100;
constexpr uint32_t kErrCounters = 0x200;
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

// The error-counter levels of the CAN protocol.
constexpr uint32_t kWarningLevel = 96;
constexpr uint32_t kPassiveLevel = 128;

// The adapter's bus states.
enum BusState : uint32_t { kErrorActive = 0, kErrorWarning = 1, kErrorPassive = 2, kBusOff = 3 };

// True when two reports say the same: state, last error code and both counters (the report's
// time is not compared).
bool sameReport(const ZORVIK_BusStatus& a, const ZORVIK_BusStatus& b);

// The one mapping: the error frame of `report` following `previous` (a bus state class only when
// the state changed). Every report gives a frame; callers that want only changes use
// BusStateChanges.
SocketCanFrame errorFrame(const ZORVIK_BusStatus& report, const ZORVIK_BusStatus& previous);

// The stream of changes: one error frame for each report that differs from the one before it
// (sameReport), nothing for a repeated one. The first report is compared with an error-active
// bus without errors.
class BusStateChanges {
public:
    // The frame for this report, or false when it says nothing new.
    bool next(const ZORVIK_BusStatus& report, SocketCanFrame& frame);
    // The bus-error frame for a received frame the adapter flagged with a bus error.
    SocketCanFrame flaggedFrame() const;
    // The last report given to next() (all zero before the first).
    const ZORVIK_BusStatus& last() const { return last_; }

private:
    ZORVIK_BusStatus last_{};
};

// candump -e's reading of an error frame: the error classes and their details, the pieces joined
// by sep ("\n\t" on the screen), e.g. "controller-problem{tx-error-passive}\n\terror-counter-tx-rx{{128}{0}}".
std::string describeErrorFrame(const SocketCanFrame& frame, const std::string& sep);

// The 64-bit adapter time of a report's 32-bit time: the value nearest `nearUs` (the time of a
// recent frame) with these low 32 bits.
uint64_t extendReportTime(uint32_t reportUs, uint64_t nearUs);

} // namespace hostcan
