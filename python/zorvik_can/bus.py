"""ZorvikBus: python-can's bus interface over libzorvik."""

import atexit
import collections
import ctypes
import logging
import math
import os
import stat
import struct
import threading
import time
import weakref

import can
from can import BusABC, BusState, Message
from can.exceptions import CanInitializationError, CanInterfaceNotImplementedError, CanOperationError

from . import _native as n
from . import frames
from . import timing as bt
from ._session import Session as _Session
from .error_frames import BusStateChanges, Report
from .errors import failure_text, tx_status_name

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

_RECORD = struct.Struct("<QIBBBB64s")  # ZORVIK_Frame
_HEADER = struct.Struct("<QIBBBx64x")  # ZORVIK_Frame without its data, same stride
assert _RECORD.size == _HEADER.size == ctypes.sizeof(n.Frame)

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

# python-can 4.3 and later tell a bus's protocol; older ones have no such notion.
_CanProtocol = getattr(can, "CanProtocol", None)

# Every bus not yet shut down, so that the interpreter's exit closes the session (the library's
# own exit-time cleanup runs after Python has gone and must not find a session of ours open).
_open_buses = weakref.WeakSet()
# Guards _open_buses; nothing is taken while it is held.
_open_buses_lock = threading.Lock()


# Set once the interpreter's exit shuts the buses down, so that readers still running then end
# quietly instead of raising into threads that are about to disappear.
_exiting = False


@atexit.register
def _shutdown_all_at_exit():
    global _exiting
    _exiting = True
    with _open_buses_lock:
        buses = list(_open_buses)
    for bus in buses:
        try:
            bus.shutdown()
        except Exception:  # pragma: no cover - nothing can be done about it at exit
            log.exception("shutting down %s at exit failed", bus)


class _ShutWhileWaiting(Exception):
    """The bus was shut down while recv() waited."""


def _forget_buses_in_forked_child():
    # A child made by os.fork() has copies of the open buses but none of their threads, which
    # may have held the buses' locks at that instant (the sender and the collector take them all
    # the time): the child neither drains nor closes those buses (the library answers -5 there in
    # any case), so its exit never waits for a lock nobody will release.
    global _open_buses_lock
    _open_buses_lock = threading.Lock()
    for bus in list(_open_buses):
        bus.__dict__["_shutdown_lock"] = threading.Lock()
        bus.__dict__["_shut"] = True
        # Nor does its collection close the session it shares with the parent.
        finalizer = bus.__dict__.get("_finalizer")
        if finalizer is not None:
            finalizer.detach()
    _open_buses.clear()


if hasattr(os, "register_at_fork"):
    os.register_at_fork(after_in_child=_forget_buses_in_forked_child)


def _library():
    try:
        return n.library()
    except n.LibraryNotFound as error:
        raise CanInterfaceNotImplementedError(str(error)) from None


def _as_int(value, what, low, high):
    if isinstance(value, bool):
        raise ValueError(f"{what} takes a number from {low} to {high}")
    if isinstance(value, str):
        text = value.strip()
        if not text.isdigit() or not text.isascii():
            raise ValueError(f"{what} takes a number from {low} to {high}")
        value = int(text)
    if isinstance(value, float) and value.is_integer():
        value = int(value)
    if not isinstance(value, int) or value < low or value > high:
        raise ValueError(f"{what} takes a number from {low} to {high}")
    return value


def _as_bitrate(value, what):
    """A rate as int, or as the tool writes it: "500000", "500k", "1M"."""
    text = str(value).strip() if isinstance(value, str) else None
    factor = 1
    if text is not None and text[-1:] in ("k", "K", "m", "M"):
        factor = 1000 if text[-1] in "kK" else 1000000
        value = text[:-1]
    example = "500000, 500k or 1M" if what == "bitrate" else "2000000 or 2M"
    try:
        rate = _as_int(value, what, 1, 0x7FFFFFFF // factor)
    except ValueError:
        raise ValueError(f"{what} takes a rate such as {example}") from None
    return rate * factor


def _as_bool(value, what):
    if isinstance(value, bool):
        return value
    if isinstance(value, int) and value in (0, 1):
        return bool(value)
    if isinstance(value, str) and value.strip().lower() in ("0", "1", "true", "false", "on", "off"):
        return value.strip().lower() in ("1", "true", "on")
    raise ValueError(f"{what} takes True or False")


def _as_percent(value, what, example):
    try:
        percent = float(value)
    except (TypeError, ValueError):
        percent = math.nan
    if isinstance(value, bool) or not 50 <= percent <= 95:
        raise ValueError(f"{what} takes a percentage from 50 to 95, e.g. {example}")
    return percent


def _as_send_timeout(timeout):
    """None for waiting as long as it takes (also infinity), else the seconds as a float."""
    if timeout is None:
        return None
    if isinstance(timeout, bool):
        raise ValueError("timeout takes a number of seconds or None")
    try:
        value = float(timeout)
    except (TypeError, ValueError):
        raise ValueError("timeout takes a number of seconds or None") from None
    if math.isnan(value) or value < 0:
        raise ValueError(f"timeout takes a number of seconds from 0, or None; not {timeout!r}")
    return None if value == math.inf else value


def _too_large(size, limit, address):
    what = f"more than {limit} bytes" if size == limit + 1 else f"{size} bytes"
    return f"the image ({what}) does not fit below 4 GiB from address {address}: at most {limit} bytes"


def _read_image(path, limit, address):
    """The file's bytes, the size checked before reading: a regular file by its size, anything
    else (a pipe, a device) by reading at most one byte more than can be written."""
    with open(path, "rb") as f:
        info = os.fstat(f.fileno())
        if stat.S_ISREG(info.st_mode):
            if info.st_size > limit:
                raise ValueError(_too_large(info.st_size, limit, address))
        chunks = []
        left = limit + 1
        while left > 0:
            chunk = f.read(min(left, 1 << 20))
            if not chunk:
                break
            chunks.append(chunk)
            left -= len(chunk)
    if left <= 0:
        raise ValueError(_too_large(limit + 1, limit, address))
    return b"".join(chunks)


def _timing_struct(t):
    return n.BitTiming(t.bitrate, t.prescaler, t.tseg1, t.tseg2, t.sjw)


def _timing_from_struct(s):
    return bt.Timing(s.bitrate, s.prescaler, s.timeSeg1, s.timeSeg2, s.sjw)


def _enumerate(lib):
    count = ctypes.c_uint32()
    rc = lib.ZORVIK_Enumerate(None, 0, ctypes.byref(count))
    if rc < 0:
        raise CanOperationError(failure_text("ZORVIK_Enumerate", rc), rc)
    capacity = max(count.value, 1)
    devices = (n.Device * capacity)()
    rc = lib.ZORVIK_Enumerate(devices, capacity, ctypes.byref(count))
    if rc < 0:
        raise CanOperationError(failure_text("ZORVIK_Enumerate", rc), rc)
    return [devices[i].path.decode("utf-8", "replace") for i in range(min(count.value, capacity))]


class ZorvikBus(BusABC):
    """The adapter as a python-can bus: ``can.Bus(interface="zorvik", channel=0, bitrate=500000)``.

    :param channel: the adapter's index in the list of adapters present (an int, or a string of
        digits as the command-line tools pass it), or its device path; None opens the first.
    :param bitrate: arbitration-phase bit rate (also "500k", "1M"; None: 500 kbit/s); the
        prescaler and segments come from the same calculator as the zorvik tool's (see
        :mod:`zorvik_can.timing`). With an explicit timing a given rate is checked against it.
    :param fd: open a CAN FD session (then every data frame sent must be a CAN FD frame).
    :param data_bitrate: data-phase bit rate of a CAN FD session (None: 2 Mbit/s).
    :param timing: an explicit timing instead of the calculator: ``can.BitTiming`` (any python-can
        4.x form), ``can.BitTimingFd`` (4.2 and later; opens a CAN FD session), or the tool's
        text "PRESC,SEG1,SEG2,SJW".
    :param data_timing: explicit data-phase timing (``can.BitTiming`` or text) for python-can
        versions without ``BitTimingFd``.
    :param sample_point: the calculator's arbitration-phase target in percent (default 87.5).
    :param data_sample_point: the calculator's data-phase target in percent (default 75 to 80).
    :param f_clock: the controller clock of the calculator (default the adapter's 48 MHz, the
        tool's --clock); a python-can timing made for another clock is taken only where the same
        segments with a whole prescaler give exactly the same bit at this one (with a warning).
    :param brp, tseg1, tseg2, sjw, nof_samples: python-can's timing arguments (also nom_* and
        data_* for CAN FD), taken as a timing when python-can passes them on as they are.
    :param rx_queue_size: the library's receive queue in frames (default 131072, at most 262144).
    :param tx_queue_size: the frames the library holds until their results are read (its
        transmit-result queue, default 16384, at most 262144); more wait in the bus.
    :param termination: True or False switches the 120 ohm terminator after the open (every
        open switches it off); None leaves it so.
    :param shutdown_timeout: seconds shutdown() waits for queued frames to get their results
        before it closes the session (frames still queued then are cancelled).
    :param tx_buffer_size: frames send() queues in the bus before it blocks (default 16384).
    :param can_filters: python-can filters; those the adapter's hardware rules can express are
        also written to the adapter.
    """

    # Defaults for a bus whose constructor failed part way, so that shutdown() still works.
    _lib = None
    _session = None
    _shut = True

    def __init__(
        self,
        channel=None,
        bitrate=None,
        fd=False,
        data_bitrate=None,
        timing=None,
        sample_point=None,
        rx_queue_size=0,
        termination=None,
        can_filters=None,
        data_timing=None,
        data_sample_point=None,
        f_clock=bt.DEFAULT_CLOCK_HZ,
        shutdown_timeout=2.0,
        tx_queue_size=0,
        receive_own_messages=False,
        tx_buffer_size=16384,
        **kwargs,
    ):
        # Guards the once-only shutdown (_shut). Taken before any other lock of the bus; while it
        # is held, shutdown() takes the session's locks and _open_buses_lock.
        self._shutdown_lock = threading.Lock()
        self._shut = False
        if _as_bool(receive_own_messages, "receive_own_messages"):
            raise ValueError(
                "receive_own_messages=True is not available: the adapter does not report the frames it sends"
            )
        if timing is None:
            timing = bt.timing_from_keys(kwargs, bitrate, f_clock)
        pending_limit = _as_int(tx_buffer_size, "tx_buffer_size", 1, 1 << 24)
        config, mode_fd, nominal, data = self._build_config(
            bitrate, fd, data_bitrate, timing, data_timing, sample_point, data_sample_point, f_clock,
            rx_queue_size, tx_queue_size,
        )
        termination = None if termination is None else _as_bool(termination, "termination")
        try:
            shutdown_timeout = float(shutdown_timeout)
        except (TypeError, ValueError):
            shutdown_timeout = math.nan
        if not 0 <= shutdown_timeout < math.inf:
            raise ValueError("shutdown_timeout takes a number of seconds")
        lib = _library()
        path = self._resolve_channel(lib, channel)

        handle = ctypes.c_uint64()
        rc = lib.ZORVIK_Open(path.encode("utf-8") if path else None, ctypes.byref(config), ctypes.byref(handle))
        if rc != n.OK:
            raise CanInitializationError(failure_text("ZORVIK_Open", rc), rc)
        self._lib = lib
        self._session = _Session(lib, handle.value, shutdown_timeout, pending_limit)
        # Closes the session when the bus is collected without shutdown(); the interpreter's exit
        # is left to _shutdown_all_at_exit, which also stops periodic sends first.
        self._finalizer = weakref.finalize(self, _Session.close, self._session)
        self._finalizer.atexit = False
        self._fd = mode_fd
        self._rx_queue_capacity = config.rxQueueCapacity or 131072
        self.nominal_timing = nominal
        self.data_timing = data
        self._path = path
        self._init_state()
        with _open_buses_lock:
            _open_buses.add(self)
        try:
            info = self.device_info()
            self._identity = info["identity"]
            self.channel_info = f"zorvik {info['identity']} ({'CAN FD' if mode_fd else 'classic CAN'}, " \
                                f"{nominal.bitrate} bit/s" + (f", data {data.bitrate} bit/s" if data else "") + ")"
            if termination is not None:
                self.set_termination(termination)
            if _CanProtocol is not None:
                self._can_protocol = _CanProtocol.CAN_FD if mode_fd else _CanProtocol.CAN_20
            super().__init__(channel=channel, can_filters=can_filters, **kwargs)
        except BaseException:
            self.shutdown()
            raise

    @property
    def _closed(self):
        session = self._session
        return session is None or session.closed

    @property
    def _handle(self):
        session = self._session
        return 0 if session is None else session.handle

    @property
    def _counters(self):
        return self._session.counters

    # ---- construction -------------------------------------------------------------------

    @staticmethod
    def _build_config(bitrate, fd, data_bitrate, timing, data_timing, sample_point, data_sample_point,
                      f_clock, rx_queue_size, tx_queue_size):
        clock = _as_int(f_clock, "f_clock", 1, 0xFFFFFFFF)
        mode_fd = _as_bool(fd, "fd")
        rate = _as_bitrate(bitrate, "bitrate") if bitrate is not None else 500000
        data_rate = _as_bitrate(data_bitrate, "data_bitrate") if data_bitrate is not None else 2000000
        nominal_target = bt.NOMINAL_TARGET
        data_target = bt.DATA_TARGET
        if sample_point is not None:
            p = _as_percent(sample_point, "sample_point", "87.5")
            nominal_target = bt.SamplePointTarget(p, p)
        if data_sample_point is not None:
            p = _as_percent(data_sample_point, "data_sample_point", "75")
            data_target = bt.SamplePointTarget(p, p)

        nominal = data = None
        nominal_phase = bt.NOMINAL if mode_fd else bt.CLASSIC
        if isinstance(timing, str):
            try:
                nominal = bt.parse_explicit_timing(timing, bitrate=rate if bitrate is not None else 0, clock_hz=clock,
                                                   phase=nominal_phase)
            except ValueError as error:
                raise ValueError(f"timing: {error}") from None
        elif timing is not None and bt.timing_only_names_clock(timing):
            clock = _as_int(bt._read(timing, "f_clock"), "f_clock", 1, 0xFFFFFFFF)
        elif timing is not None:
            try:
                nominal, data = bt.from_python_can(timing, clock, nominal_phase)
            except ValueError as error:
                text = str(error)
                raise ValueError(text if text.startswith("timing") else f"timing: {text}") from None
            if data is not None:
                mode_fd = True
        if nominal is None:
            try:
                nominal = bt.calculate_timing(rate, clock, nominal_target, phase=nominal_phase)
            except ValueError as error:
                raise ValueError(f"bitrate: {error}") from None
        if mode_fd and data is None:
            if data_timing is not None:
                try:
                    if isinstance(data_timing, str):
                        data = bt.parse_explicit_timing(data_timing, bitrate=data_rate if data_bitrate is not None else 0,
                                                        clock_hz=clock, phase=bt.DATA)
                    else:
                        data, _ = bt.from_python_can(data_timing, clock, bt.DATA)
                except ValueError as error:
                    text = str(error)
                    raise ValueError(text.replace("timing:", "data_timing:", 1) if text.startswith("timing")
                                     else f"data_timing: {text}") from None
            else:
                try:
                    data = bt.calculate_timing(data_rate, clock, data_target, phase=bt.DATA)
                except ValueError as error:
                    raise ValueError(f"data_bitrate: {error}") from None
        elif not mode_fd and data_timing is not None:
            raise ValueError("data_timing needs fd=True")
        if not mode_fd:
            data = None
        queue = 0 if rx_queue_size in (None, 0, "0") else _as_int(rx_queue_size, "rx_queue_size", 1, 262144)
        results = 0 if tx_queue_size in (None, 0, "0") else _as_int(tx_queue_size, "tx_queue_size", 1, 262144)

        config = n.Config()
        config.structSize = ctypes.sizeof(n.Config)
        config.channel = 0
        config.mode = n.MODE_FD if mode_fd else n.MODE_CLASSIC
        config.nominalTiming = _timing_struct(nominal)
        if data is not None:
            config.dataTiming = _timing_struct(data)
        config.rxQueueCapacity = queue
        config.txResultCapacity = results
        return config, mode_fd, nominal, data

    @staticmethod
    def _resolve_channel(lib, channel):
        """The device path for ZORVIK_Open: "" for the first adapter."""
        if channel is None or channel == "":
            return ""
        if isinstance(channel, bool):
            raise ValueError("channel takes an adapter index or a device path")
        index = None
        if isinstance(channel, int):
            index = channel
        elif isinstance(channel, str):
            text = channel.strip()
            if text.isdigit() and text.isascii():
                index = int(text)
            elif "\\" in text or "/" in text or "#" in text:
                return ZorvikBus._present_path(lib, channel)
            else:
                raise ValueError(f"channel {channel!r}: give an adapter index (0, 1, ...) or a device path")
        else:
            raise ValueError("channel takes an adapter index or a device path")
        if index < 0:
            raise ValueError("channel takes an adapter index from 0")
        try:
            paths = _enumerate(lib)
        except CanOperationError as error:
            raise CanInitializationError(str(error), error.error_code) from None
        if not paths:
            raise CanInitializationError(
                "no adapter is present; plug one in, or run with --simulate to use the virtual adapter"
            )
        if index >= len(paths):
            there = "there is 1 adapter" if len(paths) == 1 else f"there are {len(paths)} adapters"
            raise CanInitializationError(f"channel {index}: {there} (indexes from 0)")
        return paths[index]

    @staticmethod
    def _present_path(lib, path):
        """`path` when an adapter present has it; the library would take a path with a zero byte
        as the empty one, which opens the first adapter."""
        try:
            paths = _enumerate(lib)
        except CanOperationError as error:
            raise CanInitializationError(str(error), error.error_code) from None
        fold = (lambda p: p.lower()) if os.name == "nt" else (lambda p: p)
        for present in paths:
            if fold(present) == fold(path):
                return present
        listed = ", ".join(repr(p) for p in paths[:4]) + (", ..." if len(paths) > 4 else "")
        raise CanInitializationError(
            f"channel {path!r}: no adapter present has this path"
            + (f" (present: {listed})" if paths else "; no adapter is present"))

    def _init_state(self):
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

    # ---- receive ------------------------------------------------------------------------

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
                    if _exiting:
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

    # ---- transmit -----------------------------------------------------------------------

    def _encode(self, msg):
        """The ZORVIK_Frame record of a message; ValueError for a frame the adapter cannot send."""
        ident = msg.arbitration_id
        extended = bool(msg.is_extended_id)
        remote = bool(msg.is_remote_frame)
        if remote:
            length = msg.dlc
            data = b""
        else:
            data = bytes(msg.data) if msg.data is not None else b""
            length = len(data)
        flags = (n.FLAG_EXTENDED if extended else 0) | (n.FLAG_REMOTE if remote else 0) | \
                (n.FLAG_FD if msg.is_fd else 0) | (n.FLAG_BRS if msg.bitrate_switch else 0) | \
                (n.FLAG_ESI if msg.error_state_indicator else 0) | (n.FLAG_ERROR if msg.is_error_frame else 0)
        if not isinstance(length, int) or length < 0:
            raise ValueError(f"dlc {length!r} is no length")
        refusal = frames.rejection_of(flags, length, self._fd)
        if refusal != frames.NONE:
            raise ValueError(frames.REASONS[refusal])
        if msg.bitrate_switch and not msg.is_fd:
            raise ValueError("the bit-rate switch is for CAN FD frames only")
        if not isinstance(ident, int) or ident < 0 or ident > (0x1FFFFFFF if extended else 0x7FF):
            raise ValueError(
                f"identifier {ident!r} is out of range: at most 0x1FFFFFFF for an extended frame, 0x7FF for "
                "a standard one"
            )
        return _RECORD.pack(0, ident, flags, length, 0, 0, data)

    def send(self, msg, timeout=None):
        """Sends a frame.

        With a timeout (seconds, > 0) the call waits for the adapter's acknowledgement
        (ZORVIK_SendFrame) and raises can.CanOperationError with the status and error code when
        there is none; the adapter waits at least 200 ms and at most 5 s per send, and sends
        again within the timeout. Without one (None, or infinity) the frame is queued and the
        call returns once there is room in the bus's transmit queue (tx_buffer_size frames);
        with timeout 0 a full queue raises can.CanOperationError at once. A queued frame that is
        not acknowledged is logged and counted (see statistics()). A frame the adapter cannot
        send raises ValueError before anything is sent.
        """
        timeout = _as_send_timeout(timeout)
        record = self._encode(msg)
        session = self._session
        if session is None or session.closed:
            raise CanOperationError("the bus is shut down")
        if timeout is not None and timeout > 0:
            self._send_waiting(session, record, timeout)
            return
        session.queue(record, None if timeout is None else time.monotonic())

    def _send_waiting(self, session, record, timeout):
        with session.cond:
            session.check_can_send()
        ack_ms = min(5000, max(200, math.ceil(timeout * 1000)))
        retries = min(4, max(0, int(timeout * 1000) // ack_ms - 1))
        result = n.TxResult()
        deadline = time.monotonic() + timeout
        while True:
            # Frames queued before this one go to the library first.
            with session.call_lock:
                flushed = session.submit_pending()
            if flushed:
                rc = self._lib.ZORVIK_SendFrame(session.handle, record, ack_ms, retries, ctypes.byref(result))
                if rc != n.PARTIAL:
                    break
            if time.monotonic() >= deadline:
                rc = n.PARTIAL
                break
            with session.cond:
                session.cond.wait(0.005)  # no room for results yet; the collector makes room
        if rc == n.PARTIAL:
            raise CanOperationError(
                "no room for the frame's result within the timeout: " + failure_text("ZORVIK_SendFrame", rc), rc)
        if rc != n.OK:
            if session.closed or rc == n.ERR_INVALID_HANDLE:
                raise CanOperationError("the bus is shut down")
            text = failure_text("ZORVIK_SendFrame", rc)
            if rc == n.ERR_NOT_CONNECTED:
                session.mark_lost(text, rc)
            raise CanOperationError(text, rc)
        with session.cond:
            session.counters["tx_waited"] += 1
            if result.status != n.TX_ACKNOWLEDGED:
                session.counters["tx_waited_failed"] += 1
        if result.status != n.TX_ACKNOWLEDGED:
            raise CanOperationError(
                f"the frame was not acknowledged: {tx_status_name(result.status)} (status {result.status}, "
                f"error code {result.errorCode}, {result.retries} retries)",
                result.errorCode,
            )

    def flush_tx_buffer(self):
        """Drops the frames still waiting to be sent: those not yet handed to the library, and
        those the library has not yet taken for sending (ZORVIK_CancelTx)."""
        session = self._session
        if session is None or session.closed:
            return
        rc = session.flush()
        if rc != n.OK and not session.closed:
            raise CanOperationError(failure_text("ZORVIK_CancelTx", rc), rc)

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

    # ---- state and extras ---------------------------------------------------------------

    def _call(self, name, *args, accept=(n.OK,)):
        if self._closed:
            raise CanOperationError("the bus is shut down")
        rc = getattr(self._lib, name)(self._handle, *args)
        if rc not in accept:
            if self._closed or rc == n.ERR_INVALID_HANDLE:
                raise CanOperationError("the bus is shut down")
            text = failure_text(name, rc)
            if rc == n.ERR_NOT_CONNECTED:
                self._session.mark_lost(text, rc)
            raise CanOperationError(text, rc)
        return rc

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

    def statistics(self):
        """The session's counters (ZORVIK_GetStatistics, snake_case) and this bus's own:
        tx_pending (queued here, not yet handed to the library), tx_queued, tx_acknowledged,
        tx_failed, tx_cancelled and tx_not_sent for queued frames, tx_waited and
        tx_waited_failed for send() with a timeout, rx_pending (received, not yet returned)."""
        stats = n.Statistics()
        self._call("ZORVIK_GetStatistics", ctypes.byref(stats))
        out = {}
        for name, _ in n.Statistics._fields_:
            snake = "".join("_" + c.lower() if c.isupper() else c for c in name)
            out[snake] = getattr(stats, name)
        out["connected"] = bool(out["connected"])
        out["transmit_ready"] = bool(out["transmit_ready"])
        session = self._session
        with session.cond:
            for key in ("tx_queued", "tx_acknowledged", "tx_failed", "tx_cancelled", "tx_not_sent", "tx_waited",
                        "tx_waited_failed"):
                out[key] = session.counters[key]
            out["tx_pending"] = len(session.pending) + session.in_call
        out["rx_pending"] = len(self._pending) + sum(len(c) // 80 for c in list(self._backlog))
        return out

    def device_info(self):
        """{"identity", "serial", "firmware", "path", "channel", "fd", "termination"}."""
        info = n.DeviceInfo()
        self._call("ZORVIK_GetDeviceInfo", ctypes.byref(info))
        identity = info.identity.decode("utf-8", "replace")
        serial, _, firmware = identity.partition("-")
        return {
            "identity": identity,
            "serial": serial,
            "firmware": firmware,
            "path": self._path or None,
            "channel": info.channel,
            "fd": info.mode == n.MODE_FD,
            "termination": bool(info.termination),
        }

    def set_termination(self, on):
        """Switches the adapter's 120 ohm bus terminator."""
        self._call("ZORVIK_SetTermination", 1 if _as_bool(on, "termination") else 0)

    def scan(self, fd=False, timeout=3.0, apply=False):
        """Runs the adapter's bit-rate scan.

        Classic (fd=False): returns the reports as [{"bitrate": bit/s, "status": adapter status}]
        (empty when none came within `timeout` seconds). The classic scan lasts for the rest of
        the session: the bus neither receives nor sends afterwards.

        CAN FD (fd=True): returns {"status", "nominal", "data", "candidates"} with timings as
        zorvik_can.timing.Timing (data None unless status 0x10); `apply` reopens the channel with
        a result that has both phases (the session is a CAN FD session afterwards). Raises
        can.CanOperationError when the scan ends without a result.
        """
        timeout = float(timeout)
        if not fd:
            if apply:
                raise ValueError("apply takes a CAN FD scan result: add fd=True")
            self._call("ZORVIK_StartBaudScan")
            found = []
            results = (n.BaudScanResult * 16)()
            count = ctypes.c_uint32()
            end = time.monotonic() + timeout
            while time.monotonic() < end:
                rc = self._call("ZORVIK_ReadBaudScan", results, 16, ctypes.byref(count), 100,
                                accept=(n.OK, n.TIMEOUT))
                if rc == n.TIMEOUT:
                    continue
                for i in range(count.value):
                    found.append({"bitrate": results[i].bitrateKbps * 1000, "status": results[i].status})
                if found:
                    # More reports may follow the first one closely; collect them briefly.
                    end = min(end, time.monotonic() + 0.5)
            return found

        scan_id = ctypes.c_uint32()
        rc = self._lib.ZORVIK_StartFdBaudScan(self._handle, 0, ctypes.byref(scan_id), 1000)
        if rc != n.OK and not (rc == n.TIMEOUT and scan_id.value != 0):
            raise CanOperationError(failure_text("ZORVIK_StartFdBaudScan", rc), rc)
        record = n.FdScanResult()
        candidates = []
        deadline = time.monotonic() + timeout
        final = None
        while True:
            rc = self._call("ZORVIK_ReadFdBaudScan", scan_id.value, ctypes.byref(record), 100,
                            accept=(n.OK, n.TIMEOUT, n.NO_DATA))
            if rc == n.TIMEOUT:
                if time.monotonic() >= deadline:
                    self._lib.ZORVIK_CancelFdBaudScan(self._handle, scan_id.value, 1000)
                    raise CanOperationError("no result from the adapter in time; scan cancelled")
                continue
            if rc == n.NO_DATA:
                raise CanOperationError("the scan ended without a result")
            deadline = time.monotonic() + timeout
            entry = {
                "index": record.index,
                "total": record.total,
                "nominal": _timing_from_struct(record.nominalTiming),
                "data": _timing_from_struct(record.dataTiming) if record.dataTiming.bitrate else None,
            }
            if record.kind == n.FD_SCAN_CANDIDATE:
                candidates.append(entry)
                continue
            final = {
                "status": record.status,
                "nominal": entry["nominal"] if record.status in (0x10, 0x11) else None,
                "data": entry["data"] if record.status == 0x10 else None,
                "candidates": candidates,
            }
            break
        if apply:
            if final["status"] != 0x10:
                raise CanOperationError("apply needs a result with both phases (status 0x10); nothing applied")
            self._call("ZORVIK_ApplyFdBaudScanResult", scan_id.value, 1000)
            self._fd = True
        return final

    def flash(self, image, address, progress=None, timeout=1000, reset=True):
        """Rewrites the adapter's firmware as the tool's flash command does: reads the update
        version, starts the update at `address`, sends the image in 32-byte blocks, ends it and
        (with `reset`) resets the adapter, which then leaves the bus (the session is done).

        `image` is bytes or a file path; `progress(blocks_done, blocks_total)` is called after
        every block; `timeout` is the milliseconds each step waits for the adapter's reply.
        Returns the update version. Raises can.CanOperationError naming the step that failed.
        """
        address = _as_int(address, "address", 0, 0xFFFFFFFF)
        timeout = _as_int(timeout, "timeout", 1, 600000)
        # The update's size is 32 bits and the image must end below 4 GiB.
        limit = min(0xFFFFFFFF, 0x100000000 - address)
        if isinstance(image, (str, os.PathLike)):
            image = _read_image(image, limit, address)
        image = bytes(image)
        if not image:
            raise ValueError("the image is empty; nothing to flash")
        size = len(image)
        if size > limit:
            raise ValueError(_too_large(size, limit, address))
        blocks = (size + 31) // 32
        iap = self._lib.ZORVIK_Iap

        def step(name, *args):
            if self._closed:
                raise CanOperationError("the bus is shut down")
            rc = iap(self._handle, *args)
            if rc != n.OK:
                raise CanOperationError(failure_text(name, rc), rc)

        version = ctypes.c_uint32()
        step("ZORVIK_Iap (read version)", n.IAP_READ_VERSION, 0, 0, None, 0, ctypes.byref(version), timeout)
        step("ZORVIK_Iap (start)", n.IAP_START, address, size, None, 0, None, timeout)
        for b in range(blocks):
            chunk = image[b * 32: b * 32 + 32]
            step(f"ZORVIK_Iap (block {b})", n.IAP_DATA, address + b * 32, 0, chunk, len(chunk), None, timeout)
            if progress is not None:
                progress(b + 1, blocks)
        step("ZORVIK_Iap (end)", n.IAP_END, address, size, None, 0, None, timeout)
        if reset:
            step("ZORVIK_Iap (reset)", n.IAP_RESET, 0, 0, None, 0, None, 0)
        return version.value

    def fileno(self):
        raise NotImplementedError(
            "the zorvik bus has no file descriptor: the library queues received frames itself; use recv() "
            "or a can.Notifier"
        )

    @staticmethod
    def _detect_available_configs():
        try:
            lib = n.library()
            paths = _enumerate(lib)
        except (n.LibraryNotFound, CanOperationError) as error:
            log.debug("no zorvik adapters listed: %s", error)
            return []
        return [{"interface": "zorvik", "channel": i, "device_path": p} for i, p in enumerate(paths)]

    # ---- shutdown -----------------------------------------------------------------------

    def shutdown(self):
        """Closes the session: stops periodic sends, lets queued frames get their results (up
        to shutdown_timeout seconds), cancels what is left and closes. Safe to call more than
        once, from any thread, also while another thread waits in recv() or send()."""
        lock = self.__dict__.get("_shutdown_lock")
        if lock is None:
            return
        with lock:
            if self._shut:
                return
            self._shut = True
            try:
                super().shutdown()
            except AttributeError:
                pass  # a constructor that failed before BusABC's part ran
            finalizer = self.__dict__.get("_finalizer")
            if finalizer is not None:
                finalizer()
            with _open_buses_lock:
                _open_buses.discard(self)

    def __del__(self):
        # A bus dropped without shutdown() would keep the process's one session open.
        if not self.__dict__.get("_shut", True):
            try:
                self.shutdown()
            except Exception:  # pragma: no cover - nothing to report to at this point
                pass

    def send_periodic(self, *args, **kwargs):
        if self._shut or self._closed:
            raise CanOperationError("the bus is shut down")
        return super().send_periodic(*args, **kwargs)

    send_periodic.__doc__ = BusABC.send_periodic.__doc__


_EXT = tuple(bool(f & n.FLAG_EXTENDED) for f in range(256))
_FD = tuple(bool(f & n.FLAG_FD) for f in range(256))
_BRS = tuple(bool(f & n.FLAG_BRS) for f in range(256))
_ESI = tuple(bool(f & n.FLAG_ESI) for f in range(256))
