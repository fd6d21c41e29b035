"""The first thing to run after installing: does this library compute the right results here?

    python -m dapple_mla.selftest [--device cpu|cuda] [--json]

Prints the library and the device found, then one row per entry of ROWS: a decoding step
(planner and attention, through the public functions) checked against the float64 reference
(`dapple_mla.reference`), with its largest errors and, on a GPU, the time per call by CUDA events.
A row may first write its cache with `write_kv_cache` (its rows checked against `quantize_kv_cache`,
or the exact copy for a 16-bit cache), decode into `out=`/`lse=` buffers (checked to be the
results of the call without them), decode sequences of different query lengths with
`mla_decode_varlen`, or be a sparse step: `mla_decode_sparse` over a top-k selection of each
sequence's tokens (`topk`), against the float64 sparse reference. One row first gives the step a
page past the cache in its last sequence's block_table row: the kernels must report it as a
`DeviceFault`, with that sequence's rows NaN, and the device must then give the right results.
The throughput model's estimate lives with the benchmarks (`make bench`), not in the package, so
no estimate is printed here. The exit status is 0 only when every row passes. `--device cuda`
runs the real kernels (a GPU of compute capability 9.0), `--device cpu` the same kernels on the
emulated device; the default is the GPU when there is one. `--json` prints one JSON object
instead of the table.
"""

from __future__ import annotations

import argparse
import dataclasses
import functools
import itertools
import json
import math
import sys
from pathlib import Path

import torch

import dapple_mla
from dapple_mla import _library, fp8
from dapple_mla.reference import mla_decode_reference, mla_decode_sparse_reference, mla_decode_varlen_reference
from dapple_mla.sparse import token_slots
from dapple_mla.testing import (HEAD_SIZE, HEAD_SIZE_V, NAN_BYTE, PAGE, gpu_seconds_per_call, max_errors,
                                missing_hopper, paged_inputs, topk_tokens)

DECODE, WRITE, BUFFERS = "mla_decode_with_kvcache", "write_kv_cache", "out= lse="
VARLEN, SPARSE, FAULT = "mla_decode_varlen", "mla_decode_sparse", "DeviceFault"


@dataclasses.dataclass(frozen=True)
class Row:
    """One decoding step of the self-test."""

    name: str
    seqlens: tuple[int, ...]
    seqlen_q: int
    num_heads: int
    num_heads_k: int = 1
    dtype: torch.dtype = torch.bfloat16
    cache_format: str | None = None  # None: a cache of `dtype`; else a layout of quantize_kv_cache
    causal: bool = False
    # DECODE: the step alone; WRITE: the cache written by write_kv_cache first (one key head);
    # BUFFERS: the step into out= and lse= buffers; VARLEN: the varlen step of q_lens query rows
    # per sequence (seqlen_q their most); SPARSE: a sparse step over topk tokens of each sequence
    # per query position; FAULT: the step with a page past the cache first (a DeviceFault).
    entry: str = DECODE
    q_lens: tuple[int, ...] = ()
    page_size: int = PAGE  # tokens per cache page
    topk: int = 0

    @property
    def cache(self) -> str:
        if self.cache_format:
            return f"fp8 {self.cache_format.replace('_', '-')}"
        return str(self.dtype).removeprefix("torch.")


# Small enough for the emulated device (seconds on two CPUs), and each a case a wrong
# kernel gets wrong: page edges and an empty sequence, both FP8 formats, causal masks over several
# positions, two key heads, sequences split over many partitions (combined at the end), and the
# query rows of a model's 128 heads in two tiles; then the cache writer in every format (and into
# pages of 16 tokens, where every row of a key block has its own page-table entry), the output
# buffers, per-sequence query lengths (a sequence of none among them, split sequences) and a
# sparse step.
ROWS = [
    Row("bf16", (1, 64, 200), 1, 16),
    Row("fp16 causal", (65, 0, 130), 2, 16, dtype=torch.float16, causal=True),
    Row("bf16 two key heads", (129, 5), 2, 16, num_heads_k=2, causal=True),
    Row("fp8 packed", (300, 70, 1), 1, 16, cache_format="packed"),
    Row("fp8 per-tensor causal", (90, 200), 2, 16, cache_format="per_tensor", causal=True),
    Row("bf16 splits", (3000, 40), 1, 64),
    Row("fp16 splits causal", (2000,), 2, 16, dtype=torch.float16, causal=True),
    Row("bf16 128 heads", (500, 1, 64), 1, 128),
    Row("fp8 packed 128 heads causal", (130, 257), 2, 64, cache_format="packed", causal=True),
    Row("write_kv_cache bf16", (70, 0, 129), 2, 16, causal=True, entry=WRITE),
    Row("write_kv_cache fp8 packed", (65, 200), 1, 16, cache_format="packed", entry=WRITE),
    Row("write_kv_cache fp8 per-tensor", (1, 130), 2, 16, cache_format="per_tensor", causal=True, entry=WRITE),
    Row("write_kv_cache packed pages 16", (65, 200), 1, 16, cache_format="packed", entry=WRITE, page_size=16),
    Row("out= lse= fp16 causal", (64, 150), 2, 16, dtype=torch.float16, causal=True, entry=BUFFERS),
    Row("sparse fp8 packed 128 heads", (300, 70, 0), 2, 128, cache_format="packed", entry=SPARSE, page_size=16,
        topk=100),
    Row("varlen bf16 causal", (1500, 0, 90, 65), 5, 16, causal=True, entry=VARLEN, q_lens=(5, 1, 0, 3)),
    Row("varlen fp8 packed", (200, 70), 4, 32, cache_format="packed", entry=VARLEN, q_lens=(1, 4)),
    Row("device fault, then bf16", (70, 130), 1, 16, entry=FAULT),
]


def library_line() -> str:
    real = Path(_library.library_path(_library.REAL_NAMESPACE)).name
    loaded = "loaded" if dapple_mla._real_load_error is None else f"not loaded: {dapple_mla._real_load_error}"
    return f"dapple_mla {dapple_mla.__version__} ({Path(dapple_mla.__file__).parent}); real library {real} {loaded}"


def device_line(device: torch.device, missing: str | None) -> str:
    if device.type == "cuda":
        props = torch.cuda.get_device_properties(device)
        return f"{props.name}, compute capability {props.major}.{props.minor}, {props.multi_processor_count} SMs"
    props = dapple_mla.emulated.device_properties()
    return (f"emulated Hopper, compute capability {props['major']}.{props['minor']}, {props['sm_count']} SMs, "
            f"{dapple_mla.emulated.threads()} threads (CPU tensors; {missing or '--device cpu'})")


def written_cache(row: Row, keys: torch.Tensor, block_table: torch.Tensor):
    """The row's cache written by write_kv_cache with the sequences' keys from `keys` (a 16-bit
    cache of one key head), every row it leaves unwritten NaN (NaN bytes in FP8): the cache, its
    k_scale (calibrated on the keys) and whether the written rows hold the bytes quantize_kv_cache
    gives for the keys, or the keys themselves in a 16-bit cache."""
    page = keys.shape[1]
    table = block_table.cpu()
    slots = torch.cat([table[b, torch.arange(n) // page].long() * page + torch.arange(n) % page
                       for b, n in enumerate(row.seqlens)]).to(keys.device)
    tokens = keys.reshape(-1, HEAD_SIZE)[slots]  # (num_tokens, 576)
    k_scale = None
    if row.cache_format is None:
        cache, expected = torch.full_like(keys, math.nan), tokens
    elif row.cache_format == fp8.PACKED:
        cache = torch.full((*keys.shape[:-1], fp8.PACKED_ROW_BYTES), NAN_BYTE, dtype=torch.uint8, device=keys.device)
        expected = dapple_mla.quantize_kv_cache(tokens)
    else:
        cache = torch.full(keys.shape, NAN_BYTE, dtype=torch.uint8, device=keys.device).view(torch.float8_e4m3fn)
        expected, k_scale = dapple_mla.quantize_kv_cache(tokens, fp8.PER_TENSOR)
    dapple_mla.write_kv_cache(cache, slots, tokens[:, :fp8.LATENT_CHANNELS], tokens[:, fp8.LATENT_CHANNELS:],
                              k_scale=k_scale, validate=True)
    rows = cache.reshape(-1, cache.shape[-1])[slots]
    return cache, k_scale, torch.equal(rows.view(torch.uint8), expected.view(torch.uint8))


def run_row(row: Row, device: torch.device) -> dict:
    """The row's step on `device`, checked against the reference: a dict of the row's results."""
    q, k_cache, block_table, seqlens, k_scale = paged_inputs(
        row.seqlens, row.seqlen_q, row.num_heads, row.num_heads_k, dtype=row.dtype,
        cache_format=None if row.entry == WRITE else row.cache_format, device=device, seed=len(row.name),
        page_size=row.page_size)
    result = dict(name=row.name, entry=row.entry, cache=row.cache, batch=len(row.seqlens), seqlens=list(row.seqlens),
                  seqlen_q=row.seqlen_q, heads_q=row.num_heads, heads_k=row.num_heads_k, causal=row.causal,
                  page_size=row.page_size,
                  splits=None, max_out_error=None, max_lse_error=None, us_per_call=None, error=None, passed=False)
    try:
        if row.entry == WRITE:
            k_cache, k_scale, written_right = written_cache(row, k_cache, block_table)
            if not written_right:
                result["error"] = f"the rows {WRITE} wrote differ from the expected bytes"
                return result
        if row.entry == SPARSE:
            return run_sparse_row(row, result, q, k_cache, block_table, seqlens, k_scale, device)
        if row.entry == VARLEN:
            q = torch.cat([q[b, :n] for b, n in enumerate(row.q_lens)])
            cu_seqlens_q = torch.tensor([0, *itertools.accumulate(row.q_lens)], dtype=torch.int32, device=device)
            metadata, splits = dapple_mla.get_mla_metadata_varlen(seqlens, cu_seqlens_q, row.num_heads,
                                                                  row.num_heads_k)

            def call(**buffers):
                return dapple_mla.mla_decode_varlen(q, k_cache, block_table, seqlens, cu_seqlens_q, row.seqlen_q,
                                                    HEAD_SIZE_V, metadata, splits, causal=row.causal, k_scale=k_scale,
                                                    **buffers)
        else:
            metadata, splits = dapple_mla.get_mla_metadata(seqlens, row.seqlen_q * row.num_heads // row.num_heads_k,
                                                           row.num_heads_k)

            def call(**buffers):
                return dapple_mla.mla_decode_with_kvcache(q, k_cache, block_table, seqlens, HEAD_SIZE_V, metadata,
                                                          splits, causal=row.causal, k_scale=k_scale, **buffers)

        if row.entry == FAULT:
            problem = fault_problem(row, q, k_cache, block_table, seqlens, metadata, splits, device)
            if problem:
                result["error"] = problem
                return result
        out, lse = call()
        if row.entry == BUFFERS:
            buffers = dict(out=torch.full_like(out, math.nan), lse=torch.full_like(lse, math.nan))
            got = call(**buffers)
            returned = got[0] is buffers["out"] and got[1] is buffers["lse"]
            if not (returned and torch.equal(got[0], out) and torch.equal(got[1], lse)):
                result["error"] = "out= and lse= are not the results of the call without them"
                return result
            call = functools.partial(call, **buffers)
        if device.type == "cuda":
            torch.cuda.synchronize(device)
            result["us_per_call"] = round(gpu_seconds_per_call(call) * 1e6, 1)
    except RuntimeError as error:
        result["error"] = str(error).splitlines()[0]
        if device.type == "cpu":
            dapple_mla.emulated.clear()
        return result
    result["splits"] = int(splits[-1])
    # The reference reads an FP8 cache as the kernels compute with it: decoded to bf16.
    keys = k_cache.cpu() if row.cache_format is None else dapple_mla.dequantize_kv_cache(
        k_cache.cpu(), None if k_scale is None else k_scale.cpu())
    if row.entry == VARLEN:
        ref_out, ref_lse = mla_decode_varlen_reference(q.cpu(), keys, block_table.cpu(), seqlens.cpu(),
                                                       cu_seqlens_q.cpu(), HEAD_SIZE**-0.5, row.causal, HEAD_SIZE_V)
    else:
        ref_out, ref_lse = mla_decode_reference(q.cpu(), keys, block_table.cpu(), seqlens.cpu(), HEAD_SIZE**-0.5,
                                                row.causal and row.seqlen_q > 1, HEAD_SIZE_V)
    out_error, lse_error, ok = max_errors(row.dtype, out.cpu(), lse.cpu(), ref_out, ref_lse, keys[..., :HEAD_SIZE_V])
    result.update(max_out_error=out_error, max_lse_error=lse_error, passed=ok)
    return result


def fault_problem(row: Row, q, k_cache, block_table, seqlens, metadata, splits, device) -> str | None:
    """What is wrong with the device fault of the step given a page past the cache in its last
    sequence, or None: it must be raised by check_device (by the call itself on the emulated device),
    name the entry, and leave that sequence's rows NaN and the others finite."""
    bad_table = block_table.clone()
    bad_table[-1, 0] = k_cache.shape[0]
    out = q.new_zeros(*q.shape[:3], HEAD_SIZE_V)
    lse = torch.zeros(q.shape[0], q.shape[2], q.shape[1], device=device)
    try:
        dapple_mla.mla_decode_with_kvcache(q, k_cache, bad_table, seqlens, HEAD_SIZE_V, metadata, splits,
                                           causal=row.causal, out=out, lse=lse)
        if device.type == "cuda":
            torch.cuda.synchronize(device)
        dapple_mla.check_device(device)
    except dapple_mla.DeviceFault as fault:
        if not str(fault).startswith(f"block_table[{q.shape[0] - 1}, 0] = {k_cache.shape[0]} is not a page"):
            return f"the DeviceFault names another value: {str(fault).splitlines()[0]}"
    else:
        return "a page past the cache raised no DeviceFault"
    if not (out[-1].isnan().all() and lse[-1].isnan().all() and out[:-1].isfinite().all()):
        return "the rows of the faulty sequence are not NaN, or others are not finite"
    return None


def run_sparse_row(row: Row, result: dict, q, k_cache, block_table, seqlens, k_scale, device) -> dict:
    """The sparse step of a row: each query position attends to row.topk tokens of its sequence
    (fewer for a shorter one, then unused entries), given as cache slots."""
    tokens = topk_tokens(row.seqlens, row.seqlen_q, row.topk, device=device, seed=len(row.name))
    indices = token_slots(tokens, block_table, k_cache.shape[1])

    def call():
        return dapple_mla.mla_decode_sparse(q, k_cache, indices, k_scale=k_scale)

    out, lse = call()
    if device.type == "cuda":
        torch.cuda.synchronize(device)
        result["us_per_call"] = round(gpu_seconds_per_call(call) * 1e6, 1)
    keys = k_cache.cpu() if row.cache_format is None else dapple_mla.dequantize_kv_cache(
        k_cache.cpu(), None if k_scale is None else k_scale.cpu())
    ref_out, ref_lse = mla_decode_sparse_reference(q.cpu(), keys, indices.cpu(), HEAD_SIZE**-0.5, HEAD_SIZE_V)
    out_error, lse_error, ok = max_errors(row.dtype, out.cpu(), lse.cpu(), ref_out, ref_lse, keys[..., :HEAD_SIZE_V])
    result.update(max_out_error=out_error, max_lse_error=lse_error, passed=ok)
    return result


COLUMNS = "  {name:30} {cache:16} {batch:>5} {seqlen_q:>3} {heads_q:>4} {heads_k:>3} {causal:>6} {splits:>6} " \
          "{max_out_error:>9} {max_lse_error:>9} {us_per_call:>9}  {status}"


def table_line(result: dict) -> str:
    fields = dict(result, causal="yes" if result["causal"] else "no",
                  splits="-" if result["splits"] is None else result["splits"],
                  status="ok" if result["passed"] else f"FAILED{': ' + result['error'] if result['error'] else ''}")
    for key in ("max_out_error", "max_lse_error"):
        fields[key] = "-" if result[key] is None else f"{result[key]:.2e}"
    fields["us_per_call"] = "-" if result["us_per_call"] is None else f"{result['us_per_call']:.1f}"
    return COLUMNS.format(**fields)


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--device", choices=["cpu", "cuda"],
                        help="cuda: the GPU (compute capability 9.0); cpu: the emulated device; default: the GPU "
                             "when there is one")
    parser.add_argument("--json", action="store_true", help="print one JSON object instead of the table")
    args = parser.parse_args(argv)
    missing = missing_hopper()
    if args.device == "cuda" and missing:
        print(f"selftest: --device cuda: {missing}; --device cpu runs the self-test on the emulated device",
              file=sys.stderr)
        return 1
    device = torch.device(args.device or ("cpu" if missing else "cuda"))
    header = dict(library=library_line(), device=device_line(device, missing))
    if not args.json:
        print(f"library: {header['library']}")
        print(f"device:  {header['device']}")
        print("decoding steps against the float64 reference (time per call: CUDA events, GPU only):")
        print(COLUMNS.format(name="row", cache="cache", batch="batch", seqlen_q="s_q", heads_q="h_q", heads_k="h_k",
                             causal="causal", splits="splits", max_out_error="out err", max_lse_error="lse err",
                             us_per_call="us/call", status="result"))
    results = []
    for row in ROWS:
        results.append(run_row(row, device))
        if not args.json:
            print(table_line(results[-1]), flush=True)
    passed = all(result["passed"] for result in results)
    if args.json:
        print(json.dumps(dict(header, rows=results, passed=passed), indent=1))
    else:
        print(f"{sum(r['passed'] for r in results)} of {len(results)} rows pass" + ("" if passed else ": FAILED"))
    return 0 if passed else 1


if __name__ == "__main__":
    sys.exit(main())
