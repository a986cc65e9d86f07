"""The bus's life cycle as python-can's users and tools drive it: no accepted frame lost at
shutdown, back-pressure instead of an unbounded queue, a dropped bus closes its session, a lost
adapter makes every send raise, and nothing runs on or raises after shutdown."""

import gc
import logging
import math
import os
import subprocess
import sys
import threading
import time

import can
import pytest

from zorvik_can import ZorvikBus


def _with_send(frames):
    with can.Bus(interface="zorvik", channel=0) as bus:
        for msg in frames:
            bus.send(msg)
    return bus


def _player_like(frames):
    # can.player: a MessageSync over the log's frames, each sent in turn inside the bus's block.
    with can.Bus(interface="zorvik", channel=0) as bus:
        for msg in can.MessageSync(frames, timestamps=True, gap=0.0001):
            bus.send(msg)
    return bus


FRAMES = [can.Message(timestamp=i * 0.001, arbitration_id=0x100 + i, data=bytes([i] * 8)) for i in range(3)]


@pytest.mark.parametrize("run,frames", [(_with_send, FRAMES[:1]), (_player_like, FRAMES)],
                         ids=["with-send", "player"])
def test_frames_sent_just_before_shutdown_are_all_acknowledged(simulator, caplog, run, frames):
    simulator("echo=1,realtime=0")
    lost = []
    with caplog.at_level(logging.WARNING, logger="can.zorvik"):
        for attempt in range(200):
            counters = run(frames)._counters
            if counters["tx_acknowledged"] != len(frames):
                lost.append((attempt, dict(counters)))
    assert not lost, lost[:3]
    assert not [r.getMessage() for r in caplog.records]


def test_send_blocks_at_the_bound_and_a_zero_timeout_raises(open_bus):
    # At 10 kbit/s a frame takes about 10 ms; the library holds 8 frames, the bus 16 more.
    bus = open_bus("echo=1,realtime=1,bus_bitrate=10000", bitrate=10000, tx_queue_size=8, tx_buffer_size=16)
    most = 0
    for i in range(60):
        bus.send(can.Message(arbitration_id=0x100 + i, data=b"12345678"))
        most = max(most, bus.statistics()["tx_pending"])
    assert most <= 16
    with pytest.raises(can.CanOperationError, match="transmit queue is full"):
        for _ in range(100):
            bus.send(can.Message(arbitration_id=0x2, data=b"2"), timeout=0)


@pytest.mark.parametrize("timeout", [math.nan, -1, -0.001, "soon", True])
def test_a_meaningless_send_timeout_is_refused(open_bus, timeout):
    bus = open_bus("echo=1,realtime=0")
    with pytest.raises(ValueError, match="timeout takes a number of seconds"):
        bus.send(can.Message(arbitration_id=0x1, data=b"x"), timeout=timeout)
    assert bus.statistics()["tx_queued"] == 0


def test_an_infinite_send_timeout_queues_the_frame(open_bus):
    bus = open_bus("echo=1,realtime=0")
    bus.send(can.Message(arbitration_id=0x7, data=b"inf"), timeout=math.inf)
    msg = bus.recv(2.0)
    assert msg is not None and msg.arbitration_id == 0x7


def test_a_bus_dropped_after_sending_closes_its_session_when_collected(simulator):
    simulator("echo=1,realtime=0")
    bus = ZorvikBus()
    bus.send(can.Message(arbitration_id=0x5, data=b"d"))
    del bus
    gc.collect()
    deadline = time.monotonic() + 5
    while time.monotonic() < deadline and any(t.name.startswith("zorvik-") for t in threading.enumerate()):
        time.sleep(0.01)
    assert not [t.name for t in threading.enumerate() if t.name.startswith("zorvik-")]
    ZorvikBus().shutdown()  # the session was free


def test_after_the_adapter_is_lost_every_send_raises(open_bus):
    bus = open_bus("echo=1,realtime=0,unplug_after_ms=300")
    with pytest.raises(can.CanOperationError, match="ZORVIK_ERR_NOT_CONNECTED"):
        deadline = time.monotonic() + 5
        while time.monotonic() < deadline:
            bus.send(can.Message(arbitration_id=0x1, data=b"q"))
            time.sleep(0.005)
    outcomes = []
    for _ in range(50):
        try:
            bus.send(can.Message(arbitration_id=0x1, data=b"q"))
            outcomes.append("returned")
        except can.CanOperationError as error:
            outcomes.append("raised" if "ZORVIK_ERR_NOT_CONNECTED" in str(error) else str(error))
        time.sleep(0.002)
    assert outcomes == ["raised"] * 50


@pytest.mark.parametrize("channel", ["\x00/", "/dev/no-such-adapter", "\\\\?\\USB#VID_0CAA&PID_1250#none"])
def test_a_channel_that_names_no_adapter_is_refused(simulator, channel):
    simulator("adapters=2")
    with pytest.raises(can.CanInitializationError, match="no adapter present has this path"):
        ZorvikBus(channel=channel)
    ZorvikBus().shutdown()


def test_nothing_starts_or_changes_after_shutdown(open_bus):
    bus = open_bus("echo=1,realtime=0")
    bus.shutdown()
    with pytest.raises(can.CanOperationError, match="shut down"):
        bus.send_periodic(can.Message(arbitration_id=0x9, data=b"p"), period=0.01)
    with pytest.raises(can.CanOperationError, match="shut down"):
        bus.set_filters([{"can_id": 0x1, "can_mask": 0x7FF}])
    assert not [t.name for t in threading.enumerate() if "zorvik" in t.name.lower() or "Cyclic" in t.name]


def test_a_recv_waiting_at_shutdown_returns_none(open_bus):
    bus = open_bus("1")
    outcome = {}
    reader = threading.Thread(target=lambda: outcome.setdefault("msg", bus.recv(5.0)))
    reader.start()
    time.sleep(0.2)
    bus.shutdown()
    reader.join(5.0)
    assert not reader.is_alive() and outcome == {"msg": None}


def test_a_notifier_still_running_at_exit_ends_without_a_traceback(tmp_path):
    # As cantools monitor leaves it: the bus is shut down by the interpreter's exit while the
    # Notifier's thread still reads.
    script = tmp_path / "monitor_like.py"
    script.write_text(
        "import can, time\n"
        "bus = can.Bus(interface='zorvik', channel=0)\n"
        "notifier = can.Notifier(bus, [can.Printer(open('/dev/null', 'w'))], timeout=0.05)\n"
        "time.sleep(0.3)\n"
        "print('leaving', flush=True)\n"
    )
    env = dict(os.environ, ZORVIK_SIMULATOR="realtime=0,traffic=2000")
    for _ in range(5):
        done = subprocess.run([sys.executable, str(script)], env=env, capture_output=True, text=True, timeout=60)
        assert done.returncode == 0 and "leaving" in done.stdout, done.stderr[-2000:]
        assert "Traceback" not in done.stderr and "CanOperationError" not in done.stderr, done.stderr[-2000:]


def test_flash_checks_the_size_of_a_stream_before_reading_it_all(open_bus, tmp_path):
    bus = open_bus("iap_version=0x00020003")
    fifo = tmp_path / "image"
    os.mkfifo(fifo)
    stop = threading.Event()

    def endless_writer():
        try:
            with open(fifo, "wb") as out:
                while not stop.is_set():
                    out.write(bytes(4096))
        except (BrokenPipeError, OSError):
            pass

    writer = threading.Thread(target=endless_writer, daemon=True)
    writer.start()
    outcome = {}

    def flash():
        try:
            bus.flash(str(fifo), 0xFFFFF000, reset=False)
        except ValueError as error:
            outcome["error"] = str(error)

    flasher = threading.Thread(target=flash, daemon=True)
    flasher.start()
    flasher.join(10.0)
    stop.set()
    assert not flasher.is_alive(), "flash read the endless stream"
    assert "more than 4096 bytes" in outcome["error"] and "at most 4096 bytes" in outcome["error"]


def test_flash_refuses_a_file_too_large_by_its_size(open_bus, tmp_path):
    bus = open_bus("iap_version=0x00020003")
    image = tmp_path / "image.bin"
    with open(image, "wb") as f:
        f.truncate(8192)
    with pytest.raises(ValueError, match=r"the image \(8192 bytes\) does not fit below 4 GiB .* at most 4096 bytes"):
        bus.flash(str(image), 0xFFFFF000, reset=False)


def test_an_idle_recv_waits_inside_the_library_not_in_short_slices(open_bus):
    bus = open_bus("diag_interval_ms=0")
    calls = []
    receive = bus._receive

    def counted(*args):
        calls.append(args[-1])
        return receive(*args)

    bus._receive = counted
    start = time.monotonic()
    assert bus.recv(timeout=2.5) is None
    assert time.monotonic() - start >= 2.4
    # One wait per second of the time-out at the most (it was one every 100 ms).
    assert len(calls) <= 4, calls


def test_shutdown_ends_a_long_recv_wait_at_once(open_bus):
    bus = open_bus("diag_interval_ms=0")
    got = []
    reader = threading.Thread(target=lambda: got.append(bus.recv(timeout=30)))
    reader.start()
    time.sleep(0.3)
    start = time.monotonic()
    bus.shutdown()
    reader.join(10)
    assert not reader.is_alive()
    assert time.monotonic() - start < 5
    assert got == [None]
