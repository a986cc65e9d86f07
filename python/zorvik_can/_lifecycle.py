"""The buses of this process across the interpreter's exit and os.fork().

The library's own exit-time cleanup runs after Python has gone and must not find a session of
ours open, so the interpreter's exit shuts every bus down first; a forked child forgets the buses
it inherited instead.
"""

import atexit
import logging
import os
import threading
import weakref

log = logging.getLogger("can.zorvik")

# Every bus not yet shut down.
_open_buses = weakref.WeakSet()
# Guards _open_buses; nothing is taken while it is held.
_open_buses_lock = threading.Lock()

# Set once the interpreter's exit shuts the buses down, so that readers still running then end
# quietly instead of raising into threads that are about to disappear.
exiting = False


def register(bus):
    with _open_buses_lock:
        _open_buses.add(bus)


def forget(bus):
    with _open_buses_lock:
        _open_buses.discard(bus)


@atexit.register
def _shutdown_all_at_exit():
    global exiting
    exiting = True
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
        # Nor does its collection close the session it shares with the parent.
        finalizer = bus.__dict__.get("_finalizer")
        if finalizer is not None:
            finalizer.detach()
    _open_buses.clear()


if hasattr(os, "register_at_fork"):
    os.register_at_fork(after_in_child=_forget_buses_in_forked_child)
