"""The bus's receive side: frames taken from the library in batches and turned into python-can
messages on the host's clock, the adapter's bus reports turned into error frames and the bus state,
and python-can's filters, in software and in the adapter's hardware rules where they fit."""

import collections
import ctypes
import logging
import math
import struct
import threading
import time

from can import BusABC, BusState, Message
from can.exceptions import CanOperationError

from . import _lifecycle
from . import _native as n
from . import frames
from .error_frames import BusStateChanges, Report
from .errors import failure_text

log = logging.getLogger("can.zorvik")

# Frames taken from the library per ZORVIK_ReceiveBatch call and handed out one by one.
RX_BATCH = 256
# Longest single wait inside the library. A shutdown ends it at once (the library wakes every
# waiter); Ctrl-C is seen when it ends, and the bus reports are read then: the adapter reports its
# bus once a second anyway, and the library keeps every changed report until it is read. An idle
# recv() thus wakes once a second.
_WAIT_SLICE_MS = 1000
# Bus reports are read at most this often (seconds) by recv(): each read is a request to the
# library's session thread, and the library keeps every changed report until it is read.
_STATUS_POLL_S = 0.005
# The most reports one poll reads, so that a report stream that never repeats cannot hold recv().
_STATUS_READS_MAX = 1024
# The adapter's bus states as python-can's: warning is still error active.
_STATES = {0: BusState.ACTIVE, 1: BusState.ACTIVE, 2: BusState.PASSIVE, 3: BusState.ERROR}

_HEADER = struct.Struct("<QIBBBx64x")  # ZORVIK_Frame without its data, same stride
assert _HEADER.size == ctypes.sizeof(n.Frame)

_EXT = tuple(bool(f & n.FLAG_EXTENDED) for f in range(256))
_FD = tuple(bool(f & n.FLAG_FD) for f in range(256))
_BRS = tuple(bool(f & n.FLAG_BRS) for f in range(256))
_ESI = tuple(bool(f & n.FLAG_ESI) for f in range(256))

_SLOTS = (
    "timestamp", "arbitration_id", "is_extended_id", "is_remote_frame", "is_error_frame", "channel",
    "dlc", "data", "is_fd", "is_rx", "bitrate_switch", "error_state_indicator",
)


def _message_fast_path_works():
    """Received messages are built by filling can.Message's slots directly, which costs a third
    of its constructor. Only when this python-can's Message has exactly those slots and the
    result equals a constructed one; otherwise the constructor is used."""
    slots = set(getattr(Message, "__slots__", ())) - {"__weakref__"}
    if slots != set(_SLOTS):
        return False
    try:
        fast = Message.__new__(Message)
        values = (1.5, 0x123, False, False, False, 0, 2, bytearray(b"\x01\x02"), True, True, True, False)
        for name, value in zip(_SLOTS, values):
            setattr(fast, name, value)
        slow = Message(timestamp=1.5, arbitration_id=0x123, is_extended_id=False, channel=0, dlc=2,
                       data=b"\x01\x02", is_fd=True, is_rx=True, bitrate_switch=True)
        return fast.equals(slow) and all(getattr(fast, s) == getattr(slow, s) for s in _SLOTS)
    except Exception:  # pragma: no cover - a python-can whose Message works differently
        return False


_FAST_MESSAGES = _message_fast_path_works()


class _ShutWhileWaiting(Exception):
    """The bus was shut down while recv() waited."""


class Receiver:
    """ZorvikBus's receive side; the bus calls _init_receive() once its session is open."""

    def _init_receive(self):
        lib = self._lib
        self._receive = lib.ZORVIK_ReceiveBatch
        self._rx_buffer = (n.Frame * RX_BATCH)()
        self._rx_address = ctypes.addressof(self._rx_buffer)
        self._rx_view = memoryview(self._rx_buffer).cast("B")
        self._rx_count = ctypes.c_uint32()
        self._rx_count_ref = ctypes.byref(self._rx_count)
        self._pending = collections.deque()
        # Guards the receive buffer, _backlog and the time mapping: one reader at a time takes
        # frames from the library. No other lock is taken while it is held.
        self._rx_lock = threading.Lock()
        self._time_offset = None
        # Whole receive records taken from the library while the clock was mapped, not yet turned
        # into messages.
        self._backlog = collections.deque()
        self._already_filtered = True
        self._filter_capacity = None
        self._hardware_filter_on = None

        # The bus reports turned into error frames and the state they leave the bus in.
        # Guards _state_changes, _last_report, _bus_state, _states_to_show, _state_shown and
        # _next_status_poll: one reader of the bus reports at a time. Taken with or without _rx_lock,
        # never before it.
        self._status_lock = threading.Lock()
        self._state_changes = BusStateChanges()
        self._bus_state = BusState.ACTIVE
        # States the reports went through that `state` has not returned yet, oldest first, and
        # the one it returned last.
        self._states_to_show = collections.deque(maxlen=1024)
        self._state_shown = BusState.ACTIVE
        self._last_report = None
        self._next_status_poll = 0.0

    # ---- frames -------------------------------------------------------------------------

    def recv(self, timeout=None):
        try:
            return super().recv(timeout)
        except _ShutWhileWaiting:
            # A wait with a time-out that shutdown() cut short ends as one without a frame.
            return None

    recv.__doc__ = BusABC.recv.__doc__

    def _recv_internal(self, timeout):
        try:
            return self._pending.popleft(), self._already_filtered
        except IndexError:
            pass
        return self._fetch(timeout), self._already_filtered

    def _fetch(self, timeout):
        if timeout is None:
            deadline = None
        else:
            deadline = time.monotonic() + max(0.0, timeout)
        was_open = not self._closed
        while True:
            if deadline is None:
                wait_ms = _WAIT_SLICE_MS
            else:
                left = deadline - time.monotonic()
                wait_ms = 0 if left <= 0 else min(_WAIT_SLICE_MS, max(1, math.ceil(left * 1000)))
            got = self._rx_lock.acquire(timeout=-1 if deadline is None else max(0.0, deadline - time.monotonic()))
            if not got:
                return None
            try:
                # Another reader may have filled the queue meanwhile.
                if self._pending:
                    return self._pending.popleft()
                if self._backlog:
                    return self._unpack(self._backlog.popleft())
                session = self._session
                if session is None or session.closed:
                    if _lifecycle.exiting:
                        # The interpreter is ending and closed the bus under a reader that still
                        # runs (a Notifier's thread): it waits quietly until the process is gone.
                        time.sleep(wait_ms / 1000.0)
                        return None
                    if was_open and deadline is not None:
                        raise _ShutWhileWaiting()
                    raise CanOperationError("the bus is shut down")
                if time.monotonic() >= self._next_status_poll:
                    self._poll_bus_status()
                    if self._pending:
                        return self._pending.popleft()
                rc = self._receive(session.handle, self._rx_address, RX_BATCH, self._rx_count_ref, wait_ms)
                if rc == n.OK:
                    count = self._rx_count.value
                    if self._time_offset is None:
                        return self._map_clock(count)
                    return self._unpack(self._rx_view[: count * 80])
                if rc != n.TIMEOUT:
                    if session.closed or rc == n.ERR_INVALID_HANDLE:
                        if deadline is not None:
                            raise _ShutWhileWaiting()
                        raise CanOperationError("the bus is shut down")
                    text = failure_text("ZORVIK_ReceiveBatch", rc)
                    if rc == n.ERR_NOT_CONNECTED:
                        session.mark_lost(text, rc)
                    raise CanOperationError(text, rc)
            finally:
                self._rx_lock.release()
            if wait_ms == 0:
                return None

    def _map_clock(self, count):
        """Maps the adapter's clock onto the host's, once: the newest frame the library holds is
        taken as received now, and every frame keeps the adapter's own spacing. Frames that
        waited in the library's queue (a bus opened and read only later) are taken out first,
        as they are, so that the newest is really the latest one."""
        chunks = [bytes(self._rx_view[: count * 80])]
        taken = count
        while count == RX_BATCH and taken < self._rx_queue_capacity:
            rc = self._receive(self._handle, self._rx_address, RX_BATCH, self._rx_count_ref, 0)
            if rc != n.OK:
                break
            count = self._rx_count.value
            chunks.append(bytes(self._rx_view[: count * 80]))
            taken += count
        now = time.time()
        last = chunks[-1]
        self._time_offset = now - _HEADER.unpack_from(last, len(last) - 80)[0] * 1e-6
        self._backlog.extend(chunks[1:])
        return self._unpack(chunks[0])

    def _unpack(self, records):
        """Turns receive records (a bytes-like object of whole ZORVIK_Frame records) into
        messages; returns the first and queues the rest."""
        count = len(records) // 80
        offset = self._time_offset
        out = []
        append = out.append
        base = 16
        if _FAST_MESSAGES:
            new = Message.__new__
            for ts, ident, flags, length, chan in _HEADER.iter_unpack(records):
                m = new(Message)
                m.timestamp = offset + ts * 1e-6
                m.arbitration_id = ident
                m.is_extended_id = _EXT[flags]
                m.is_error_frame = False
                m.channel = chan
                m.dlc = length
                m.is_rx = True
                m.error_state_indicator = _ESI[flags]
                if flags & 0x02:
                    m.is_remote_frame = True
                    m.data = bytearray()
                    m.is_fd = False
                    m.bitrate_switch = False
                else:
                    m.is_remote_frame = False
                    m.data = bytearray(records[base: base + length])
                    m.is_fd = _FD[flags]
                    m.bitrate_switch = _BRS[flags]
                append(m)
                base += 80
        else:
            for ts, ident, flags, length, chan in _HEADER.iter_unpack(records):
                remote = bool(flags & 0x02)
                append(Message(
                    timestamp=offset + ts * 1e-6,
                    arbitration_id=ident,
                    is_extended_id=_EXT[flags],
                    is_remote_frame=remote,
                    channel=chan,
                    dlc=length,
                    data=None if remote else bytearray(records[base: base + length]),
                    is_fd=_FD[flags],
                    is_rx=True,
                    bitrate_switch=_BRS[flags],
                    error_state_indicator=_ESI[flags],
                ))
                base += 80
        if isinstance(records, memoryview):
            records.release()
        first = out[0]
        if count > 1:
            self._pending.extend(out[1:])
        return first

    # ---- bus reports --------------------------------------------------------------------

    def _read_reports(self):
        """The bus reports not yet read, oldest first: the library hands out each changed report
        once and then the last one again, so reading stops at the first repeat."""
        status = n.BusStatus()
        reports = []
        previous = self._last_report
        for _ in range(_STATUS_READS_MAX):
            rc = self._lib.ZORVIK_GetBusStatus(self._handle, ctypes.byref(status))
            if rc != n.OK:
                break
            raw = bytes(status)
            if raw == previous:
                break
            previous = raw
            reports.append(Report(status.busState, status.lastErrorCode, status.txErrorCount, status.rxErrorCount))
        self._last_report = previous
        return reports

    def _poll_bus_status(self):
        """Turns the reports that came since the last poll into error frames, queued for recv()
        in the adapter's order, and the bus state."""
        with self._status_lock:
            self._next_status_poll = time.monotonic() + _STATUS_POLL_S
            now = time.time()
            for report in self._read_reports():
                state = _STATES.get(report.bus_state, BusState.ERROR)
                if state != self._bus_state:
                    self._bus_state = state
                    self._states_to_show.append(state)
                error = self._state_changes.next(report)
                if error is None:
                    continue
                classes, data = error
                self._pending.append(Message(timestamp=now, arbitration_id=classes, is_extended_id=False,
                                             is_error_frame=True, channel=0, dlc=8, data=data, is_rx=True))

    @property
    def state(self):
        """From the adapter's bus reports: ACTIVE while error active or in warning (bus states 0
        and 1) and before the first report, PASSIVE when error passive (2), ERROR when bus off (3)
        or when the adapter is no longer connected. Every change is shown: when the bus went
        through several states since the last look, each look returns the next of them in
        order, then the current one again."""
        session = self._session
        if session is None or session.closed or session.lost is not None:
            return BusState.ERROR
        # Reports read here become error frames for recv() as well: none is skipped.
        self._poll_bus_status()
        with self._status_lock:
            if self._states_to_show:
                self._state_shown = self._states_to_show.popleft()
            return self._state_shown

    @state.setter
    def state(self, new_state):
        raise NotImplementedError("the adapter has no listen-only mode; its state cannot be set")

    def bus_status(self):
        """The adapter's last bus report as a dict, or None before the first one."""
        if self._closed:
            raise CanOperationError("the bus is shut down")
        self._poll_bus_status()
        raw = self._last_report
        if raw is None:
            return None
        status = n.BusStatus.from_buffer_copy(raw)
        return {
            "bus_state": status.busState,
            "last_error_code": status.lastErrorCode,
            "tx_error_count": status.txErrorCount,
            "rx_error_count": status.rxErrorCount,
            "base_time_us": status.baseTimeUs,
        }

    # ---- filters ------------------------------------------------------------------------

    def _apply_filters(self, filters):
        if filters is not None:
            for f in filters:
                try:
                    ok = all(isinstance(f[k], int) and not isinstance(f[k], bool) and f[k] >= 0
                             for k in ("can_id", "can_mask"))
                except (KeyError, TypeError):
                    ok = False
                if not ok:
                    raise ValueError("a filter is a dict with can_id and can_mask (numbers from 0) and "
                                     "optionally extended")
        if self._closed:
            raise CanOperationError("the bus is shut down")
        # Software matching stays on whenever filters are set: it is exact, also for frames that
        # were queued before the adapter took the new rules.
        self._already_filtered = filters is None
        capacity = self._read_filter_capacity()
        rules = None
        if filters:
            rules = frames.hardware_rules(frames.candump_rules(filters), capacity)
            if rules is None:
                log.debug("the filters need more rules than the adapter's %d slot(s), or none: filtering in software "
                          "only", capacity)
        if rules is None and self._hardware_filter_on is False:
            return
        hw = n.HardwareFilter()
        if rules:
            hw.enabled = 1
            hw.count = len(rules)
            for i, (kind, first, second) in enumerate(rules):
                hw.rules[i] = n.FilterRule(kind, first, second)
        rc = self._lib.ZORVIK_SetHardwareFilter(self._handle, 0, ctypes.byref(hw), 1000)
        if rc == n.OK:
            self._hardware_filter_on = bool(rules)
        else:
            self._hardware_filter_on = None
            log.warning("hardware filter not set, filtering in software: %s",
                        failure_text("ZORVIK_SetHardwareFilter", rc))

    def _read_filter_capacity(self):
        if self._filter_capacity is None:
            hw = n.HardwareFilter()
            rc = self._lib.ZORVIK_GetHardwareFilter(self._handle, 0, ctypes.byref(hw), 1000)
            if rc == n.OK:
                self._filter_capacity = hw.capacity
                self._hardware_filter_on = bool(hw.enabled)
            else:
                log.warning("hardware filter not readable, filtering in software: %s",
                            failure_text("ZORVIK_GetHardwareFilter", rc))
                self._filter_capacity = 0
        return self._filter_capacity

    def hardware_filter(self):
        """The adapter's filter as it reports it: {"enabled", "capacity", "rules": [(type, first,
        second), ...]} with type 0 standard, 1 extended."""
        hw = n.HardwareFilter()
        rc = self._call("ZORVIK_GetHardwareFilter", 0, ctypes.byref(hw), 1000)
        return {
            "enabled": bool(hw.enabled),
            "capacity": hw.capacity,
            "rules": [(hw.rules[i].idType, hw.rules[i].first, hw.rules[i].second) for i in range(hw.count)],
        }
