"""Which frames a session sends, and the adapter's hardware filter rules for receive filters.

Ports of the host-side library's rules (hostcan/frame_text.h ``rejectionOf`` and
hostcan/can_filter.h ``hardwareRules``), which the tool, the bridge and the Qt plugin use; the
parity tests compare both over the same cases.
"""

from . import _native as n

FD_LENGTHS = (0, 1, 2, 3, 4, 5, 6, 7, 8, 12, 16, 20, 24, 32, 48, 64)
_FD_LENGTH_SET = frozenset(FD_LENGTHS)

# The kinds of refusal, named as in the host side's tables.
NONE = "none"
ERROR_STATE_INDICATOR = "error-state-indicator"
ERROR_FLAG = "error-flag"
REMOTE_FD = "remote-fd"
FD_IN_CLASSIC_SESSION = "fd-in-classic-session"
CLASSIC_TOO_LONG = "classic-too-long"
CLASSIC_IN_FD_SESSION = "classic-in-fd-session"
FD_LENGTH = "fd-length"

# python-can's words for each refusal.
REASONS = {
    ERROR_STATE_INDICATOR: "the error state indicator is set by receivers only and cannot be sent",
    ERROR_FLAG: "error frames cannot be sent",
    REMOTE_FD: "a remote frame cannot be a CAN FD frame",
    FD_IN_CLASSIC_SESSION: "CAN FD frames need a CAN FD session: open the bus with fd=True",
    CLASSIC_TOO_LONG: "a classic frame carries at most 8 data bytes",
    CLASSIC_IN_FD_SESSION: "a CAN FD session sends data frames in CAN FD format only: set is_fd=True",
    FD_LENGTH: "a CAN FD frame carries 0-8, 12, 16, 20, 24, 32, 48 or 64 data bytes",
}


def rejection_of(flags, length, fd_session):
    """Why a session would refuse a frame with these ZORVIK_Frame flags and length (NONE: it
    sends it)."""
    if flags & n.FLAG_ESI:
        return ERROR_STATE_INDICATOR
    if flags & n.FLAG_ERROR:
        return ERROR_FLAG
    remote = bool(flags & n.FLAG_REMOTE)
    fd = bool(flags & n.FLAG_FD)
    if not fd_session or remote:
        if fd:
            return REMOTE_FD if fd_session else FD_IN_CLASSIC_SESSION
        if length > 8:
            return CLASSIC_TOO_LONG
        return NONE
    if not fd:
        return CLASSIC_IN_FD_SESSION
    if length not in _FD_LENGTH_SET:
        return FD_LENGTH
    return NONE


# SocketCAN's identifier bits, as candump-style filters carry them.
CAN_EFF_FLAG = 0x80000000
CAN_ERR_FLAG = 0x20000000
CAN_EFF_MASK = 0x1FFFFFFF
CAN_SFF_MASK = 0x7FF
_ABOVE_SFF = CAN_EFF_MASK & ~CAN_SFF_MASK


def _rules_for(can_id, mask, out):
    """The hardware rules, (type, first, second) with type 0 standard and 1 extended, that hold
    every identifier one positive candump-style filter matches (0, 1 or 2 rules)."""
    type_fixed = bool(mask & CAN_EFF_FLAG)
    wants_extended = bool(can_id & CAN_EFF_FLAG)
    if not type_fixed or wants_extended:
        out.append((1, can_id & CAN_EFF_MASK, mask & CAN_EFF_MASK))
    # A standard identifier has none of the bits above 7FF, so a filter that asks for one of them
    # set never matches a standard frame.
    if (not type_fixed or not wants_extended) and (can_id & mask & _ABOVE_SFF) == 0:
        out.append((0, can_id & CAN_SFF_MASK, mask & CAN_SFF_MASK))


def hardware_rules(rules, slots, join=False):
    """Rules for the adapter's hardware filter that let through at least what candump-style
    filters let through for data frames: `rules` are (can_id, mask, inverted) with
    CAN_EFF_FLAG in can_id and mask as candump takes them; None when the hardware cannot
    (an inverted filter without join, more rules than slots, no rule at all)."""
    out = []
    if join:
        # Every filter must match, so the first positive one alone already holds every frame.
        positive = next(((i, m) for i, m, inverted in rules if not inverted), None)
        if positive is None:
            return None
        _rules_for(positive[0], positive[1], out)
    else:
        for can_id, mask, inverted in rules:
            if inverted:
                return None
            _rules_for(can_id, mask, out)
    if not out or len(out) > min(slots, 8):
        return None
    return out


def candump_rules(filters):
    """python-can filters as candump-style rules: `extended` True or False fixes the identifier
    type (CAN_EFF_FLAG in the mask). A filter asking for identifier bits above 29 bits matches no
    frame in python-can and gives no rule."""
    out = []
    for f in filters:
        can_id, mask = f["can_id"], f["can_mask"]
        if can_id & mask & ~CAN_EFF_MASK:
            continue
        can_id &= CAN_EFF_MASK
        mask &= CAN_EFF_MASK
        extended = f.get("extended")
        if extended is not None:
            mask |= CAN_EFF_FLAG
            if extended:
                can_id |= CAN_EFF_FLAG
        out.append((can_id, mask, False))
    return out
