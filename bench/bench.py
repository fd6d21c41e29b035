"""Decoding-attention benchmark.

On a Hopper GPU: time per call of the standard decoding shapes (batch 128, key lengths 4096 and
mixed, 16-128 query heads over one key head, 1 and 2 query positions, causal and not) with CUDA
events, warm-up, cold L2 before every repeat and the median of the repeats; TFLOPS and GB/s against
the 989 TFLOPS / 3.35 TB/s peaks, beside the throughput model's estimate for the device
(bench/model.py) and measured / estimated. The rows go to a JSON list in the model's form
(`python bench/model.py --json`) with the measured figures added, to calibrate the model.

Without a GPU: the static kernel report of the real build (bench/report.py), the throughput
model's bound and estimate for the two standard shapes, then the global-memory traffic of one
attention call (main and combine kernel) of those shapes on the emulated device, at a reduced
batch with the full shape's pattern of splits, against the minima the problem needs.

    python bench/bench.py [--build-dir build/main] [--json-out FILE]
"""

from __future__ import annotations

import argparse
import collections
import dataclasses
import json
import math
import statistics
import subprocess
import sys
import typing
from pathlib import Path

import torch

import dapple_mla
import model
from dapple_mla.testing import PagedInputs, paged_inputs

D, DV, PAGE = model.D, model.DV, model.BLOCK_N
PEAK_TFLOPS = 989.0
PEAK_TBPS = 3.35
HEADS = (16, 32, 64, 128)
POSITIONS = (1, 2)
CACHE_FORMATS = {"bf16": None, "fp8 packed": "packed", "fp8 per-tensor": "per_tensor"}  # model's names: builder's


@dataclasses.dataclass(frozen=True)
class Problem:
    lengths: str  # "fixed" or "mixed"
    seqlens: tuple[int, ...]
    seqlen_q: int
    num_heads: int
    causal: bool
    cache: str = "bf16"  # a key of model.CACHE_ROW_BYTES
    # The Python-visible entry timed: the raw operator (serial schedule) or the decode entry.
    operator: str = "mha_fwd_kvcache_mla"

    @property
    def label(self) -> str:
        causal = "causal" if self.causal else "full"
        entry = "raw" if self.operator == model.RAW_OPERATOR else "decode"
        return f"{self.lengths:5} s_q={self.seqlen_q} h_q={self.num_heads:3} {causal} {self.cache} {entry}"


def problems(batch: int, length: int, seed: int = 0) -> list[Problem]:
    gen = torch.Generator().manual_seed(seed)
    # Mixed lengths: uniform in [length / 2, 3 length / 2), the same mean as the fixed ones.
    mixed = tuple(int(x) for x in torch.randint(length // 2, 3 * length // 2, (batch,), generator=gen))
    out = []
    for name, seqlens in (("fixed", (length,) * batch), ("mixed", mixed)):
        for h in HEADS:
            for s_q in POSITIONS:
                for causal in (False, True):
                    for operator, caches in model.OPERATORS.items():
                        for cache in caches:
                            out.append(Problem(name, seqlens, s_q, h, causal, cache, operator))
    return out


def make_inputs(p: Problem, device: str, dtype=torch.bfloat16, seed: int = 0) -> PagedInputs:
    """The problem's inputs from the shared builder (pages from a shuffled pool, NaN in unread rows)."""
    return paged_inputs(p.seqlens, p.seqlen_q, p.num_heads, dtype=dtype, cache_format=CACHE_FORMATS[p.cache],
                        device=device, seed=seed)


def attention_call(ops, decode_op, p: Problem, q, kcache, block_table, seqlens_k, k_scale):
    """The library operator of the problem: the raw operator, or the decode entry's operator
    (`decode_op`, every cache format)."""
    metadata, num_splits = ops.get_mla_metadata(seqlens_k, p.seqlen_q * p.num_heads, 1)

    def call():
        if p.operator == model.RAW_OPERATOR:
            return ops.mha_fwd_kvcache_mla(q, kcache, kcache[..., :DV], DV, seqlens_k, block_table,
                                           1.0 / math.sqrt(D), p.causal, metadata, num_splits)
        return decode_op(q, kcache, block_table, seqlens_k, DV, metadata, num_splits, 1.0 / math.sqrt(D), p.causal,
                         k_scale)

    return call, num_splits


def flops(p: Problem) -> float:
    return model.flops(p.seqlens, p.seqlen_q, p.num_heads)


def essential_bytes(p: Problem) -> int:
    return model.essential_bytes(p.seqlens, p.seqlen_q, p.num_heads, p.cache)


def model_device(name: str, sm_count: int) -> model.Device:
    """The model's device of a GPU (by the device names in its name and its SM count); another GPU
    gets the SXM parts' clock and HBM with its own SM count."""
    for device in model.DEVICES:
        if device.name.split()[0] in name and device.sm_count == sm_count:
            return device
    return model.Device(name, sm_count, model.DATASHEET_CLOCK_HZ, model.DEVICES[0].hbm_bytes_per_s)


def measured_row(p: Problem, seconds: float, device: model.Device, prediction: model.Prediction) -> dict:
    """The model's row of a problem with the measured time per call beside its estimate."""
    out = model.row(device, p.seqlens, p.seqlen_q, p.num_heads, p.cache, p.causal, p.operator, prediction)
    out.update(lengths=p.lengths, measured_us=seconds * 1e6, measured_gbs=essential_bytes(p) / seconds / 1e9,
               measured_tflops=flops(p) / seconds / 1e12, measured_over_estimate=seconds / prediction.estimate_s)
    return out


def time_call(call, flush: torch.Tensor, repeats: int, warmup: int) -> float:
    """Median seconds per call over the repeats, each from a cold L2."""
    for _ in range(warmup):
        call()
    times = []
    for _ in range(repeats):
        flush.zero_()
        start, end = torch.cuda.Event(enable_timing=True), torch.cuda.Event(enable_timing=True)
        start.record()
        call()
        end.record()
        end.synchronize()
        times.append(start.elapsed_time(end) * 1e-3)
    return statistics.median(times)


def gpu_table(repeats: int, warmup: int, build_dir: Path, json_out: Path) -> None:
    ops = dapple_mla.ops
    decode_op = getattr(torch.ops, dapple_mla.api.REAL_EXT_NAMESPACE).mla_decode_with_kvcache
    loops = model.all_loops(model.attention_binary(build_dir))
    props = torch.cuda.get_device_properties(torch.cuda.current_device())
    device = model_device(props.name, props.multi_processor_count)
    flush = torch.empty(256 * 1024 * 1024, dtype=torch.uint8, device="cuda")
    print(f"Measured on {props.name}, beside the throughput model's estimate for {device.name} "
          "(model, not a measurement).")
    print(f"{'shape':47} {'us/call':>9} {'TFLOPS':>8} {'%peak':>6} {'GB/s':>8} {'%peak':>6} "
          f"{'model us':>9} {'measured/model':>14}")
    out = []
    for p in problems(batch=128, length=4096):
        call, _ = attention_call(ops, decode_op, p, *make_inputs(p, "cuda"))
        prediction = model.predict(device, loops[p.operator, p.cache][p.causal], p.seqlens, p.seqlen_q,
                                   p.num_heads, p.causal)
        r = measured_row(p, time_call(call, flush, repeats, warmup), device, prediction)
        out.append(r)
        print(f"{p.label:47} {r['measured_us']:9.1f} {r['measured_tflops']:8.1f} "
              f"{100 * r['measured_tflops'] / PEAK_TFLOPS:6.1f} {r['measured_gbs']:8.0f} "
              f"{100 * r['measured_gbs'] / (PEAK_TBPS * 1e3):6.1f} {r['estimate_us']:9.1f} "
              f"{r['measured_over_estimate']:14.3f}")
    json_out.write_text(json.dumps(out, indent=1) + "\n")
    print(f"Measured rows beside the model's: {json_out}")


class Traffic(typing.NamedTuple):
    """Bytes of one call: what the emulator counted and what the problem needs."""
    read: int
    write: int
    keys: int  # every needed key byte once (in the cache's format): the HBM minimum
    tiles: int  # 64-row query tiles per sequence; L2 serves every key byte once per tile
    query: int  # the query once
    accum: int  # split partial rows and their LSE, written by the main kernel, read by the combine
    query_rereads: int  # the query tile again for every split of a sequence after its first
    output: int  # output rows and LSE

    @property
    def hbm_min(self) -> int:
        return self.keys + self.query

    @property
    def l2_min(self) -> int:
        return self.tiles * self.keys + self.query + self.accum

    @property
    def rest(self) -> int:
        return self.read - self.l2_min - self.query_rereads


def traffic(p: Problem, num_splits: torch.Tensor, read: int, write: int) -> Traffic:
    rows = p.seqlen_q * p.num_heads
    splits = (num_splits[1:] - num_splits[:-1]).tolist()
    return Traffic(read, write, sum(p.seqlens) * model.CACHE_ROW_BYTES[p.cache], math.ceil(rows / 64),
                   len(p.seqlens) * rows * D * 2,
                   sum(s for s in splits if s > 1) * rows * (DV * 4 + 4), sum(s - 1 for s in splits) * rows * D * 2,
                   len(p.seqlens) * rows * (DV * 2 + 4))


def split_pattern(seqlens: tuple[int, ...], rows: int, sm_count: int) -> tuple[dict[int, float], int]:
    """Fraction of the sequences by their number of splits, and the number of partitions."""
    import dapple_mla.emulated as emulated

    emulated.set_device(9, 0, sm_count)
    metadata, num_splits = emulated.ops.get_mla_metadata(torch.tensor(seqlens, dtype=torch.int32), rows, 1)
    counts = collections.Counter((num_splits[1:] - num_splits[:-1]).tolist())
    return {s: n / len(seqlens) for s, n in sorted(counts.items())}, metadata.shape[0]


def reduced_shape(length: int, batch: int, seqlen_q: int, num_heads: int, sm_count: int,
                  min_batch: int = 4, max_batch: int = 16) -> tuple[int, int]:
    """(batch, SM count) of the smallest emulated batch whose sequences split as the full shape's
    do (the closest fractions of sequences with 1, 2, ... splits; then the closest number of
    partitions per sequence)."""
    rows = seqlen_q * num_heads
    tiles = math.ceil(rows / 64)
    full, full_partitions = split_pattern((length,) * batch, rows, sm_count)
    best = None
    for b in range(min_batch, max_batch + 1):
        for partitions in range(1, b + 2):
            pattern, _ = split_pattern((length,) * b, rows, partitions * tiles)
            distance = sum(abs(full.get(k, 0) - pattern.get(k, 0)) for k in set(full) | set(pattern))
            key = (round(distance, 9), abs(partitions / b - full_partitions / batch))
            if best is None or key < best[0]:
                best = (key, b, partitions * tiles)
    return best[1], best[2]


def traffic_table(length: int) -> None:
    import dapple_mla.emulated as emulated

    mb = 1e6
    print("Global-memory traffic of one attention call (main + combine kernel) on the emulated device, MB.")
    print("The standard shapes at a reduced batch, on an SM count that splits the sequences as the full")
    print("shape on 132 SMs does. Minima: HBM reads every needed key byte once per call and the query")
    print("once; L2-to-SM reads every key byte once per 64-row query tile, the query once, and the")
    print("split partial rows the combine kernel reads back. Above that minimum the kernels read the")
    print("query tile again for every split of a sequence after its first (q re-rd), and 'rest': words")
    print("every warp of a block loads alike (plan row, key length, page-table entry, split offsets),")
    print("one transaction per warp, as the emulator counts them. FP8 caches: 'vs bf16' is the read")
    print("over the bf16 call's read with its key bytes replaced by the FP8 ones (the goal: at most 1.03).")
    print(f"{'shape':30} {'cache':>14} {'batch':>5} {'SMs':>4} {'splits/seq':>12} {'read':>7} {'HBM min':>7} "
          f"{'L2 min':>7} {'q re-rd':>7} {'rest':>7} {'rd/L2':>6} {'write':>7} {'min wr':>7} {'vs bf16':>7}")
    decode_op = getattr(torch.ops, emulated.EXT_NAMESPACE).mla_decode_with_kvcache
    for label, seqlens, s_q, h in model.STANDARD:
        batch, sm_count = reduced_shape(length, len(seqlens), s_q, h, 132)
        pattern, _ = split_pattern((length,) * batch, s_q * h, sm_count)
        full, _ = split_pattern(seqlens, s_q * h, 132)
        splits = "/".join(f"{pattern.get(k, 0):.2f}" for k in sorted(full))
        bf16 = None
        for cache in model.CACHE_ROW_BYTES:
            p = Problem("fixed", (length,) * batch, s_q, h, False, cache, "mla_decode_with_kvcache")
            emulated.set_device(9, 0, sm_count)
            call, num_splits = attention_call(emulated.ops, decode_op, p, *make_inputs(p, "cpu"))
            emulated.reset_traffic()
            call()
            if emulated.synchronize() != 0:
                sys.exit(f"emulated launch failed: {emulated.last_diagnostic()}")
            t = traffic(p, num_splits, *emulated.traffic())
            bf16 = bf16 or t
            versus = t.read / (bf16.read - bf16.tiles * bf16.keys + t.tiles * t.keys)
            print(f"{label:30} {cache:>14} {batch:5} {sm_count:4} {splits:>12} {t.read / mb:7.2f} "
                  f"{t.hbm_min / mb:7.2f} {t.l2_min / mb:7.2f} {t.query_rereads / mb:7.2f} {t.rest / mb:7.2f} "
                  f"{t.read / t.l2_min:6.3f} {t.write / mb:7.2f} {(t.output + t.accum) / mb:7.2f} "
                  f"{'-' if cache == 'bf16' else f'{versus:.4f}':>7}")
        print(f"{'':30} {'':>14} {'full':>5} {132:4} {'/'.join(f'{full[k]:.2f}' for k in sorted(full)):>12}"
              f"   (fractions of sequences with {', '.join(str(k) for k in sorted(full))} splits)")
    emulated.set_device()


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build-dir", type=Path, default=Path("build/main"))
    parser.add_argument("--repeats", type=int, default=30)
    parser.add_argument("--warmup", type=int, default=5)
    parser.add_argument("--emulated-length", type=int, default=4096)
    parser.add_argument("--json-out", type=Path, help="where a GPU run writes its rows (default: BUILD_DIR/bench.json)")
    args = parser.parse_args()

    if torch.cuda.is_available() and torch.cuda.get_device_capability() == (9, 0):
        gpu_table(args.repeats, args.warmup, args.build_dir, args.json_out or args.build_dir / "bench.json")
        return
    print("No Hopper GPU: static kernel report, throughput model and emulated traffic instead of timings.\n")
    report = Path(__file__).resolve().parent / "report.py"
    subprocess.run([sys.executable, str(report), str(args.build_dir)], check=True)
    print("Throughput model of the attention call (model, not a measurement):\n")
    print(model.table(model.attention_binary(args.build_dir)))
    traffic_table(args.emulated_length)


if __name__ == "__main__":
    main()
