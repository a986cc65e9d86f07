"""Test set-up: the library comes from $ZORVIK_LIBRARY and runs the virtual adapter in-process,
configured per test through $ZORVIK_SIMULATOR. When zorvik_can is not installed, the source tree
is put on the path and a minimal distribution record registers its python-can entry point, so
that can.Bus(interface="zorvik") and the command-line tools (subprocesses) find it as they would
after pip install."""

import atexit
import importlib.metadata
import os
import shutil
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
PACKAGE_ROOT = os.path.dirname(HERE)
REPO_ROOT = os.path.dirname(PACKAGE_ROOT)

# Keep the library's per-frame debug lines out of the captured output.
os.environ.setdefault("QT_LOGGING_RULES", "zorvik.*.debug=false;zorvik.*.info=false")


def _entry_point_registered():
    try:
        group = importlib.metadata.entry_points(group="can.interface")
    except TypeError:  # pragma: no cover - Python before 3.10
        group = importlib.metadata.entry_points().get("can.interface", ())
    return any(ep.name == "zorvik" for ep in group)


def _register_source_tree():
    shim = tempfile.mkdtemp(prefix="zorvik-can-entry-")
    atexit.register(shutil.rmtree, shim, True)
    info = os.path.join(shim, "zorvik_can-0+source.dist-info")
    os.mkdir(info)
    with open(os.path.join(info, "METADATA"), "w") as f:
        f.write("Metadata-Version: 2.1\nName: zorvik-can\nVersion: 0+source\n")
    with open(os.path.join(info, "entry_points.txt"), "w") as f:
        f.write("[can.interface]\nzorvik = zorvik_can:ZorvikBus\n")
    for path in (PACKAGE_ROOT, shim):
        if path not in sys.path:
            sys.path.insert(0, path)
    parts = [PACKAGE_ROOT, shim] + [p for p in os.environ.get("PYTHONPATH", "").split(os.pathsep) if p]
    os.environ["PYTHONPATH"] = os.pathsep.join(parts)


# Decided before anything imports python-can, which reads the entry points once.
_installed = _entry_point_registered()
if not _installed:
    _register_source_tree()
    importlib.invalidate_caches()

import can  # noqa: E402  (after the entry point exists)
import pytest  # noqa: E402

import zorvik_can  # noqa: E402
from zorvik_can import _native  # noqa: E402


def pytest_report_header(config):
    try:
        origin = _native.library().origin
    except _native.LibraryNotFound as error:
        origin = f"NOT LOADABLE ({error})"
    return [
        f"python-can {can.__version__} ({os.path.dirname(can.__file__)})",
        f"zorvik_can from {os.path.dirname(zorvik_can.__file__)}"
        + ("" if _installed else " (source tree, entry point registered by the tests)"),
        f"libzorvik: {origin}",
    ]


def pytest_sessionstart(session):
    try:
        _native.library()
    except _native.LibraryNotFound as error:
        pytest.exit(f"{error}\nSet ZORVIK_LIBRARY to a built libzorvik (scripts/test-python does).", returncode=2)


@pytest.fixture
def open_bus(monkeypatch):
    """open_bus(simulator, **kwargs): a ZorvikBus on the virtual adapter configured with
    `simulator` (the ZORVIK_SIMULATOR value); every bus is shut down after the test."""
    buses = []

    def make(simulator="1", **kwargs):
        monkeypatch.setenv("ZORVIK_SIMULATOR", simulator)
        bus = zorvik_can.ZorvikBus(**kwargs)
        buses.append(bus)
        return bus

    yield make
    for bus in buses:
        bus.shutdown()


@pytest.fixture
def simulator(monkeypatch):
    """simulator(value): sets ZORVIK_SIMULATOR for the rest of the test."""

    def set_value(value):
        monkeypatch.setenv("ZORVIK_SIMULATOR", value)

    return set_value
