"""Inputs, launch-log readers, the attention table's shapes and tolerance, and the device lane
shared by the tests of the public functions. Test modules import from here, not from each other."""

from __future__ import annotations

import dataclasses
import math
import os
import subprocess
import sys
from pathlib import Path
from typing import NamedTuple

import torch

import dapple_mla
from dapple_mla import emulated, fp8
from dapple_mla.reference import mla_decode_reference
from dapple_mla._constants import EMULATED_EXT_NAMESPACE, REAL_EXT_NAMESPACE
from dapple_mla.testing import HEAD_SIZE, NAN_BYTE, PAGE, paged_inputs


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


# ---- the attention table of the raw operators ----

D, DV = HEAD_SIZE, fp8.LATENT_CHANNELS


@dataclasses.dataclass(frozen=True)
class Shape:
    seqlens: tuple[int, ...]
    seqlen_q: int
    num_heads: int
    num_heads_k: int = 1
    causal: bool = False
    dtype: torch.dtype = torch.bfloat16
    sm_count: int = 132
    strided: bool = False


def make_inputs(shape: Shape, seed: int = 0, device: torch.device | str = "cpu"):
    """Random query and paged cache of the shared builder: pages from a shuffled pool, NaN in
    every element no call reads; strided shapes are views of padded storage."""
    return paged_inputs(shape.seqlens, shape.seqlen_q, shape.num_heads, shape.num_heads_k, dtype=shape.dtype,
                        strided=shape.strided, seed=seed, device=device)[:4]


def attention(shape: Shape, q, kcache, block_table, seqlens_k, causal=None):
    device = q.device
    use_sm_count(device, shape.sm_count)
    ops = raw_ops(device)
    rows_per_head_k = shape.seqlen_q * shape.num_heads // shape.num_heads_k
    metadata, num_splits = ops.get_mla_metadata(seqlens_k, rows_per_head_k, shape.num_heads_k)
    out, lse = ops.mha_fwd_kvcache_mla(
        q, kcache, kcache[..., :DV], DV, seqlens_k, block_table, 1.0 / math.sqrt(D),
        shape.causal if causal is None else causal, metadata, num_splits)
    finish(device)
    return out, lse, metadata, num_splits


def tolerances(dtype: torch.dtype, values: torch.Tensor) -> tuple[float, float]:
    """P enters the value product rounded to the element type (unit roundoff u: 2^-8 bf16, 2^-11
    fp16) while the row sums use the unrounded float probabilities, so the normalised output is off
    by at most u * max|v|; rounding the output itself adds u relative. Everything else is float32."""
    u = 2.0**-8 if dtype == torch.bfloat16 else 2.0**-11
    return u * float(values.nan_to_num(0.0).abs().max()) + 1e-5, u


def check_against_reference(shape: Shape, out, lse, q, kcache, block_table, seqlens_k):
    out, lse, q, kcache, block_table, seqlens_k = (t.cpu() for t in (out, lse, q, kcache, block_table, seqlens_k))
    ref_out, ref_lse = mla_decode_reference(
        q, kcache, block_table, seqlens_k, 1.0 / math.sqrt(D), shape.causal and shape.seqlen_q > 1)
    atol, rtol = tolerances(shape.dtype, kcache[..., :DV].float())
    assert out.shape == (len(shape.seqlens), shape.seqlen_q, shape.num_heads, DV)
    assert out.dtype == shape.dtype
    torch.testing.assert_close(out.double(), ref_out, atol=atol, rtol=rtol)
    # LSE: float32 scores over 576 channels and sums over the keys, ~2-ulp exp2/log2: a few float32
    # ulps of values near 10.
    torch.testing.assert_close(lse.double(), ref_lse, atol=2e-5, rtol=1e-6)


SHAPES = {
    "b1_len1": Shape((1,), 1, 1),
    "b3_page_edges_causal_fp16": Shape((63, 64, 65), 2, 16, causal=True, dtype=torch.float16),
    "b33_mixed_lengths": Shape(tuple([0, 1, 127] + [(37 * i) % 260 for i in range(30)]), 1, 16),
    "long_keys_causal_h64": Shape((4097, 1000), 2, 64, causal=True),
    "h128_per_head_k_two_heads_k_fp16": Shape((1000, 127), 1, 256, num_heads_k=2, dtype=torch.float16),
    "q4_causal_two_heads_k_strided": Shape((65, 200, 0), 4, 32, num_heads_k=2, causal=True, strided=True),
    "long_causal_window_fp16": Shape((300, 150), 110, 1, causal=True, dtype=torch.float16),
    # Two row tiles on few multiprocessors: whole sequences per work item, so the first tile masks
    # more than two key blocks; a folded query that stays a view of its NaN-padded storage.
    "causal_two_tiles_few_sms_strided": Shape((333, 200), 128, 2, num_heads_k=2, causal=True, sm_count=4,
                                              strided=True),
    "no_splits_strided": Shape((1000, 500, 63), 2, 16, sm_count=1, strided=True),
    "160_partitions": Shape((4097, 10), 1, 16, sm_count=160),
}


ATTENTION_KERNELS = {"dapple::dapple_fwd_splitkv_mla_kernel", "dapple::dapple_fwd_splitkv_mla_combine_kernel"}


def wider(t, channels):
    """t's values as the leading channels of a buffer with `channels` per row."""
    buffer = torch.zeros(*t.shape[:-1], channels, dtype=t.dtype)
    buffer[..., :t.shape[-1]] = t
    return buffer[..., :t.shape[-1]]


# ---- sparse and varlen inputs ----

class SparseInputs(NamedTuple):
    q: torch.Tensor  # (batch, seqlen_q, num_heads, 576)
    k_cache: torch.Tensor  # (num_pages, page_size, 1, width)
    indices: torch.Tensor  # (batch, seqlen_q, topk) int32
    k_scale: torch.Tensor | None
    values: torch.Tensor  # the value channels of the cache rows, float64, NaN where no index names a row


def sparse_inputs(batch, seqlen_q, num_heads, topk, page_size=64, cache_format=None, *, holes=0.0, repeats=0,
                  empty=(), dtype=torch.bfloat16, device="cpu", seed=0) -> SparseInputs:
    """A cache of about 2 topk + 64 slots whose rows no index names are NaN (0xFF bytes for FP8),
    and index lists drawn without repetition per position; then a fraction `holes` of the entries
    set to -1, the last `repeats` entries of each list copies of its first ones (with "pairs", each
    odd entry a copy of the one before it), and the positions (b, s) of `empty` all -1. With holes,
    no list names slot 0, whose row a hole's loads address in place of a key: a hole that reads its
    NaN codes or scale poisons the results."""
    gen = torch.Generator().manual_seed(seed)
    num_pages = math.ceil((2 * topk + 64) / page_size)
    num_slots = num_pages * page_size
    first = 1 if holes else 0
    indices = torch.stack([torch.randperm(num_slots - first, generator=gen)[:topk] + first
                           for _ in range(batch * seqlen_q)])
    indices = indices.view(batch, seqlen_q, topk).int()
    indices[torch.rand(indices.shape, generator=gen) < holes] = -1
    if repeats == "pairs":
        indices[..., 1::2] = indices[..., :topk - 1:2]
    elif repeats:
        indices[..., topk - repeats:] = indices[..., :repeats]
    for b, s in empty:
        indices[b, s] = -1
    read = torch.zeros(num_slots, dtype=torch.bool)
    read[indices[indices >= 0].long()] = True
    keys = torch.randn(num_slots, HEAD_SIZE, generator=gen).to(dtype)
    q = torch.randn(batch, seqlen_q, num_heads, HEAD_SIZE, generator=gen).to(dtype)
    k_scale = None
    if cache_format is None:
        rows = keys.masked_fill(~read[:, None], math.nan)
        values = rows.double()
    else:
        quantized = fp8.quantize_kv_cache(keys, layout=cache_format)
        rows, k_scale = quantized if cache_format == "per_tensor" else (quantized, None)
        values = fp8.dequantize_kv_cache(rows, k_scale, dtype=torch.float64).masked_fill(~read[:, None], math.nan)
        rows.view(torch.uint8)[~read] = NAN_BYTE
        k_scale = None if k_scale is None else k_scale.to(device)
    k_cache = rows.view(num_pages, page_size, 1, rows.shape[-1]).to(device)
    return SparseInputs(q.to(device), k_cache, indices.to(device), k_scale, values[:, :DV])


def varlen_inputs(seqlens, q_lens, num_heads=16, num_heads_k=1, cache_format=None, dtype=torch.bfloat16,
                  device="cpu", seed=0):
    """(q, k_cache, block_table, cache_seqlens, cu_seqlens_q, k_scale): sequence b has q_lens[b] query
    rows, packed in order; every cache row and page no call reads is NaN."""
    inputs = paged_inputs(seqlens, max(max(q_lens), 1), num_heads, num_heads_k, dtype=dtype,
                          cache_format=cache_format, device=device, seed=seed)
    q = torch.cat([inputs.q[b, :n] for b, n in enumerate(q_lens)]).contiguous()
    offsets = [0]
    for n in q_lens:
        offsets.append(offsets[-1] + n)
    cu = torch.tensor(offsets, dtype=torch.int32, device=device)
    return q, inputs.k_cache, inputs.block_table, inputs.cache_seqlens, cu, inputs.k_scale
