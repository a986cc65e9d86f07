"""Error frames from the adapter's bus reports, in SocketCAN's error-frame layout.

python-can receives bus errors as messages with ``is_error_frame=True``: the error classes in
``arbitration_id`` (SocketCAN's CAN_ERR_* bits) and eight data bytes laid out as a SocketCAN error
frame's (controller problems in data[1], protocol error type in data[2], its location in data[3],
the transmit and receive error counters in data[6] and data[7]). One frame for each report that
differs from the one before in state, counters or error code; the report's time stamp does not
count, so a repeated report gives nothing. The mapping is the host-side library's
(hostcan/error_frames.h), which the tool and the Qt plugin use; the parity tests compare both
over its table of cases.
"""

from dataclasses import dataclass

# Classes (can_id bits).
ERR_CRTL = 0x004
ERR_PROT = 0x008
ERR_ACK = 0x020
ERR_BUSOFF = 0x040
ERR_BUSERROR = 0x080
ERR_RESTARTED = 0x100
ERR_CNT = 0x200

# data[1]: controller problems.
CTRL_RX_WARNING = 0x04
CTRL_TX_WARNING = 0x08
CTRL_RX_PASSIVE = 0x10
CTRL_TX_PASSIVE = 0x20
CTRL_ACTIVE = 0x40

# data[2]: protocol error type; data[3]: its location.
PROT_FORM = 0x02
PROT_STUFF = 0x04
PROT_BIT0 = 0x08
PROT_BIT1 = 0x10
PROT_LOC_CRC_SEQ = 0x08
PROT_LOC_ACK = 0x19

# The adapter's bus states and last error codes (7: unchanged since the last report).
STATE_ACTIVE, STATE_WARNING, STATE_PASSIVE, STATE_BUS_OFF = 0, 1, 2, 3
LEC_STUFF, LEC_FORM, LEC_ACK, LEC_BIT1, LEC_BIT0, LEC_CRC, LEC_UNCHANGED = 1, 2, 3, 4, 5, 6, 7

WARNING_LIMIT = 96
PASSIVE_LIMIT = 128


@dataclass(frozen=True)
class Report:
    """One bus report (a ZORVIK_BusStatus without its time stamp)."""

    bus_state: int
    last_error_code: int
    tx_errors: int
    rx_errors: int


_IDLE = Report(STATE_ACTIVE, 0, 0, 0)


def _counter(value):
    return min(value, 255)


def _side_bits(count, warning_bit, passive_bit):
    return passive_bit if count >= PASSIVE_LIMIT else warning_bit if count >= WARNING_LIMIT else 0


def _state_bits(state, tx, rx):
    """The controller problems of a warning or passive state, each side from its own counter; a
    report whose counters lie below the state's level (state and counters are read at slightly
    different moments) names the state for the side with the higher counter (both when equal)."""
    bits = _side_bits(tx, CTRL_TX_WARNING, CTRL_TX_PASSIVE) | _side_bits(rx, CTRL_RX_WARNING, CTRL_RX_PASSIVE)
    if bits:
        return bits
    tx_bit = CTRL_TX_WARNING if state == STATE_WARNING else CTRL_TX_PASSIVE
    rx_bit = CTRL_RX_WARNING if state == STATE_WARNING else CTRL_RX_PASSIVE
    return (tx_bit if tx >= rx else 0) | (rx_bit if rx >= tx else 0)


# Last error code: (protocol error type in data[2], location in data[3], extra classes).
_PROTOCOL = {
    LEC_STUFF: (PROT_STUFF, 0, 0),
    LEC_FORM: (PROT_FORM, 0, 0),
    LEC_ACK: (0, PROT_LOC_ACK, ERR_ACK),
    LEC_BIT1: (PROT_BIT1, 0, 0),
    LEC_BIT0: (PROT_BIT0, 0, 0),
    LEC_CRC: (0, PROT_LOC_CRC_SEQ, 0),
}


def error_frame(report, before=_IDLE):
    """(can_id class bits, 8 data bytes) of the error frame for `report` following `before`: a
    bus state class only when the state changed, a protocol error from the last error code, the
    counters always (CAN_ERR_CNT)."""
    data = bytearray(8)
    classes = ERR_CNT
    if report.bus_state != before.bus_state:
        if before.bus_state == STATE_BUS_OFF and report.bus_state < STATE_BUS_OFF:
            classes |= ERR_RESTARTED
        if report.bus_state == STATE_BUS_OFF:
            classes |= ERR_BUSOFF
        elif report.bus_state == STATE_ACTIVE:
            if before.bus_state != STATE_BUS_OFF:
                classes |= ERR_CRTL
                data[1] = CTRL_ACTIVE
        elif report.bus_state <= STATE_PASSIVE:
            classes |= ERR_CRTL
            data[1] = _state_bits(report.bus_state, report.tx_errors, report.rx_errors)
    protocol = _PROTOCOL.get(report.last_error_code)
    if protocol is not None:
        classes |= ERR_PROT | ERR_BUSERROR | protocol[2]
        data[2], data[3] = protocol[0], protocol[1]
    data[6] = _counter(report.tx_errors)
    data[7] = _counter(report.rx_errors)
    return classes, bytes(data)


class BusStateChanges:
    """Feeds reports in the order the adapter sent them; next() gives the error frame of a
    report that differs from the previous one (the first is compared with an error-active bus
    without errors), None for one that does not."""

    def __init__(self):
        self.last = _IDLE

    def next(self, report):
        before = self.last
        self.last = report
        if report == before:
            return None
        return error_frame(report, before)
