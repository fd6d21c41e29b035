"""Inputs, launch-log readers and the device lane shared by the tests of the public functions."""

import os
import subprocess
import sys
from pathlib import Path

import torch

import dapple_mla
from dapple_mla import emulated
from dapple_mla._constants import EMULATED_EXT_NAMESPACE, REAL_EXT_NAMESPACE
from dapple_mla.testing import PAGE, paged_inputs


def decoding_batch(seqlens, seqlen_q, num_heads, num_heads_k=1, dtype=torch.bfloat16, seed=0, device="cpu"):
    """Inputs of one decoding step whose every sequence has keys written up to the width of the page
    table (the longest sequence's pages), so a test may grow the lengths in place up to it."""
    room = PAGE * max(1, -(-max(seqlens, default=0) // PAGE))
    return paged_inputs(seqlens, seqlen_q, num_heads, num_heads_k, dtype=dtype, seed=seed, room=room,
                        spare_pages=0, device=device)[:4]


def plan(q, k_cache, seqlens):
    return dapple_mla.get_mla_metadata(seqlens, q.shape[1] * q.shape[2] // k_cache.shape[2], k_cache.shape[2])


def written_and_direct_caches(fmt, num_pages, page_size, slots, kv, validate=False):
    """A cache of `fmt` ("bf16", "packed" or "per_tensor") written token by token by write_kv_cache
    (the rows kv at `slots`), checked byte for byte against the same rows placed directly and
    encoded as a whole; returns (written, that directly built cache, k_scale)."""
    empty = torch.zeros(num_pages, page_size, 1, kv.shape[-1], dtype=torch.bfloat16, device=kv.device)
    direct = empty.clone()
    direct.view(-1, 1, kv.shape[-1])[slots, 0] = kv
    written, encoded, k_scale = empty, direct, None
    if fmt == "packed":
        encoded, written = dapple_mla.quantize_kv_cache(direct), dapple_mla.quantize_kv_cache(empty)
    elif fmt == "per_tensor":
        encoded, k_scale = dapple_mla.quantize_kv_cache(direct, "per_tensor")
        written, _ = dapple_mla.quantize_kv_cache(empty, "per_tensor", k_scale=k_scale)
    dapple_mla.write_kv_cache(written, slots, kv[:, :512], kv[:, 512:], k_scale=k_scale, validate=validate)
    assert torch.equal(written.view(torch.uint8), encoded.view(torch.uint8))
    return written, encoded, k_scale


def kernel_names():
    return [entry["kernel"].split("<")[0] for entry in emulated.launch_log()]


def raw_ops(device: torch.device):
    """The library operators that serve tensors of `device`: the real library for CUDA tensors, the
    emulated one for CPU tensors."""
    return dapple_mla.ops if device.type == "cuda" else emulated.ops


def ext_ops(device: torch.device):
    """The package's own operators that serve tensors of `device`."""
    return getattr(torch.ops, REAL_EXT_NAMESPACE if device.type == "cuda" else EMULATED_EXT_NAMESPACE)


def fp8_op(device: torch.device):
    return ext_ops(device).mla_decode_fp8


def use_sm_count(device: torch.device, sm_count: int) -> None:
    """The emulated device reports `sm_count` multiprocessors; a GPU keeps its own, so its plans
    differ from the emulated ones but its results still match the reference."""
    if device.type == "cpu":
        emulated.set_device(9, 0, sm_count)


def finish(device: torch.device) -> None:
    """Waits for the device's work and fails on any fault it reported."""
    if device.type == "cuda":
        torch.cuda.synchronize(device)
    else:
        assert emulated.synchronize() == 0, emulated.last_diagnostic()
        assert emulated.last_diagnostic() == ""


def launched_kernels(device: torch.device):
    """The kernels the emulated device launched since it was last cleared; None on a GPU, where
    launches are not logged."""
    return kernel_names() if device.type == "cpu" else None


def raise_device_error(device: torch.device) -> None:
    """Waits for the device's work and raises the fault it reported, as a GPU does at the next
    synchronising call."""
    if device.type == "cuda":
        torch.cuda.synchronize(device)
    else:
        emulated.raise_device_error()


def run_in_child(module: str, function: str, arg, timeout: int = 600, **env: str) -> subprocess.CompletedProcess:
    """`module.function(arg)` in a child interpreter with the tests' directory importable and one
    OpenMP thread, `env` added to its environment; its output captured. A case that ends its
    process (a crash) then fails only that case."""
    path = [str(Path(__file__).parent)] + [entry for entry in os.environ.get("PYTHONPATH", "").split(os.pathsep)
                                           if entry]
    env = dict(os.environ, OMP_NUM_THREADS="1", PYTHONPATH=os.pathsep.join(path), **env)
    return subprocess.run([sys.executable, "-c", f"import {module}; {module}.{function}({arg!r})"],
                          capture_output=True, text=True, env=env, timeout=timeout)
