"""ZorvikBus against python-can's own virtual bus, in one run: frames per second and CPU time per
frame for receiving and for sending and receiving. Prints key=value lines (bench/run's figures).

The zorvik figures run on the virtual adapter inside libzorvik with realtime=0:
  rx        the peer sends as fast as it can (traffic at the generator's maximum); bus.recv() in a
            loop. Process CPU includes the library's receive thread and the adapter model, which
            go on at full speed and drop what the reader does not take (rx overflow, reported).
  rx_paced  the peer sends 300 000 frames/s, the goal rate: nothing is dropped, so the process CPU
            per frame is what a frame costs end to end.
  txrx      send() (queued) and recv() what the echo peer returns, WINDOW frames under way, with
            the adapter model acknowledging at once (ack_delay_us=0, as bench_e2e tx does), and
            again with its default 100 us: with 10 frames in flight the model's delay, not the
            host, then bounds the rate.
python-can's virtual bus (two bus objects on one channel):
  virtual_txrx  the same loop from one bus object to the other
  virtual_rx    receive alone from a queue filled beforehand
and the floor: building a can.Message with python-can's constructor.
"""

import argparse
import os
import sys
import time

import can

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "python"))

import zorvik_can  # noqa: E402

# Frames under way in the send-and-receive figures: a window keeps the path busy, and the figure
# is the throughput, not the latency of one frame (the turn figures measure that).
WINDOW = 4096
TURNS = 500


class Meter:
    def __init__(self):
        self.wall = time.perf_counter()
        self.cpu = time.process_time()
        self.thread = time.thread_time()

    def done(self, frames):
        wall = time.perf_counter() - self.wall
        return {
            "frames_per_s": frames / wall,
            "cpu_us_per_frame": (time.process_time() - self.cpu) / frames * 1e6,
            "thread_cpu_us_per_frame": (time.thread_time() - self.thread) / frames * 1e6,
        }


def _open(simulator, **kwargs):
    os.environ["ZORVIK_SIMULATOR"] = simulator
    return zorvik_can.ZorvikBus(**kwargs)


def zorvik_rx(seconds, traffic):
    bus = _open(f"realtime=0,traffic={traffic}")
    try:
        recv = bus.recv
        while recv(1.0) is None:
            pass
        for _ in range(20000):  # warm up
            recv(1.0)
        before = bus.statistics()["rx_overflow"]
        meter = Meter()
        end = time.perf_counter() + seconds
        frames = 0
        while True:
            for _ in range(10000):
                if recv(1.0) is None:
                    raise RuntimeError("the peer stopped sending")
            frames += 10000
            if time.perf_counter() >= end:
                break
        result = meter.done(frames)
        result["overflow"] = bus.statistics()["rx_overflow"] - before
        return result
    finally:
        bus.shutdown()


def _window_loop(send, recv, seconds, make):
    """Keeps WINDOW frames under way: one send() for every frame recv() returns."""
    msgs = [make(i) for i in range(256)]
    outstanding = 0
    for i in range(WINDOW):
        send(msgs[i & 255])
    outstanding = WINDOW
    for _ in range(20000):  # warm up
        if recv(2.0) is None:
            raise RuntimeError("a frame did not come back")
        send(msgs[0])
    meter = Meter()
    end = time.perf_counter() + seconds
    frames = 0
    while True:
        for i in range(256):
            if recv(2.0) is None:
                raise RuntimeError("a frame did not come back")
            send(msgs[i])
        frames += 256
        if time.perf_counter() >= end:
            break
    result = meter.done(frames)
    for _ in range(outstanding):
        recv(2.0)
    return result


def _message(i):
    return can.Message(arbitration_id=0x100 + i, is_extended_id=False, data=i.to_bytes(8, "little"))


def zorvik_txrx(seconds, ack_delay_us):
    bus = _open(f"realtime=0,echo=1,ack_delay_us={ack_delay_us}")
    try:
        return _window_loop(bus.send, bus.recv, seconds, _message)
    finally:
        bus.shutdown()


def virtual_txrx(seconds):
    a = can.Bus(interface="virtual", channel="bench-txrx")
    b = can.Bus(interface="virtual", channel="bench-txrx")
    try:
        return _window_loop(a.send, b.recv, seconds, _message)
    finally:
        a.shutdown()
        b.shutdown()


def virtual_rx(seconds):
    a = can.Bus(interface="virtual", channel="bench-rx")
    b = can.Bus(interface="virtual", channel="bench-rx")
    try:
        msg = _message(1)
        count = 100000
        frames = wall = cpu = 0.0
        end = time.perf_counter() + seconds
        while frames == 0 or time.perf_counter() < end:
            for _ in range(count):
                a.send(msg)
            meter = Meter()
            recv = b.recv
            for _ in range(count):
                recv(1.0)
            wall += time.perf_counter() - meter.wall
            cpu += time.process_time() - meter.cpu
            frames += count
        return {"frames_per_s": frames / wall, "cpu_us_per_frame": cpu / frames * 1e6}
    finally:
        a.shutdown()
        b.shutdown()


def _turns(send, recv, make):
    """One frame sent, then received back, TURNS times; p50 and p99 of a turn in ms."""
    times = []
    meter = Meter()
    for i in range(TURNS):
        msg = make(i)
        t0 = time.perf_counter()
        send(msg)
        while True:
            got = recv(1.0)
            if got is None:
                raise RuntimeError("a frame did not come back")
            if got.arbitration_id == msg.arbitration_id and got.data == msg.data:
                break
        times.append((time.perf_counter() - t0) * 1e3)
    cpu = meter.done(TURNS)["cpu_us_per_frame"]
    times.sort()
    return {"p50_ms": times[len(times) // 2], "p99_ms": times[int(len(times) * 0.99)], "cpu_us": cpu}


def zorvik_turn():
    # The echo peer on a timed bus at 1 Mbit/s, the default acknowledgement delay.
    bus = _open("echo=1,diag_interval_ms=0", bitrate=1000000)
    try:
        return _turns(bus.send, bus.recv, _message)
    finally:
        bus.shutdown()


def virtual_turn():
    a = can.Bus(interface="virtual", channel="bench-turn")
    b = can.Bus(interface="virtual", channel="bench-turn")
    try:
        return _turns(a.send, b.recv, _message)
    finally:
        a.shutdown()
        b.shutdown()


def virtual_lone(seconds, rate):
    """python-can's virtual bus sending one frame per call at a steady rate, received at the
    other end in the same thread: the process CPU per frame."""
    a = can.Bus(interface="virtual", channel="bench-lone")
    b = can.Bus(interface="virtual", channel="bench-lone")
    try:
        period = 1.0 / rate
        frames = int(seconds * rate)
        msg = _message(1)
        meter = Meter()
        due = time.perf_counter()
        for _ in range(frames):
            due += period
            delay = due - time.perf_counter()
            if delay > 0:
                time.sleep(delay)
            a.send(msg)
            b.recv(0)
        return meter.done(frames)["cpu_us_per_frame"]
    finally:
        a.shutdown()
        b.shutdown()


def message_floor():
    count = 300000
    data = bytearray(8)
    meter = Meter()
    for i in range(count):
        can.Message(timestamp=1.0, arbitration_id=0x123, is_extended_id=False, channel=0, dlc=8, data=data)
    return meter.done(count)["thread_cpu_us_per_frame"]


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--seconds", type=float, default=3.0, help="measuring time of each figure")
    args = parser.parse_args()
    s = args.seconds
    print(f"python={sys.version.split()[0]} python_can={can.__version__}", file=sys.stderr)

    figures = {}
    rx = zorvik_rx(s, 20000000)
    paced = zorvik_rx(s, 300000)
    txrx = zorvik_txrx(s, 0)
    txrx_model = zorvik_txrx(s, 100)
    vtxrx = virtual_txrx(s)
    vrx = virtual_rx(s)
    floor = message_floor()
    turn = zorvik_turn()
    vturn = virtual_turn()
    lone1k = virtual_lone(s, 1000)
    lone10k = virtual_lone(s, 10000)

    figures["py_zorvik_rx_frames_per_s"] = rx["frames_per_s"]
    figures["py_zorvik_rx_thread_cpu_us"] = rx["thread_cpu_us_per_frame"]
    figures["py_zorvik_rx_cpu_us"] = rx["cpu_us_per_frame"]
    figures["py_zorvik_rx_overflow"] = rx["overflow"]
    figures["py_zorvik_rx_paced_frames_per_s"] = paced["frames_per_s"]
    figures["py_zorvik_rx_paced_cpu_us"] = paced["cpu_us_per_frame"]
    figures["py_zorvik_rx_paced_overflow"] = paced["overflow"]
    figures["py_zorvik_txrx_frames_per_s"] = txrx["frames_per_s"]
    figures["py_zorvik_txrx_cpu_us"] = txrx["cpu_us_per_frame"]
    figures["py_zorvik_txrx_ack100_frames_per_s"] = txrx_model["frames_per_s"]
    figures["py_zorvik_txrx_ack100_cpu_us"] = txrx_model["cpu_us_per_frame"]
    figures["py_virtual_txrx_frames_per_s"] = vtxrx["frames_per_s"]
    figures["py_virtual_txrx_cpu_us"] = vtxrx["cpu_us_per_frame"]
    figures["py_virtual_rx_frames_per_s"] = vrx["frames_per_s"]
    figures["py_virtual_rx_cpu_us"] = vrx["cpu_us_per_frame"]
    figures["py_message_floor_us"] = floor
    figures["py_zorvik_turn_p50_ms"] = turn["p50_ms"]
    figures["py_zorvik_turn_p99_ms"] = turn["p99_ms"]
    figures["py_virtual_turn_p50_ms"] = vturn["p50_ms"]
    figures["py_virtual_turn_p99_ms"] = vturn["p99_ms"]
    figures["py_virtual_lone_1k_cpu_us"] = lone1k
    figures["py_virtual_lone_10k_cpu_us"] = lone10k
    figures["py_rx_to_virtual_txrx_ratio"] = rx["frames_per_s"] / vtxrx["frames_per_s"]
    figures["py_rx_to_virtual_rx_ratio"] = rx["frames_per_s"] / vrx["frames_per_s"]
    figures["py_txrx_to_virtual_txrx_ratio"] = txrx["frames_per_s"] / vtxrx["frames_per_s"]
    for key, value in figures.items():
        if isinstance(value, float):
            value = f"{value:.3f}" if value < 100 else f"{value:.0f}"
        print(f"{key}={value}")


if __name__ == "__main__":
    main()
