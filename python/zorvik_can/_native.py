"""ctypes view of libzorvik: the records of include/zorvik.h, the 27 exports and the loader.

The record layouts must match the header byte for byte; ``LAYOUT`` lists the sizes and offsets
the header checks at compile time, and the test suite compares both.
"""

import ctypes
import os
import sys
import threading
from ctypes import c_char, c_int32, c_uint8, c_uint16, c_uint32, c_uint64, POINTER

API_VERSION = 0x10000

# Return codes.
OK = 0
TIMEOUT = 1
PARTIAL = 2
NO_DATA = 3
ERR_INVALID_ARG = -1
ERR_INVALID_HANDLE = -2
ERR_NO_DEVICE = -3
ERR_BUSY = -4
ERR_NOT_CONNECTED = -5
ERR_IO = -6
ERR_INTERNAL = -7

# Frame flags.
FLAG_EXTENDED = 0x01
FLAG_REMOTE = 0x02
FLAG_FD = 0x04
FLAG_BRS = 0x08
FLAG_ESI = 0x10
FLAG_ERROR = 0x20

# Transmit statuses.
TX_ACKNOWLEDGED = 1
TX_WRITE_FAILED = 2
TX_CANCELLED = 3
TX_NOT_ACKNOWLEDGED = 4

MODE_CLASSIC = 0
MODE_FD = 1

IAP_READ_VERSION = 0
IAP_START = 1
IAP_DATA = 2
IAP_END = 3
IAP_RESET = 4

FD_SCAN_CANDIDATE = 1
FD_SCAN_FINAL = 2

VENDOR_ID = 0x0CAA
PRODUCT_ID = 0x1250


class BitTiming(ctypes.Structure):
    _fields_ = [
        ("bitrate", c_int32),
        ("prescaler", c_uint32),
        ("timeSeg1", c_uint32),
        ("timeSeg2", c_uint32),
        ("sjw", c_uint32),
    ]


class Config(ctypes.Structure):
    _fields_ = [
        ("structSize", c_uint32),
        ("channel", c_uint32),
        ("mode", c_uint32),
        ("nominalTiming", BitTiming),
        ("dataTiming", BitTiming),
        ("rxQueueCapacity", c_uint32),
        ("txResultCapacity", c_uint32),
    ]


class Frame(ctypes.Structure):
    _fields_ = [
        ("timestampUs", c_uint64),
        ("id", c_uint32),
        ("flags", c_uint8),
        ("length", c_uint8),
        ("channel", c_uint8),
        ("reserved", c_uint8),
        ("data", c_uint8 * 64),
    ]


class DetailedFrame(ctypes.Structure):
    _fields_ = [
        ("frame", Frame),
        ("seq", c_uint32),
        ("dlc", c_uint8),
        ("detailFlag", c_uint8),
        ("busState", c_uint8),
        ("lastErrorCode", c_uint8),
        ("txErrors", c_uint8),
        ("rxErrors", c_uint8),
        ("reserved", c_uint8 * 6),
    ]


class TxResult(ctypes.Structure):
    _fields_ = [
        ("timestampUs", c_uint64),
        ("trackId", c_uint32),
        ("status", c_int32),
        ("errorCode", c_uint32),
        ("retries", c_int32),
    ]


class BusStatus(ctypes.Structure):
    _fields_ = [
        ("busState", c_uint32),
        ("lastErrorCode", c_uint32),
        ("txErrorCount", c_uint32),
        ("rxErrorCount", c_uint32),
        ("baseTimeUs", c_uint32),
    ]


class DeviceInfo(ctypes.Structure):
    _fields_ = [
        ("identity", c_char * 64),
        ("channel", c_uint32),
        ("mode", c_uint32),
        ("termination", c_uint32),
    ]


class Statistics(ctypes.Structure):
    _fields_ = [
        ("rxFrames", c_uint64),
        ("rxOverflow", c_uint64),
        ("txSubmitted", c_uint64),
        ("txAcknowledged", c_uint64),
        ("txFailed", c_uint64),
        ("txCancelled", c_uint64),
        ("txOtherResults", c_uint64),
        ("usbWritesRequested", c_uint64),
        ("usbWritesSucceeded", c_uint64),
        ("usbWritesFailed", c_uint64),
        ("usbWriteFailures", c_uint64),
        ("rxQueued", c_uint32),
        ("txResultsQueued", c_uint32),
        ("connected", c_uint32),
        ("transmitReady", c_uint32),
    ]


class Device(ctypes.Structure):
    _fields_ = [
        ("path", c_char * 1024),
        ("vendorId", c_uint16),
        ("productId", c_uint16),
    ]


class FilterRule(ctypes.Structure):
    _fields_ = [
        ("idType", c_uint32),
        ("first", c_uint32),
        ("second", c_uint32),
    ]


class HardwareFilter(ctypes.Structure):
    _fields_ = [
        ("enabled", c_uint32),
        ("count", c_uint32),
        ("capacity", c_uint32),
        ("rules", FilterRule * 8),
    ]


class BaudScanResult(ctypes.Structure):
    _fields_ = [
        ("bitrateKbps", c_uint32),
        ("status", c_uint32),
    ]


class FdScanResult(ctypes.Structure):
    _fields_ = [
        ("scanId", c_uint32),
        ("kind", c_uint32),
        ("status", c_uint32),
        ("index", c_uint32),
        ("total", c_uint32),
        ("nominalTiming", BitTiming),
        ("dataTiming", BitTiming),
    ]


# (record, field or None for the size, expected value): the compile-time checks of the header.
LAYOUT = [
    (BitTiming, None, 20),
    (Config, None, 60),
    (Config, "nominalTiming", 12),
    (Config, "dataTiming", 32),
    (Config, "rxQueueCapacity", 52),
    (Config, "txResultCapacity", 56),
    (Frame, None, 80),
    (Frame, "id", 8),
    (Frame, "flags", 12),
    (Frame, "channel", 14),
    (Frame, "data", 16),
    (DetailedFrame, None, 96),
    (DetailedFrame, "seq", 80),
    (DetailedFrame, "dlc", 84),
    (DetailedFrame, "rxErrors", 89),
    (TxResult, None, 24),
    (TxResult, "trackId", 8),
    (TxResult, "retries", 20),
    (BusStatus, None, 20),
    (DeviceInfo, None, 76),
    (DeviceInfo, "channel", 64),
    (DeviceInfo, "termination", 72),
    (Statistics, None, 104),
    (Statistics, "usbWritesRequested", 56),
    (Statistics, "rxQueued", 88),
    (Statistics, "transmitReady", 100),
    (Device, None, 1028),
    (Device, "vendorId", 1024),
    (Device, "productId", 1026),
    (FilterRule, None, 12),
    (HardwareFilter, None, 108),
    (HardwareFilter, "rules", 12),
    (BaudScanResult, None, 8),
    (FdScanResult, None, 60),
    (FdScanResult, "nominalTiming", 20),
    (FdScanResult, "dataTiming", 40),
]

_H = c_uint64
_P = ctypes.c_void_p

# name: (restype, argtypes). Record arguments are passed as void pointers so that the hot paths
# can hand over a raw buffer address without building a pointer object per call.
PROTOTYPES = {
    "ZORVIK_GetApiVersion": (c_uint32, []),
    "ZORVIK_Enumerate": (c_int32, [_P, c_uint32, POINTER(c_uint32)]),
    "ZORVIK_Open": (c_int32, [ctypes.c_char_p, _P, POINTER(c_uint64)]),
    "ZORVIK_Close": (c_int32, [_H]),
    "ZORVIK_Disconnect": (c_int32, [_H]),
    "ZORVIK_SendFrame": (c_int32, [_H, _P, c_int32, c_uint32, _P]),
    "ZORVIK_SendBatch": (c_int32, [_H, _P, c_uint32, _P, POINTER(c_uint32)]),
    "ZORVIK_SendBatchContinuingOnTimeout": (c_int32, [_H, _P, c_uint32, _P, POINTER(c_uint32)]),
    "ZORVIK_ReadTxResults": (c_int32, [_H, _P, c_uint32, POINTER(c_uint32), c_int32]),
    "ZORVIK_CancelTx": (c_int32, [_H]),
    "ZORVIK_AbortTx": (c_int32, [_H]),
    "ZORVIK_GetLastTxError": (c_int32, [_H, POINTER(c_uint32)]),
    "ZORVIK_ReceiveBatch": (c_int32, [_H, _P, c_uint32, POINTER(c_uint32), c_int32]),
    "ZORVIK_ReceiveDetailed": (c_int32, [_H, _P, c_uint32, POINTER(c_uint32), c_int32]),
    "ZORVIK_GetDeviceInfo": (c_int32, [_H, _P]),
    "ZORVIK_GetBusStatus": (c_int32, [_H, _P]),
    "ZORVIK_GetStatistics": (c_int32, [_H, _P]),
    "ZORVIK_SetTermination": (c_int32, [_H, c_uint32]),
    "ZORVIK_SetHardwareFilter": (c_int32, [_H, c_uint32, _P, c_int32]),
    "ZORVIK_GetHardwareFilter": (c_int32, [_H, c_uint32, _P, c_int32]),
    "ZORVIK_StartBaudScan": (c_int32, [_H]),
    "ZORVIK_ReadBaudScan": (c_int32, [_H, _P, c_uint32, POINTER(c_uint32), c_int32]),
    "ZORVIK_StartFdBaudScan": (c_int32, [_H, c_uint32, POINTER(c_uint32), c_int32]),
    "ZORVIK_ReadFdBaudScan": (c_int32, [_H, c_uint32, _P, c_int32]),
    "ZORVIK_CancelFdBaudScan": (c_int32, [_H, c_uint32, c_int32]),
    "ZORVIK_ApplyFdBaudScanResult": (c_int32, [_H, c_uint32, c_int32]),
    "ZORVIK_Iap": (c_int32, [_H, c_uint32, c_uint32, c_uint32, _P, c_uint32, POINTER(c_uint32), c_int32]),
}


class LibraryNotFound(OSError):
    """libzorvik could not be loaded from any of the places it is looked for."""


def _bundled_names():
    if sys.platform == "win32":
        return ["zorvik.dll", "libzorvik.dll"]
    if sys.platform == "darwin":
        return ["libzorvik.dylib", "libzorvik.1.dylib"]
    return ["libzorvik.so", "libzorvik.so.1"]


def _system_names():
    if sys.platform == "win32":
        return ["zorvik.dll", "libzorvik.dll"]
    if sys.platform == "darwin":
        return ["libzorvik.1.dylib", "libzorvik.dylib"]
    return ["libzorvik.so.1", "libzorvik.so"]


def _load_file(path):
    if sys.platform == "win32":
        # zorvik.dll finds the Qt libraries it needs in its own folder.
        folder = os.path.dirname(os.path.abspath(path))
        if hasattr(os, "add_dll_directory"):
            os.add_dll_directory(folder)
        return ctypes.CDLL(path, winmode=0)
    return ctypes.CDLL(path)


def find_and_load():
    """Loads libzorvik: bundled next to this package, else $ZORVIK_LIBRARY, else the system loader.

    Returns (CDLL, how it was found). Raises LibraryNotFound naming every place tried.
    """
    tried = []
    here = os.path.dirname(os.path.abspath(__file__))
    for name in _bundled_names():
        candidate = os.path.join(here, name)
        if os.path.exists(candidate):
            try:
                return _load_file(candidate), candidate
            except OSError as error:
                tried.append(f"bundled {candidate}: {error}")
                break
    else:
        tried.append(f"bundled: no {' or '.join(_bundled_names())} in {here}")

    env = os.environ.get("ZORVIK_LIBRARY", "")
    if env:
        try:
            return _load_file(env), env
        except OSError as error:
            tried.append(f"ZORVIK_LIBRARY={env}: {error}")
    else:
        tried.append("ZORVIK_LIBRARY: not set")

    errors = []
    for name in _system_names():
        try:
            return _load_file(name), name
        except OSError as error:
            errors.append(str(error))
    tried.append("system loader: " + "; ".join(errors))
    raise LibraryNotFound(
        "libzorvik was not found: it is looked for (1) next to the zorvik_can package (a wheel "
        "that bundles it), (2) at the path in the environment variable ZORVIK_LIBRARY, (3) by "
        "the system's library loader. Tried: " + " | ".join(tried)
    )


class Library:
    """The loaded library with typed exports; attributes are the export names."""

    def __init__(self, cdll, origin):
        self.cdll = cdll
        self.origin = origin
        missing = []
        for name, (restype, argtypes) in PROTOTYPES.items():
            try:
                fn = getattr(cdll, name)
            except AttributeError:
                missing.append(name)
                continue
            fn.restype = restype
            fn.argtypes = argtypes
            setattr(self, name, fn)
        if missing:
            raise LibraryNotFound(f"{origin} is not a usable libzorvik: it lacks {', '.join(missing)}")
        version = self.ZORVIK_GetApiVersion()
        if version >> 16 != API_VERSION >> 16:
            raise LibraryNotFound(
                f"{origin} has interface version 0x{version:x}; this package needs 0x{API_VERSION:x}"
            )


_library = None
# Guards the one-time load of the library; nothing else is taken while it is held.
_library_lock = threading.Lock()


def library():
    global _library
    with _library_lock:
        if _library is None:
            cdll, origin = find_and_load()
            _library = Library(cdll, origin)
        return _library
