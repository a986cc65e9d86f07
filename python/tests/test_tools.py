"""python-can's log formats and command-line tools on the bus: can.Logger/LogReader with the
frames the bus receives, `python3 -m can.logger -i zorvik` and `python3 -m can.player -i zorvik`."""

import ast
import os
import select
import signal
import subprocess
import sys
import time

import can
import pytest

from helpers import receive
from test_bus import _classic_kinds, _fd_kinds

FORMATS = ["log", "asc", "blf"]


def _content(m):
    return (m.arbitration_id, m.is_extended_id, m.is_remote_frame, m.is_fd, m.bitrate_switch,
            m.error_state_indicator, m.is_error_frame, m.dlc, bytes(m.data), m.is_rx)


def _twin(m):
    """The same frame built by python-can's own constructor."""
    return can.Message(timestamp=m.timestamp, arbitration_id=m.arbitration_id, is_extended_id=m.is_extended_id,
                       is_remote_frame=m.is_remote_frame, channel=m.channel, dlc=m.dlc,
                       data=None if m.is_remote_frame else bytes(m.data), is_fd=m.is_fd,
                       bitrate_switch=m.bitrate_switch, error_state_indicator=m.error_state_indicator)


def _remote_length_lost(fmt, sent, back):
    # python-can's candump log writes a remote frame without its length.
    return fmt == "log" and sent.is_remote_frame and back.dlc == 0 and _content(back)[:7] == _content(sent)[:7]


def _empty_fd_frame_read_as_remote(fmt, sent, back):
    # python-can 4.1 reads a CAN FD frame without data from ASC as a remote frame.
    return fmt == "asc" and sent.is_fd and sent.dlc == 0 and back.is_remote_frame and back.dlc == 0


FORMAT_LIMITS = [_remote_length_lost, _empty_fd_frame_read_as_remote]


def _round_trip(path, messages):
    with can.Logger(str(path)) as writer:
        for m in messages:
            writer(m)
    return list(can.LogReader(str(path)))


@pytest.mark.parametrize("fmt", FORMATS)
@pytest.mark.parametrize("fd,kinds", [(False, _classic_kinds()), (True, _fd_kinds())], ids=["classic", "fd"])
def test_received_frames_go_through_python_cans_log_formats_unchanged(open_bus, tmp_path, fmt, fd, kinds):
    bus = open_bus("echo=1,realtime=0", fd=fd)
    for i, msg in enumerate(kinds):
        bus.send(msg)
        if i % 10 == 9:
            time.sleep(0.003)  # distinct time stamps
    got = receive(bus, len(kinds))
    assert len(got) == len(kinds)
    back = _round_trip(tmp_path / f"bus.{fmt}", got)
    reference = _round_trip(tmp_path / f"twin.{fmt}", [_twin(m) for m in got])
    assert len(back) == len(got) == len(reference)
    for ours, twin_back, original in zip(back, reference, got):
        # The bus's message fares exactly as python-can's own twin of it does ...
        assert _content(ours) == _content(twin_back), original
        # ... which is the frame itself, unless the format cannot carry it.
        if _content(ours) != _content(original):
            assert any(limit(fmt, original, ours) for limit in FORMAT_LIMITS), (original, ours)
    # Time stamps: the spacing exactly (to the microsecond); ASC keeps times from the start only,
    # BLF its start to the millisecond.
    first = got[0].timestamp
    for b, m in zip(back, got):
        assert abs((b.timestamp - back[0].timestamp) - (m.timestamp - first)) < 2e-6
    if fmt != "asc":
        assert abs(back[0].timestamp - first) < 1.5e-3


def _default_interrupt():
    # A program started in the background by a shell without job control (as CI scripts run)
    # inherits an ignored SIGINT, and Python keeps it ignored: the tool would never see the
    # Ctrl-C the test sends. A user's terminal gives it the default.
    signal.signal(signal.SIGINT, signal.SIG_DFL)


def _run_tool(args, simulator, **popen):
    env = dict(os.environ, ZORVIK_SIMULATOR=simulator)
    if sys.platform != "win32":
        popen.setdefault("preexec_fn", _default_interrupt)
    return subprocess.Popen([sys.executable, "-m"] + args, env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            text=True, **popen)


def _read_until(proc, text, timeout=60):
    """What the program wrote to stdout up to and including `text` (read from the pipe itself, so
    that communicate() later gets the rest)."""
    seen = b""
    end = time.monotonic() + timeout
    fd = proc.stdout.fileno()
    while text.encode() not in seen:
        left = end - time.monotonic()
        assert left > 0, f"no {text!r} within {timeout} s: {seen!r}"
        ready, _, _ = select.select([fd], [], [], left)
        if ready:
            chunk = os.read(fd, 4096)
            assert chunk, f"the program ended before {text!r}: {seen!r} {proc.stderr.read()[-3000:]}"
            seen += chunk
    return seen.decode()


def _traffic_counter(m):
    return int.from_bytes(m.data, "little")


@pytest.mark.skipif(sys.platform == "win32", reason="can.logger is stopped with SIGINT, which Windows cannot send")
def test_can_logger_writes_the_adapters_traffic(tmp_path):
    started = time.time()
    runs = {}
    for fmt in FORMATS:
        path = tmp_path / f"traffic.{fmt}"
        runs[fmt] = (path, _run_tool(["can.logger", "-i", "zorvik", "-c", "0", "-b", "500000", "-f", str(path)],
                                     "realtime=0,traffic=1000"))
    # Ctrl-C only once each logger is running: on a busy machine the start (importing python-can)
    # alone can take longer than the time the test lets the traffic run.
    started_out = {fmt: _read_until(proc, "Can Logger (Started on") for fmt, (path, proc) in runs.items()}
    time.sleep(1.5)
    for fmt, (path, proc) in runs.items():
        proc.send_signal(signal.SIGINT)
    for fmt, (path, proc) in runs.items():
        out, err = proc.communicate(timeout=20)
        out = started_out[fmt] + out
        assert proc.returncode == 0, err[-3000:]
        assert "Connected to ZorvikBus: zorvik 5a0000000001-V1.0.0 (classic CAN, 500000 bit/s)" in out
        frames = list(can.LogReader(str(path)))
        assert len(frames) >= 200, fmt
        # The peer's frames: identifiers 0x100 to 0x7FF in turn, its frame counter in the data.
        counters = [_traffic_counter(m) for m in frames]
        assert counters == list(range(counters[0], counters[0] + len(frames))), fmt
        assert all(m.arbitration_id == 0x100 + c % 0x700 for m, c in zip(frames, counters)), fmt
        assert all(len(m.data) == 8 and not m.is_extended_id and not m.is_fd for m in frames), fmt
        stamps = [m.timestamp for m in frames]
        assert all(b >= a for a, b in zip(stamps, stamps[1:])), fmt
        # 1000 frames per second from the peer, by the adapter's clock.
        assert 0.8 < (len(frames) - 1) / (stamps[-1] - stamps[0]) / 1000 < 1.25, fmt
        if fmt != "asc":
            assert started - 1 < stamps[0] < time.time(), fmt


# Run as the player: collects what the echo peer sends back while the bus shuts down and writes
# it to $ECHO_OUT, then lets the shutdown go on.
PLAYER = r"""
import os, runpy, sys, time
import can, zorvik_can

expected = int(os.environ["ECHO_COUNT"])
original = zorvik_can.ZorvikBus.shutdown

def shutdown(self):
    if not getattr(self, "_echo_written", False):
        self._echo_written = True
        got = []
        end = time.monotonic() + 5
        while len(got) < expected and time.monotonic() < end:
            msg = self.recv(0.2)
            if msg is not None:
                got.append(msg)
        with open(os.environ["ECHO_OUT"], "w") as out:
            for m in got:
                out.write(repr((m.timestamp, m.arbitration_id, m.is_extended_id, m.is_remote_frame, m.is_fd,
                                m.bitrate_switch, m.error_state_indicator, m.is_error_frame, m.dlc,
                                bytes(m.data))) + "\n")
    original(self)

zorvik_can.ZorvikBus.shutdown = shutdown
sys.argv = ["can.player"] + sys.argv[1:]
runpy.run_module("can.player", run_name="__main__")
"""


@pytest.mark.parametrize("fd", [False, True], ids=["classic", "fd"])
def test_can_player_replays_a_log_onto_the_bus(tmp_path, fd):
    kinds = _fd_kinds() if fd else _classic_kinds()
    frames = []
    for i, m in enumerate(kinds):
        m.timestamp = 1000.0 + i * 0.004
        m.channel = "can0"
        frames.append(m)
    log = tmp_path / "replay.log"
    with can.Logger(str(log)) as writer:
        for m in frames:
            writer(m)
    script = tmp_path / "player.py"
    script.write_text(PLAYER)
    echo = tmp_path / "echo.txt"
    env = dict(os.environ, ZORVIK_SIMULATOR="echo=1,realtime=0", ECHO_OUT=str(echo), ECHO_COUNT=str(len(frames)))
    args = [sys.executable, str(script), "-i", "zorvik", "-c", "0"] + (["--fd"] if fd else []) + [str(log)]
    done = subprocess.run(args, env=env, capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stderr[-3000:]
    echoed = [ast.literal_eval(line) for line in echo.read_text().splitlines()]
    # What the player read from the log is what came back through the echo peer, in order.
    replayed = list(can.LogReader(str(log)))
    assert [e[1:] for e in echoed] == [_content(m)[:-1] for m in replayed]
    assert [_content(m)[:7] for m in replayed] == [_content(m)[:7] for m in frames]
    # The player kept the log's spacing: the echoes span about what the log spans.
    span = frames[-1].timestamp - frames[0].timestamp
    assert 0.9 * span < echoed[-1][0] - echoed[0][0] < span + 0.5
