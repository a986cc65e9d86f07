"""Names and explanations of the library's return codes and transmit statuses.

The same words as the zorvik tool prints, so that a failure reads the same from Python and from
the command line (the test suite checks the texts against the tool's).
"""

from . import _native as n

_NAMES = {
    n.OK: "ZORVIK_OK",
    n.TIMEOUT: "ZORVIK_TIMEOUT",
    n.PARTIAL: "ZORVIK_PARTIAL",
    n.NO_DATA: "ZORVIK_NO_DATA",
    n.ERR_INVALID_ARG: "ZORVIK_ERR_INVALID_ARG",
    n.ERR_INVALID_HANDLE: "ZORVIK_ERR_INVALID_HANDLE",
    n.ERR_NO_DEVICE: "ZORVIK_ERR_NO_DEVICE",
    n.ERR_BUSY: "ZORVIK_ERR_BUSY",
    n.ERR_NOT_CONNECTED: "ZORVIK_ERR_NOT_CONNECTED",
    n.ERR_IO: "ZORVIK_ERR_IO",
    n.ERR_INTERNAL: "ZORVIK_ERR_INTERNAL",
}

_EXPLANATIONS = {
    n.OK: "success",
    n.TIMEOUT: "the adapter did not answer in time",
    n.PARTIAL: "only part of the work fitted",
    n.NO_DATA: "nothing of that kind exists (yet)",
    n.ERR_INVALID_ARG: "the library refused an argument of the call (a value out of range)",
    n.ERR_INVALID_HANDLE: "the session is not open (or was closed)",
    n.ERR_NO_DEVICE: "no adapter is present; plug one in, or run with --simulate to use the virtual adapter",
    n.ERR_BUSY: "the adapter is busy: a session is already open, or a scan, firmware update or transmission is in progress",
    n.ERR_NOT_CONNECTED: "the adapter is not connected (it was unplugged, reset or closed)",
    n.ERR_IO: "the adapter failed: a USB write failed, or its reply was malformed or reported an error",
    n.ERR_INTERNAL: "internal error in the library",
}

# What a code means for one particular call, where the general meaning would send the user looking
# in the wrong place. "ZORVIK_Iap (block)" stands for every block.
_CALL_MEANINGS = {
    ("ZORVIK_Enumerate", n.ERR_IO): "the system's list of USB devices could not be read",
    ("ZORVIK_Open", n.ERR_INVALID_ARG):
        "the library refused the device path or the session settings; --device takes an adapter's path as "
        "zorvik list prints it (\\\\?\\USB#VID_0CAA&PID_1250#...) or its index in that list",
    ("ZORVIK_Open", n.ERR_BUSY): "a session is already open in this process",
    ("ZORVIK_Open", n.ERR_IO):
        "the adapter could not be opened or did not confirm the CAN settings: another program may hold it, the "
        "adapter given with --device may be gone (see zorvik list), or it refused the bit timing",
    ("ZORVIK_SendFrame", n.ERR_INVALID_ARG): "the library refused a frame it cannot send in this session",
    ("ZORVIK_SendBatch", n.ERR_INVALID_ARG): "the library refused a frame it cannot send in this session",
    ("ZORVIK_SendFrame", n.ERR_BUSY): "a bit-rate scan runs or is being applied; nothing is sent meanwhile",
    ("ZORVIK_SendBatch", n.ERR_BUSY): "a bit-rate scan runs or is being applied; nothing is sent meanwhile",
    ("ZORVIK_SendFrame", n.ERR_IO): "the adapter's transmit path failed, or its CAN channel is closed",
    ("ZORVIK_SendBatch", n.ERR_IO): "the adapter's transmit path failed, or its CAN channel is closed",
    ("ZORVIK_SetTermination", n.ERR_IO): "the terminator command could not be written to the adapter",
    ("ZORVIK_SetHardwareFilter", n.ERR_INVALID_ARG):
        "the adapter refused the filter: it has fewer rule slots than the rules given (zorvik filter get shows "
        "how many), or it cannot take one of the rules",
    ("ZORVIK_SetHardwareFilter", n.ERR_BUSY):
        "a firmware update is in progress, or the adapter reported that it is busy",
    ("ZORVIK_SetHardwareFilter", n.ERR_IO):
        "the adapter's reply to the filter did not match the request (malformed, or fewer slots than rules)",
    ("ZORVIK_GetHardwareFilter", n.ERR_BUSY):
        "a firmware update is in progress, or the adapter reported that it is busy",
    ("ZORVIK_GetHardwareFilter", n.ERR_IO): "the adapter's filter reply was malformed",
    ("ZORVIK_StartBaudScan", n.ERR_BUSY):
        "the classic scan needs a classic session with nothing else running: a scan, a firmware update or "
        "frames awaiting their results are in the way",
    ("ZORVIK_StartBaudScan", n.ERR_IO): "the CAN channel is not open, or the scan command could not be written",
    ("ZORVIK_StartFdBaudScan", n.ERR_BUSY):
        "another scan, an unread scan result, a firmware update or frames awaiting their results are in the way",
    ("ZORVIK_StartFdBaudScan", n.ERR_IO): "the CAN channel is not open, or the scan request could not be written",
    ("ZORVIK_ApplyFdBaudScanResult", n.NO_DATA): "the scan has no result with both phases to apply",
    ("ZORVIK_ApplyFdBaudScanResult", n.ERR_IO):
        "the CAN channel is not open, or the adapter did not confirm the new settings",
    ("ZORVIK_Iap (read version)", n.ERR_IO):
        "the adapter did not answer the update version request in time, or its reply was malformed",
    ("ZORVIK_Iap (start)", n.ERR_IO):
        "the adapter refused to start the update: the image does not lie within its flash (check --address and "
        "the image's size), or it did not answer in time",
    ("ZORVIK_Iap (block)", n.ERR_IO):
        "the adapter refused the block (not at the next address, or past the size announced at the start), or it "
        "did not answer in time",
    ("ZORVIK_Iap (end)", n.ERR_IO):
        "the adapter did not accept the image: not every byte arrived, or it did not answer in time",
    ("ZORVIK_Iap (reset)", n.ERR_IO): "the reset command could not be written to the adapter",
}

_TX_STATUS = {
    n.TX_ACKNOWLEDGED: "acknowledged",
    n.TX_WRITE_FAILED: "write failed",
    n.TX_CANCELLED: "cancelled",
    n.TX_NOT_ACKNOWLEDGED: "not acknowledged",
}


def code_name(code):
    """"ZORVIK_ERR_NOT_CONNECTED"; unknown codes give "code N"."""
    return _NAMES.get(code, f"code {code}")


def code_explanation(code):
    """What the code means in general for the user."""
    return _EXPLANATIONS.get(code, "unknown return code")


def _call_key(call):
    # "ZORVIK_Iap (block 12)" -> "ZORVIK_Iap (block)".
    close = call.rfind(")")
    if close < 0:
        return call
    digits = close
    while digits > 0 and call[digits - 1] in "0123456789":
        digits -= 1
    if digits == close or digits == 0 or call[digits - 1] != " ":
        return call
    return call[: digits - 1] + call[close:]


# Exports the tool does not call that share the meanings of one it does.
_SAME_MEANINGS = {"ZORVIK_SendBatchContinuingOnTimeout": "ZORVIK_SendBatch"}


def call_explanation(call, code):
    """What the code means when that call returns it; the general meaning where the call adds nothing."""
    key = _call_key(call)
    key = _SAME_MEANINGS.get(key, key)
    return _CALL_MEANINGS.get((key, code), code_explanation(code))


def failure_text(call, code):
    """"ZORVIK_Open failed: ZORVIK_ERR_NO_DEVICE (-3): no adapter is present ..." (the tool's line
    without its "zorvik: " prefix)."""
    return f"{call} failed: {code_name(code)} ({code}): {call_explanation(call, code)}"


def tx_status_name(status):
    """"acknowledged", "write failed", "cancelled", "not acknowledged"."""
    return _TX_STATUS.get(status, f"status {status}")
