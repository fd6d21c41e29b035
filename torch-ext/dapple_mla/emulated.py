"""The operators built against the CPU emulator of the GPU, and the emulator's controls.

`ops` takes CPU tensors in place of CUDA tensors and runs every kernel on the emulated device.
The emulated device executes each launch eagerly; errors inside a kernel (trap, device assertion,
emulator diagnostic) become sticky as on a GPU and are reported by `synchronize()`.
"""

from __future__ import annotations

import ctypes
import json
from typing import Any

from . import _library, fake

ops = _library.load(_library.EMULATED_NAMESPACE)
# The namespace of the library's FP8 operator, mla_decode_fp8 (CPU tensors).
EXT_NAMESPACE = _library.EMULATED_EXT_NAMESPACE

_hooks = ctypes.CDLL(str(_library.library_path(_library.EMULATED_NAMESPACE)))
_hooks.dapple_emu_set_device.argtypes = [ctypes.c_int, ctypes.c_int, ctypes.c_int]
_hooks.dapple_emu_set_device.restype = None
_hooks.dapple_emu_synchronize.argtypes = []
_hooks.dapple_emu_synchronize.restype = ctypes.c_int
_hooks.dapple_emu_last_diagnostic.argtypes = []
_hooks.dapple_emu_last_diagnostic.restype = ctypes.c_char_p
_hooks.dapple_emu_clear.argtypes = []
_hooks.dapple_emu_clear.restype = None
_hooks.dapple_emu_launch_log_json.argtypes = []
_hooks.dapple_emu_launch_log_json.restype = ctypes.c_char_p
_hooks.dapple_emu_sync_count.argtypes = []
_hooks.dapple_emu_sync_count.restype = ctypes.c_uint64
_hooks.dapple_emu_traffic.argtypes = [ctypes.POINTER(ctypes.c_uint64), ctypes.POINTER(ctypes.c_uint64)]
_hooks.dapple_emu_traffic.restype = None
_hooks.dapple_emu_reset_traffic.argtypes = []
_hooks.dapple_emu_reset_traffic.restype = None


_device = {"major": 9, "minor": 0, "sm_count": 132}


def set_device(major: int = 9, minor: int = 0, sm_count: int = 132) -> None:
    """Chooses the compute capability and multiprocessor count the emulated device reports."""
    _hooks.dapple_emu_set_device(major, minor, sm_count)
    _device.update(major=major, minor=minor, sm_count=sm_count)


def device_properties() -> dict[str, int]:
    """What the emulated device reports: "major", "minor" and "sm_count"."""
    return dict(_device)


def synchronize() -> int:
    """Waits for the emulated device (a no-op: launches run eagerly) and returns its sticky error
    as a cudaError_t value, 0 when none. Counts as one synchronising call."""
    return _hooks.dapple_emu_synchronize()


def last_diagnostic() -> str:
    """Message of the last emulator error (trap, assertion, faulty use of a primitive), or ''."""
    return (_hooks.dapple_emu_last_diagnostic() or b"").decode()


def clear() -> None:
    """Clears the sticky error, the diagnostic and the launch log."""
    _hooks.dapple_emu_clear()


def launch_log() -> list[dict[str, Any]]:
    """Launches since the last `clear()`, oldest first, each a dict with "kernel" (name with its
    template arguments), "grid" and "block" (x, y, z), "dynamic_smem" (bytes) and "params" (the
    kernel's argument bytes)."""
    entries = json.loads(_hooks.dapple_emu_launch_log_json() or b"[]")
    for entry in entries:
        entry["grid"] = tuple(entry["grid"])
        entry["block"] = tuple(entry["block"])
        entry["params"] = bytes.fromhex(entry["params"])
    return entries


def sync_count() -> int:
    """Number of synchronising calls made on the emulated device so far."""
    return _hooks.dapple_emu_sync_count()


def traffic() -> tuple[int, int]:
    """Bytes read from and written to global memory by kernels since the last reset."""
    read, write = ctypes.c_uint64(), ctypes.c_uint64()
    _hooks.dapple_emu_traffic(ctypes.byref(read), ctypes.byref(write))
    return read.value, write.value


def reset_traffic() -> None:
    """Sets both traffic counters to zero."""
    _hooks.dapple_emu_reset_traffic()


set_device()
fake.register(_library.EMULATED_NAMESPACE, lambda: _device["sm_count"], _library.EMULATED_EXT_NAMESPACE)
