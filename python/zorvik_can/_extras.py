"""What the bus does beyond python-can's interface: the session's counters, the adapter's
identity and terminator, the bit-rate scans and the firmware update."""

import ctypes
import os
import stat
import time

from can.exceptions import CanOperationError

from . import _native as n
from ._config import as_bool, as_int, timing_from_struct
from .errors import failure_text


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


class Extras:
    """ZorvikBus's calls beyond python-can's interface, on the bus's open session."""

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
        self._call("ZORVIK_SetTermination", 1 if as_bool(on, "termination") else 0)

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
                "nominal": timing_from_struct(record.nominalTiming),
                "data": timing_from_struct(record.dataTiming) if record.dataTiming.bitrate else None,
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
        address = as_int(address, "address", 0, 0xFFFFFFFF)
        timeout = as_int(timeout, "timeout", 1, 600000)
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
