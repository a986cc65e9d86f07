"""The Python bit-timing calculator and error texts against the zorvik tool's own code.

A small C++ program is built from tools/cli/bit_timing.cpp, numbers.cpp and errors.cpp and asked
the same questions as zorvik_can; every answer must be the same, value for value and word for
word. Skipped where the tool's sources or a C++ compiler are not at hand.
"""

import os
import shutil
import subprocess

import pytest

from zorvik_can import errors, timing

REPO = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
CLI = os.path.join(REPO, "tools", "cli")
CXX = shutil.which(os.environ.get("CXX", "g++")) or shutil.which("c++")

pytestmark = pytest.mark.skipif(
    not (CXX and os.path.exists(os.path.join(CLI, "bit_timing.cpp"))),
    reason="needs the tool's sources (tools/cli) and a C++ compiler",
)

HARNESS = r"""
#include "bit_timing.h"
#include "errors.h"
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>

int main()
{
    std::string kind;
    while (std::cin >> kind) {
        if (kind == "calc") {
            unsigned long rate, clock; double lo, hi;
            std::cin >> rate >> clock >> lo >> hi;
            ZORVIK_BitTiming t{};
            std::string error;
            if (zcli::calculateTiming(static_cast<uint32_t>(rate), static_cast<uint32_t>(clock), {lo, hi}, t, error))
                std::cout << "ok " << t.bitrate << " " << t.prescaler << " " << t.timeSeg1 << " " << t.timeSeg2
                          << " " << t.sjw << " | " << zcli::describeTiming(t) << " | "
                          << zcli::describeNearTiming(static_cast<uint32_t>(rate), t, static_cast<uint32_t>(clock))
                          << "\n";
            else
                std::cout << "error " << error << "\n";
        } else if (kind == "explicit") {
            std::string text; unsigned long rate, clock;
            std::cin >> text >> rate >> clock;
            ZORVIK_BitTiming t{};
            std::string error;
            if (zcli::parseExplicitTiming(text, static_cast<uint32_t>(rate), static_cast<uint32_t>(clock), t, error))
                std::cout << "ok " << t.bitrate << " " << t.prescaler << " " << t.timeSeg1 << " " << t.timeSeg2
                          << " " << t.sjw << "\n";
            else
                std::cout << "error " << error << "\n";
        } else if (kind == "fail") {
            std::string call; int code;
            std::getline(std::cin >> std::ws, call, '|');
            std::cin >> code;
            std::cout << zcli::failureLine(call.c_str(), code) << "\n";
        } else if (kind == "status") {
            int status; std::cin >> status;
            std::cout << zcli::txStatusName(status) << "\n";
        }
    }
    return 0;
}
"""


@pytest.fixture(scope="module")
def tool(tmp_path_factory):
    folder = tmp_path_factory.mktemp("tool-parity")
    source = folder / "harness.cpp"
    source.write_text(HARNESS)
    program = folder / "harness"
    cmd = [CXX, "-std=c++17", "-O0", "-I", os.path.join(REPO, "include"), "-I", CLI, str(source),
           os.path.join(CLI, "bit_timing.cpp"), os.path.join(CLI, "numbers.cpp"), os.path.join(CLI, "errors.cpp"),
           "-o", str(program)]
    subprocess.run(cmd, check=True, capture_output=True, timeout=120)

    def ask(lines):
        out = subprocess.run([str(program)], input="\n".join(lines) + "\n", capture_output=True, text=True,
                             check=True, timeout=60).stdout
        return out.splitlines()

    return ask


RATES = [1, 7, 1000, 5000, 10000, 20000, 33333, 47619, 50000, 62500, 83333, 100000, 125000, 250000, 400000,
         500000, 666666, 800000, 1000000, 2000000, 3000000, 4000000, 5000000, 8000000, 16000000, 0x7FFFFFFF]
CLOCKS = [8000000, 16000000, 24000000, 40000000, 48000000, 60000000, 80000000, 4294967295]
TARGETS = [(87.5, 87.5), (75.0, 80.0), (50.0, 50.0), (95.0, 95.0), (70.0, 70.0), (80.0, 80.0), (60.0, 90.0)]


def _python_calc(rate, clock, lo, hi):
    try:
        t = timing.calculate_timing(rate, clock, timing.SamplePointTarget(lo, hi))
    except ValueError as error:
        return f"error {error}"
    return (f"ok {t.bitrate} {t.prescaler} {t.tseg1} {t.tseg2} {t.sjw} | {timing.describe_timing(t)} | "
            f"{timing.describe_near_timing(rate, t, clock)}")


def test_the_calculator_picks_the_tools_timing_for_every_rate_clock_and_target(tool):
    cases = [(r, c, lo, hi) for r in RATES for c in CLOCKS for lo, hi in TARGETS]
    answers = tool([f"calc {r} {c} {lo} {hi}" for r, c, lo, hi in cases])
    assert len(answers) == len(cases)
    mismatches = [(case, want, _python_calc(*case)) for case, want in zip(cases, answers)
                  if _python_calc(*case) != want]
    assert not mismatches, mismatches[:5]
    # The table holds both outcomes, so both paths were compared.
    assert any(a.startswith("ok") for a in answers) and any(a.startswith("error") for a in answers)


EXPLICIT = [
    ("6,13,2,1", 500000, 48000000), ("6,13,2,1", 0, 48000000), ("6,11,4,1", 0, 48000000),
    ("6,13,2,1", 250000, 48000000), ("5,13,2,1", 0, 48000000), ("0,13,2,1", 500000, 48000000),
    ("1,16,8,4", 0, 80000000), ("1,17,2,1", 0, 40000000), ("1,16,9,1", 0, 52000000), ("2,8,3,4", 0, 48000000),
    ("2,8,3,3", 2000000, 48000000), ("1025,1,1,0", 0, 3075000), ("6,13,2", 0, 48000000), ("6,13,2,1,1", 0, 48000000),
    ("a,13,2,1", 0, 48000000), ("0x6,0xd,0x2,0x1", 0, 48000000), ("6,,2,1", 0, 48000000),
    ("6,13,2,0", 0, 48000000), ("3,13,2,1", 1000000, 48000000),
]


def _python_explicit(text, rate, clock):
    try:
        t = timing.parse_explicit_timing(text, bitrate=rate, clock_hz=clock)
    except ValueError as error:
        return f"error {error}"
    return f"ok {t.bitrate} {t.prescaler} {t.tseg1} {t.tseg2} {t.sjw}"


def test_explicit_timings_are_taken_and_refused_as_the_tool_does(tool):
    answers = tool([f"explicit {t} {r} {c}" for t, r, c in EXPLICIT])
    assert [(_python_explicit(*case)) for case in EXPLICIT] == answers


CALLS = [
    "ZORVIK_Enumerate", "ZORVIK_Open", "ZORVIK_Close", "ZORVIK_SendFrame", "ZORVIK_SendBatch", "ZORVIK_ReceiveBatch",
    "ZORVIK_ReadTxResults", "ZORVIK_SetTermination", "ZORVIK_SetHardwareFilter", "ZORVIK_GetHardwareFilter",
    "ZORVIK_StartBaudScan", "ZORVIK_StartFdBaudScan", "ZORVIK_ApplyFdBaudScanResult", "ZORVIK_Iap (read version)",
    "ZORVIK_Iap (start)", "ZORVIK_Iap (block 0)", "ZORVIK_Iap (block 1234)", "ZORVIK_Iap (block)",
    "ZORVIK_Iap (end)", "ZORVIK_Iap (reset)", "ZORVIK_Iap (block x7)", "something else (2)",
]


def test_failure_texts_are_the_tools_words(tool):
    cases = [(call, code) for call in CALLS for code in range(-9, 6)]
    answers = tool([f"fail {call}|{code}" for call, code in cases])
    ours = ["zorvik: " + errors.failure_text(call, code) for call, code in cases]
    assert ours == answers


def test_transmit_status_names_are_the_tools(tool):
    statuses = list(range(-1, 7))
    assert [errors.tx_status_name(s) for s in statuses] == tool([f"status {s}" for s in statuses])
