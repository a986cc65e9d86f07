"""How the bus's arguments become the library's open call: the arguments as python-can and the
command-line tools pass them (numbers as text, "500k", "on"), the bit timings they name, and the
channel as an adapter present."""

import ctypes
import math
import os

from can.exceptions import CanInitializationError, CanInterfaceNotImplementedError, CanOperationError

from . import _native as n
from . import timing as bt
from .errors import failure_text


def library():
    try:
        return n.library()
    except n.LibraryNotFound as error:
        raise CanInterfaceNotImplementedError(str(error)) from None


# ---- argument coercion ---------------------------------------------------------------------

def as_int(value, what, low, high):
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


def as_bitrate(value, what):
    """A rate as int, or as the tool writes it: "500000", "500k", "1M"."""
    text = str(value).strip() if isinstance(value, str) else None
    factor = 1
    if text is not None and text[-1:] in ("k", "K", "m", "M"):
        factor = 1000 if text[-1] in "kK" else 1000000
        value = text[:-1]
    example = "500000, 500k or 1M" if what == "bitrate" else "2000000 or 2M"
    try:
        rate = as_int(value, what, 1, 0x7FFFFFFF // factor)
    except ValueError:
        raise ValueError(f"{what} takes a rate such as {example}") from None
    return rate * factor


def as_bool(value, what):
    if isinstance(value, bool):
        return value
    if isinstance(value, int) and value in (0, 1):
        return bool(value)
    if isinstance(value, str) and value.strip().lower() in ("0", "1", "true", "false", "on", "off"):
        return value.strip().lower() in ("1", "true", "on")
    raise ValueError(f"{what} takes True or False")


def as_percent(value, what, example):
    try:
        percent = float(value)
    except (TypeError, ValueError):
        percent = math.nan
    if isinstance(value, bool) or not 50 <= percent <= 95:
        raise ValueError(f"{what} takes a percentage from 50 to 95, e.g. {example}")
    return percent


def as_send_timeout(timeout):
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


def as_shutdown_timeout(value):
    try:
        seconds = float(value)
    except (TypeError, ValueError):
        seconds = math.nan
    if not 0 <= seconds < math.inf:
        raise ValueError("shutdown_timeout takes a number of seconds")
    return seconds


# ---- bit timings ---------------------------------------------------------------------------

def timing_struct(t):
    return n.BitTiming(t.bitrate, t.prescaler, t.tseg1, t.tseg2, t.sjw)


def timing_from_struct(s):
    return bt.Timing(s.bitrate, s.prescaler, s.timeSeg1, s.timeSeg2, s.sjw)


def build_config(bitrate, fd, data_bitrate, timing, data_timing, sample_point, data_sample_point, f_clock,
                 rx_queue_size, tx_queue_size):
    """The ZORVIK_Config of the open call, whether the session is a CAN FD one, and its nominal
    and data timings (data None for classic CAN)."""
    clock = as_int(f_clock, "f_clock", 1, 0xFFFFFFFF)
    mode_fd = as_bool(fd, "fd")
    rate = as_bitrate(bitrate, "bitrate") if bitrate is not None else 500000
    data_rate = as_bitrate(data_bitrate, "data_bitrate") if data_bitrate is not None else 2000000
    nominal_target = bt.NOMINAL_TARGET
    data_target = bt.DATA_TARGET
    if sample_point is not None:
        p = as_percent(sample_point, "sample_point", "87.5")
        nominal_target = bt.SamplePointTarget(p, p)
    if data_sample_point is not None:
        p = as_percent(data_sample_point, "data_sample_point", "75")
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
        clock = as_int(bt._read(timing, "f_clock"), "f_clock", 1, 0xFFFFFFFF)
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
    queue = 0 if rx_queue_size in (None, 0, "0") else as_int(rx_queue_size, "rx_queue_size", 1, 262144)
    results = 0 if tx_queue_size in (None, 0, "0") else as_int(tx_queue_size, "tx_queue_size", 1, 262144)

    config = n.Config()
    config.structSize = ctypes.sizeof(n.Config)
    config.channel = 0
    config.mode = n.MODE_FD if mode_fd else n.MODE_CLASSIC
    config.nominalTiming = timing_struct(nominal)
    if data is not None:
        config.dataTiming = timing_struct(data)
    config.rxQueueCapacity = queue
    config.txResultCapacity = results
    return config, mode_fd, nominal, data


# ---- channel resolution --------------------------------------------------------------------

def enumerate_paths(lib):
    """The device paths of the adapters present, in the library's order."""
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


def resolve_channel(lib, channel):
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
            return present_path(lib, channel)
        else:
            raise ValueError(f"channel {channel!r}: give an adapter index (0, 1, ...) or a device path")
    else:
        raise ValueError("channel takes an adapter index or a device path")
    if index < 0:
        raise ValueError("channel takes an adapter index from 0")
    try:
        paths = enumerate_paths(lib)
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


def present_path(lib, path):
    """`path` when an adapter present has it; the library would take a path with a zero byte
    as the empty one, which opens the first adapter."""
    try:
        paths = enumerate_paths(lib)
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
