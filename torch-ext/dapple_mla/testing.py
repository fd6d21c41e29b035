"""Inputs of one decoding step for tests, benchmarks, the demo and the self-test.

`paged_inputs` builds a query and a paged latent cache the way an engine's pool leaves them: each
sequence's pages taken from the pool in shuffled order, one spare page no sequence uses, and every
element no call reads set to NaN (NaN bytes, 0xFF, in FP8 caches): cache rows past each
sequence's written keys, the spare page, the page of an empty sequence and, for strided inputs,
the padding and the extra query position. A kernel that reads one of them and hides it behind a
zero probability still shows it in its results.
"""

from __future__ import annotations

import math
from typing import NamedTuple

import torch

from . import _constants, fp8

HEAD_SIZE, HEAD_SIZE_V, PAGE = _constants.HEAD_SIZE, _constants.LATENT_CHANNELS, _constants.RAW_PAGE_BLOCK_SIZE
# Page-table entries past a sequence's pages name a page far outside any cache: a kernel that
# dereferences one faults instead of reading a page that happens to exist.
OUTSIDE_PAGE = 1 << 28
NAN_BYTE = 0xFF  # an e4m3 NaN code; four of them make a float32 NaN, two a bf16 NaN
# Strided inputs: channels of padding per row, and the bytes an FP8 row starts into its padding.
PAD_CHANNELS, FP8_PAD_BYTES, FP8_LEAD_BYTES = 64, 48, 16


class PagedInputs(NamedTuple):
    q: torch.Tensor  # (batch, seqlen_q, num_heads, 576)
    k_cache: torch.Tensor  # (num_blocks, page_size, num_heads_k, 576), or an FP8 cache of either format
    block_table: torch.Tensor  # (batch, pages of the longest sequence) int32
    cache_seqlens: torch.Tensor  # (batch,) int32
    k_scale: torch.Tensor | None  # the per-tensor FP8 scale, else None


def paged_inputs(seqlens, seqlen_q: int, num_heads: int, num_heads_k: int = 1, *,
                 dtype: torch.dtype = torch.bfloat16, cache_format: str | None = None,
                 device: torch.device | str = "cpu", seed: int | torch.Generator = 0,
                 room: int | None = None, spare_pages: int = 1, strided: bool = False,
                 page_size: int = PAGE) -> PagedInputs:
    """Random query and paged cache of sequences of `seqlens` keys.

    cache_format: None for a cache of `dtype`, or a layout of `quantize_kv_cache` ("packed",
    "per_tensor") for an FP8 cache with bf16 queries. room: keys written per sequence (at least its
    length), so a test can grow the lengths in place up to it; default each sequence's length.
    strided: q and k_cache are views of NaN-padded storage (padded rows, an extra query position,
    every other page), so no stride of theirs is dense. page_size: tokens per cache page
    (k_cache.shape[1]); sequence b's token t is row t % page_size of page block_table[b, t //
    page_size]. Values are drawn on the CPU from `seed`
    (an int or a generator) and copied to `device`: every device gets the same bits.
    """
    if cache_format is not None and (cache_format not in fp8.LAYOUTS or dtype != torch.bfloat16):
        raise ValueError(f"cache_format must be one of {fp8.LAYOUTS} with bf16 queries, got {cache_format!r} "
                         f"with {dtype}")
    gen = seed if isinstance(seed, torch.Generator) else torch.Generator().manual_seed(seed)
    lengths = [int(n) for n in seqlens]
    written = [max(n, room or 0) for n in lengths]
    pages = [max(1, math.ceil(n / page_size)) for n in written]
    num_pages = sum(pages) + spare_pages
    batch = len(lengths)

    q = _nan_storage((batch, seqlen_q + strided, num_heads, HEAD_SIZE + PAD_CHANNELS * strided), dtype, device)
    q = q[:, :seqlen_q, :, :HEAD_SIZE]
    q.copy_(torch.randn(q.shape, generator=gen).to(dtype))
    keys = torch.full((num_pages, page_size, num_heads_k, HEAD_SIZE), math.nan, dtype=dtype)
    values = torch.randn(keys.shape, generator=gen).to(dtype)
    order = torch.randperm(num_pages, generator=gen).to(torch.int32)
    block_table = torch.full((batch, max(pages, default=1)), OUTSIDE_PAGE, dtype=torch.int32)
    start = 0
    for b, n in enumerate(pages):
        block_table[b, :n] = order[start:start + n]
        for i, page in enumerate(order[start:start + n].tolist()):
            rows = max(0, min(page_size, written[b] - page_size * i))
            keys[page, :rows] = values[page, :rows]
        start += n

    k_scale = None
    if cache_format is None:
        k_cache = _nan_storage(((1 + strided) * num_pages, page_size, num_heads_k, HEAD_SIZE + PAD_CHANNELS * strided),
                               dtype, device)
        k_cache = k_cache[::1 + strided, ..., :HEAD_SIZE]
        k_cache.copy_(keys)
    else:
        unread = keys.isnan().all(dim=-1)
        quantized = fp8.quantize_kv_cache(keys.nan_to_num(0.0), layout=cache_format)
        codes, k_scale = quantized if cache_format == "per_tensor" else (quantized, None)
        codes.view(torch.uint8)[unread] = NAN_BYTE
        width = codes.shape[-1]
        storage = torch.full(((1 + strided) * num_pages, page_size, num_heads_k, width + FP8_PAD_BYTES * strided),
                             NAN_BYTE, dtype=torch.uint8, device=device).view(codes.dtype)
        lead = FP8_LEAD_BYTES * strided
        k_cache = storage[::1 + strided, ..., lead:lead + width]
        k_cache.copy_(codes)
        k_scale = None if k_scale is None else k_scale.to(device)
    return PagedInputs(q, k_cache, block_table.to(device), torch.tensor(lengths, dtype=torch.int32, device=device),
                       k_scale)


def _nan_storage(shape, dtype: torch.dtype, device) -> torch.Tensor:
    return torch.full(shape, math.nan, dtype=dtype, device=device)


def missing_hopper() -> str | None:
    """Why the real kernels cannot run here, or None when the current GPU has compute capability 9.0."""
    if not torch.cuda.is_available():
        return "no GPU of compute capability 9.0: torch sees no CUDA device"
    major, minor = torch.cuda.get_device_capability()
    if (major, minor) != (9, 0):
        return (f"no GPU of compute capability 9.0: GPU {torch.cuda.current_device()} "
                f"({torch.cuda.get_device_name()}) has compute capability {major}.{minor}")
    return None


def max_errors(dtype: torch.dtype, out, lse, ref_out, ref_lse, values) -> tuple[float, float, bool]:
    """Largest errors of `out` and `lse` against the float64 reference, and whether they are within
    what the element type explains: probabilities enter the value product rounded (unit roundoff
    u), and so does the output; `values` are the value channels the call read (NaN where unread)."""
    u = 2.0**-8 if dtype == torch.bfloat16 else 2.0**-11
    out_error = (out.double() - ref_out).abs()
    out_ok = bool((out_error <= u * values.nan_to_num(0.0).abs().max().item() + u * ref_out.abs() + 1e-5).all())
    both_empty = torch.isinf(lse) & torch.isinf(ref_lse) & (lse.double() == ref_lse)
    lse_error = torch.where(both_empty, 0.0, (lse.double() - ref_lse).abs())
    lse_ok = bool((lse_error <= 2e-4 + 1e-5 * ref_lse.abs().nan_to_num(0.0, 0.0, 0.0)).all())
    return out_error.max().item() if out.numel() else 0.0, lse_error.max().item() if lse.numel() else 0.0, \
        out_ok and lse_ok


def gpu_seconds_per_call(call, iterations: int = 20, warmup: int = 3) -> float:
    """Mean time of `call` on the current CUDA stream, by CUDA events, after `warmup` calls."""
    for _ in range(warmup):
        call()
    start, end = torch.cuda.Event(enable_timing=True), torch.cuda.Event(enable_timing=True)
    start.record()
    for _ in range(iterations):
        call()
    end.record()
    torch.cuda.synchronize()
    return start.elapsed_time(end) / 1e3 / iterations


def topk_tokens(seqlens, seqlen_q: int, topk: int, *, device: torch.device | str = "cpu",
                seed: int | torch.Generator = 0) -> torch.Tensor:
    """A top-k selection as an engine makes one: for each query position of each sequence,
    min(topk, length) distinct token positions of the sequence in random order, then -1.
    Returns int32 (batch, seqlen_q, topk) on `device`; `dapple_mla.sparse.token_slots` turns it
    into the slots of a paged cache."""
    gen = seed if isinstance(seed, torch.Generator) else torch.Generator().manual_seed(seed)
    tokens = torch.full((len(seqlens), seqlen_q, topk), -1, dtype=torch.int32)
    for b, n in enumerate(int(n) for n in seqlens):
        for s in range(seqlen_q):
            chosen = torch.randperm(max(n, 0), generator=gen)[:topk]
            tokens[b, s, :len(chosen)] = chosen.int()
    return tokens.to(device)
