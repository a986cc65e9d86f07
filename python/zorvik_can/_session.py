"""One open session of the library and its transmit machinery, apart from the bus object.

The sender and collector threads hold this object, never the ZorvikBus, so that a bus its owner
dropped is collected and its finalizer closes the session (a thread whose target is a bound method
of the bus would keep it alive for ever).
"""

import collections
import ctypes
import logging
import struct
import threading
import time

from can.exceptions import CanOperationError

from . import _native as n
from .errors import failure_text, tx_status_name

log = logging.getLogger("can.zorvik")

# The most frames one ZORVIK_SendBatchContinuingOnTimeout call takes.
TX_BATCH_MAX = 65536
_RESULT = struct.Struct("<QIiIi")  # ZORVIK_TxResult
assert _RESULT.size == ctypes.sizeof(n.TxResult)

# Codes after which the session will never send again.
_GONE = (n.ERR_NOT_CONNECTED, n.ERR_INVALID_HANDLE)


class Session:
    """The handle, its closed and lost marks and the queue of frames send() accepted.

    send() puts records into `pending` (at most `pending_limit`); the sender thread hands them to
    the library in batches; the collector thread reads their results. A record counts as accepted
    by the bus from the moment it is in `pending` until its result came, or it was reported as not
    sent; close() waits for all of them (up to `shutdown_timeout` seconds) before the library closes
    the session.
    """

    def __init__(self, lib, handle, shutdown_timeout, pending_limit):
        self.lib = lib
        self.handle = handle
        self.closed = False
        # (text, code) once the adapter is known to be lost: every later send raises it.
        self.lost = None
        self.shutdown_timeout = shutdown_timeout
        self.pending_limit = pending_limit
        # cond's lock guards pending, in_call, accepted, settled, counters, fault, lost, stopping,
        # flushes and sender_idle; nothing else is taken while it is held.
        self.cond = threading.Condition(threading.Lock())
        self.pending = []
        # Records taken off `pending` by a transmit call still running: they are neither pending nor
        # accepted by the library yet, and close() must wait for them too.
        self.in_call = 0
        self.accepted = 0
        self.settled = 0
        self.counters = collections.Counter()
        self.fault = None
        self.stopping = False
        self.flushes = 0
        self.sender_idle = False
        # Serialises the transmit calls into the library, so that frames reach it in the order
        # send() was called; taken before cond's lock, never after it.
        self.call_lock = threading.Lock()
        self.sender = None
        self.collector = None
        self._track_ids = None
        # Guards the once-only close; taken before any other lock of the session.
        self._close_lock = threading.Lock()

    # ---- state shared with the bus ----------------------------------------------------------

    def mark_lost(self, text, code):
        """Called once a call says the adapter is gone: later sends raise at once."""
        with self.cond:
            if self.lost is None:
                self.lost = (text, code)
            self.cond.notify_all()

    def check_can_send(self):
        """Raises what keeps a frame from being sent now; called with cond's lock held."""
        if self.closed:
            raise CanOperationError("the bus is shut down")
        if self.lost is not None:
            raise CanOperationError(self.lost[0], self.lost[1])
        fault = self.fault
        if fault is not None:
            self.fault = None
            raise CanOperationError(fault[0], fault[1])

    def queue(self, record, wait_until):
        """Queues one record; waits for room until `wait_until` (monotonic seconds, None: for
        as long as it takes) and raises CanOperationError when there is none by then."""
        cond = self.cond
        with cond:
            self.check_can_send()
            # Records in a running transmit call still count: the library may hand some back.
            while len(self.pending) + self.in_call >= self.pending_limit:
                left = None if wait_until is None else wait_until - time.monotonic()
                if left is not None and left <= 0:
                    raise CanOperationError(
                        f"the transmit queue is full ({self.pending_limit} frames wait to be handed to the adapter)")
                cond.wait(left if left is not None else 1.0)
                self.check_can_send()
            self.pending.append(record)
            if self.sender is None:
                self._start_threads()
            elif self.sender_idle:
                cond.notify_all()

    def _start_threads(self):
        # Called with cond's lock held.
        self._track_ids = (ctypes.c_uint32 * TX_BATCH_MAX)()
        self.sender = threading.Thread(target=self._sender_loop, name="zorvik-send", daemon=True)
        self.collector = threading.Thread(target=self._collector_loop, name="zorvik-results", daemon=True)
        self.sender.start()
        self.collector.start()

    # ---- transmit threads ---------------------------------------------------------------

    def _sender_loop(self):
        cond = self.cond
        while True:
            with cond:
                while not self.pending and not self.stopping:
                    self.sender_idle = True
                    cond.wait()
                self.sender_idle = False
                if self.closed or not self.pending:
                    # Closed: what is still here was counted and reported by the drain.
                    self.counters["tx_cancelled"] += len(self.pending)
                    self.pending.clear()
                    cond.notify_all()
                    return
            with self.call_lock:
                flushed = self.submit_pending()
            if not flushed:
                with cond:
                    cond.wait(0.005)  # no room for results; the collector makes room

    def submit_pending(self):
        """Hands pending records to the library, called with call_lock held. Returns False when
        the library had no room for all of them (the rest stays pending, in order)."""
        cond = self.cond
        accepted = ctypes.c_uint32()
        while True:
            with cond:
                batch = self.pending[:TX_BATCH_MAX]
                del self.pending[: len(batch)]
                # Still counted while the call runs: a close in this window must wait for them.
                self.in_call = len(batch)
                flushes = self.flushes
                if batch:
                    cond.notify_all()  # room for senders that wait
            if not batch:
                return True
            rc = self.lib.ZORVIK_SendBatchContinuingOnTimeout(
                self.handle, b"".join(batch), len(batch), self._track_ids, ctypes.byref(accepted))
            taken = accepted.value
            with cond:
                self.in_call = 0
                self.accepted += taken
                self.counters["tx_queued"] += taken
                cond.notify_all()
                if rc == n.PARTIAL:
                    if flushes == self.flushes:
                        self.pending[:0] = batch[taken:]
                    else:
                        self.counters["tx_cancelled"] += len(batch) - taken
                    return False
            if rc != n.OK:
                self._not_sent(len(batch) - taken, rc)

    def _not_sent(self, count, rc):
        text = failure_text("ZORVIK_SendBatchContinuingOnTimeout", rc)
        if self.closed or rc == n.ERR_INVALID_HANDLE:
            text = "the bus is shut down"
        with self.cond:
            if rc in _GONE and self.lost is None:
                self.lost = (text, rc)
            if self.lost is not None:
                # Nothing queued will be sent any more: report those frames now, in one line.
                count += len(self.pending)
                self.pending.clear()
            else:
                self.fault = (text, rc)
            self.counters["tx_not_sent"] += count
            self.cond.notify_all()
        log.warning("%d queued frame(s) not sent: %s", count, text)

    def _collector_loop(self):
        lib = self.lib
        results = (n.TxResult * 256)()
        view = memoryview(results).cast("B")
        count = ctypes.c_uint32()
        cond = self.cond
        while True:
            rc = lib.ZORVIK_ReadTxResults(self.handle, results, 256, ctypes.byref(count), -1)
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
                self.settled += got
                self.counters["tx_acknowledged"] += got - len(failed)
                for _, status, _, _ in failed:
                    self.counters["tx_cancelled" if status == n.TX_CANCELLED else "tx_failed"] += 1
                cond.notify_all()
            for track, status, error, retries in failed:
                if status == n.TX_CANCELLED:
                    log.debug("queued frame %d cancelled", track)
                else:
                    log.warning("queued frame %d not sent: %s (status %d, error code %d, %d retries)",
                                track, tx_status_name(status), status, error, retries)

    def flush(self):
        with self.cond:
            dropped = len(self.pending)
            self.pending.clear()
            self.flushes += 1
            self.counters["tx_cancelled"] += dropped
            self.cond.notify_all()
        with self.call_lock:
            return self.lib.ZORVIK_CancelTx(self.handle)

    # ---- close --------------------------------------------------------------------------

    def close(self):
        """Lets accepted frames get their results (up to shutdown_timeout), closes the session
        and ends the threads. Safe to call more than once and from any thread."""
        current = threading.current_thread()
        if current is self.sender or current is self.collector:
            # A collection that ran on one of our own threads: close from another one, since
            # this one may hold cond's lock and cannot wait for itself.
            threading.Thread(target=self.close, name="zorvik-close", daemon=True).start()
            return
        with self._close_lock:
            if self.closed:
                return
            self._drain()
            self.closed = True
            rc = self.lib.ZORVIK_Close(self.handle)
            if rc != n.OK:
                log.warning("%s", failure_text("ZORVIK_Close", rc))
            with self.cond:
                self.stopping = True
                self.cond.notify_all()
            for thread in (self.sender, self.collector):
                if thread is not None:
                    thread.join(5.0)

    def _drain(self):
        if self.sender is None:
            return
        deadline = time.monotonic() + max(0.0, self.shutdown_timeout)
        cond = self.cond
        with cond:
            while self.pending or self.in_call or self.settled < self.accepted:
                left = deadline - time.monotonic()
                if left <= 0 or not self.collector.is_alive():
                    break
                cond.wait(min(left, 0.05))
            left_over = len(self.pending) + self.in_call + max(0, self.accepted - self.settled)
        if left_over:
            log.warning("%d queued frame(s) still unsent at shutdown are cancelled", left_over)
