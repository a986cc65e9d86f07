"""ZorvikBus: python-can's bus interface over libzorvik."""

import atexit
import collections
import ctypes
import logging
import math
import os
import struct
import threading
import time
import weakref

import can
from can import BusABC, BusState, Message
from can.exceptions import CanInitializationError, CanInterfaceNotImplementedError, CanOperationError

from . import _native as n
from . import timing as bt
from .errors import failure_text, tx_status_name

log = logging.getLogger("can.zorvik")

# Frames taken from the library per ZORVIK_ReceiveBatch call and handed out one by one.
RX_BATCH = 256
# Longest single wait inside the library, so that a waiting recv() still sees Ctrl-C and shutdown.
_WAIT_SLICE_MS = 100
# The most frames one ZORVIK_SendBatchContinuingOnTimeout call takes.
_TX_BATCH_MAX = 65536
_FD_LENGTHS = frozenset((0, 1, 2, 3, 4, 5, 6, 7, 8, 12, 16, 20, 24, 32, 48, 64))

_RECORD = struct.Struct("<QIBBBB64s")  # ZORVIK_Frame
_HEADER = struct.Struct("<QIBBBx64x")  # ZORVIK_Frame without its data, same stride
_RESULT = struct.Struct("<QIiIi")  # ZORVIK_TxResult
assert _RECORD.size == _HEADER.size == ctypes.sizeof(n.Frame)
assert _RESULT.size == ctypes.sizeof(n.TxResult)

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


@atexit.register
def _shutdown_all_at_exit():
    with _open_buses_lock:
        buses = list(_open_buses)
    for bus in buses:
        try:
            bus.shutdown()
        except Exception:  # pragma: no cover - nothing can be done about it at exit
            log.exception("shutting down %s at exit failed", bus)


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
    :param f_clock: the clock the calculator and explicit timings without their own clock are
        checked against (default 48 MHz, the tool's --clock).
    :param rx_queue_size: the library's receive queue in frames (default 131072, at most 262144).
    :param tx_queue_size: the frames the library holds until their results are read (its
        transmit-result queue, default 16384, at most 262144); more wait in the bus.
    :param termination: True or False switches the 120 ohm terminator after the open (every
        open switches it off); None leaves it so.
    :param shutdown_timeout: seconds shutdown() waits for queued frames to get their results
        before it closes the session (frames still queued then are cancelled).
    :param can_filters: python-can filters; those the adapter's hardware rules can express are
        also written to the adapter.
    """

    # Defaults for a bus whose constructor failed part way, so that shutdown() still works.
    _handle = 0
    _lib = None
    _closed = True
    _sender = None
    _collector = None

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
        **kwargs,
    ):
        # Guards the once-only shutdown (_shut). Taken before any other lock of the bus; while it
        # is held, shutdown() takes _tx_cond's lock and _open_buses_lock.
        self._shutdown_lock = threading.Lock()
        self._shut = False
        if _as_bool(receive_own_messages, "receive_own_messages"):
            raise ValueError(
                "receive_own_messages=True is not available: the adapter does not report the frames it sends"
            )
        config, mode_fd, nominal, data = self._build_config(
            bitrate, fd, data_bitrate, timing, data_timing, sample_point, data_sample_point, f_clock,
            rx_queue_size, tx_queue_size,
        )
        termination = None if termination is None else _as_bool(termination, "termination")
        try:
            self._shutdown_timeout = float(shutdown_timeout)
        except (TypeError, ValueError):
            raise ValueError("shutdown_timeout takes a number of seconds") from None
        lib = _library()
        path = self._resolve_channel(lib, channel)

        handle = ctypes.c_uint64()
        rc = lib.ZORVIK_Open(path.encode("utf-8") if path else None, ctypes.byref(config), ctypes.byref(handle))
        if rc != n.OK:
            raise CanInitializationError(failure_text("ZORVIK_Open", rc), rc)
        self._lib = lib
        self._handle = handle.value
        self._closed = False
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
        if isinstance(timing, str):
            try:
                nominal = bt.parse_explicit_timing(timing, bitrate=rate if bitrate is not None else 0, clock_hz=clock)
            except ValueError as error:
                raise ValueError(f"timing: {error}") from None
        elif timing is not None and bt.timing_only_names_clock(timing):
            clock = _as_int(bt._read(timing, "f_clock"), "f_clock", 1, 0xFFFFFFFF)
        elif timing is not None:
            try:
                nominal, data = bt.from_python_can(timing, clock)
            except ValueError as error:
                text = str(error)
                raise ValueError(text if text.startswith("timing") else f"timing: {text}") from None
            if data is not None:
                mode_fd = True
        if nominal is None:
            try:
                nominal = bt.calculate_timing(rate, clock, nominal_target)
            except ValueError as error:
                raise ValueError(f"bitrate: {error}") from None
        if mode_fd and data is None:
            if data_timing is not None:
                try:
                    if isinstance(data_timing, str):
                        data = bt.parse_explicit_timing(data_timing, bitrate=data_rate if data_bitrate is not None else 0,
                                                        clock_hz=clock)
                    else:
                        data, _ = bt.from_python_can(data_timing, clock)
                except ValueError as error:
                    text = str(error)
                    raise ValueError(text.replace("timing:", "data_timing:", 1) if text.startswith("timing")
                                     else f"data_timing: {text}") from None
            else:
                try:
                    data = bt.calculate_timing(data_rate, clock, data_target)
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
                return text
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

        # Transmit: send() puts records into _tx_pending; the sender thread hands them to the
        # library in batches; the collector thread reads their results.
        # _tx_cond's lock guards _tx_pending, the counters below and _tx_fault; nothing else is
        # taken while it is held.
        self._tx_cond = threading.Condition(threading.Lock())
        self._tx_pending = []
        self._tx_fault = None
        self._tx_stopping = False
        self._counters = collections.Counter()
        self._tx_accepted = 0
        self._tx_settled = 0
        # Serialises this bus's transmit calls into the library, so that frames reach it in the
        # order send() was called; taken before _tx_cond's lock, never after it.
        self._tx_call_lock = threading.Lock()
        self._track_ids = None

    # ---- receive ------------------------------------------------------------------------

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
                if self._closed:
                    raise CanOperationError("the bus is shut down")
                rc = self._receive(self._handle, self._rx_address, RX_BATCH, self._rx_count_ref, wait_ms)
                if rc == n.OK:
                    count = self._rx_count.value
                    if self._time_offset is None:
                        return self._map_clock(count)
                    return self._unpack(self._rx_view[: count * 80])
                if rc != n.TIMEOUT:
                    if self._closed or rc == n.ERR_INVALID_HANDLE:
                        raise CanOperationError("the bus is shut down")
                    raise CanOperationError(failure_text("ZORVIK_ReceiveBatch", rc), rc)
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

    # ---- transmit -----------------------------------------------------------------------

    def _encode(self, msg):
        """The ZORVIK_Frame record of a message; ValueError for a frame the adapter cannot send."""
        if msg.is_error_frame:
            raise ValueError("error frames cannot be sent")
        if msg.error_state_indicator:
            raise ValueError("the error state indicator is set by receivers only and cannot be sent")
        ident = msg.arbitration_id
        extended = bool(msg.is_extended_id)
        if not isinstance(ident, int) or ident < 0 or ident > (0x1FFFFFFF if extended else 0x7FF):
            raise ValueError(
                f"identifier {ident!r} is out of range: at most 0x1FFFFFFF for an extended frame, 0x7FF for "
                "a standard one"
            )
        remote = bool(msg.is_remote_frame)
        is_fd = bool(msg.is_fd)
        brs = bool(msg.bitrate_switch)
        if remote:
            length = msg.dlc
            data = b""
        else:
            data = bytes(msg.data) if msg.data is not None else b""
            length = len(data)
        if not self._fd or remote:
            if is_fd:
                raise ValueError("a remote frame cannot be a CAN FD frame" if self._fd
                                 else "CAN FD frames need a CAN FD session: open the bus with fd=True")
            if brs:
                raise ValueError("the bit-rate switch is for CAN FD frames only")
            if not isinstance(length, int) or length < 0 or length > 8:
                raise ValueError("a classic frame carries at most 8 data bytes")
        else:
            if not is_fd:
                raise ValueError("a CAN FD session sends data frames in CAN FD format only: set is_fd=True")
            if length not in _FD_LENGTHS:
                raise ValueError("a CAN FD frame carries 0-8, 12, 16, 20, 24, 32, 48 or 64 data bytes")
        flags = (n.FLAG_EXTENDED if extended else 0) | (n.FLAG_REMOTE if remote else 0) | \
                (n.FLAG_FD if is_fd else 0) | (n.FLAG_BRS if brs else 0)
        return _RECORD.pack(0, ident, flags, length, 0, 0, data)

    def send(self, msg, timeout=None):
        """Sends a frame.

        With a timeout (seconds, > 0) the call waits for the adapter's acknowledgement
        (ZORVIK_SendFrame) and raises can.CanOperationError with the status and error code when
        there is none; the adapter waits at least 200 ms and at most 5 s per send, and sends
        again within the timeout. Without one the frame is queued (ZORVIK_SendBatch... in
        batches) and the call returns at once; a queued frame that is not acknowledged is logged
        and counted (see statistics()). A frame the adapter cannot send raises ValueError
        before anything is sent.
        """
        record = self._encode(msg)
        if self._closed:
            raise CanOperationError("the bus is shut down")
        if timeout is not None and timeout > 0:
            self._send_waiting(record, timeout)
            return
        cond = self._tx_cond
        with cond:
            fault = self._tx_fault
            if fault is not None:
                self._tx_fault = None
                raise CanOperationError(fault[0], fault[1])
            self._tx_pending.append(record)
            if self._sender is None:
                self._start_transmit_threads()
            cond.notify()

    def _send_waiting(self, record, timeout):
        ack_ms = min(5000, max(200, math.ceil(timeout * 1000)))
        retries = min(4, max(0, int(timeout * 1000) // ack_ms - 1))
        result = n.TxResult()
        deadline = time.monotonic() + timeout
        while True:
            # Frames queued before this one go to the library first.
            with self._tx_call_lock:
                flushed = self._submit_pending()
            if flushed:
                rc = self._lib.ZORVIK_SendFrame(self._handle, record, ack_ms, retries, ctypes.byref(result))
                if rc != n.PARTIAL:
                    break
            if time.monotonic() >= deadline:
                rc = n.PARTIAL
                break
            with self._tx_cond:
                self._tx_cond.wait(0.005)  # no room for results yet; the collector makes room
        if rc == n.PARTIAL:
            raise can.CanTimeoutError(
                "no room for the frame's result within the timeout: " + failure_text("ZORVIK_SendFrame", rc), rc)
        if rc != n.OK:
            if self._closed or rc == n.ERR_INVALID_HANDLE:
                raise CanOperationError("the bus is shut down")
            raise CanOperationError(failure_text("ZORVIK_SendFrame", rc), rc)
        with self._tx_cond:
            self._counters["tx_waited"] += 1
            if result.status != n.TX_ACKNOWLEDGED:
                self._counters["tx_waited_failed"] += 1
        if result.status != n.TX_ACKNOWLEDGED:
            raise CanOperationError(
                f"the frame was not acknowledged: {tx_status_name(result.status)} (status {result.status}, "
                f"error code {result.errorCode}, {result.retries} retries)",
                result.errorCode,
            )

    def _start_transmit_threads(self):
        # Called with _tx_cond's lock held.
        self._track_ids = (ctypes.c_uint32 * _TX_BATCH_MAX)()
        self._sender = threading.Thread(target=self._sender_loop, name="zorvik-send", daemon=True)
        self._collector = threading.Thread(target=self._collector_loop, name="zorvik-results", daemon=True)
        self._sender.start()
        self._collector.start()

    def _sender_loop(self):
        cond = self._tx_cond
        while True:
            with cond:
                while not self._tx_pending and not self._tx_stopping:
                    cond.wait()
                if self._closed or not self._tx_pending:
                    # Shut down: what is still here was counted and reported by the drain.
                    self._counters["tx_cancelled"] += len(self._tx_pending)
                    self._tx_pending.clear()
                    return
            with self._tx_call_lock:
                flushed = self._submit_pending()
            if not flushed:
                with cond:
                    cond.wait(0.005)  # no room for results; the collector makes room

    def _submit_pending(self):
        """Hands pending records to the library, called with _tx_call_lock held. Returns False
        when the library had no room for all of them (the rest stays pending, in order)."""
        cond = self._tx_cond
        accepted = ctypes.c_uint32()
        while True:
            with cond:
                batch = self._tx_pending[:_TX_BATCH_MAX]
                del self._tx_pending[: len(batch)]
            if not batch:
                return True
            data = b"".join(batch)
            rc = self._lib.ZORVIK_SendBatchContinuingOnTimeout(
                self._handle, data, len(batch), self._track_ids, ctypes.byref(accepted))
            taken = accepted.value
            with cond:
                self._tx_accepted += taken
                self._counters["tx_queued"] += taken
                if rc == n.PARTIAL:
                    self._tx_pending[:0] = batch[taken:]
                    return False
            if rc != n.OK:
                rest = len(batch) - taken
                text = failure_text("ZORVIK_SendBatchContinuingOnTimeout", rc)
                if self._closed or rc == n.ERR_INVALID_HANDLE:
                    text = "the bus is shut down"
                log.warning("%d queued frame(s) not sent: %s", rest, text)
                with cond:
                    self._counters["tx_not_sent"] += rest
                    self._tx_fault = (text, rc)
                    cond.notify_all()

    def _collector_loop(self):
        lib = self._lib
        results = (n.TxResult * 256)()
        view = memoryview(results).cast("B")
        count = ctypes.c_uint32()
        cond = self._tx_cond
        while True:
            rc = lib.ZORVIK_ReadTxResults(self._handle, results, 256, ctypes.byref(count), -1)
            if rc == n.TIMEOUT:
                continue
            if rc != n.OK:
                with cond:
                    cond.notify_all()
                return
            got = count.value
            failed = []
            for ts, track, status, error, retries in _RESULT.iter_unpack(view[: got * 24]):
                if status != n.TX_ACKNOWLEDGED:
                    failed.append((track, status, error, retries))
            with cond:
                self._tx_settled += got
                self._counters["tx_acknowledged"] += got - len(failed)
                for _, status, _, _ in failed:
                    self._counters["tx_cancelled" if status == n.TX_CANCELLED else "tx_failed"] += 1
                cond.notify_all()
            for track, status, error, retries in failed:
                if status == n.TX_CANCELLED:
                    log.debug("queued frame %d cancelled", track)
                else:
                    log.warning("queued frame %d not sent: %s (status %d, error code %d, %d retries)",
                                track, tx_status_name(status), status, error, retries)

    def flush_tx_buffer(self):
        """Drops the frames still waiting to be sent: those not yet handed to the library, and
        those the library has not yet taken for sending (ZORVIK_CancelTx)."""
        if self._closed:
            return
        with self._tx_cond:
            dropped = len(self._tx_pending)
            self._tx_pending.clear()
            self._counters["tx_cancelled"] += dropped
        with self._tx_call_lock:
            rc = self._lib.ZORVIK_CancelTx(self._handle)
        if rc != n.OK and not self._closed:
            raise CanOperationError(failure_text("ZORVIK_CancelTx", rc), rc)

    # ---- filters ------------------------------------------------------------------------

    @staticmethod
    def _hardware_rules(filters):
        """The adapter's rules that pass exactly the frames the python-can filters pass, or None
        when some filter has no such rule. A rule passes frames of its type whose
        (id & second) == (first & second)."""
        rules = []
        for f in filters:
            can_id, mask = f["can_id"], f["can_mask"]
            extended = f.get("extended")
            for kind, limit in ((0, 0x7FF), (1, 0x1FFFFFFF)):
                if extended is not None and bool(extended) != (kind == 1):
                    continue
                if can_id & mask & ~limit:
                    continue  # no identifier of this type can match
                rules.append((kind, can_id & limit, mask & limit))
        unique = []
        for rule in rules:
            if rule not in unique:
                unique.append(rule)
        return unique or None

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
        # Software matching stays on whenever filters are set: it is exact, also for frames that
        # were queued before the adapter took the new rules.
        self._already_filtered = filters is None
        if self._closed:
            return
        rules = self._hardware_rules(filters) if filters else None
        capacity = self._read_filter_capacity()
        if rules is not None and len(rules) > min(capacity, 8):
            log.debug("%d filter rule(s) needed, the adapter has %d slot(s): filtering in software only",
                      len(rules), capacity)
            rules = None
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
            raise CanOperationError(failure_text(name, rc), rc)
        return rc

    @property
    def state(self):
        """From the adapter's last bus report: ACTIVE while error active or in warning (bus
        states 0 and 1) and before the first report, PASSIVE when error passive (2), ERROR when
        bus off (3) or when the adapter is no longer connected."""
        status = n.BusStatus()
        if self._closed:
            return BusState.ERROR
        rc = self._lib.ZORVIK_GetBusStatus(self._handle, ctypes.byref(status))
        if rc == n.NO_DATA:
            return BusState.ACTIVE
        if rc == n.ERR_NOT_CONNECTED or rc == n.ERR_INVALID_HANDLE:
            return BusState.ERROR
        if rc != n.OK:
            raise CanOperationError(failure_text("ZORVIK_GetBusStatus", rc), rc)
        if status.busState >= 3:
            return BusState.ERROR
        if status.busState == 2:
            return BusState.PASSIVE
        return BusState.ACTIVE

    @state.setter
    def state(self, new_state):
        raise NotImplementedError("the adapter has no listen-only mode; its state cannot be set")

    def bus_status(self):
        """The adapter's last bus report as a dict, or None before the first one."""
        status = n.BusStatus()
        rc = self._call("ZORVIK_GetBusStatus", ctypes.byref(status), accept=(n.OK, n.NO_DATA))
        if rc == n.NO_DATA:
            return None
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
        with self._tx_cond:
            for key in ("tx_queued", "tx_acknowledged", "tx_failed", "tx_cancelled", "tx_not_sent", "tx_waited",
                        "tx_waited_failed"):
                out[key] = self._counters[key]
            out["tx_pending"] = len(self._tx_pending)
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
        if isinstance(image, (str, os.PathLike)):
            with open(image, "rb") as f:
                image = f.read()
        image = bytes(image)
        if not image:
            raise ValueError("the image is empty; nothing to flash")
        address = _as_int(address, "address", 0, 0xFFFFFFFF)
        timeout = _as_int(timeout, "timeout", 1, 600000)
        size = len(image)
        if address + size > 0x100000000:
            raise ValueError(f"the image does not fit below 4 GiB from address {address}")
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
            if not self._closed:
                self._drain_transmit()
                self._closed = True
                rc = self._lib.ZORVIK_Close(self._handle)
                if rc != n.OK:
                    log.warning("%s", failure_text("ZORVIK_Close", rc))
                with self._tx_cond:
                    self._tx_stopping = True
                    self._tx_cond.notify_all()
                current = threading.current_thread()
                for thread in (self._sender, self._collector):
                    if thread is not None and thread is not current:
                        thread.join(5.0)
            with _open_buses_lock:
                _open_buses.discard(self)

    def __del__(self):
        # A bus dropped without shutdown() would keep the process's one session open.
        if not self.__dict__.get("_shut", True):
            try:
                self.shutdown()
            except Exception:  # pragma: no cover - nothing to report to at this point
                pass

    def _drain_transmit(self):
        if self._sender is None:
            return
        deadline = time.monotonic() + max(0.0, self._shutdown_timeout)
        cond = self._tx_cond
        with cond:
            while self._tx_pending or self._tx_settled < self._tx_accepted:
                left = deadline - time.monotonic()
                if left <= 0 or not self._collector.is_alive():
                    break
                cond.wait(min(left, 0.05))
            left_over = len(self._tx_pending) + self._tx_accepted - self._tx_settled
        if left_over:
            log.warning("%d queued frame(s) still unsent at shutdown are cancelled", left_over)


_EXT = tuple(bool(f & n.FLAG_EXTENDED) for f in range(256))
_FD = tuple(bool(f & n.FLAG_FD) for f in range(256))
_BRS = tuple(bool(f & n.FLAG_BRS) for f in range(256))
_ESI = tuple(bool(f & n.FLAG_ESI) for f in range(256))
