"""Throughput model of one attention call on a Hopper GPU, built from the per-key-block instruction
counts of the real build's SASS (bench/report.py) and the plan the scheduler makes for the shape.
Everything it prints is a model, not a measurement.

Per key block of one CTA (one 64-row query tile, one CTA per SM) it takes the time of each
resource at its peak rate and predicts the largest:
- chain: the kernel orders score product -> softmax -> both halves of P V with barriers, so the
  tensor-core time of all the block's MMAs plus the score warp's other instructions, issued while
  the tensor cores wait, are serial;
- shared memory, MUFU, the integer pipe and instruction issue of one SM sub-partition (each runs
  one warp of each warpgroup);
- HBM and L2 reads of the key block: the CTAs of the query tiles of one sequence read the same
  blocks at about the same time, so HBM serves each block once per call and L2 once per tile.
No latency is modelled (issue one instruction per clock, MMAs at their peak rate), so the
prediction is a bound: the kernel cannot be faster than this.

    python bench/model.py [--build-dir build/main]
"""

from __future__ import annotations

import argparse
import math
import re
import sys
import typing
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
import report  # noqa: E402
import sass  # noqa: E402

# ---- Hopper SM, both devices ------------------------------------------------------------------
# Four sub-partitions per SM, each with one warp scheduler that issues one warp instruction per
# clock (architecture whitepaper).
SUB_PARTITIONS = 4
ISSUE_PER_CLOCK = 1
# Dense MMA multiply-adds per SM per clock: 4 tensor cores x 512 for f16/bf16 inputs, twice the
# previous generation's SM, and twice that for 8-bit inputs (architecture whitepaper). Checked
# against the datasheet below: 132 SMs x 2048 x 2 x 1.83 GHz = 989.4 TFLOPS.
MMA_MACS_PER_CLOCK = {"F16": 2048, "BF16": 2048, "E4M3": 4096, "E5M2": 4096}
# Shared memory: 32 banks of 4 bytes per clock (CUDA C++ Programming Guide, shared memory).
# Assumed: warpgroup MMA operand reads share this bandwidth with loads, stores and async copies.
SMEM_BYTES_PER_CLOCK = 128
# Results per SM per clock for compute capability 9.0 (CUDA C++ Programming Guide, throughput of
# native arithmetic instructions): ex2/lg2/rcp 16; 32-bit integer add, multiply-add, compare,
# logic and shift 64. FP32 add/multiply/FMA run at 128, one warp instruction per sub-partition
# per clock, which the issue rate already bounds. Assumed: the guide's integer rate applies to
# every SASS instruction of the report's 'integer' class.
MUFU_PER_CLOCK = 16
INTEGER_PER_CLOCK = 64
WARP = 32
THREADS_PER_WARPGROUP = 128


# Assumed: L2-to-SM reads of 3000 bytes per clock for the whole chip, 5.5 TB/s at 1.83 GHz; the
# datasheets give no figure. Scales with the SM clock.
L2_BYTES_PER_CLOCK = 3000


class Device(typing.NamedTuple):
    name: str
    sm_count: int
    clock_hz: float
    hbm_bytes_per_s: float

    @property
    def l2_bytes_per_s(self) -> float:
        return L2_BYTES_PER_CLOCK * self.clock_hz


def clock_from_tflops(tflops: float, sm_count: int) -> float:
    return tflops * 1e12 / (sm_count * 2 * MMA_MACS_PER_CLOCK["BF16"])


DEVICES = [
    # Datasheet: 132 SMs, 989.4 dense BF16 tensor TFLOPS (1979 with sparsity), 3.35 TB/s HBM3;
    # the clock is the one that figure implies (1.83 GHz).
    Device("H100 SXM", 132, clock_from_tflops(989.4, 132), 3.35e12),
    # Datasheet: the same SMs, tensor TFLOPS and HBM3 bandwidth (it differs in the interconnect,
    # which one call does not use). Assumed: clocks throttle under sustained load to about 865
    # dense BF16 TFLOPS (the project's hardware notes), which sets the clock (1.60 GHz).
    Device("H800 SXM", 132, clock_from_tflops(865.0, 132), 3.35e12),
]

D, DV, BLOCK_M, BLOCK_N = 576, 512, 64, 64
# Key-cache formats: bytes per cached token and key head, and the kernel that reads them.
CACHE_ROW_BYTES = {"bf16": 2 * D, "fp8 packed": 656, "fp8 per-tensor": D}
CACHE_KERNELS = {"bf16": (sass.MAIN_KERNEL, "bf16"), "fp8 packed": (sass.FP8_KERNEL, "Fp8PackedCache"),
                 "fp8 per-tensor": (sass.FP8_KERNEL, "Fp8PerTensorCache")}
# Bytes per key block read outside the asynchronous copies: the packed format's scales, which
# warpgroup 1 loads into registers (16 per row).
CACHE_REGISTER_BYTES = {"bf16": 0, "fp8 packed": BLOCK_N * 16, "fp8 per-tensor": 0}
# Blocks per work item that take the masked path of a causal kernel: the kernel's minimum of two;
# decoding shapes (at most 63 hidden keys per row) never need more.
CAUSAL_MASKED_BLOCKS = 2


class Loops(typing.NamedTuple):
    """Per-warp instruction counts per key block of one attention kernel, and the key bytes per
    block it reads besides its asynchronous copies."""
    scores: sass.IterationPath
    scores_masked: sass.IterationPath
    copies: sass.IterationPath
    register_bytes: int = 0


def kernel_loops(build_dir: Path, cache: str = "bf16") -> dict[bool, Loops]:
    """The key-block loops of the attention kernels over a cache format (bf16 queries), by causality."""
    binary = next(b for b in sass.report_binaries(build_dir) if b.suffix == ".so")
    functions = sass.sass(binary)
    family, marker = CACHE_KERNELS[cache]
    out = {}
    for mangled, name in sass.main_kernels(binary).items():
        match = re.search(r"\b(true|false)>$", name)
        if sass.family(name) != family or marker not in name or "bf16" not in name or not match:
            continue
        loops = {loop.role: loop for loop in sass.key_block_loops(functions[mangled])}
        out[match.group(1) == "true"] = Loops(loops["scores"].steady, loops["scores"].worst, loops["copies"].steady,
                                              CACHE_REGISTER_BYTES[cache])
    return out


class WorkItem(typing.NamedTuple):
    batch: int
    blocks: int
    split: bool


def plan(seqlens: tuple[int, ...], rows: int, sm_count: int) -> list[list[WorkItem]]:
    """Work items of every partition, from the scheduler itself (run on the emulated device with
    the modelled SM count)."""
    import torch
    from dapple_mla import emulated

    before = emulated.device_properties()
    emulated.set_device(9, 0, sm_count)
    try:
        lengths = torch.tensor(seqlens, dtype=torch.int32)
        metadata, num_splits = emulated.ops.get_mla_metadata(lengths, rows, 1)
    finally:
        emulated.set_device(before["major"], before["minor"], before["sm_count"])
    splits = (num_splits[1:] - num_splits[:-1]).tolist()
    partitions = []
    for begin, begin_len, end, end_len, *_ in metadata.tolist():
        items = []
        for b in range(begin, min(end, len(seqlens) - 1) + 1):
            first = begin_len // BLOCK_N if b == begin else 0
            last = math.ceil((end_len if b == end else seqlens[b]) / BLOCK_N)
            if last > first:
                items.append(WorkItem(b, last - first, splits[b] > 1))
        partitions.append(items)
    return partitions


def mma_cycles(path: sass.IterationPath) -> tuple[float, int]:
    """Tensor-core cycles of a path's MMAs (each at the slower of its math and its shared-memory
    operand reads) and the operand bytes they read from shared memory."""
    cycles, operand_bytes = 0.0, 0
    for key, n in path.counts.items():
        if not key.startswith("HGMMA."):
            continue
        _, shape, element, source = key.split(".")
        m, k_n, k = (int(x) for x in shape.split("x"))
        size = 1 if element in ("E4M3", "E5M2") else 2
        read = (k_n * k + (m * k if source == "SS" else 0)) * size
        cycles += n * max(m * k_n * k / MMA_MACS_PER_CLOCK[element], read / SMEM_BYTES_PER_CLOCK)
        operand_bytes += n * read
    return cycles, operand_bytes


class BlockCost(typing.NamedTuple):
    tensor: float  # tensor-core cycles of all the block's MMAs
    softmax: float  # issue cycles of the score warp's other instructions
    terms: dict[str, float]  # cycles per key block of one CTA, by resource

    @property
    def cycles(self) -> float:
        return max(self.terms.values())

    @property
    def bound(self) -> str:
        return max(self.terms, key=self.terms.get)


def block_cost(device: Device, scores: sass.IterationPath, copies: sass.IterationPath,
               tiles: int, active_ctas: int, register_bytes: int = 0) -> BlockCost:
    tensor_s, operands_s = mma_cycles(scores)
    tensor_c, operands_c = mma_cycles(copies)
    c = lambda key: scores.counts[key] + copies.counts[key]
    block_bytes = copies.counts["bytes.LDGSTS"] * THREADS_PER_WARPGROUP + register_bytes
    smem = operands_s + operands_c + (c("bytes.LDGSTS") + c("bytes.LDS/STS")) * THREADS_PER_WARPGROUP
    softmax = (scores.counts["total"] - scores.counts["HGMMA"]) / ISSUE_PER_CLOCK
    per_cta_clock = active_ctas * device.clock_hz
    return BlockCost(tensor_s + tensor_c, softmax, {
        "chain": tensor_s + tensor_c + softmax,
        "smem": smem / SMEM_BYTES_PER_CLOCK,
        "MUFU": c("MUFU") * WARP / (MUFU_PER_CLOCK / SUB_PARTITIONS),
        "integer": c("integer") * WARP / (INTEGER_PER_CLOCK / SUB_PARTITIONS),
        "issue": c("total") / ISSUE_PER_CLOCK,
        "HBM": block_bytes / tiles / (device.hbm_bytes_per_s / per_cta_clock),
        "L2": block_bytes / (device.l2_bytes_per_s / per_cta_clock),
    })


class Prediction(typing.NamedTuple):
    block: BlockCost  # a steady-state key block
    main_s: float
    combine_s: float

    @property
    def seconds(self) -> float:
        return self.main_s + self.combine_s


def predict(device: Device, loops: Loops, seqlens: tuple[int, ...], seqlen_q: int, num_heads: int,
            causal: bool) -> Prediction:
    rows = seqlen_q * num_heads
    tiles = math.ceil(rows / BLOCK_M)
    partitions = plan(seqlens, rows, device.sm_count)
    active = tiles * sum(1 for items in partitions if items)
    steady = block_cost(device, loops.scores, loops.copies, tiles, active, loops.register_bytes)
    masked = block_cost(device, loops.scores_masked, loops.copies, tiles, active, loops.register_bytes)
    hbm_per_cta_clock = device.hbm_bytes_per_s / (active * device.clock_hz)
    main = 0.0
    for items in partitions:
        for tile in range(tiles):
            tile_rows = min(BLOCK_M, rows - tile * BLOCK_M)
            cycles = 0.0
            for item in items:
                # Work-item start and epilogue: the query tile in, the output rows (or the float
                # partial rows and their LSE) out, at the CTA's share of HBM.
                out_bytes = tile_rows * (DV * 4 + 4 if item.split else DV * 2 + 4)
                cycles += (tile_rows * D * 2 + out_bytes) / hbm_per_cta_clock
                n_masked = min(item.blocks, CAUSAL_MASKED_BLOCKS) if causal else 0
                cycles += n_masked * masked.cycles + (item.blocks - n_masked) * steady.cycles
            main = max(main, cycles)
    split_rows = sum(1 for b in range(len(seqlens)) if any(i.batch == b and i.split for p in partitions for i in p)) * rows
    slots = sum(1 for p in partitions for i in p if i.split) * rows
    combine_bytes = slots * (DV * 4 + 4) + split_rows * (DV * 2 + 4)
    return Prediction(steady, main / device.clock_hz, combine_bytes / device.hbm_bytes_per_s)


STANDARD = [  # (label, seqlens, seqlen_q, num_heads)
    ("b=128 s_q=1 h_q=16 s_k=4096", (4096,) * 128, 1, 16),
    ("b=128 s_q=2 h_q=128 s_k=4096", (4096,) * 128, 2, 128),
]


def flops(seqlens, seqlen_q, num_heads) -> float:
    return 2.0 * seqlen_q * num_heads * sum(seqlens) * (D + DV)


def essential_bytes(seqlens, seqlen_q, num_heads, cache: str = "bf16") -> int:
    """Key cache read once, query read once, output written once (the GB/s of the timing table)."""
    rows = len(seqlens) * seqlen_q * num_heads
    return sum(seqlens) * CACHE_ROW_BYTES[cache] + rows * D * 2 + rows * DV * 2


def table(build_dir: Path) -> str:
    loops = {cache: kernel_loops(build_dir, cache) for cache in CACHE_KERNELS}
    terms = ["chain", "smem", "MUFU", "integer", "issue", "HBM", "L2"]
    header = ["model: device", "shape", "cache", "mask", "tensor", "softmax", *terms, "cycles", "bound", "us/call",
              "GB/s", "TFLOPS"]
    lines = ["| " + " | ".join(header) + " |", "|" + "---|" * len(header)]
    for device in DEVICES:
        for label, seqlens, s_q, h in STANDARD:
            for cache in CACHE_KERNELS:
                for causal in (False, True):
                    p = predict(device, loops[cache][causal], seqlens, s_q, h, causal)
                    cells = [device.name, label, cache, "causal" if causal else "full", f"{p.block.tensor:.0f}",
                             f"{p.block.softmax:.0f}", *(f"{p.block.terms[t]:.0f}" for t in terms),
                             f"{p.block.cycles:.0f}", p.block.bound, f"{p.seconds * 1e6:.1f}",
                             f"{essential_bytes(seqlens, s_q, h, cache) / p.seconds / 1e9:.0f}",
                             f"{flops(seqlens, s_q, h) / p.seconds / 1e12:.0f}"]
                    lines.append("| " + " | ".join(cells) + " |")
    note = ("Model, not a measurement. Cycles per steady-state key block of one CTA (one 64-row query "
            "tile on one SM) for each resource at its peak rate; 'chain' = 'tensor' + 'softmax' (the "
            "score warp's other instructions at one per clock), serial in this kernel; the largest "
            "term is the prediction ('bound'). Time per call adds the work-item starts and epilogues "
            "and the combine kernel; GB/s and TFLOPS as the GPU table counts them (GB/s with the "
            "cache's own bytes per token: 1152 bf16, 656 packed FP8, 576 per-tensor FP8). Constants and "
            "their sources (datasheet, programming guide, or assumed): bench/model.py.")
    return "\n".join(lines) + "\n\n" + note + "\n"


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build-dir", type=Path, default=Path("build/main"))
    parser.add_argument("--readme", type=Path, help="also write the table into this README")
    args = parser.parse_args()
    text = table(args.build_dir)
    print("Throughput model of the attention call (model, not a measurement):\n")
    print(text)
    if args.readme:
        report.update_readme(args.readme, {"model": text})


if __name__ == "__main__":
    main()
