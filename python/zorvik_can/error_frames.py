"""Error frames from the adapter's bus reports, in SocketCAN's error-frame layout.

python-can receives bus errors as messages with ``is_error_frame=True``: the error classes in
``arbitration_id`` (SocketCAN's CAN_ERR_* bits) and eight data bytes laid out as a SocketCAN error
frame's (controller problems in data[1], protocol error type in data[2], its location in data[3],
the transmit and receive error counters in data[6] and data[7]). One frame for each report that
differs from the one before in state, counters or error code; the report's time stamp does not
count, so a repeated report gives nothing.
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

# The adapter's bus states and last error codes.
STATE_ACTIVE, STATE_WARNING, STATE_PASSIVE, STATE_BUS_OFF = 0, 1, 2, 3
LEC_STUFF, LEC_FORM, LEC_ACK, LEC_BIT1, LEC_BIT0, LEC_CRC = 1, 2, 3, 4, 5, 6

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
    if count >= PASSIVE_LIMIT:
        return passive_bit
    if count >= WARNING_LIMIT:
        return warning_bit
    return 0


def error_frame(report, before=_IDLE):
    """(can_id class bits, 8 data bytes) of the error frame for `report` following `before`."""
    data = bytearray(8)
    classes = ERR_CNT
    if report.bus_state == STATE_BUS_OFF:
        classes |= ERR_BUSOFF
    elif before.bus_state == STATE_BUS_OFF:
        classes |= ERR_RESTARTED
    ctrl = _side_bits(report.tx_errors, CTRL_TX_WARNING, CTRL_TX_PASSIVE) | \
        _side_bits(report.rx_errors, CTRL_RX_WARNING, CTRL_RX_PASSIVE)
    was = _side_bits(before.tx_errors, CTRL_TX_WARNING, CTRL_TX_PASSIVE) | \
        _side_bits(before.rx_errors, CTRL_RX_WARNING, CTRL_RX_PASSIVE)
    if report.bus_state != STATE_BUS_OFF:
        if ctrl:
            classes |= ERR_CRTL
            data[1] = ctrl
        elif was or before.bus_state != report.bus_state:
            classes |= ERR_CRTL
            data[1] = CTRL_ACTIVE
    code = report.last_error_code
    if code == LEC_ACK:
        classes |= ERR_ACK
        data[3] = PROT_LOC_ACK
    elif code in (LEC_STUFF, LEC_FORM, LEC_BIT1, LEC_BIT0, LEC_CRC):
        classes |= ERR_PROT | ERR_BUSERROR
        if code == LEC_CRC:
            data[3] = PROT_LOC_CRC_SEQ
        else:
            data[2] = {LEC_STUFF: PROT_STUFF, LEC_FORM: PROT_FORM, LEC_BIT1: PROT_BIT1, LEC_BIT0: PROT_BIT0}[code]
    data[6] = _counter(report.tx_errors)
    data[7] = _counter(report.rx_errors)
    return classes, bytes(data)


class BusStateChanges:
    """Feeds reports in the order the adapter sent them; next() gives the error frame of a
    report that differs from the previous one, None for one that does not."""

    def __init__(self):
        self.last = None

    def next(self, report):
        before = self.last if self.last is not None else _IDLE
        self.last = report
        if report == before:
            return None
        return error_frame(report, before)
