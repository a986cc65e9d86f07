"""What a python-can user relies on, on the virtual adapter: frames both ways, time stamps,
filters, time-outs, failures and the bus's life cycle."""

import logging
import subprocess
import sys
import threading
import time

import can
import pytest

import zorvik_can
from zorvik_can import ZorvikBus, _native
from helpers import receive

FD_LENGTHS = [0, 1, 2, 3, 4, 5, 6, 7, 8, 12, 16, 20, 24, 32, 48, 64]


def _classic_kinds():
    out = []
    for extended, ident in ((False, 0x7FF), (True, 0x1FFFFFFF), (False, 0x000), (True, 0x12345)):
        for length in range(9):
            out.append(can.Message(arbitration_id=ident, is_extended_id=extended, data=bytes(range(7, 7 + length))))
            out.append(can.Message(arbitration_id=ident, is_extended_id=extended, is_remote_frame=True, dlc=length))
    return out


def _fd_kinds():
    out = []
    for extended, ident in ((False, 0x123), (True, 0x1ABCDEF)):
        for brs in (False, True):
            for length in FD_LENGTHS:
                out.append(can.Message(arbitration_id=ident, is_extended_id=extended, is_fd=True, bitrate_switch=brs,
                                       data=bytes((i * 7 + length) & 0xFF for i in range(length))))
        # Remote frames stay classic frames in a CAN FD session.
        out.append(can.Message(arbitration_id=ident, is_extended_id=extended, is_remote_frame=True, dlc=5))
    return out


def _same_frame(sent, got):
    return (
        got.arbitration_id == sent.arbitration_id
        and got.is_extended_id == sent.is_extended_id
        and got.is_remote_frame == sent.is_remote_frame
        and got.is_fd == sent.is_fd
        and got.bitrate_switch == sent.bitrate_switch
        and got.dlc == (sent.dlc if sent.is_remote_frame else len(sent.data))
        and bytes(got.data) == (b"" if sent.is_remote_frame else bytes(sent.data))
        and got.is_error_frame is False
        and got.error_state_indicator is False
        and got.is_rx is True
        and got.channel == 0
    )


@pytest.mark.parametrize("fd,kinds", [(False, _classic_kinds()), (True, _fd_kinds())], ids=["classic", "fd"])
@pytest.mark.parametrize("waiting", [False, True], ids=["queued", "acknowledged"])
def test_every_frame_kind_comes_back_through_the_echo_peer(open_bus, fd, kinds, waiting):
    bus = open_bus("echo=1,realtime=0", fd=fd)
    for msg in kinds:
        bus.send(msg, timeout=1.0 if waiting else None)
    got = receive(bus, len(kinds))
    assert len(got) == len(kinds)
    bad = [(s, g) for s, g in zip(kinds, got) if not _same_frame(s, g)]
    assert not bad, bad[:3]
    for g in got:
        assert isinstance(g, can.Message) and type(g.data) is bytearray and type(g.timestamp) is float
    stats = bus.statistics()
    assert stats["rx_frames"] == len(kinds)
    if waiting:
        assert stats["tx_waited"] == len(kinds) and stats["tx_waited_failed"] == 0
    else:
        assert stats["tx_queued"] == len(kinds)


def test_time_stamps_are_on_the_host_clock_and_keep_the_adapters_spacing(open_bus):
    bus = open_bus("echo=1,realtime=0")
    stamps = []
    pauses = [0.0, 0.15, 0.05, 0.3]
    for pause in pauses:
        time.sleep(pause)
        bus.send(can.Message(arbitration_id=0x10, data=b"t"))
        msg = bus.recv(2.0)
        assert msg is not None
        stamps.append((msg.timestamp, time.time()))
    for stamp, now in stamps:
        assert abs(stamp - now) < 0.25
    for (a, _), (b, _), pause in zip(stamps, stamps[1:], pauses[1:]):
        assert b > a
        # The gap is the adapter's own (microseconds), not the host's reading time.
        assert pause - 0.02 < b - a < pause + 0.1


def test_time_stamps_increase_over_a_fast_stream(open_bus):
    bus = open_bus("realtime=0,traffic=200000")
    got = receive(bus, 5000)
    assert len(got) == 5000
    stamps = [m.timestamp for m in got]
    assert all(b >= a for a, b in zip(stamps, stamps[1:]))
    assert abs(stamps[-1] - time.time()) < 0.5
    # The peer counts its frames in the data: none lost, none reordered.
    counters = [int.from_bytes(m.data, "little") for m in got]
    assert counters == list(range(counters[0], counters[0] + 5000))


def test_frames_that_waited_in_the_library_keep_their_own_time(open_bus):
    bus = open_bus("realtime=0,traffic=2000")
    opened = time.time()
    time.sleep(1.0)  # about 2000 frames wait in the library's queue
    got = receive(bus, 2500)
    now = time.time()
    assert len(got) == 2500
    # The first frames came about when the bus was opened, not when they were read.
    assert abs(got[0].timestamp - opened) < 0.15
    assert all(m.timestamp <= now + 0.05 for m in got)
    stamps = [m.timestamp for m in got]
    assert all(b >= a for a, b in zip(stamps, stamps[1:]))
    counters = [int.from_bytes(m.data, "little") for m in got]
    assert counters == list(range(counters[0], counters[0] + 2500))


def test_recv_timeouts(open_bus):
    bus = open_bus("echo=1,realtime=0")
    start = time.monotonic()
    assert bus.recv(0) is None
    assert time.monotonic() - start < 0.05
    for wait in (0.05, 0.25):
        start = time.monotonic()
        assert bus.recv(wait) is None
        took = time.monotonic() - start
        assert wait - 0.005 <= took < wait + 0.2
    # recv() without a time-out returns as soon as a frame arrives.
    threading.Timer(0.2, bus.send, args=(can.Message(arbitration_id=0x55, data=b"x"),)).start()
    start = time.monotonic()
    msg = bus.recv()
    assert msg is not None and msg.arbitration_id == 0x55
    assert time.monotonic() - start < 1.5


# Frames offered by the echo peer: (identifier, extended).
OFFERED = [(0x100, False), (0x101, False), (0x123, False), (0x7FF, False), (0x100, True), (0x123, True),
           (0x1F000123, True), (0x1F0000FF, True)]

FILTER_CASES = [
    # (filters, expected frames, hardware rules needed)
    ([{"can_id": 0x123, "can_mask": 0x7FF, "extended": False}], [(0x123, False)], 1),
    ([{"can_id": 0x100, "can_mask": 0x7FE, "extended": False}], [(0x100, False), (0x101, False)], 1),
    ([{"can_id": 0x123, "can_mask": 0x1FFFFFFF}], [(0x123, False), (0x123, True)], 2),
    ([{"can_id": 0x1F000000, "can_mask": 0x1FFF0000, "extended": True}], [(0x1F000123, True), (0x1F0000FF, True)], 1),
    ([{"can_id": 0x7FF, "can_mask": 0x7FF, "extended": False}, {"can_id": 0x100, "can_mask": 0x1FFFFFFF,
                                                                "extended": True}],
     [(0x7FF, False), (0x100, True)], 2),
    # An identifier bit above 29 bits can match nothing: no rule for it at all.
    ([{"can_id": 0x20000123, "can_mask": 0x3FFFFFFF}, {"can_id": 0x101, "can_mask": 0x7FF, "extended": False}],
     [(0x101, False)], 1),
    ([{"can_id": 0, "can_mask": 0}], OFFERED, 2),
]


def _offer(bus):
    for ident, extended in OFFERED:
        bus.send(can.Message(arbitration_id=ident, is_extended_id=extended, data=b"f"))


@pytest.mark.parametrize("slots", [8, 1], ids=["in-hardware", "in-software"])
@pytest.mark.parametrize("filters,expected,rules", FILTER_CASES, ids=[str(i) for i in range(len(FILTER_CASES))])
def test_filters_pass_exactly_the_matching_frames(open_bus, slots, filters, expected, rules):
    bus = open_bus(f"echo=1,realtime=0,filter_slots={slots}", can_filters=filters)
    hardware = bus.hardware_filter()
    in_hardware = rules <= slots
    assert hardware["enabled"] == in_hardware
    if in_hardware:
        assert len(hardware["rules"]) == rules
    _offer(bus)
    got = receive(bus, len(expected), timeout=2.0)
    assert bus.recv(0.1) is None
    assert [(m.arbitration_id, m.is_extended_id) for m in got] == expected
    # Where the adapter filtered, the other frames never reached the library.
    assert bus.statistics()["rx_frames"] == (len(expected) if in_hardware else len(OFFERED))


def test_filters_changed_and_removed_on_an_open_bus(open_bus):
    bus = open_bus("echo=1,realtime=0")
    assert not bus.hardware_filter()["enabled"]
    bus.set_filters([{"can_id": 0x101, "can_mask": 0x7FF, "extended": False}])
    assert bus.hardware_filter()["rules"] == [(0, 0x101, 0x7FF)]
    _offer(bus)
    assert [m.arbitration_id for m in receive(bus, 1)] == [0x101]
    bus.set_filters(None)
    assert not bus.hardware_filter()["enabled"]
    _offer(bus)
    assert len(receive(bus, len(OFFERED))) == len(OFFERED)


@pytest.mark.parametrize("bad", [[{"can_id": 1}], [{"can_id": -1, "can_mask": 0}], [{"can_id": "1", "can_mask": 1}]])
def test_malformed_filters_raise_value_error(open_bus, bad):
    bus = open_bus("1")
    with pytest.raises(ValueError, match="a filter is a dict"):
        bus.set_filters(bad)


def test_send_with_timeout_raises_when_the_adapter_does_not_acknowledge(open_bus):
    bus = open_bus("echo=1,realtime=0,drop_ack_every=1")
    start = time.monotonic()
    with pytest.raises(can.CanOperationError, match=r"not acknowledged \(status 4, error code 121") as info:
        bus.send(can.Message(arbitration_id=0x1, data=b"a"), timeout=0.3)
    assert info.value.error_code == 121
    assert 0.25 < time.monotonic() - start < 2.0
    stats = bus.statistics()
    assert stats["tx_waited_failed"] == 1


def test_a_queued_frame_without_acknowledgement_is_logged_and_counted(open_bus, caplog):
    bus = open_bus("echo=1,realtime=0,drop_ack_every=2")
    with caplog.at_level(logging.WARNING, logger="can.zorvik"):
        for i in range(2):
            bus.send(can.Message(arbitration_id=0x10 + i, data=b"q"))
        # The library gives a queued frame 5 s for its acknowledgement.
        deadline = time.monotonic() + 9
        while time.monotonic() < deadline and bus.statistics()["tx_failed"] == 0:
            time.sleep(0.1)
        stats = bus.statistics()
    assert stats["tx_failed"] == 1 and stats["tx_acknowledged"] == 1
    assert any("not acknowledged (status 4, error code 121" in r.getMessage() for r in caplog.records)
    # The session goes on sending.
    bus.send(can.Message(arbitration_id=0x20, data=b"ok"), timeout=1.0)


def test_unplug_raises_can_operation_error_and_nothing_hangs(open_bus):
    bus = open_bus("echo=1,realtime=0,unplug_after_ms=400")
    bus.send(can.Message(arbitration_id=0x42, data=b"before"))
    assert bus.recv(1.0) is not None
    outcome = {}

    def wait_forever():
        try:
            while True:
                bus.recv()
        except can.CanOperationError as error:
            outcome["error"] = error

    reader = threading.Thread(target=wait_forever)
    reader.start()
    reader.join(5.0)
    assert not reader.is_alive(), "recv() did not return after the adapter was lost"
    assert "ZORVIK_ERR_NOT_CONNECTED (-5): the adapter is not connected" in str(outcome["error"])
    assert outcome["error"].error_code == _native.ERR_NOT_CONNECTED
    assert bus.state == can.BusState.ERROR
    with pytest.raises(can.CanOperationError, match="ZORVIK_ERR_NOT_CONNECTED"):
        bus.send(can.Message(arbitration_id=0x1), timeout=1.0)
    # A queued send reports the loss at the latest on the next send.
    with pytest.raises(can.CanOperationError, match="ZORVIK_ERR_NOT_CONNECTED"):
        for _ in range(50):
            bus.send(can.Message(arbitration_id=0x1))
            time.sleep(0.02)
    start = time.monotonic()
    bus.shutdown()
    assert time.monotonic() - start < 3.0


def test_with_block_closes_the_session(simulator):
    simulator("echo=1,realtime=0")
    with can.Bus(interface="zorvik", channel=0, bitrate=500000) as bus:
        assert isinstance(bus, ZorvikBus)
        bus.send(can.Message(arbitration_id=0x3, data=b"w"))
        assert bus.recv(1.0) is not None
    with pytest.raises(can.CanOperationError, match="shut down"):
        bus.recv(0)
    with pytest.raises(can.CanOperationError, match="shut down"):
        bus.send(can.Message(arbitration_id=0x3))
    # The process's one session is free again.
    ZorvikBus().shutdown()


def test_shutdown_from_another_thread_ends_a_waiting_recv(open_bus):
    bus = open_bus("1")
    outcome = {}

    def wait():
        try:
            outcome["msg"] = bus.recv()
        except can.CanOperationError as error:
            outcome["error"] = error

    reader = threading.Thread(target=wait)
    reader.start()
    time.sleep(0.2)
    closers = [threading.Thread(target=bus.shutdown) for _ in range(3)]
    for t in closers:
        t.start()
    for t in closers:
        t.join(5.0)
    reader.join(5.0)
    assert not reader.is_alive()
    assert "shut down" in str(outcome.get("error"))
    bus.shutdown()  # again: nothing happens


def test_shutdown_lets_queued_frames_go_out_first(open_bus):
    # At 10 kbit/s a frame takes about 10 ms on the bus: 40 of them are still queued at shutdown.
    bus = open_bus("echo=1,realtime=1,bus_bitrate=10000", bitrate=10000)
    for i in range(40):
        bus.send(can.Message(arbitration_id=0x100 + i, data=b"12345678"))
    bus.shutdown()
    stats = bus._counters
    assert stats["tx_acknowledged"] == 40 and stats["tx_cancelled"] == 0


def test_frames_wait_in_order_while_the_library_has_no_room_for_their_results(open_bus):
    # The library holds 8 frames until their results are read; the rest waits in the bus.
    bus = open_bus("echo=1,realtime=1,bus_bitrate=100000", bitrate=100000, tx_queue_size=8)
    sent = [can.Message(arbitration_id=0x100 + i, data=i.to_bytes(2, "little")) for i in range(120)]
    for msg in sent:
        bus.send(msg)
    assert bus.statistics()["tx_queued"] < 60  # the library took only what it had room for
    # A frame sent with a time-out goes after every frame queued before it.
    bus.send(can.Message(arbitration_id=0x7FF, data=b"last"), timeout=5.0)
    got = receive(bus, len(sent) + 1)
    assert [m.arbitration_id for m in got] == [m.arbitration_id for m in sent] + [0x7FF]
    stats = bus.statistics()
    assert stats["tx_pending"] == 0 and stats["tx_acknowledged"] == len(sent) and stats["tx_not_sent"] == 0


def test_a_queued_frame_the_library_refuses_is_raised_by_the_next_send(open_bus, caplog):
    bus = open_bus("bus_bitrate=250000")
    bus.scan(timeout=1.0)  # nothing is sent for the rest of this session
    with caplog.at_level(logging.WARNING, logger="can.zorvik"):
        bus.send(can.Message(arbitration_id=1, data=b"q"))
        deadline = time.monotonic() + 2
        while bus.statistics()["tx_not_sent"] == 0 and time.monotonic() < deadline:
            time.sleep(0.01)
        with pytest.raises(can.CanOperationError, match=r"ZORVIK_ERR_BUSY \(-4\): a bit-rate scan runs") as info:
            bus.send(can.Message(arbitration_id=2, data=b"q"))
    assert info.value.error_code == _native.ERR_BUSY
    assert bus.statistics()["tx_not_sent"] == 1
    assert any("1 queued frame(s) not sent" in r.getMessage() for r in caplog.records)


def test_flush_tx_buffer_cancels_what_is_still_queued(open_bus):
    bus = open_bus("echo=1,realtime=1,bus_bitrate=10000", bitrate=10000)
    for i in range(200):
        bus.send(can.Message(arbitration_id=0x100 + (i % 0x600), data=b"12345678"))
    time.sleep(0.05)
    bus.flush_tx_buffer()
    deadline = time.monotonic() + 5
    while time.monotonic() < deadline:
        stats = bus.statistics()
        if stats["tx_acknowledged"] + stats["tx_cancelled"] + stats["tx_failed"] == 200:
            break
        time.sleep(0.05)
    assert stats["tx_cancelled"] > 100
    echoed = receive(bus, 200, timeout=0.5)
    assert len(echoed) == stats["tx_acknowledged"] < 100


def test_the_interpreter_exit_closes_an_open_bus(tmp_path):
    script = tmp_path / "left_open.py"
    script.write_text(
        "import can, zorvik_can\n"
        "bus = can.Bus(interface='zorvik', channel=0)\n"
        "for i in range(20):\n"
        "    bus.send(can.Message(arbitration_id=i, data=b'x'))\n"
        "print('sent', flush=True)\n"
    )
    # The library's categories show warnings only unless asked; the close line is an info line.
    env = dict(__import__("os").environ, ZORVIK_SIMULATOR="echo=1,realtime=0", QT_LOGGING_RULES="zorvik.usb.info=true")
    done = subprocess.run([sys.executable, str(script)], env=env, capture_output=True, text=True, timeout=30)
    assert done.returncode == 0, done.stderr[-2000:]
    assert "sent" in done.stdout
    # The library's own close line: the session was closed before the process ended.
    assert "[USB CLOSE]" in done.stderr


def test_notifier_and_buffered_reader(open_bus):
    bus = open_bus("echo=1,realtime=0")
    reader = can.BufferedReader()
    notifier = can.Notifier(bus, [reader], timeout=0.1)
    try:
        for i in range(100):
            bus.send(can.Message(arbitration_id=i, data=i.to_bytes(2, "little")))
        got = []
        while len(got) < 100:
            msg = reader.get_message(2.0)
            if msg is None:
                break
            got.append(msg)
    finally:
        notifier.stop()
    assert [m.arbitration_id for m in got] == list(range(100))
    assert [bytes(m.data) for m in got] == [i.to_bytes(2, "little") for i in range(100)]


def test_send_periodic(open_bus):
    bus = open_bus("echo=1,realtime=0")
    task = bus.send_periodic(can.Message(arbitration_id=0x77, data=b"p"), period=0.02, duration=0.3)
    got = receive(bus, 100, timeout=0.8)
    task.stop()
    assert 8 <= len(got) <= 17
    assert all(m.arbitration_id == 0x77 for m in got)


UNSENDABLE = [
    # (session fd, message, reason)
    (False, dict(arbitration_id=1, is_error_frame=True), "error frames cannot be sent"),
    (False, dict(arbitration_id=1, error_state_indicator=True, is_fd=True), "set by receivers only"),
    (False, dict(arbitration_id=1, is_fd=True, data=b"1"), "CAN FD frames need a CAN FD session"),
    (False, dict(arbitration_id=1, bitrate_switch=True, data=b"1"), "bit-rate switch is for CAN FD frames only"),
    (False, dict(arbitration_id=1, data=bytes(9)), "at most 8 data bytes"),
    (False, dict(arbitration_id=1, is_remote_frame=True, dlc=9), "at most 8 data bytes"),
    (False, dict(arbitration_id=0x800, is_extended_id=False), "out of range"),
    (False, dict(arbitration_id=0x20000000, is_extended_id=True), "out of range"),
    (True, dict(arbitration_id=1, data=b"classic"), "CAN FD format only"),
    (True, dict(arbitration_id=1, is_fd=True, data=bytes(9)), "0-8, 12, 16, 20, 24, 32, 48 or 64"),
    (True, dict(arbitration_id=1, is_fd=True, is_remote_frame=True, dlc=2), "a remote frame cannot be a CAN FD frame"),
]


@pytest.mark.parametrize("fd,fields,reason", UNSENDABLE, ids=[u[2] for u in UNSENDABLE])
@pytest.mark.parametrize("timeout", [None, 1.0], ids=["queued", "waiting"])
def test_frames_the_adapter_cannot_send_raise_value_error_before_sending(open_bus, fd, fields, reason, timeout):
    bus = open_bus("echo=1,realtime=0", fd=fd)
    with pytest.raises(ValueError, match=reason):
        bus.send(can.Message(**fields), timeout=timeout)
    time.sleep(0.05)
    assert bus.statistics()["tx_submitted"] == 0


OPEN_FAILURES = [
    ("adapters=0", "ZORVIK_Open failed: ZORVIK_ERR_NO_DEVICE (-3): no adapter is present; plug one in, or run with "
                   "--simulate to use the virtual adapter"),
    ("no_reply=0x14", "ZORVIK_Open failed: ZORVIK_ERR_IO (-6): the adapter could not be opened or did not confirm "
                      "the CAN settings"),
]


@pytest.mark.parametrize("sim,text", OPEN_FAILURES, ids=["no adapter", "no confirmation"])
def test_a_failing_open_names_the_export_the_code_and_its_meaning(simulator, sim, text):
    simulator(sim)
    with pytest.raises(can.CanInitializationError) as info:
        ZorvikBus()
    assert str(info.value).startswith(text)


def test_a_second_bus_in_the_process_is_refused(open_bus):
    open_bus("1")
    with pytest.raises(can.CanInitializationError, match=r"ZORVIK_ERR_BUSY \(-4\): a session is already open"):
        ZorvikBus()


def test_channels_index_and_path(open_bus, simulator):
    simulator("adapters=3")
    configs = ZorvikBus._detect_available_configs()
    assert [c["channel"] for c in configs] == [0, 1, 2]
    assert all(c["interface"] == "zorvik" for c in configs)
    assert [c["channel"] for c in can.detect_available_configs(interfaces=["zorvik"])] == [0, 1, 2]
    serials = []
    for channel in (2, "1", configs[0]["device_path"]):
        bus = open_bus("adapters=3", channel=channel)
        serials.append(bus.device_info()["serial"])
        bus.shutdown()
    assert serials == ["5a0000000003", "5a0000000002", "5a0000000001"]
    with pytest.raises(can.CanInitializationError, match=r"channel 3: there are 3 adapters"):
        ZorvikBus(channel=3)
    simulator("adapters=0")
    assert ZorvikBus._detect_available_configs() == []
    with pytest.raises(can.CanInitializationError, match="no adapter is present"):
        ZorvikBus(channel=0)


def test_statistics_device_info_and_termination(open_bus):
    bus = open_bus("echo=1,realtime=0,serial=5a00000000ab,firmware=2.3.4", termination=True)
    info = bus.device_info()
    assert info["identity"] == "5a00000000ab-V2.3.4" and info["serial"] == "5a00000000ab"
    assert info["fd"] is False
    deadline = time.monotonic() + 2
    while not bus.device_info()["termination"] and time.monotonic() < deadline:
        time.sleep(0.02)
    assert bus.device_info()["termination"] is True
    bus.set_termination(False)
    deadline = time.monotonic() + 2
    while bus.device_info()["termination"] and time.monotonic() < deadline:
        time.sleep(0.02)
    assert bus.device_info()["termination"] is False
    assert "5a00000000ab-V2.3.4" in bus.channel_info
    for i in range(3):
        bus.send(can.Message(arbitration_id=i, data=b"s"))
    receive(bus, 2)
    # The third echo may still be on its way: frames are handed over as they come, not in one batch.
    deadline = time.monotonic() + 5
    while bus.statistics()["rx_frames"] < 3 and time.monotonic() < deadline:
        time.sleep(0.01)
    stats = bus.statistics()
    # The one not yet returned is held by the bus or still in the library's queue, as it came.
    assert stats["connected"] is True and stats["rx_frames"] == 3
    assert stats["rx_pending"] + stats["rx_queued"] == 1
    assert stats["tx_submitted"] == 3


STATES = [(None, can.BusState.ACTIVE), (0, can.BusState.ACTIVE), (1, can.BusState.ACTIVE),
          (2, can.BusState.PASSIVE), (3, can.BusState.ERROR)]


@pytest.mark.parametrize("reported,expected", STATES)
def test_state_follows_the_adapters_bus_report(open_bus, monkeypatch, reported, expected):
    bus = open_bus("diag_interval_ms=0")
    assert bus.bus_status() is None
    real = bus._lib

    class Reporting:
        def __getattr__(self, name):
            return getattr(real, name)

        @staticmethod
        def ZORVIK_GetBusStatus(handle, pointer):
            if reported is None:
                return _native.NO_DATA
            pointer._obj.busState = reported
            return _native.OK

    monkeypatch.setattr(bus, "_lib", Reporting())
    assert bus.state == expected


def test_state_from_the_adapters_reports(open_bus):
    bus = open_bus("diag_interval_ms=50")
    deadline = time.monotonic() + 2
    while bus.bus_status() is None and time.monotonic() < deadline:
        time.sleep(0.02)
    assert bus.bus_status()["bus_state"] == 0
    assert bus.state == can.BusState.ACTIVE
    with pytest.raises(NotImplementedError):
        bus.state = can.BusState.PASSIVE


def test_state_through_an_error_passive_episode(open_bus):
    # The mixed traffic profile drives the error counters to error passive 2.5 s after the open
    # and lets them fall back over the next 1.6 s.
    bus = open_bus("realtime=0,traffic_profile=mixed,diag_interval_ms=50")
    seen = []
    deadline = time.monotonic() + 6
    while time.monotonic() < deadline:
        state = bus.state
        if not seen or seen[-1] != state:
            seen.append(state)
        if len(seen) >= 3:
            break
        time.sleep(0.02)
    assert seen == [can.BusState.ACTIVE, can.BusState.PASSIVE, can.BusState.ACTIVE]


def test_fileno_is_not_available(open_bus):
    with pytest.raises(NotImplementedError, match="no file descriptor"):
        open_bus("1").fileno()


def test_classic_scan(open_bus):
    bus = open_bus("bus_bitrate=250000")
    assert bus.scan(timeout=2.0) == [{"bitrate": 250000, "status": 0}]
    # Nothing is sent for the rest of a session that scanned.
    with pytest.raises(can.CanOperationError, match="ZORVIK_ERR_BUSY"):
        bus.send(can.Message(arbitration_id=1), timeout=1.0)


def test_can_fd_scan_and_apply(open_bus):
    bus = open_bus("echo=1,realtime=0,bus_bitrate=1000000,bus_data_bitrate=4000000,fd_scan_step_ms=10")
    result = bus.scan(fd=True, timeout=2.0, apply=True)
    assert result["status"] == 0x10
    assert result["nominal"].bitrate == 1000000 and result["data"].bitrate == 4000000
    assert len(result["candidates"]) == 2
    assert bus.device_info()["fd"] is True
    # The session is a CAN FD session now.
    bus.send(can.Message(arbitration_id=0x5, is_fd=True, bitrate_switch=True, data=bytes(12)))
    msg = bus.recv(1.0)
    assert msg is not None and msg.is_fd and msg.bitrate_switch and len(msg.data) == 12


def test_flash(open_bus):
    bus = open_bus("iap_version=0x00020003")
    progress = []
    image = bytes(range(256)) * 2 + b"tail"
    version = bus.flash(image, 0x08004000, progress=lambda done, total: progress.append((done, total)), reset=False)
    assert version == 0x00020003
    assert progress == [(i, 17) for i in range(1, 18)]
    with pytest.raises(can.CanOperationError, match=r"ZORVIK_Iap \(start\) failed: ZORVIK_ERR_IO \(-6\): the adapter "
                                                      r"refused to start the update"):
        bus.flash(image, 0x100, reset=False)
    with pytest.raises(ValueError, match="empty"):
        bus.flash(b"", 0x08004000)


@pytest.mark.skipif(not hasattr(can, "CanProtocol"), reason="python-can before 4.3 has no bus protocol")
@pytest.mark.parametrize("fd", [False, True])
def test_protocol(open_bus, fd):
    bus = open_bus("1", fd=fd)
    assert bus.protocol == (can.CanProtocol.CAN_FD if fd else can.CanProtocol.CAN_20)


def test_the_library_is_looked_for_in_three_places(monkeypatch, tmp_path):
    monkeypatch.setenv("ZORVIK_LIBRARY", str(tmp_path / "missing.so"))
    monkeypatch.setattr(_native, "_system_names", lambda: ["libzorvik-not-here.so.1"])
    with pytest.raises(_native.LibraryNotFound) as info:
        _native.find_and_load()
    text = str(info.value)
    assert "next to the zorvik_can package" in text and "ZORVIK_LIBRARY" in text and "system's library loader" in text
    assert "missing.so" in text and "libzorvik-not-here.so.1" in text


def test_a_bus_dropped_without_shutdown_frees_the_session(simulator):
    import gc

    simulator("echo=1,realtime=0")
    bus = ZorvikBus()
    assert bus.recv(0) is None
    del bus
    gc.collect()
    ZorvikBus().shutdown()


def test_bus_errors_arrive_as_error_frames_in_the_adapters_order(open_bus):
    # The mixed profile's first burst: the receive counter climbs by 8 to 128 (error passive),
    # then both counters fall back to 0 within 1.6 s.
    bus = open_bus("realtime=0,traffic_profile=mixed,diag_interval_ms=50")
    errors, states = [], []
    deadline = time.monotonic() + 8
    while time.monotonic() < deadline:
        msg = bus.recv(0.1)
        state = bus.state
        if states[-1:] != [state]:
            states.append(state)
        if msg is None or not msg.is_error_frame:
            continue
        errors.append(msg)
        if msg.data[6] == 0 and msg.data[7] == 0 and any(e.data[7] >= 128 for e in errors):
            break
    assert errors, "no error frame"
    for e in errors:
        assert e.dlc == 8 and len(e.data) == 8 and not e.is_extended_id and not e.is_remote_frame
        assert e.arbitration_id & 0x200  # counters in data[6] and data[7]
    rx = [e.data[7] for e in errors]
    peak = rx.index(max(rx))
    assert max(rx) == 128 and rx[-1] == 0
    assert rx[: peak + 1] == sorted(rx[: peak + 1]) and rx[peak:] == sorted(rx[peak:], reverse=True)
    # From error passive on the receive side back through warning to error active.
    assert [e.data[1] for e in errors[peak:] if e.arbitration_id & 0x004] == [0x10, 0x04, 0x40]
    # Stuff and CRC errors by turns while the counters climb.
    kinds = {(e.data[2], e.data[3]) for e in errors[:peak + 1] if e.arbitration_id & 0x008}
    assert {(0x04, 0), (0, 0x08)} <= kinds
    assert states == [can.BusState.ACTIVE, can.BusState.PASSIVE, can.BusState.ACTIVE]
