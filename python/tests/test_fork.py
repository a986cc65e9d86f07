"""A program that forks while a bus is open: the child (an ordinary os.fork() followed by a
normal exit) ends at once, whatever the parent's threads held at the fork, and the parent's bus
goes on working."""

import os
import subprocess
import sys
import textwrap

import pytest

# Run in an interpreter of its own: the child's exit must be a normal interpreter exit (exit
# handlers, the bus's clean-up, the library's exit-time clean-up), which pytest's own process
# cannot play.
PROGRAM = textwrap.dedent(
    """
    import os, sys, time
    import can
    import zorvik_can

    bus = zorvik_can.ZorvikBus()
    bus.send(can.Message(arbitration_id=0x123, data=b"\\x01\\x02"))
    sys.stdout.flush()
    sys.stderr.flush()
    child = os.fork()
    if child == 0:
        sys.exit(0)

    deadline = time.monotonic() + float(sys.argv[1])
    while True:
        done, status = os.waitpid(child, os.WNOHANG)
        if done == child:
            break
        if time.monotonic() > deadline:
            os.kill(child, 9)
            os.waitpid(child, 0)
            print("CHILD HUNG")
            sys.exit(1)
        time.sleep(0.01)
    print("child status", os.waitstatus_to_exitcode(status))
    bus.send(can.Message(arbitration_id=0x124, data=b"\\x03"))
    print("parent sent after the fork")
    bus.shutdown()
    """
)


@pytest.mark.skipif(not hasattr(os, "fork"), reason="no fork() on this platform")
def test_forked_child_exits_promptly_at_a_normal_exit():
    env = dict(os.environ, ZORVIK_SIMULATOR="echo=1")
    run = subprocess.run([sys.executable, "-c", PROGRAM, "20"], env=env, capture_output=True, text=True,
                         timeout=120)
    assert "CHILD HUNG" not in run.stdout, run.stdout + run.stderr
    assert "child status 0" in run.stdout, run.stdout + run.stderr
    assert "parent sent after the fork" in run.stdout, run.stdout + run.stderr
    assert run.returncode == 0, run.stdout + run.stderr
