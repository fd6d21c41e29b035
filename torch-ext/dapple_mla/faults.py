"""Faults the kernels find in the values of the caller's tensors.

A kernel that reads a wrong value inside a tensor (a page of block_table outside the cache, an
index of mla_decode_sparse that is no slot, a slot of write_kv_cache past the cache, query offsets
that decrease, a plan or num_splits of other lengths) does not trap, which would end the CUDA
context: it reads nothing outside the call's tensors, writes the rows the value affects as NaN
(every row of the call for a wrong plan, num_splits or offsets) and records the first such fault
of its device in a small record the host reads without a synchronisation. The library raises it as
`DeviceFault` from its next call on that device (on the emulated device, whose launches run
eagerly, right after the call that found it), or from `check_device(device)`, and clears it: the
device, its stream and every other tensor stay valid, and the next good call is right.
"""

from __future__ import annotations

import functools

import torch


# The text the library's operators start a fault's message with.
_PREFIX = "DeviceFault: "


class DeviceFault(RuntimeError):
    """A wrong value inside a caller's tensor, found by a kernel on the device (see the module)."""


def check_device(device: torch.device | str | int | None = None) -> None:
    """Raises DeviceFault for the fault a kernel recorded on `device` since the last one was raised,
    and clears it; returns when there is none. `device`: a CUDA device (an int, "cuda:N", None for the
    current one) or "cpu" for the emulated device. Reads host memory only: no synchronisation, so a
    fault of work still queued on the device is found by a later check."""
    if device is None:
        device = torch.device("cuda", torch.cuda.current_device())
    elif isinstance(device, int):
        device = torch.device("cuda", device)
    else:
        device = torch.device(device)
    if device.type == "cuda" and device.index is None:
        device = torch.device("cuda", torch.cuda.current_device())
    from . import _step  # _step raises through this module

    fault = _step.ops_for_device(device).take_device_fault(device)
    if fault:
        raise DeviceFault(fault.removeprefix(_PREFIX))


def raise_as_device_fault(function):
    """Makes an operator's error that reports a recorded fault a DeviceFault."""

    @functools.wraps(function)
    def wrapper(*args, **kwargs):
        try:
            return function(*args, **kwargs)
        except RuntimeError as error:
            message = str(error)
            if not isinstance(error, DeviceFault) and message.startswith(_PREFIX):
                raise DeviceFault(message.removeprefix(_PREFIX)) from None
            raise

    return wrapper
