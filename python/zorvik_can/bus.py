"""ZorvikBus: python-can's bus interface over libzorvik.

The bus wires its parts into python-can's BusABC: the arguments and the channel become the open
call in _config, receiving, bus reports and filters are _receive's, the calls beyond python-can
are _extras', the transmit queue and its threads live in _session, and _lifecycle shuts buses down
at the interpreter's exit and forgets them in a forked child.
"""

import ctypes
import logging
import math
import struct
import threading
import time
import weakref

import can
from can import BusABC
from can.exceptions import CanInitializationError, CanOperationError

from . import _config
from . import _lifecycle
from . import _native as n
from . import frames
from . import timing as bt
from ._extras import Extras
from ._receive import Receiver
from ._session import Session as _Session
from .errors import failure_text, tx_status_name

log = logging.getLogger("can.zorvik")

_RECORD = struct.Struct("<QIBBBB64s")  # ZORVIK_Frame
assert _RECORD.size == ctypes.sizeof(n.Frame)

# python-can 4.3 and later tell a bus's protocol; older ones have no such notion.
_CanProtocol = getattr(can, "CanProtocol", None)


class ZorvikBus(Receiver, Extras, BusABC):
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
        # is held, shutdown() takes the session's locks and _lifecycle's.
        self._shutdown_lock = threading.Lock()
        self._shut = False
        if _config.as_bool(receive_own_messages, "receive_own_messages"):
            raise ValueError(
                "receive_own_messages=True is not available: the adapter does not report the frames it sends"
            )
        if timing is None:
            timing = bt.timing_from_keys(kwargs, bitrate, f_clock)
        pending_limit = _config.as_int(tx_buffer_size, "tx_buffer_size", 1, 1 << 24)
        config, mode_fd, nominal, data = _config.build_config(
            bitrate, fd, data_bitrate, timing, data_timing, sample_point, data_sample_point, f_clock,
            rx_queue_size, tx_queue_size,
        )
        termination = None if termination is None else _config.as_bool(termination, "termination")
        shutdown_timeout = _config.as_shutdown_timeout(shutdown_timeout)
        lib = _config.library()
        path = _config.resolve_channel(lib, channel)

        handle = ctypes.c_uint64()
        rc = lib.ZORVIK_Open(path.encode("utf-8") if path else None, ctypes.byref(config), ctypes.byref(handle))
        if rc != n.OK:
            raise CanInitializationError(failure_text("ZORVIK_Open", rc), rc)
        self._lib = lib
        self._session = _Session(lib, handle.value, shutdown_timeout, pending_limit)
        # Closes the session when the bus is collected without shutdown(); the interpreter's exit
        # is left to _lifecycle, whose shutdown() of every bus also stops periodic sends first.
        self._finalizer = weakref.finalize(self, _Session.close, self._session)
        self._finalizer.atexit = False
        self._fd = mode_fd
        self._rx_queue_capacity = config.rxQueueCapacity or 131072
        self.nominal_timing = nominal
        self.data_timing = data
        self._path = path
        self._init_receive()
        _lifecycle.register(self)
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
        timeout = _config.as_send_timeout(timeout)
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

    def fileno(self):
        raise NotImplementedError(
            "the zorvik bus has no file descriptor: the library queues received frames itself; use recv() "
            "or a can.Notifier"
        )

    @staticmethod
    def _detect_available_configs():
        try:
            lib = n.library()
            paths = _config.enumerate_paths(lib)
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
            _lifecycle.forget(self)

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
