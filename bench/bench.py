"""Decoding-attention benchmark.

On a Hopper GPU: time per call of the standard decoding shapes (batch 128, key lengths 4096 and
mixed, 16-128 query heads over one key head, 1 and 2 query positions, causal and not) with CUDA
events, warm-up, cold L2 before every repeat and the median of the repeats; TFLOPS and GB/s against
the 989 TFLOPS / 3.35 TB/s peaks.

Without a GPU: the static kernel report of the real build (bench/report.py), then the global-memory
traffic of one attention call (main and combine kernel) on the emulated device for the same shapes
scaled down, against the minimum the problem needs.

    python bench/bench.py [--build-dir build/main]
"""

from __future__ import annotations

import argparse
import dataclasses
import math
import statistics
import subprocess
import sys
from pathlib import Path

import torch

D, DV, PAGE = 576, 512, 64
PEAK_TFLOPS = 989.0
PEAK_TBPS = 3.35
HEADS = (16, 32, 64, 128)
POSITIONS = (1, 2)


@dataclasses.dataclass(frozen=True)
class Problem:
    lengths: str  # "fixed" or "mixed"
    seqlens: tuple[int, ...]
    seqlen_q: int
    num_heads: int
    causal: bool

    @property
    def label(self) -> str:
        causal = "causal" if self.causal else "full"
        return f"{self.lengths:5} s_q={self.seqlen_q} h_q={self.num_heads:3} {causal}"


def problems(batch: int, length: int, seed: int = 0) -> list[Problem]:
    gen = torch.Generator().manual_seed(seed)
    # Mixed lengths: uniform in [length / 2, 3 length / 2), the same mean as the fixed ones.
    mixed = tuple(int(x) for x in torch.randint(length // 2, 3 * length // 2, (batch,), generator=gen))
    out = []
    for name, seqlens in (("fixed", (length,) * batch), ("mixed", mixed)):
        for h in HEADS:
            for s_q in POSITIONS:
                for causal in (False, True):
                    out.append(Problem(name, seqlens, s_q, h, causal))
    return out


def make_inputs(p: Problem, device: str, dtype=torch.bfloat16, seed: int = 0):
    gen = torch.Generator().manual_seed(seed)
    batch = len(p.seqlens)
    pages = [math.ceil(n / PAGE) for n in p.seqlens]
    num_pages = sum(pages)
    q = torch.randn(batch, p.seqlen_q, p.num_heads, D, generator=gen).to(dtype)
    kcache = torch.randn(num_pages, PAGE, 1, D, generator=gen).to(dtype)
    order = torch.randperm(num_pages, generator=gen).to(torch.int32)
    block_table = torch.zeros(batch, max(pages), dtype=torch.int32)
    start = 0
    for b, n in enumerate(pages):
        block_table[b, :n] = order[start : start + n]
        start += n
    seqlens_k = torch.tensor(p.seqlens, dtype=torch.int32)
    return [t.to(device) for t in (q, kcache, block_table, seqlens_k)]


def attention_call(ops, p: Problem, q, kcache, block_table, seqlens_k):
    metadata, num_splits = ops.get_mla_metadata(seqlens_k, p.seqlen_q * p.num_heads, 1)

    def call():
        return ops.mha_fwd_kvcache_mla(q, kcache, kcache[..., :DV], DV, seqlens_k, block_table,
                                       1.0 / math.sqrt(D), p.causal, metadata, num_splits)

    return call, num_splits


def flops(p: Problem) -> float:
    return 2.0 * p.seqlen_q * p.num_heads * sum(p.seqlens) * (D + DV)


def essential_bytes(p: Problem) -> int:
    """Key cache read once, query read once, output written once (the GB/s of the timing table)."""
    rows = len(p.seqlens) * p.seqlen_q * p.num_heads
    return sum(p.seqlens) * D * 2 + rows * D * 2 + rows * DV * 2


def gpu_table(repeats: int, warmup: int) -> None:
    import dapple_mla

    ops = dapple_mla.ops
    flush = torch.empty(256 * 1024 * 1024, dtype=torch.uint8, device="cuda")
    print(f"{'shape':32} {'us/call':>9} {'TFLOPS':>8} {'%peak':>6} {'GB/s':>8} {'%peak':>6}")
    for p in problems(batch=128, length=4096):
        call, _ = attention_call(ops, p, *make_inputs(p, "cuda"))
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
        t = statistics.median(times)
        tflops = flops(p) / t / 1e12
        gbps = essential_bytes(p) / t / 1e9
        print(f"{p.label:32} {t * 1e6:9.1f} {tflops:8.1f} {100 * tflops / PEAK_TFLOPS:6.1f} "
              f"{gbps:8.0f} {100 * gbps / (PEAK_TBPS * 1e3):6.1f}")


def minimum_traffic(p: Problem, num_splits: torch.Tensor) -> tuple[int, int]:
    """Bytes the problem needs at least: every key row once per 64-row tile of folded rows, the
    query once, the output and LSE once, and for every split sequence its partial rows written by the
    main kernel and read back by the combine kernel."""
    rows_per_seq = p.seqlen_q * p.num_heads
    tiles = math.ceil(rows_per_seq / 64)
    batch = len(p.seqlens)
    splits = (num_splits[1:] - num_splits[:-1]).tolist()
    slot_rows = sum(s for s in splits if s > 1) * rows_per_seq
    read = tiles * sum(p.seqlens) * D * 2 + batch * rows_per_seq * D * 2 + slot_rows * (DV * 4 + 4)
    write = batch * rows_per_seq * (DV * 2 + 4) + slot_rows * (DV * 4 + 4)
    return read, write


def traffic_table(batch: int, length: int) -> None:
    import dapple_mla.emulated as emulated

    emulated.set_device(9, 0, 132)
    mb = 1e6
    print(f"Global-memory traffic of one attention call (main + combine kernel) on the emulated device,")
    print(f"batch {batch}, key length {length}, 132 SMs; MB read / written against the minimum.")
    print("The emulator counts every thread's load: the metadata row, key lengths and split offsets that")
    print("all threads of a block read (one broadcast transaction on the GPU) count once per thread.")
    print(f"{'shape':32} {'read':>8} {'min rd':>8} {'write':>8} {'min wr':>8} {'ratio':>6}")
    for p in problems(batch=batch, length=length):
        call, num_splits = attention_call(emulated.ops, p, *make_inputs(p, "cpu"))
        emulated.reset_traffic()
        call()
        if emulated.synchronize() != 0:
            sys.exit(f"emulated launch failed: {emulated.last_diagnostic()}")
        read, write = emulated.traffic()
        min_read, min_write = minimum_traffic(p, num_splits)
        print(f"{p.label:32} {read / mb:8.2f} {min_read / mb:8.2f} {write / mb:8.2f} {min_write / mb:8.2f} "
              f"{(read + write) / (min_read + min_write):6.3f}")


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build-dir", type=Path, default=Path("build/main"))
    parser.add_argument("--repeats", type=int, default=30)
    parser.add_argument("--warmup", type=int, default=5)
    parser.add_argument("--emulated-batch", type=int, default=4)
    parser.add_argument("--emulated-length", type=int, default=512)
    args = parser.parse_args()

    if torch.cuda.is_available() and torch.cuda.get_device_capability() == (9, 0):
        gpu_table(args.repeats, args.warmup)
        return
    print("No Hopper GPU: static kernel report and emulated traffic instead of timings.\n")
    report = Path(__file__).resolve().parent / "report.py"
    subprocess.run([sys.executable, str(report), str(args.build_dir)], check=True)
    print()
    traffic_table(args.emulated_batch, args.emulated_length)


if __name__ == "__main__":
    main()
