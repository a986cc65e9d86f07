"""zorvik_can's port of the host side's CAN rules against the host-side library itself
(hostcan/, which the zorvik tool, the bridge and the Qt plugin use): bit timings, error frames,
sendability, hardware filter rules and code texts.

The shared tables in tests/hostcan/data/ are read as they are, and a small C++ program built from
hostcan/src answers the same questions as zorvik_can over wider sweeps; every answer must be the
same, value for value and word for word. Skipped where the sources or a C++ compiler are not at
hand.
"""

import csv
import os
import shutil
import subprocess

import pytest

from zorvik_can import errors, frames, timing
from zorvik_can.error_frames import BusStateChanges, Report, error_frame

REPO = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
HOSTCAN = os.path.join(REPO, "hostcan")
DATA = os.path.join(REPO, "tests", "hostcan", "data")
CXX = shutil.which(os.environ.get("CXX", "g++")) or shutil.which("c++")

needs_sources = pytest.mark.skipif(
    not (CXX and os.path.exists(os.path.join(HOSTCAN, "src", "timing.cpp"))),
    reason="needs the host-side library's sources (hostcan/) and a C++ compiler",
)
needs_tables = pytest.mark.skipif(not os.path.isdir(DATA), reason="needs tests/hostcan/data")


def _table(name):
    with open(os.path.join(DATA, name), newline="") as f:
        lines = [line for line in f if not line.startswith("#")]
    return list(csv.DictReader(lines, delimiter="\t"))


HARNESS = r"""
#include <hostcan/can_filter.h>
#include <hostcan/codes.h>
#include <hostcan/timing.h>
#include <iostream>
#include <string>

using namespace hostcan;

static Phase phaseOf(const std::string& name)
{
    return name == "data" ? Phase::Data : name == "nominal" ? Phase::Nominal : Phase::Classic;
}

static void print(bool ok, const ZORVIK_BitTiming& t, const std::string& error)
{
    if (ok)
        std::cout << "ok " << t.bitrate << " " << t.prescaler << " " << t.timeSeg1 << " " << t.timeSeg2 << " "
                  << t.sjw << "\n";
    else
        std::cout << "error " << error << "\n";
}

int main()
{
    std::string kind;
    while (std::cin >> kind) {
        if (kind == "calc") {
            std::string phase; unsigned long rate, clock; double lo, hi, tolerance;
            std::cin >> phase >> rate >> clock >> lo >> hi >> tolerance;
            ZORVIK_BitTiming t{};
            std::string error;
            bool ok = calculateTiming(limitsWithClock(static_cast<uint32_t>(clock)), phaseOf(phase),
                                      static_cast<uint32_t>(rate), {lo, hi}, Tolerance{tolerance}, t, error);
            if (ok)
                std::cout << "ok " << t.bitrate << " " << t.prescaler << " " << t.timeSeg1 << " " << t.timeSeg2
                          << " " << t.sjw << " | " << describeTiming(t) << " | "
                          << describeNearTiming(static_cast<uint32_t>(rate), t, static_cast<uint32_t>(clock)) << "\n";
            else
                std::cout << "error " << error << "\n";
        } else if (kind == "explicit") {
            std::string phase, text; unsigned long rate, clock;
            std::cin >> phase >> text >> rate >> clock;
            ZORVIK_BitTiming t{};
            std::string error;
            bool ok = parseExplicitTiming(limitsWithClock(static_cast<uint32_t>(clock)), phaseOf(phase), text,
                                          static_cast<uint32_t>(rate), t, error);
            print(ok, t, error);
        } else if (kind == "filter") {
            unsigned slots; std::string argument;
            std::cin >> slots >> argument;
            CanFilters filters;
            std::string error;
            ZORVIK_HardwareFilter hw{};
            if (!parseFilterArgument(argument, {"can0"}, filters, error))
                std::cout << "bad " << error << "\n";
            else if (!filters.hardwareRules(slots, hw))
                std::cout << "none\n";
            else {
                std::cout << "rules";
                for (uint32_t i = 0; i < hw.count; ++i)
                    std::cout << " " << hw.rules[i].idType << "," << hw.rules[i].first << "," << hw.rules[i].second;
                std::cout << "\n";
            }
        } else if (kind == "fail") {
            std::string call; int code;
            std::getline(std::cin >> std::ws, call, '|');
            std::cin >> code;
            std::cout << failureLine(call.c_str(), code) << "\n";
        } else if (kind == "status") {
            int status; std::cin >> status;
            std::cout << txStatusName(status) << "\n";
        }
    }
    return 0;
}
"""


@pytest.fixture(scope="module")
def hostcan(tmp_path_factory):
    folder = tmp_path_factory.mktemp("hostcan-parity")
    source = folder / "harness.cpp"
    source.write_text(HARNESS)
    program = folder / "harness"
    sources = [os.path.join(HOSTCAN, "src", name) for name in
               ("timing.cpp", "numbers.cpp", "codes.cpp", "can_filter.cpp", "frame_text.cpp", "error_frames.cpp")]
    cmd = [CXX, "-std=c++17", "-O1", "-I", os.path.join(HOSTCAN, "include"), "-I", os.path.join(REPO, "include"),
           str(source), *sources, "-o", str(program)]
    subprocess.run(cmd, check=True, capture_output=True, timeout=300)

    def ask(lines):
        out = subprocess.run([str(program)], input="\n".join(lines) + "\n", capture_output=True, text=True,
                             check=True, timeout=120).stdout
        return out.splitlines()

    return ask


# ---- the shared tables -----------------------------------------------------------------------

def _python_table_timing(row):
    phase = row["phase"]
    rate = int(row["bitrate"])
    try:
        if row["kind"] == "calc":
            if row["sample_point"] == "-":
                target = timing.target_for(phase)
            else:
                point = float(row["sample_point"])
                target = timing.SamplePointTarget(point, point)
            tolerance = timing.EXACT if row["tolerance"] == "exact" else float(row["tolerance"].rstrip("%"))
            t = timing.calculate_timing(rate, timing.ADAPTER_CLOCK_HZ, target, phase=phase, tolerance=tolerance)
        else:
            t = timing.parse_explicit_timing(row["timing"], bitrate=rate, phase=phase)
    except ValueError as error:
        return f"refused {error}"
    return f"ok {t.bitrate} {t.prescaler},{t.tseg1},{t.tseg2},{t.sjw}"


@needs_tables
def test_every_timing_case_of_the_shared_table():
    rows = _table("timing_cases.tsv")
    assert rows
    mismatches = [(row, _python_table_timing(row)) for row in rows if _python_table_timing(row) != row["expect"]]
    assert not mismatches, mismatches[:3]


def _report(text):
    state, code, tx, rx = (int(v) for v in text.split(","))
    return Report(state, code, tx, rx)


def _candump(classes, data):
    return f"{0x20000000 | classes:08X}#{data.hex().upper()}"


@needs_tables
def test_every_error_frame_case_of_the_shared_table():
    rows = _table("error_frames.tsv")
    assert rows
    got = []
    for row in rows:
        previous, report = _report(row["previous"]), _report(row["report"])
        changes = BusStateChanges()
        changes.last = previous
        change = changes.next(report)
        got.append("-" if change is None else _candump(*change))
        if change is not None:
            assert change == error_frame(report, previous)
    assert got == [row["frame"] for row in rows]


@needs_tables
def test_every_sendability_case_of_the_shared_table():
    rows = _table("sendability.tsv")
    assert rows
    got = [frames.rejection_of(int(row["flags"], 16), int(row["length"]), row["session"] == "fd") for row in rows]
    assert got == [row["rejection"] for row in rows]
    # Every kind the host side names has python-can's own words here.
    assert {row["rejection"] for row in rows} - {frames.NONE} <= set(frames.REASONS)


# ---- sweeps against the host-side library ----------------------------------------------------

RATES = [1, 7, 1000, 5000, 10000, 20000, 33333, 47619, 50000, 62500, 83333, 100000, 125000, 250000, 400000,
         500000, 666666, 800000, 1000000, 1500000, 2000000, 3000000, 4000000, 5000000, 8000000, 16000000, 0x7FFFFFFF]
CLOCKS = [8000000, 16000000, 24000000, 40000000, 48000000, 60000000, 80000000, 4294967295]
TARGETS = [(87.5, 87.5), (75.0, 80.0), (50.0, 50.0), (95.0, 95.0), (70.0, 70.0), (60.0, 90.0)]
PHASES = [timing.CLASSIC, timing.NOMINAL, timing.DATA]
TOLERANCES = [1.0, 0.0]


def _python_calc(phase, rate, clock, lo, hi, tolerance):
    try:
        t = timing.calculate_timing(rate, clock, timing.SamplePointTarget(lo, hi), phase=phase, tolerance=tolerance)
    except ValueError as error:
        return f"error {error}"
    return (f"ok {t.bitrate} {t.prescaler} {t.tseg1} {t.tseg2} {t.sjw} | {timing.describe_timing(t)} | "
            f"{timing.describe_near_timing(rate, t, clock)}")


@needs_sources
def test_the_calculator_gives_the_host_sides_timing_for_every_phase_rate_clock_and_target(hostcan):
    cases = [(p, r, c, lo, hi, tol) for p in PHASES for r in RATES for c in CLOCKS for lo, hi in TARGETS
             for tol in TOLERANCES]
    answers = hostcan([f"calc {p} {r} {c} {lo} {hi} {tol}" for p, r, c, lo, hi, tol in cases])
    assert len(answers) == len(cases)
    mismatches = [(case, want, _python_calc(*case)) for case, want in zip(cases, answers) if _python_calc(*case) != want]
    assert not mismatches, mismatches[:5]
    assert any(a.startswith("ok") for a in answers) and any(a.startswith("error") for a in answers)


EXPLICIT = [
    ("6,13,2,1", 500000, 48000000), ("6,13,2,1", 0, 48000000), ("6,11,4,1", 0, 48000000),
    ("6,13,2,1", 250000, 48000000), ("5,13,2,1", 0, 48000000), ("0,13,2,1", 500000, 48000000),
    ("1,16,8,4", 0, 80000000), ("1,17,2,1", 0, 40000000), ("1,16,9,1", 0, 52000000), ("2,8,3,4", 0, 48000000),
    ("2,8,3,3", 2000000, 48000000), ("1025,1,1,0", 0, 3075000), ("6,13,2", 0, 48000000), ("6,13,2,1,1", 0, 48000000),
    ("a,13,2,1", 0, 48000000), ("0x6,0xd,0x2,0x1", 0, 48000000), ("6,,2,1", 0, 48000000), ("0X6,13,2,1", 0, 48000000),
    ("6,13,2,0", 0, 48000000), ("3,13,2,1", 1000000, 48000000), ("1,1,1,1", 0, 48000000), ("1,3,1,1", 0, 48000000),
    ("1,4,1,1", 0, 48000000), ("2,13,2,1", 0, 48000000), ("1,2,1,1", 0, 48000000), ("1024,16,8,4", 0, 48000000),
    ("4294967296,1,1,1", 0, 48000000), ("0x,13,2,1", 0, 48000000), ("+6,13,2,1", 0, 48000000),
]


def _python_explicit(phase, text, rate, clock):
    try:
        t = timing.parse_explicit_timing(text, bitrate=rate, clock_hz=clock, phase=phase)
    except ValueError as error:
        return f"error {error}"
    return f"ok {t.bitrate} {t.prescaler} {t.tseg1} {t.tseg2} {t.sjw}"


@needs_sources
def test_explicit_timings_are_taken_and_refused_as_the_host_side_does(hostcan):
    cases = [(p, t, r, c) for p in PHASES for t, r, c in EXPLICIT]
    answers = hostcan([f"explicit {p} {t} {r} {c}" for p, t, r, c in cases])
    assert [_python_explicit(*case) for case in cases] == answers


FILTERS = [
    "123:7FF", "123:7FE", "00000123:1FFFFFFF", "123:1FFFFFFF", "1F000000:1FFF0000", "7FF:7FF,00000100:1FFFFFFF",
    "0:0", "800:800", "12345678:FFFFFFFF", "123~7FF", "j,123~7FF,100:700", "j,123~7FF", "123:7FF,124:7FF,125:7FF",
    "1:7FF,2:7FF,3:7FF,4:7FF,5:7FF", "1:0,2:0,3:0,4:0,5:0", "#FFFFFFFF", "123:7FF,#4", "20000123:3FFFFFFF",
]


def _candump_filter(argument):
    """The candump form the tests give: CAN_ID:MASK or CAN_ID~MASK in hex (eight digits: extended),
    "j" to join, "#MASK" for error frames (no data rule)."""
    rules, join = [], False
    for token in argument.split(","):
        if token in ("j", "J"):
            join = True
            continue
        if token.startswith("#"):
            continue
        at = token.find(":") if ":" in token else token.find("~")
        can_id, mask = int(token[:at], 16), int(token[at + 1:], 16) & ~frames.CAN_ERR_FLAG
        if at == 8:
            can_id |= frames.CAN_EFF_FLAG
        rules.append((can_id, mask, token[at] == "~"))
    return rules, join


@needs_sources
@pytest.mark.parametrize("slots", [8, 2])
def test_hardware_filter_rules_are_the_host_sides(hostcan, slots):
    answers = hostcan([f"filter {slots} {f}" for f in FILTERS])
    ours = []
    for argument in FILTERS:
        rules, join = _candump_filter(argument)
        out = frames.hardware_rules(rules, slots, join)
        ours.append("none" if out is None else "rules " + " ".join(f"{k},{a},{b}" for k, a, b in out))
    assert ours == answers


CALLS = [
    "ZORVIK_Enumerate", "ZORVIK_Open", "ZORVIK_Close", "ZORVIK_SendFrame", "ZORVIK_SendBatch", "ZORVIK_ReceiveBatch",
    "ZORVIK_ReadTxResults", "ZORVIK_SetTermination", "ZORVIK_SetHardwareFilter", "ZORVIK_GetHardwareFilter",
    "ZORVIK_StartBaudScan", "ZORVIK_StartFdBaudScan", "ZORVIK_ApplyFdBaudScanResult", "ZORVIK_Iap (read version)",
    "ZORVIK_Iap (start)", "ZORVIK_Iap (block 0)", "ZORVIK_Iap (block 1234)", "ZORVIK_Iap (block)",
    "ZORVIK_Iap (end)", "ZORVIK_Iap (reset)", "ZORVIK_Iap (block x7)", "something else (2)",
]


@needs_sources
def test_failure_texts_are_the_host_sides_words(hostcan):
    cases = [(call, code) for call in CALLS for code in range(-9, 6)]
    answers = hostcan([f"fail {call}|{code}" for call, code in cases])
    ours = ["zorvik: " + errors.failure_text(call, code) for call, code in cases]
    assert ours == answers


@needs_sources
def test_transmit_status_names_are_the_host_sides(hostcan):
    statuses = list(range(-1, 7))
    assert [errors.tx_status_name(s) for s in statuses] == hostcan([f"status {s}" for s in statuses])


def test_the_python_can_filters_become_candump_rules():
    got = frames.candump_rules([
        {"can_id": 0x123, "can_mask": 0x7FF, "extended": False},
        {"can_id": 0x123, "can_mask": 0x1FFFFFFF, "extended": True},
        {"can_id": 0x123, "can_mask": 0x7FF},
        {"can_id": 0x20000123, "can_mask": 0x3FFFFFFF},  # bit 29 set: python-can matches nothing
    ])
    assert got == [(0x123, 0x800007FF, False), (0x80000123, 0x9FFFFFFF, False), (0x123, 0x7FF, False)]
