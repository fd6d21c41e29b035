"""The operators built against the CPU emulator of the GPU, and the emulator's controls.

`ops` takes CPU tensors in place of CUDA tensors and runs every kernel on the emulated device. The
emulated device executes each launch eagerly, its blocks on a pool of worker threads
(`set_threads`), with the same results, diagnostics and traffic for any number of them. Errors
inside a kernel (trap, device assertion, an access outside the buffers the launch was given, any
other emulator diagnostic) become sticky as on a GPU: `ops` leaves them to `synchronize()`, while
`dapple_mla`'s functions raise them right after the call (`raise_device_error`). Later launches do
not run until `clear()`. A wrong value the kernels find inside a caller's tensor is no such error
but a recorded fault, raised as `dapple_mla.DeviceFault` (`dapple_mla.faults`). Calls from several
Python threads run at the same time. Ctrl-C during a call raises KeyboardInterrupt within a
fraction of a second: the call's launches are abandoned, its results are lost and the device stays
usable. A launch running longer than two seconds shows its progress on stderr when that is a
terminal (`set_progress`). The warps of a block interleave in a fixed order, or in a seeded random
or lagging one (`set_schedule`) that exposes hand-offs which count on an order a GPU does not keep.

An access outside the buffers a launch was given is an error in the default memory check only:
`set_memory_check("hardware")` lets it pass as a GPU does and counts it (`stray_accesses`).
"""

from __future__ import annotations

import ctypes
import json
from typing import Any

import torch

from . import _library, fake

ops = _library.load(_library.EMULATED_NAMESPACE)
# The namespace of the library's package operators (CPU tensors).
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
_hooks.dapple_emu_peek_error.argtypes = []
_hooks.dapple_emu_peek_error.restype = ctypes.c_int
_hooks.dapple_emu_error_name.argtypes = [ctypes.c_int]
_hooks.dapple_emu_error_name.restype = ctypes.c_char_p
_hooks.dapple_emu_error_string.argtypes = [ctypes.c_int]
_hooks.dapple_emu_error_string.restype = ctypes.c_char_p
_hooks.dapple_emu_traffic_by_buffer_json.argtypes = []
_hooks.dapple_emu_traffic_by_buffer_json.restype = ctypes.c_char_p
_hooks.dapple_emu_set_block_order_seed.argtypes = [ctypes.c_uint64]
_hooks.dapple_emu_set_block_order_seed.restype = None
_hooks.dapple_emu_set_threads.argtypes = [ctypes.c_int]
_hooks.dapple_emu_set_threads.restype = None
_hooks.dapple_emu_threads.argtypes = []
_hooks.dapple_emu_threads.restype = ctypes.c_int
_hooks.dapple_emu_set_progress.argtypes = [ctypes.c_double]
_hooks.dapple_emu_set_progress.restype = None
_hooks.dapple_emu_set_memory_check.argtypes = [ctypes.c_int]
_hooks.dapple_emu_set_memory_check.restype = None
_hooks.dapple_emu_memory_check.argtypes = []
_hooks.dapple_emu_memory_check.restype = ctypes.c_int
_hooks.dapple_emu_stray_accesses.argtypes = []
_hooks.dapple_emu_stray_accesses.restype = ctypes.c_uint64
_hooks.dapple_emu_set_schedule.argtypes = [ctypes.c_int, ctypes.c_uint64]
_hooks.dapple_emu_set_schedule.restype = None
_hooks.dapple_emu_schedule.argtypes = [ctypes.POINTER(ctypes.c_uint64)]
_hooks.dapple_emu_schedule.restype = ctypes.c_int


_device = {"major": 9, "minor": 0, "sm_count": 132}

# The compute capabilities the emulated device may report: those of the GPUs the CUDA toolkit the
# library is built with compiles for (nvcc --list-gpu-code). The kernels are built for 9.0 only; on
# any other the operators refuse the device, as they do a GPU of that capability.
KNOWN_CAPABILITIES = frozenset({(7, 5), (8, 0), (8, 6), (8, 7), (8, 8), (8, 9), (9, 0), (10, 0), (10, 3), (11, 0),
                                (12, 0), (12, 1)})


def set_device(major: int = 9, minor: int = 0, sm_count: int = 132) -> None:
    """Chooses the compute capability and multiprocessor count the emulated device reports: a
    capability of `KNOWN_CAPABILITIES` (9.0, the one the kernels are built for, by default) and at
    least one multiprocessor."""
    for name, value in (("major", major), ("minor", minor), ("sm_count", sm_count)):
        if not isinstance(value, int) or isinstance(value, bool):
            raise TypeError(f"set_device: {name} must be an int, not {type(value).__name__}")
    if (major, minor) not in KNOWN_CAPABILITIES:
        known = ", ".join(f"{a}.{b}" for a, b in sorted(KNOWN_CAPABILITIES))
        raise ValueError(f"set_device: unknown compute capability {major}.{minor}; the emulated device reports "
                         f"one of the GPUs the library's CUDA toolkit compiles for: {known}")
    if not 1 <= sm_count <= 2**31 - 1:
        raise ValueError(f"set_device: sm_count must be a multiprocessor count of at least 1, not {sm_count}")
    _hooks.dapple_emu_set_device(major, minor, sm_count)
    _device.update(major=major, minor=minor, sm_count=sm_count)


def device_properties() -> dict[str, int]:
    """What the emulated device reports: "major", "minor" and "sm_count"."""
    return dict(_device)


def synchronize() -> int:
    """Waits for the emulated device (a no-op: launches run eagerly) and returns its sticky error
    as a cudaError_t value, 0 when none. Counts as one synchronising call."""
    return _hooks.dapple_emu_synchronize()


def peek_error() -> int:
    """The sticky error of the emulated device as a cudaError_t value, 0 when none. Not a
    synchronising call (launches run eagerly, so there is nothing to wait for)."""
    return _hooks.dapple_emu_peek_error()


def raise_device_error() -> None:
    """Raises RuntimeError when the emulated device has a sticky error: the CUDA error's name and
    text and the emulator's diagnostic. Leaves the error in place (see `clear()`)."""
    error = peek_error()
    if error:
        name = _hooks.dapple_emu_error_name(error).decode()
        text = _hooks.dapple_emu_error_string(error).decode()
        raise RuntimeError(f"emulated device error {name} ({text}): {last_diagnostic() or '(no diagnostic)'}")


def last_diagnostic() -> str:
    """Message of the last emulator error (trap, assertion, faulty use of a primitive), or ''."""
    return (_hooks.dapple_emu_last_diagnostic() or b"").decode()


def clear() -> None:
    """Clears the sticky error, the diagnostic, the launch log and the count of stray accesses, and
    discards a device fault the kernels recorded (see dapple_mla.faults)."""
    _hooks.dapple_emu_clear()
    getattr(torch.ops, EXT_NAMESPACE).take_device_fault("cpu")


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
    """Bytes read from and written to global memory by kernels since the last reset, counted as
    the hardware moves them: the lanes of a warp that load the same bytes together (between two
    of its barriers, shuffles or other collectives) count once."""
    read, write = ctypes.c_uint64(), ctypes.c_uint64()
    _hooks.dapple_emu_traffic(ctypes.byref(read), ctypes.byref(write))
    return read.value, write.value


def traffic_by_buffer() -> dict[str, tuple[int, int]]:
    """Bytes read from and written to each buffer the launches were given, by the name its
    operator registered it under ("q", "kcache", "o_accum", ...), since the last reset."""
    return {name: tuple(counts) for name, counts in json.loads(_hooks.dapple_emu_traffic_by_buffer_json()).items()}


def reset_traffic() -> None:
    """Sets every traffic counter to zero."""
    _hooks.dapple_emu_reset_traffic()


def set_block_order_seed(seed: int) -> None:
    """Runs the blocks of every later launch in an order shuffled by `seed` (0: x fastest, then y,
    z, the default). The order changes no correct result; it exposes a block that writes another
    block's bytes, which the blocks' usual order can hide."""
    _hooks.dapple_emu_set_block_order_seed(seed)


def set_threads(n: int | None = None) -> None:
    """Chooses the worker threads that run the blocks of emulated launches: n >= 1, 1 running them
    one after another; None for the default, the environment variable DAPPLE_EMU_THREADS when set,
    else the CPUs this process may run on. Results do not depend on it."""
    if n is not None and (not isinstance(n, int) or isinstance(n, bool) or not 1 <= n <= 1024):
        raise ValueError(f"set_threads: the thread count must be an integer from 1 to 1024, not {n!r}")
    _hooks.dapple_emu_set_threads(0 if n is None else n)


def threads() -> int:
    """Number of worker threads running the blocks of emulated launches."""
    return _hooks.dapple_emu_threads()


# The schedule policies, in the order of emu::SchedulePolicy.
SCHEDULES = ("fixed", "random", "lagging")


def set_schedule(policy: str, seed: int = 0) -> None:
    """Chooses how the warps of every block interleave in later launches. "fixed" (the default):
    round-robin in thread order, each thread running until it blocks or exits. "random": at every
    rendezvous of a warp or warpgroup (barrier arrive or sync, shuffle, vote, MMA wait and the other
    collectives) the next warp to run is drawn at random from the runnable ones, by a generator
    seeded from `seed` and the block's index in launch order. "lagging": warp `seed % 8` of every
    block (`seed % warps` in a block of fewer warps) runs only when no other warp can, so it falls
    as far behind as the kernel's barriers allow. A GPU interleaves warps freely: a correct kernel
    gives the same bits under every schedule, and a hand-off that counts on an order (a barrier
    round completed by the wrong warps' arrivals, a deadlock) is diagnosed under one that breaks
    it. The same launch, schedule and seed give the same interleaving on any number of threads.
    The environment variable DAPPLE_EMU_SCHEDULE ("fixed", "random:SEED", "lagging:SEED") chooses
    the schedule at start-up."""
    if policy not in SCHEDULES:
        raise ValueError(f"set_schedule: policy must be one of {', '.join(map(repr, SCHEDULES))}, not {policy!r}")
    if not isinstance(seed, int) or isinstance(seed, bool) or not 0 <= seed < 2**64:
        raise ValueError(f"set_schedule: seed must be an integer from 0 to 2**64 - 1, not {seed!r}")
    if policy == "fixed" and seed != 0:
        raise ValueError(f"set_schedule: the fixed schedule takes no seed, got {seed}")
    _hooks.dapple_emu_set_schedule(SCHEDULES.index(policy), seed)


def schedule() -> tuple[str, int]:
    """The schedule of later launches as (policy, seed): ("fixed", 0) by default."""
    seed = ctypes.c_uint64()
    policy = _hooks.dapple_emu_schedule(ctypes.byref(seed))
    return SCHEDULES[policy], seed.value


def set_progress(enabled: bool = True, after: float = 2.0) -> None:
    """Shows or hides the progress line ("emu: <kernel>: N of M blocks") that a launch running
    longer than `after` seconds writes to stderr when stderr is a terminal. The default comes from
    the environment variable DAPPLE_EMU_PROGRESS: 0 hides it, a number gives the seconds."""
    if after < 0:
        raise ValueError(f"set_progress: after must be a number of seconds >= 0, not {after!r}")
    _hooks.dapple_emu_set_progress(float(after) if enabled else -1.0)


# The memory checks by their values in the emulator (emu::MemoryCheck).
MEMORY_CHECKS = ("full", "hardware")


def set_memory_check(mode: str) -> None:
    """Chooses how later launches treat a global access outside the tensors they were given, or a
    store into a read-only one. "full" (the default) makes it the sticky device error
    cudaErrorIllegalAddress, naming the nearest tensor. "hardware" lets it pass as a GPU does, but
    touches no host memory: a read gives the byte 0x3C in each of its bytes (a small finite value
    in every floating-point type, so a wrong result stays as silent as on a GPU), a store is
    dropped, and each is counted in `stray_accesses()`. Misaligned accesses fault in both. The
    mode at start-up is the environment variable DAPPLE_EMU_MEMORY_CHECK, "full" if unset."""
    if not isinstance(mode, str) or mode not in MEMORY_CHECKS:
        raise ValueError(f"set_memory_check: mode must be 'full' or 'hardware', not {mode!r}")
    _hooks.dapple_emu_set_memory_check(MEMORY_CHECKS.index(mode))


def memory_check() -> str:
    """The memory check of later launches: "full" or "hardware" (`set_memory_check`)."""
    return MEMORY_CHECKS[_hooks.dapple_emu_memory_check()]


def stray_accesses() -> int:
    """Global accesses the "hardware" memory check let pass since the last `clear()`: one per load,
    store or asynchronous copy instruction of one emulated thread (whatever its width) that was not
    wholly inside a tensor of its launch (for a store, a writable one). The same for any number of
    worker threads; none from the launches' blocks after a faulting block."""
    return _hooks.dapple_emu_stray_accesses()


set_device()
fake.register(_library.EMULATED_NAMESPACE, _library.EMULATED_EXT_NAMESPACE)
