"""Bit timings as python-can users give them, and the timing each one opens the adapter with."""

import warnings

import can
import pytest

from zorvik_can import ZorvikBus, timing
from zorvik_can.timing import Timing

HAS_FD_TIMING = hasattr(can, "BitTimingFd")  # python-can 4.2 and later


class NewBitTiming:
    """The fields of python-can 4.2's BitTiming (f_clock, brp, tseg1, tseg2, sjw), for runs on
    older python-can."""

    def __init__(self, f_clock, brp, tseg1, tseg2, sjw, nof_samples=1):
        self.f_clock, self.brp, self.tseg1, self.tseg2, self.sjw = f_clock, brp, tseg1, tseg2, sjw
        self.nof_samples = nof_samples

    @property
    def bitrate(self):
        return self.f_clock // (self.brp * (1 + self.tseg1 + self.tseg2))


class NewBitTimingFd:
    """The fields of python-can 4.2's BitTimingFd."""

    def __init__(self, f_clock, nom_brp, nom_tseg1, nom_tseg2, nom_sjw, data_brp, data_tseg1, data_tseg2, data_sjw):
        self.f_clock = f_clock
        self.nom_brp, self.nom_tseg1, self.nom_tseg2, self.nom_sjw = nom_brp, nom_tseg1, nom_tseg2, nom_sjw
        self.data_brp, self.data_tseg1, self.data_tseg2, self.data_sjw = data_brp, data_tseg1, data_tseg2, data_sjw


def _old_style(**kwargs):
    """A python-can 4.1 BitTiming where this python-can has one."""
    try:
        return can.BitTiming(**kwargs)
    except TypeError:
        pytest.skip("this python-can's BitTiming has no 4.1 constructor")


NOMINAL_FORMS = [
    # (description, factory, expected nominal timing)
    ("4.1 bit rate, clock and segments", lambda: _old_style(bitrate=500000, f_clock=48000000, tseg1=13, tseg2=2, sjw=1),
     Timing(500000, 6, 13, 2, 1)),
    ("4.1 bit rate and prescaler, the bus's clock", lambda: _old_style(bitrate=500000, brp=6, tseg1=11, tseg2=4, sjw=1),
     Timing(500000, 6, 11, 4, 1)),
    ("4.1 prescaler without a rate", lambda: _old_style(brp=3, tseg1=13, tseg2=2, sjw=2), Timing(1000000, 3, 13, 2, 2)),
    ("4.1 another clock, recomputed", lambda: _old_style(bitrate=250000, f_clock=24000000, tseg1=13, tseg2=2, sjw=1),
     Timing(250000, 12, 13, 2, 1)),
    ("4.1 BTR registers", lambda: _old_style(bitrate=500000, btr0=0x05, btr1=0x1C), Timing(500000, 6, 13, 2, 1)),
    ("4.2 clock and prescaler", lambda: NewBitTiming(48000000, 6, 13, 2, 1), Timing(500000, 6, 13, 2, 1)),
    ("4.2 80 MHz, recomputed", lambda: NewBitTiming(80000000, 10, 12, 3, 3), Timing(500000, 6, 12, 3, 3)),
]


@pytest.mark.parametrize("what,factory,expected", NOMINAL_FORMS, ids=[f[0] for f in NOMINAL_FORMS])
def test_python_can_timing_forms_become_the_adapters_timing(what, factory, expected):
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        nominal, data = timing.from_python_can(factory())
    assert nominal == expected
    assert data is None
    # A timing made for another clock is taken only as the same bit at the adapter's 48 MHz, and
    # says so.
    recomputed = [str(w.message) for w in caught if "adapter's 48000000 Hz clock" in str(w.message)]
    assert len(recomputed) == ("recomputed" in what)


BAD_FORMS = [
    ("three samples", lambda: NewBitTiming(48000000, 6, 13, 2, 1, nof_samples=3), "samples each bit once"),
    ("no whole rate", lambda: NewBitTiming(48000000, 7, 13, 2, 1), "gives no whole bit rate at 48000000 Hz"),
    ("rate does not fit", lambda: _old_style(bitrate=500000, f_clock=48000000, tseg1=12, tseg2=2, sjw=1),
     "prescaler 6 with 15 time quanta does not give 500000 bit/s at 48000000 Hz"),
    ("sjw above segment 2", lambda: NewBitTiming(48000000, 6, 13, 2, 3),
     "the SJW must be at most the smaller of segment 2 and 4"),
    ("segment 1 too long", lambda: NewBitTiming(48000000, 2, 20, 3, 1), "segment 1 must be 1 to 16"),
    ("segment 2 too long", lambda: NewBitTiming(48000000, 2, 14, 9, 1), "segment 2 must be 1 to 8"),
    ("prescaler too large", lambda: NewBitTiming(48000000, 1200, 13, 2, 1), "the prescaler must be 1 to 1024"),
    ("no segments", lambda: _old_style(bitrate=500000, brp=6), "tseg1 must be given"),
    ("another clock, no whole prescaler at 48 MHz",
     lambda: _old_style(bitrate=250000, f_clock=40000000, tseg1=15, tseg2=4, sjw=1),
     "made for a 40000000 Hz clock; the adapter's clock is 48000000 Hz"),
    ("80 MHz, no whole prescaler at 48 MHz", lambda: NewBitTiming(80000000, 1, 12, 3, 3),
     "made for a 80000000 Hz clock"),
]


@pytest.mark.parametrize("what,factory,message", BAD_FORMS, ids=[f[0] for f in BAD_FORMS])
def test_timings_the_adapter_cannot_run_are_refused_with_the_reason(what, factory, message):
    with pytest.raises(ValueError, match=message):
        timing.from_python_can(factory())


def test_can_fd_timing_outside_the_adapters_ranges_is_refused():
    with pytest.raises(ValueError, match="segment 1 must be 1 to 16"):
        timing.from_python_can(NewBitTimingFd(48000000, 1, 63, 16, 16, 2, 8, 3, 1))


def test_can_fd_timing_within_the_ranges():
    nominal, data = timing.from_python_can(NewBitTimingFd(48000000, 6, 12, 3, 1, 2, 8, 3, 3))
    assert nominal == Timing(500000, 6, 12, 3, 1)
    assert data == Timing(2000000, 2, 8, 3, 3)
    with pytest.warns(UserWarning) as caught:
        nominal, data = timing.from_python_can(NewBitTimingFd(80000000, 10, 12, 3, 1, 5, 5, 2, 2))
    assert [str(w.message).split(":")[1].split(" at ")[0] for w in caught] == [" nom_brp 10 becomes 6",
                                                                               " data_brp 5 becomes 3"]
    assert (nominal, data) == (Timing(500000, 6, 12, 3, 1), Timing(2000000, 3, 5, 2, 2))
    with pytest.raises(ValueError, match="made for a 80000000 Hz clock"), pytest.warns(UserWarning, match="nom_brp"):
        timing.from_python_can(NewBitTimingFd(80000000, 10, 12, 3, 1, 2, 15, 4, 4))


@pytest.mark.skipif(not HAS_FD_TIMING, reason="python-can before 4.2 has no BitTiming/BitTimingFd of the new form")
def test_python_can_4_2_objects():
    nominal, data = timing.from_python_can(can.BitTiming(f_clock=48000000, brp=6, tseg1=13, tseg2=2, sjw=1))
    assert (nominal, data) == (Timing(500000, 6, 13, 2, 1), None)
    fd = can.BitTimingFd(f_clock=48000000, nom_brp=6, nom_tseg1=12, nom_tseg2=3, nom_sjw=1,
                         data_brp=2, data_tseg1=8, data_tseg2=3, data_sjw=3)
    assert timing.from_python_can(fd) == (Timing(500000, 6, 12, 3, 1), Timing(2000000, 2, 8, 3, 3))
    # python-can's own 80 MHz timing is not passed on as it is: 80 MHz and 48 MHz give different bits.
    with pytest.raises(ValueError, match="made for a 80000000 Hz clock"):
        timing.from_python_can(can.BitTiming(f_clock=80000000, brp=1, tseg1=12, tseg2=3, sjw=1))


# ---- the bus's constructor -------------------------------------------------------------------

OPENED = [
    # (kwargs, nominal, data)
    ({}, Timing(500000, 6, 13, 2, 1), None),
    ({"bitrate": 250000}, Timing(250000, 12, 13, 2, 1), None),
    ({"bitrate": "1M"}, Timing(1000000, 3, 13, 2, 1), None),
    ({"bitrate": 83333}, Timing(83333, 36, 13, 2, 1), None),  # 83333.333 bit/s, the nearest
    ({"bitrate": 33333}, Timing(33333, 90, 13, 2, 1), None),  # 33333.333 bit/s
    ({"bitrate": "500k", "sample_point": 75}, Timing(500000, 6, 11, 4, 1), None),
    ({"timing": "6,11,4,1"}, Timing(500000, 6, 11, 4, 1), None),
    ({"fd": True}, Timing(500000, 6, 13, 2, 1), Timing(2000000, 2, 8, 3, 1)),
    ({"fd": "True", "data_bitrate": 4000000}, Timing(500000, 6, 13, 2, 1), Timing(4000000, 1, 8, 3, 1)),
    ({"fd": True, "data_timing": "1,8,3,2"}, Timing(500000, 6, 13, 2, 1), Timing(4000000, 1, 8, 3, 2)),
    ({"fd": True, "data_sample_point": 80}, Timing(500000, 6, 13, 2, 1), Timing(2000000, 2, 9, 2, 1)),
    ({"bitrate": 500000, "f_clock": 80000000}, Timing(500000, 10, 13, 2, 1), None),
    ({"timing": NewBitTiming(48000000, 12, 13, 2, 1)}, Timing(250000, 12, 13, 2, 1), None),
    # python-can's timing arguments as python-can 4.2 and later pass them on without nof_samples.
    ({"brp": 6, "tseg1": 11, "tseg2": 4, "sjw": 1}, Timing(500000, 6, 11, 4, 1), None),
    ({"bitrate": 250000, "tseg1": "13", "tseg2": 2, "sjw": 1}, Timing(250000, 12, 13, 2, 1), None),
    ({"nom_brp": 6, "nom_tseg1": 13, "nom_tseg2": 2, "nom_sjw": 1, "data_brp": 2, "data_tseg1": 8, "data_tseg2": 3,
      "data_sjw": 1}, Timing(500000, 6, 13, 2, 1), Timing(2000000, 2, 8, 3, 1)),
    ({"timing": NewBitTimingFd(48000000, 6, 13, 2, 1, 2, 8, 3, 1)}, Timing(500000, 6, 13, 2, 1),
     Timing(2000000, 2, 8, 3, 1)),
]


@pytest.mark.parametrize("kwargs,nominal,data", OPENED, ids=[str(o[0]) for o in OPENED])
def test_the_bus_opens_with_the_expected_timing(open_bus, kwargs, nominal, data):
    bus = open_bus("1", **kwargs)
    assert bus.nominal_timing == nominal
    assert bus.data_timing == data
    assert bus.device_info()["fd"] == (data is not None)


def test_python_cans_configuration_keys_make_the_timing(simulator):
    simulator("1")
    # can.Bus turns these keys into a BitTiming of its own version's form.
    with can.Bus(interface="zorvik", channel=0, bitrate=500000, f_clock=48000000, brp=6, tseg1=11, tseg2=4,
                 sjw=1) as bus:
        assert bus.nominal_timing == Timing(500000, 6, 11, 4, 1)


BAD_ARGUMENTS = [
    ({"bitrate": 0}, "bitrate takes a rate such as"),
    ({"bitrate": "fast"}, "bitrate takes a rate such as"),
    ({"bitrate": 33}, "bitrate: 33 bit/s cannot be reached with a 48000000 Hz clock"),
    ({"fd": True, "data_bitrate": 7000000}, r"data_bitrate: 7000000 bit/s cannot be reached within 1 % with a "
                                            r"48000000 Hz clock: the nearest is 6857143 bit/s \(-2.04 %\)"),
    ({"sample_point": 30}, "sample_point takes a percentage from 50 to 95"),
    ({"fd": True, "data_sample_point": 99}, "data_sample_point takes a percentage from 50 to 95"),
    ({"rx_queue_size": 300000}, "rx_queue_size takes a number from 1 to 262144"),
    ({"tx_queue_size": -1}, "tx_queue_size takes a number from 1 to 262144"),
    ({"timing": "6,13,2"}, "a timing is PRESC,SEG1,SEG2,SJW in numbers"),
    ({"timing": "6,13,2,3"}, "the SJW must be at most the smaller of segment 2 and 4"),
    ({"bitrate": 2000000}, "bitrate: 2000000 bit/s is above 1000000 bit/s, the highest rate of classic CAN"),
    ({"fd": True, "bitrate": 2000000}, "the highest rate of the arbitration phase of CAN FD"),
    ({"timing": "1,1,1,1"}, "a bit of 3 time quanta .* is too short: classic CAN needs at least 8"),
    ({"fd": True, "data_timing": "1,2,1,1"}, "data_timing: a bit of 4 time quanta .* the data phase of CAN FD needs"),
    ({"data_timing": "2,8,3,1"}, "data_timing needs fd=True"),
    ({"fd": True, "data_timing": "2,14,9,1"}, "data_timing: segment 2 must be 1 to 8"),
    ({"receive_own_messages": True}, "does not report the frames it sends"),
    ({"channel": -1}, "adapter index from 0"),
    ({"channel": "can0"}, "give an adapter index"),
    ({"fd": "maybe"}, "fd takes True or False"),
    ({"termination": 2}, "termination takes True or False"),
]


@pytest.mark.parametrize("kwargs,message", BAD_ARGUMENTS, ids=[str(b[0]) for b in BAD_ARGUMENTS])
def test_bad_arguments_raise_value_error_with_the_reason(simulator, kwargs, message):
    simulator("1")
    with pytest.raises(ValueError, match=message):
        ZorvikBus(**kwargs)
    # Nothing was left open: the next bus opens.
    ZorvikBus().shutdown()
