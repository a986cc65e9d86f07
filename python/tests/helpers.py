"""Helpers shared by the test modules."""

import time


def receive(bus, count, timeout=3.0):
    """Up to `count` messages, waiting at most `timeout` seconds in all."""
    out = []
    end = time.monotonic() + timeout
    while len(out) < count:
        left = end - time.monotonic()
        if left <= 0:
            break
        msg = bus.recv(left)
        if msg is not None:
            out.append(msg)
    return out
