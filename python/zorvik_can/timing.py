"""Bit timing: the adapter's limits as data, the host-side library's calculator and check, and
the python-can timing forms.

A port of hostcan/timing.h (which the zorvik tool, the bridge and the Qt plugin use), value for
value: the limits of each phase, one calculator that takes a tolerance (the tool's 1 %, or
exactly), and the check that refuses a timing the adapter cannot run. A bit rate without an
explicit timing becomes the prescaler and segments whose rate lies nearest it at the clock (48
MHz unless told otherwise), with the sample point nearest the target (87.5 % for the arbitration
phase, 75-80 % for the data phase) and SJW 1; ties go to more time quanta per bit. The parity
tests compare this module with the host-side library over its table of cases.
"""

import warnings
from dataclasses import dataclass, replace

# The adapter's CAN controller clock, which every timing divides.
ADAPTER_CLOCK_HZ = 48_000_000
DEFAULT_CLOCK_HZ = ADAPTER_CLOCK_HZ

CLASSIC, NOMINAL, DATA = "classic", "nominal", "data"
_PHASE_NAMES = {CLASSIC: "classic CAN", NOMINAL: "the arbitration phase of CAN FD", DATA: "the data phase of CAN FD"}

# The library's own rules for a timing's fields (the same in both phases).
_LIBRARY_PRESCALER_MAX = 1024
_LIBRARY_SEG1_MAX = 16
_LIBRARY_SEG2_MAX = 8
_LIBRARY_SJW_MAX = 4


@dataclass(frozen=True)
class PhaseLimits:
    """One phase's ranges in time quanta (segment 1 is propagation + phase segment 1)."""

    brp_min: int
    brp_max: int
    brp_inc: int
    tseg1_min: int
    tseg1_max: int
    tseg2_min: int
    tseg2_max: int
    sjw_max: int
    quanta_min: int  # the shortest bit, sync + segment 1 + segment 2


@dataclass(frozen=True)
class TimingLimits:
    clock_hz: int
    nominal: PhaseLimits
    data: PhaseLimits
    max_classic_bitrate: int
    max_nominal_bitrate: int
    max_data_bitrate: int

    def phase(self, phase):
        return self.data if phase == DATA else self.nominal

    def max_bitrate(self, phase):
        return {CLASSIC: self.max_classic_bitrate, NOMINAL: self.max_nominal_bitrate,
                DATA: self.max_data_bitrate}[phase]


# A CAN controller samples an arbitration-phase bit of 8 time quanta or more and a CAN FD data
# bit of 5 or more; classic CAN and the arbitration phase run at most 1 Mbit/s, the data phase
# at most 8 Mbit/s.
ADAPTER_LIMITS = TimingLimits(
    ADAPTER_CLOCK_HZ,
    PhaseLimits(1, _LIBRARY_PRESCALER_MAX, 1, 1, _LIBRARY_SEG1_MAX, 1, _LIBRARY_SEG2_MAX, _LIBRARY_SJW_MAX, 8),
    PhaseLimits(1, _LIBRARY_PRESCALER_MAX, 1, 1, _LIBRARY_SEG1_MAX, 1, _LIBRARY_SEG2_MAX, _LIBRARY_SJW_MAX, 5),
    1_000_000, 1_000_000, 8_000_000,
)


def limits_with_clock(clock_hz):
    """The adapter's ranges and ceilings for a controller clock of clock_hz (the tool's --clock)."""
    return replace(ADAPTER_LIMITS, clock_hz=clock_hz)


@dataclass(frozen=True)
class SamplePointTarget:
    low_percent: float
    high_percent: float


# The CiA recommendation for the arbitration phase; the data phase samples earlier.
NOMINAL_TARGET = SamplePointTarget(87.5, 87.5)
DATA_TARGET = SamplePointTarget(75.0, 80.0)


def target_for(phase):
    return DATA_TARGET if phase == DATA else NOMINAL_TARGET


# How far a timing's rate may lie from the one asked for, in percent (0: exactly). Nodes of one
# bus must agree on the rate far closer than the tool's 1 %; it leaves the rest of the budget to
# the oscillators.
TOOL_TOLERANCE = 1.0
EXACT = 0.0
MAX_RATE_DEVIATION_PERCENT = TOOL_TOLERANCE


@dataclass(frozen=True)
class Timing:
    """One timing set as the adapter takes it (a ZORVIK_BitTiming)."""

    bitrate: int
    prescaler: int
    tseg1: int
    tseg2: int
    sjw: int

    @property
    def sample_point(self):
        """Sample point in percent: (sync + segment 1) / (sync + segment 1 + segment 2)."""
        return sample_point_percent(self)

    def __str__(self):
        return describe_timing(self)


def sample_point_percent(t):
    quanta = 1.0 + t.tseg1 + t.tseg2
    return 100.0 * (1.0 + t.tseg1) / quanta


def timing_rate(t, clock_hz):
    """The exact rate of a timing at the clock."""
    quanta = 1.0 + t.tseg1 + t.tseg2
    return 0.0 if t.prescaler == 0 else float(clock_hz) / (float(t.prescaler) * quanta)


def rate_deviation_percent(t, clock_hz, requested):
    """The timing's deviation from `requested` in percent."""
    return 0.0 if requested == 0 else 100.0 * (timing_rate(t, clock_hz) - requested) / requested


def _above_ceiling(limits, phase, bitrate):
    if bitrate <= limits.max_bitrate(phase):
        return None
    return f"{bitrate} bit/s is above {limits.max_bitrate(phase)} bit/s, the highest rate of {_PHASE_NAMES[phase]}"


def calculate_timing(bitrate, clock_hz=DEFAULT_CLOCK_HZ, target=NOMINAL_TARGET, phase=CLASSIC,
                     tolerance=TOOL_TOLERANCE, limits=None):
    """The timing whose rate lies nearest `bitrate` within the phase's ranges and, among those,
    whose sample point lies nearest the target (ties: more time quanta per bit). SJW is 1; the
    timing's bitrate is the rate it gives, rounded. Raises ValueError with the tool's message
    when the rate is above the phase's ceiling or the nearest rate lies outside the tolerance
    (percent; 0 takes exact rates only)."""
    if limits is None:
        limits = limits_with_clock(clock_hz) if clock_hz != ADAPTER_CLOCK_HZ else ADAPTER_LIMITS
    if not isinstance(bitrate, int) or bitrate <= 0 or bitrate > 0x7FFFFFFF:
        raise ValueError("the bit rate must be between 1 and 2147483647 bit/s")
    clock_hz = limits.clock_hz
    if not isinstance(clock_hz, int) or clock_hz <= 0:
        raise ValueError("the clock must be above 0 Hz")
    error = _above_ceiling(limits, phase, bitrate)
    if error:
        raise ValueError(error)
    exact = tolerance <= 0
    p = limits.phase(phase)
    min_quanta = max(p.quanta_min, 1 + p.tseg1_min + p.tseg2_min)
    max_quanta = 1 + p.tseg1_max + p.tseg2_max
    best = None
    best_deviation = best_distance = 0.0
    best_quanta = 0
    step = p.brp_inc or 1
    for prescaler in range(max(1, p.brp_min), p.brp_max + 1, step):
        per_quantum = bitrate * prescaler
        # The two whole numbers of quanta around the exact value are the only candidates.
        below = clock_hz // per_quantum
        for quanta in (below, below + 1):
            if quanta < min_quanta or quanta > max_quanta:
                continue
            product = per_quantum * quanta
            off = abs(product - clock_hz)
            if exact and off != 0:
                continue
            deviation = float(off) / float(product)
            for seg2 in range(p.tseg2_min, p.tseg2_max + 1):
                if quanta < 1 + seg2 + p.tseg1_min:
                    continue
                seg1 = quanta - 1 - seg2
                if seg1 > p.tseg1_max:
                    continue
                sp = 100.0 * float(1 + seg1) / float(quanta)
                distance = 0.0
                if sp < target.low_percent:
                    distance = target.low_percent - sp
                elif sp > target.high_percent:
                    distance = sp - target.high_percent
                better = best is None
                if best is not None:
                    if deviation < best_deviation - 1e-12:
                        better = True
                    elif deviation <= best_deviation + 1e-12:
                        better = distance < best_distance - 1e-9 or (
                            abs(distance - best_distance) <= 1e-9 and quanta > best_quanta)
                if better:
                    best = (prescaler, seg1, seg2)
                    best_deviation, best_distance, best_quanta = deviation, distance, quanta
        if below < min_quanta:
            break  # larger prescalers only give fewer quanta
    if best is None:
        raise ValueError(
            f"{bitrate} bit/s cannot be reached {'exactly ' if exact else ''}with a {clock_hz} Hz clock (a bit must "
            f"be {min_quanta} to {max_quanta} time quanta of clock/prescaler, the prescaler {p.brp_min} to "
            f"{p.brp_max}); give another rate, --clock or an explicit timing"
        )
    prescaler, seg1, seg2 = best
    shape = Timing(0, prescaler, seg1, seg2, 1)
    rate = timing_rate(shape, clock_hz)
    deviation = rate_deviation_percent(shape, clock_hz, bitrate)
    if abs(deviation) > tolerance:
        raise ValueError(
            "%u bit/s cannot be reached within %.0f %% with a %u Hz clock: the nearest is %.0f bit/s (%+.2f %%); "
            "give another rate, --clock or an explicit timing"
            % (bitrate, tolerance, clock_hz, rate, deviation)
        )
    return Timing(int(rate + 0.5), prescaler, seg1, seg2, 1)


def check_timing_fields(t):
    """The library's own field rules (ZORVIK_Open checks the same); raises ValueError naming the
    field at fault."""
    if t.bitrate <= 0:
        raise ValueError("the bit rate must be above 0")
    if t.prescaler < 1 or t.prescaler > _LIBRARY_PRESCALER_MAX:
        raise ValueError("the prescaler must be 1 to 1024")
    if t.tseg1 < 1 or t.tseg1 > _LIBRARY_SEG1_MAX:
        raise ValueError("segment 1 must be 1 to 16")
    if t.tseg2 < 1 or t.tseg2 > _LIBRARY_SEG2_MAX:
        raise ValueError("segment 2 must be 1 to 8")
    if t.sjw > min(t.tseg2, _LIBRARY_SJW_MAX):
        raise ValueError("the SJW must be at most the smaller of segment 2 and 4")
    return t


def check_timing(t, phase=CLASSIC, limits=ADAPTER_LIMITS):
    """Returns `t` when the adapter runs it in this phase: the library's field rules, the phase's
    ranges, the shortest bit and the phase's highest rate; else raises ValueError naming what is
    at fault."""
    check_timing_fields(t)
    p = limits.phase(phase)
    quanta = 1 + t.tseg1 + t.tseg2
    if t.prescaler < p.brp_min or t.prescaler > p.brp_max or (p.brp_inc > 1 and t.prescaler % p.brp_inc):
        raise ValueError(f"the prescaler must be {p.brp_min} to {p.brp_max}")
    if t.tseg1 < p.tseg1_min or t.tseg1 > p.tseg1_max:
        raise ValueError(f"segment 1 must be {p.tseg1_min} to {p.tseg1_max}")
    if t.tseg2 < p.tseg2_min or t.tseg2 > p.tseg2_max:
        raise ValueError(f"segment 2 must be {p.tseg2_min} to {p.tseg2_max}")
    if t.sjw > p.sjw_max or t.sjw > t.tseg2:
        raise ValueError(f"the SJW must be at most the smaller of segment 2 and {p.sjw_max}")
    if quanta < p.quanta_min:
        raise ValueError(f"a bit of {quanta} time quanta (1 + segment 1 + segment 2) is too short: "
                         f"{_PHASE_NAMES[phase]} needs at least {p.quanta_min}")
    error = _above_ceiling(limits, phase, t.bitrate)
    if error:
        raise ValueError(error)
    if limits.clock_hz and abs(timing_rate(t, limits.clock_hz) - t.bitrate) > 0.5:
        raise ValueError("prescaler %u with %u time quanta gives %.3f bit/s at %u Hz, not %d bit/s"
                         % (t.prescaler, quanta, timing_rate(t, limits.clock_hz), limits.clock_hz, t.bitrate))
    return t


def explicit_timing(prescaler, tseg1, tseg2, sjw, bitrate=0, clock_hz=DEFAULT_CLOCK_HZ, phase=CLASSIC):
    """An explicit timing as the tool takes ``--timing PRESC,SEG1,SEG2,SJW``: the bit rate is the
    given one (checked against the clock when both are known) or the one the clock gives; then
    check_timing for the phase."""
    values = (prescaler, tseg1, tseg2, sjw)
    if any(not isinstance(v, int) or v < 0 or v > 0xFFFFFFFF for v in values):
        raise ValueError("a timing is PRESC,SEG1,SEG2,SJW in numbers, e.g. 6,13,2,1")
    quanta = 1 + tseg1 + tseg2
    divisor = quanta * (prescaler if prescaler != 0 else 1)
    if bitrate:
        if prescaler != 0 and clock_hz and (clock_hz % divisor != 0 or clock_hz // divisor != bitrate):
            raise ValueError(
                f"prescaler {prescaler} with {quanta} time quanta does not give {bitrate} bit/s at "
                f"{clock_hz} Hz"
            )
        rate = bitrate
    else:
        rate = clock_hz // divisor if clock_hz % divisor == 0 else 0
        if rate == 0:
            raise ValueError(f"this timing gives no whole bit rate at {clock_hz} Hz; add the rate")
    limits = ADAPTER_LIMITS if clock_hz == ADAPTER_CLOCK_HZ else limits_with_clock(clock_hz)
    return check_timing(Timing(int(rate), prescaler, tseg1, tseg2, sjw), phase, limits)


def parse_explicit_timing(text, bitrate=0, clock_hz=DEFAULT_CLOCK_HZ, phase=CLASSIC):
    """"PRESC,SEG1,SEG2,SJW" (decimal or 0x hexadecimal), as the tool's --timing."""
    values = []
    for part in str(text).split(","):
        value = _parse_unsigned(part)
        if value is None:
            raise ValueError("a timing is PRESC,SEG1,SEG2,SJW in numbers, e.g. 6,13,2,1")
        values.append(value)
    if len(values) != 4:
        raise ValueError("a timing is PRESC,SEG1,SEG2,SJW in numbers, e.g. 6,13,2,1")
    return explicit_timing(*values, bitrate=bitrate, clock_hz=clock_hz, phase=phase)


def _parse_unsigned(text):
    """The host side's number rule: decimal digits, or hexadecimal ones after 0x; at most
    0xFFFFFFFF; nothing else (no sign, no spaces)."""
    digits, base = (text[2:], 16) if len(text) > 2 and text[0] == "0" and text[1] in "xX" else (text, 10)
    allowed = "0123456789abcdefABCDEF" if base == 16 else "0123456789"
    if not digits or any(c not in allowed for c in digits):
        return None
    value = int(digits, base)
    return value if value <= 0xFFFFFFFF else None


def describe_near_timing(requested, t, clock_hz):
    """"83333 bit/s is 83333.333 bit/s at 48000000 Hz (+0.0004 %): prescaler 36, seg1 13, seg2 2,
    sjw 1 (sample point 87.5 %)", for a rate the clock reaches only nearly."""
    return "%u bit/s is %.3f bit/s at %u Hz (%+.4f %%): prescaler %u, seg1 %u, seg2 %u, sjw %u (sample point %.1f %%)" % (
        requested, timing_rate(t, clock_hz), clock_hz, rate_deviation_percent(t, clock_hz, requested), t.prescaler,
        t.tseg1, t.tseg2, t.sjw, sample_point_percent(t))


def describe_timing(t):
    """"500000 bit/s: prescaler 6, seg1 13, seg2 2, sjw 1 (sample point 87.5 %)"."""
    return (
        f"{t.bitrate} bit/s: prescaler {t.prescaler}, seg1 {t.tseg1}, seg2 {t.tseg2}, sjw {t.sjw} "
        f"(sample point {sample_point_percent(t):.1f} %)"
    )


def _read(obj, name):
    """An attribute of a python-can timing object, None when the object does not have it (4.1's
    BitTiming raises ValueError for a value it was not given)."""
    try:
        value = getattr(obj, name)
    except (AttributeError, ValueError):
        return None
    return value


def _whole(value, what):
    if value is None:
        return None
    if isinstance(value, float):
        if not value.is_integer():
            raise ValueError(f"timing: {what} {value} is not a whole number")
        value = int(value)
    if not isinstance(value, int) or isinstance(value, bool):
        raise ValueError(f"timing: {what} must be a number")
    return value


def is_fd_timing(obj):
    """True for a python-can BitTimingFd (4.2 and later) or anything with its fields."""
    return _read(obj, "nom_tseg1") is not None and _read(obj, "data_tseg1") is not None


def _one_phase(obj, prefix, clock_hz, phase):
    """One phase of a python-can timing for the adapter's clock `clock_hz`. A timing made for
    another clock is taken when the same segments with a whole prescaler give exactly its bit
    rate at the adapter's clock (a warning says so); otherwise it is refused."""
    f_clock = _whole(_read(obj, "f_clock"), "f_clock")
    clock = f_clock if f_clock else clock_hz
    nof_samples = _read(obj, "nof_samples")
    if nof_samples not in (None, 1):
        raise ValueError("timing: the adapter samples each bit once (nof_samples must be 1)")
    values = {}
    for name in ("brp", "tseg1", "tseg2", "sjw"):
        values[name] = _whole(_read(obj, prefix + name), prefix + name)
    # 4.1 keeps the bit rate it was given; later versions derive it from the clock, as does a
    # timing given without one.
    given = _whole(getattr(obj, "_bitrate", None), "bitrate") if not prefix else None
    if values["brp"] is None and given and values["tseg1"] is not None and values["tseg2"] is not None:
        per_bit = given * (1 + values["tseg1"] + values["tseg2"])
        if clock % per_bit == 0:
            values["brp"] = clock // per_bit
    for name, value in values.items():
        if value is None:
            raise ValueError(f"timing: {prefix}{name} must be given (brp may also follow from the bit rate and f_clock)")
    brp = values["brp"]
    if clock != clock_hz:
        if brp <= 0 or (brp * clock_hz) % clock != 0:
            raise ValueError(
                f"timing: made for a {clock} Hz clock; the adapter's clock is {clock_hz} Hz, where no whole "
                f"prescaler gives the same bit with {prefix}tseg1 {values['tseg1']} and {prefix}tseg2 "
                f"{values['tseg2']}: give a timing for {clock_hz} Hz")
        scaled = brp * clock_hz // clock
        warnings.warn(
            f"timing made for a {clock} Hz clock: {prefix}brp {brp} becomes {scaled} at the adapter's "
            f"{clock_hz} Hz clock (same segments, bit rate and sample point)", stacklevel=4)
        brp = scaled
        clock = clock_hz
    return explicit_timing(brp, values["tseg1"], values["tseg2"], values["sjw"],
                           bitrate=given or 0, clock_hz=clock, phase=phase)


_PHASE_KEYS = ("brp", "tseg1", "tseg2", "sjw")


class _KeyTiming:
    """A timing given as separate bus arguments (brp=..., tseg1=..., or nom_*/data_*)."""

    def __init__(self, values, bitrate):
        self.__dict__.update(values)
        self._bitrate = bitrate


def timing_from_keys(kwargs, bitrate, f_clock):
    """A timing from the bus arguments python-can passes on as they are (brp, tseg1, tseg2, sjw,
    nof_samples, or nom_*/data_* for CAN FD), or None when there are none. python-can 4.2 and
    later make a BitTiming of them only when nof_samples is given too, and otherwise leave them
    to the interface. The keys are taken out of `kwargs`."""
    names = [k for k in _PHASE_KEYS + ("nof_samples",)] + [p + k for p in ("nom_", "data_") for k in _PHASE_KEYS]
    found = {k: kwargs.pop(k) for k in names if k in kwargs}
    if not any(k in found for k in ("tseg1", "tseg2", "nom_tseg1", "nom_tseg2")):
        kwargs.update(found)  # nothing that makes a timing: leave them to python-can
        return None
    values = {}
    for key, value in found.items():
        if isinstance(value, str):
            text = value.strip()
            try:
                value = int(text, 0)
            except ValueError:
                raise ValueError(f"{key} takes a whole number") from None
        values[key] = value
    rate = None
    if bitrate is not None:
        try:
            rate = int(bitrate)
        except (TypeError, ValueError):
            rate = None
    return _KeyTiming(values, rate)


def from_python_can(obj, clock_hz=DEFAULT_CLOCK_HZ, phase=CLASSIC):
    """(nominal, data or None) from a python-can BitTiming or BitTimingFd.

    python-can 4.2 and later: BitTiming(f_clock, brp, tseg1, tseg2, sjw) and
    BitTimingFd(f_clock, nom_*, data_*); the bit rate follows from the clock and must be whole.
    4.1: BitTiming(bitrate, f_clock, brp, tseg1, tseg2, sjw) with brp or f_clock optional (the
    bus's clock checks a timing without one); btr0/btr1 give brp, sjw and the segments.
    A BitTiming is checked as `phase` (classic, nominal or data); a BitTimingFd as both phases
    of CAN FD.
    """
    if is_fd_timing(obj):
        nominal = _one_phase(obj, "nom_", clock_hz, NOMINAL)
        data = _one_phase(obj, "data_", clock_hz, DATA)
        return nominal, data
    return _one_phase(obj, "", clock_hz, phase), None


def timing_only_names_clock(obj):
    """True for a 4.1 BitTiming that carries a clock but no segments (python-can's configuration
    turns a lone ``f_clock`` setting into one): the clock is then the calculator's."""
    return (
        _read(obj, "f_clock") is not None
        and _read(obj, "tseg1") is None
        and _read(obj, "tseg2") is None
        and not is_fd_timing(obj)
    )
