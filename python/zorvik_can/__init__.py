"""python-can interface for the zorvik USB-to-CAN / CAN FD adapter, over libzorvik (ctypes).

``can.Bus(interface="zorvik", channel=0, bitrate=500000)`` once the package is installed (its
entry point registers the interface with python-can).
"""

from .bus import ZorvikBus
from .errors import call_explanation, code_explanation, code_name, failure_text, tx_status_name
from .timing import Timing, calculate_timing, describe_timing

__version__ = "1.0.0"

__all__ = [
    "ZorvikBus",
    "Timing",
    "calculate_timing",
    "describe_timing",
    "code_name",
    "code_explanation",
    "call_explanation",
    "failure_text",
    "tx_status_name",
]
