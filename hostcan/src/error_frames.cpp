/*
 * Translates the adapter's bus status reports into SocketCAN error frames, and such frames into
 * text in candump's style. BusStateChanges keeps the last report: next compares a new one with it
 * and lets errorFrame build a frame from the pair, while flaggedFrame reuses its counters. Class
 * bits travel in canId, details in data[1] to data[3] and the error counters in data[6] and
 * data[7], the layout describeErrorFrame reads back. extendReportTime stands apart and widens
 * 32-bit report times.
 */
#include <hostcan/error_frames.h>

#include <cstddef>
#include <string>

namespace hostcan {

namespace {

// candump -e's words (can-utils lib.c), in bit order.
const char* const kErrorClasses[] = {"tx-timeout",         "lost-arbitration",         "controller-problem",
                                     "protocol-violation", "transceiver-status",       "no-acknowledgement-on-tx",
                                     "bus-off",            "bus-error",                "restarted-after-bus-off"};
// Position i names bit i of data[1], and kViolationTypes does the same for data[2]; reordering
// either changes the text printed for a bit.
const char* const kControllerProblems[] = {"rx-overflow",      "tx-overflow",      "rx-error-warning",
                                           "tx-error-warning", "rx-error-passive", "tx-error-passive",
                                           "back-to-error-active"};
const char* const kViolationTypes[] = {"single-bit-error",       "frame-format-error", "bit-stuffing-error",
                                       "tx-dominant-bit-error",  "tx-recessive-bit-error", "bus-overload",
                                       "active-error",           "error-on-tx"};
// Indexed by the location code of error.h (data[3]); 0 is shown as nothing.
const char* const kViolationLocations[32] = {
    "",               "unspecified",    "id.28-to-id.21",  "start-of-frame",         "bit-srtr",
    "bit-ide",        "id.20-to-id.18", "id.17-to-id.13",  "crc-sequence",           "reserved-bit-0",
    "data-field",     "data-length-code", "bit-rtr",       "reserved-bit-1",         "id.4-to-id.0",
    "id.12-to-id.5",  "unspecified",    "active-error-flag", "intermission",         "tolerate-dominant-bits",
    "unspecified",    "unspecified",    "passive-error-flag", "error-delimiter",     "crc-delimiter",
    "acknowledge-slot", "end-of-frame", "acknowledge-delimiter", "overload-flag",    "unspecified",
    "unspecified",    "unspecified"};

// Joins the names of the set bits with commas, lowest first: 0x0C with kControllerProblems gives
// "rx-error-warning,tx-error-warning". N comes from the table, so bits beyond its end are skipped.
template <size_t N>
std::string bitNames(uint8_t bits, const char* const (&names)[N])
{
    std::string out;
    for (size_t i = 0; i < N; ++i) {
        if (!(bits & (1u << i)))
            continue;
        if (!out.empty())
            out += ',';
        out += names[i];
    }
    return out;
}

// Clamps to the one byte a frame has per counter; a plain cast would turn 256 into 0.
uint8_t counter(uint32_t value)
{
    return static_cast<uint8_t>(value > 255 ? 255 : value);
}

// Passive is tested first, so a side at that level reports the passive bit without the warning
// bit.
uint8_t sideBits(uint32_t count, uint8_t warning, uint8_t passive)
{
    return count >= kPassiveLevel ? passive : count >= kWarningLevel ? warning : 0;
}

// The controller-problem bits of a warning or passive state, each side from its own counter.
// A report whose counters lie below the state's level (the adapter's state and counters are read
// at slightly different moments) names the state for the side with the higher counter (both when
// they are equal), as Linux's can_change_state does.
uint8_t stateBits(uint32_t state, uint32_t tx, uint32_t rx)
{
    // The counters take precedence over state, which matters only when both sides lie below the
    // warning level. Then tx 5 and rx 2 in kErrorWarning give kCtrlTxWarning alone.
    const uint8_t bits = static_cast<uint8_t>(sideBits(tx, kCtrlTxWarning, kCtrlTxPassive) |
                                              sideBits(rx, kCtrlRxWarning, kCtrlRxPassive));
    if (bits != 0)
        return bits;
    const uint8_t txBit = state == kErrorWarning ? kCtrlTxWarning : kCtrlTxPassive;
    const uint8_t rxBit = state == kErrorWarning ? kCtrlRxWarning : kCtrlRxPassive;
    return static_cast<uint8_t>((tx >= rx ? txBit : 0) | (rx >= tx ? rxBit : 0));
}

} // namespace

// Compares the four fields errorFrame uses; a difference elsewhere in the status does not count as
// news.
bool sameReport(const ZORVIK_BusStatus& a, const ZORVIK_BusStatus& b)
{
    return a.busState == b.busState && a.lastErrorCode == b.lastErrorCode && a.txErrorCount == b.txErrorCount &&
           a.rxErrorCount == b.rxErrorCount;
}

// State classes appear only when the state differs from previous, whereas the error code and
// counters are taken from report each time.
SocketCanFrame errorFrame(const ZORVIK_BusStatus& report, const ZORVIK_BusStatus& previous)
{
    SocketCanFrame frame;
    uint32_t classes = kErrCounters;
    if (report.busState != previous.busState) {
        // Relies on kBusOff being numbered above the states a controller can return to.
        if (previous.busState == kBusOff && report.busState < kBusOff)
            classes |= kErrRestarted;
        if (report.busState == kBusOff) {
            classes |= kErrBusOff;
        } else if (report.busState == kErrorActive) {
            // Coming from bus-off, the restarted class already tells of the return to active, so
            // no controller problem is added. Bus-off to warning yields both classes.
            if (previous.busState != kBusOff) {
                classes |= kErrController;
                frame.data[1] = kCtrlActive;
            }
        } else if (report.busState <= kErrorPassive) {
            classes |= kErrController;
            frame.data[1] = stateBits(report.busState, report.txErrorCount, report.rxErrorCount);
        }
    }
    // Not compared with previous: a report that differs only in a counter names its error code
    // again. Codes 3 and 6 are told by location in data[3], the others by type in data[2].
    switch (report.lastErrorCode) {
    case 1: classes |= kErrProtocol | kErrBusError; frame.data[2] = kProtStuff; break;
    case 2: classes |= kErrProtocol | kErrBusError; frame.data[2] = kProtForm; break;
    case 3: classes |= kErrProtocol | kErrBusError | kErrNoAck; frame.data[3] = kProtLocAckSlot; break;
    case 4: classes |= kErrProtocol | kErrBusError; frame.data[2] = kProtBit1; break;
    case 5: classes |= kErrProtocol | kErrBusError; frame.data[2] = kProtBit0; break;
    case 6: classes |= kErrProtocol | kErrBusError; frame.data[3] = kProtLocCrcSequence; break;
    default: break;
    }
    frame.canId = kCanErrFlag | classes;
    frame.length = 8;
    frame.data[6] = counter(report.txErrorCount);
    frame.data[7] = counter(report.rxErrorCount);
    return frame;
}

bool BusStateChanges::next(const ZORVIK_BusStatus& report, SocketCanFrame& frame)
{
    // A copy, because last_ is overwritten before errorFrame needs the old state. When nothing
    // changed, frame is left untouched.
    const ZORVIK_BusStatus before = last_;
    last_ = report;
    if (sameReport(report, before))
        return false;
    frame = errorFrame(report, before);
    return true;
}

// Reports a bus error without a type or location, with the counters of the report last given to
// next; it leaves last_ as it is.
SocketCanFrame BusStateChanges::flaggedFrame() const
{
    SocketCanFrame frame;
    frame.canId = kCanErrFlag | kErrBusError | kErrCounters;
    frame.length = 8;
    frame.data[6] = counter(last_.txErrorCount);
    frame.data[7] = counter(last_.rxErrorCount);
    return frame;
}

// Returns an empty string for a frame without the error flag. With "," as sep, class 0x04, data[1]
// 0x08 and counters 96 and 0 it gives
// "controller-problem{tx-error-warning},error-counter-tx-rx{{96}{0}}".
std::string describeErrorFrame(const SocketCanFrame& frame, const std::string& sep)
{
    std::string out;
    if (!(frame.canId & kCanErrFlag))
        return out;
    const uint32_t classes = frame.canId & kCanEffMask;
    bool first = true;
    for (size_t i = 0; i < sizeof kErrorClasses / sizeof kErrorClasses[0]; ++i) {
        const uint32_t bit = 1u << i;
        if (!(classes & bit))
            continue;
        if (!first)
            out += sep;
        first = false;
        out += kErrorClasses[i];
        if (bit == 0x02) {
            out += "{at bit " + std::to_string(frame.data[0]) + "}";
        } else if (bit == 0x04) {
            out += "{" + bitNames(frame.data[1], kControllerProblems) + "}";
        } else if (bit == 0x08) {
            out += "{{" + bitNames(frame.data[2], kViolationTypes) + "}{";
            // The table has 32 entries while data[3] can reach 255, so larger codes print empty
            // braces.
            out += frame.data[3] < 32 ? kViolationLocations[frame.data[3]] : "";
            out += "}}";
        }
    }
    // The counters follow the classes; a frame of the counters alone (CAN_ERR_CNT) starts with them.
    if (frame.data[6] || frame.data[7])
        out += (out.empty() ? "" : sep) + "error-counter-tx-rx{{" + std::to_string(frame.data[6]) + "}{" + std::to_string(frame.data[7]) + "}}";
    return out;
}

// Finds the 64-bit time nearest to nearUs whose low 32 bits are reportUs; the true time must lie
// within 2^31 µs, about 35 minutes, of nearUs.
uint64_t extendReportTime(uint32_t reportUs, uint64_t nearUs)
{
    const uint64_t wrap = 1ull << 32;
    // Borrows the upper half of nearUs, which is off by one wrap when the two times straddle a
    // boundary. For nearUs 4294967290 and reportUs 5 the candidate is 5, more than half a wrap
    // behind, so it becomes 4294967301.
    uint64_t candidate = (nearUs & ~(wrap - 1)) | reportUs;
    // The last condition keeps a candidate in the first wrap from going below zero.
    if (candidate > nearUs && candidate - nearUs > wrap / 2 && candidate >= wrap)
        candidate -= wrap;
    else if (candidate < nearUs && nearUs - candidate > wrap / 2)
        candidate += wrap;
    return candidate;
}

} // namespace hostcan
