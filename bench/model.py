"""Throughput model of one attention call on a Hopper GPU, built from the per-key-block instructions
of the real build's SASS (bench/sass.py) and the plan the scheduler makes for the shape.
Everything it prints is a model, not a measurement.

Two figures per call:
- bound: per key block of one CTA (one 64-row query tile, one CTA per SM), the time of each
  resource at its peak rate, the largest taken. No latency, so the kernel cannot be faster;
- estimate: a timeline of one key block of each warpgroup, the SASS of its loop run in order with
  the dependent latencies of its instructions (wgmma issue and completion, the softmax's chains,
  MUFU, shuffles, shared-memory loads), the barrier hand-offs between the warpgroups and the
  completion of the block's copies, against HBM at an achievable fraction of its peak and the L2
  at its measured bandwidth; per work item the dependent loads before its first block.

    python bench/model.py [--build-dir build/main] [--json] [--doc docs/performance.md]
"""

from __future__ import annotations

import argparse
import collections
import json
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
# logic and shift 64; warp shuffle 32. FP32 add/multiply/FMA run at 128, one warp instruction per
# sub-partition per clock, which the issue rate already bounds. Assumed: the guide's integer rate
# applies to every SASS instruction of the report's 'integer' class.
MUFU_PER_CLOCK = 16
INTEGER_PER_CLOCK = 64
SHUFFLE_PER_CLOCK = 32
WARP = 32
THREADS_PER_WARPGROUP = 128

# ---- latencies and achievable rates (the estimate) --------------------------------------------
# A 2024 microbenchmark study of the Hopper architecture (arXiv 2402.13499), measured on H800
# PCIe: load latencies in cycles (its Table IV): shared memory 29, L1 hit 41, global memory 479.
SMEM_LATENCY = 29
L1_LATENCY = 41
DRAM_LATENCY = 479
# The same study (its wgmma tables): m64n128k16 dense f16 with both operands in shared memory
# completes 128 cycles after issue, and sustains 729 TFLOPS on H800 PCIe, 89% of that device's
# 4096 FLOP per SM per clock. Every warpgroup MMA runs at that fraction of its peak time; what the
# measured latency holds beyond the MMA's own time (128 - 64 / 0.89 = 56 cycles) is the pipeline's
# drain, paid once per chain of MMAs before its wait returns.
MMA_EFFICIENCY = 0.89
WGMMA_LATENCY = 128
WGMMA_DRAIN = WGMMA_LATENCY - 64 * 128 * 16 / MMA_MACS_PER_CLOCK["F16"] / MMA_EFFICIENCY
# A 2024 benchmark study of thread block clusters on Hopper (HPEC 2024), on H100 PCIe: a block
# barrier (__syncthreads) completes in 14 cycles; taken for every named barrier's wake-up.
BARRIER_LATENCY = 14
# Dependent issue of fixed-latency arithmetic (FP32, integer, moves, selects, packing): 4 cycles,
# measured on an earlier generation by a 2018 microbenchmark study of its architecture
# (arXiv 1804.06826), assumed unchanged on Hopper.
ALU_LATENCY = 4
# Assumed (no Hopper figure at hand): MUFU results 18 cycles after issue; a shuffle's result
# after a shared-memory load's latency (it crosses the same crossbar).
MUFU_LATENCY = 18
SHUFFLE_LATENCY = SMEM_LATENCY
# HBM: published kernels and microbenchmarks reach 84-90% of the peak read bandwidth; a 2025
# multi-level microbenchmark study of Hopper (arXiv 2501.12084) measured 91% on H800 PCIe. The
# upper end of the kernels' range is taken.
HBM_ACHIEVABLE = 0.90
# L2 to the SMs, the whole chip: 4472 bytes per clock measured on H800 PCIe by the same 2025 study
# (8.2 TB/s at the clock below), above the 5.5 TB/s that a published decoding result of about 660
# TFLOPS on H800 SXM5 needs when every 64-row query tile reads each key block once.
L2_BYTES_PER_CLOCK = 4472
# The bound charges HBM at its datasheet peak and the L2 at this rate, the fastest published.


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


# Datasheets: 132 SMs, 989.4 dense BF16 tensor TFLOPS (1979 with sparsity), 3.35 TB/s HBM3, for
# both: the H800 SXM is the same silicon, differing in the interconnect, which one call does not
# use. The clock is the one the TFLOPS figure implies (1.83 GHz); no sustained clock under tensor
# load is published for the SXM parts, so both run at it.
DATASHEET_CLOCK_HZ = clock_from_tflops(989.4, 132)
DEVICES = [
    Device("H800 SXM", 132, DATASHEET_CLOCK_HZ, 3.35e12),
    Device("H100 SXM", 132, DATASHEET_CLOCK_HZ, 3.35e12),
]

D, DV, BLOCK_M, BLOCK_N = 576, 512, 64, 64
# Key-cache formats: bytes per cached token and key head, and the kernel that reads them.
CACHE_ROW_BYTES = {"bf16": 2 * D, "fp8 packed": 656, "fp8 per-tensor": D}
# The decode entries' kernels, all of the overlapped schedule (the FP8 kernels have no other); the
# raw operator keeps the serial one (RAW_SCHEDULE).
CACHE_KERNELS = {"bf16": (sass.MAIN_KERNEL, "bf16, 512>, kOverlapped"), "fp8 packed": (sass.FP8_KERNEL, "Fp8PackedCache"),
                 "fp8 per-tensor": (sass.FP8_KERNEL, "Fp8PerTensorCache")}
RAW_SCHEDULE = "bf16, 512>, kSerial"
# Bytes per key block read outside the asynchronous copies and the 16-byte register loads (the
# FP8 late part's codes, counted from the SASS): the packed format's scales, which warpgroup 1
# loads into registers (16 per row).
CACHE_REGISTER_BYTES = {"bf16": 0, "fp8 packed": BLOCK_N * 16, "fp8 per-tensor": 0}
# Cache page sizes (tokens per page) and the page mode of the kernel that reads them: pages of at
# least a key block hold whole blocks, smaller ones give every copied row its own page-table entry.
PAGE_SIZES = (1, 16, 64)
def page_mode(page: int) -> str:
    return "kWholeBlocks" if page >= BLOCK_N else "kRows"


# Page-table bytes per key block: one 4-byte entry per page the block touches (a page of P >= 64
# tokens serves P / 64 blocks).
def page_table_bytes(page: int) -> float:
    return 4 * BLOCK_N / page


# Blocks per work item that take the masked path of a causal kernel: the kernel's minimum of two;
# decoding shapes (at most 63 hidden keys per row) never need more.
CAUSAL_MASKED_BLOCKS = 2
# Dependent global loads before a work item's first key block can be copied: the key length, then
# the page-table entry (a CTA's first item its plan row before them).
ITEM_START_LOADS = 2
CTA_START_LOADS = 1
# The combine kernel: the split LSEs, then the partial rows they weigh, then the output row.
COMBINE_DEPENDENT_LOADS = 2
# Python-visible entries whose kernels the rows of the standard shapes model, and the caches each
# takes: the raw operator runs the serial schedule's kernel, the decode entry the others.
OPERATORS = {"mha_fwd_kvcache_mla": ("bf16",), "mla_decode_with_kvcache": tuple(CACHE_ROW_BYTES)}
RAW_OPERATOR = "mha_fwd_kvcache_mla"
# The gather-mode kernels of sparse decoding over each cache format: their index list is a page
# table of one-row pages.
SPARSE_KERNELS = {"bf16": (sass.SPARSE_KERNEL, "bf16"), "fp8 packed": (sass.SPARSE_FP8_KERNEL, "Fp8PackedCache"),
                  "fp8 per-tensor": (sass.SPARSE_FP8_KERNEL, "Fp8PerTensorCache")}


class Loops(typing.NamedTuple):
    """The key-block loops of one attention kernel: per-warp instruction counts per key block
    (sass.py's iteration paths, each with its instructions in path order) and the key bytes per
    block it reads besides its asynchronous copies."""
    scores: sass.IterationPath
    scores_masked: sass.IterationPath
    copies: sass.IterationPath
    register_bytes: float = 0

    @property
    def overlapped(self) -> bool:
        """The overlapped schedule: warpgroup 0 waits at barrier 9, not at barrier 0, per block."""
        return any(is_named_barrier(i, "BAR.SYNC", OVERLAPPED_KEYS_LANDED) for i in self.scores.instructions)


def attention_binary(build_dir: Path) -> Path:
    return next(b for b in sass.report_binaries(build_dir) if b.suffix == ".so")


def loops_of(instructions: list, cache: str, page: int) -> Loops:
    counted = {loop.role: loop for loop in sass.key_block_loops(instructions)}
    return Loops(counted["scores"].steady, counted["scores"].worst, counted["copies"].steady,
                 CACHE_REGISTER_BYTES[cache] + page_table_bytes(page))


def kernel_loops(binary: Path, cache: str = "bf16", page: int = BLOCK_N, raw: bool = False) -> dict[bool, Loops]:
    """The key-block loops of the decode entries' attention kernels (`raw`: the raw operator's) over
    a cache format (bf16 queries) in pages of `page` tokens, by causality."""
    functions = sass.sass(binary)
    family, marker = CACHE_KERNELS[cache]
    if raw:
        marker = RAW_SCHEDULE
    out = {}
    for mangled, name in sass.main_kernels(binary).items():
        match = re.search(r"\b(true|false)>$", name)
        if (sass.family(name) != family or marker not in name or "bf16" not in name or not match
                or f", {page_mode(page)}, " not in name):
            continue
        out[match.group(1) == "true"] = loops_of(functions[mangled], cache, page)
    return out


def sparse_loops(binary: Path, cache: str) -> Loops:
    """The key-block loops of the sparse decoding kernel over a cache format (bf16 queries): every
    block takes the masked path (any block can hold holes); its index list reads 4 bytes per row."""
    functions = sass.sass(binary)
    family, marker = SPARSE_KERNELS[cache]
    (mangled,) = [m for m, name in sass.main_kernels(binary).items()
                  if sass.family(name) == family and marker in name and "bf16" in name]
    return loops_of(functions[mangled], cache, 1)


class WorkItem(typing.NamedTuple):
    batch: int
    blocks: int
    split: bool


def plan(seqlens: tuple[int, ...], rows: int, sm_count: int,
         seqlens_q: tuple[int, ...] | None = None) -> list[list[WorkItem]]:
    """Work items of every partition, from the scheduler itself (run on the emulated device with
    the modelled SM count): `rows` query rows per sequence, or with `seqlens_q` (the varlen
    planner) `rows` heads per query position and seqlens_q[b] positions of sequence b."""
    import torch
    import dapple_mla
    from dapple_mla import emulated

    before = emulated.device_properties()
    emulated.set_device(9, 0, sm_count)
    try:
        lengths = torch.tensor(seqlens, dtype=torch.int32)
        if seqlens_q is None:
            metadata, num_splits = emulated.ops.get_mla_metadata(lengths, rows, 1)
        else:
            cu_seqlens_q = torch.tensor((0, *seqlens_q), dtype=torch.int32).cumsum(0, dtype=torch.int32)
            metadata, num_splits = dapple_mla.get_mla_metadata_varlen(lengths, cu_seqlens_q, rows, 1)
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


def mma_time(instr_key: str, n: int = 1) -> tuple[float, int]:
    """Tensor-core cycles at the peak rate of n MMAs of a report key (`HGMMA.64x64x16.BF16.SS`),
    each at the slower of its math and its shared-memory operand reads, and the operand bytes."""
    _, shape, element, source = instr_key.split(".")
    m, k_n, k = (int(x) for x in shape.split("x"))
    size = 1 if element in ("E4M3", "E5M2") else 2
    read = (k_n * k + (m * k if source == "SS" else 0)) * size
    return n * max(m * k_n * k / MMA_MACS_PER_CLOCK[element], read / SMEM_BYTES_PER_CLOCK), n * read


def mma_cycles(path: sass.IterationPath) -> tuple[float, int]:
    """Tensor-core cycles of a path's MMAs at the peak rate and the operand bytes they read."""
    cycles, operand_bytes = 0.0, 0
    for key, n in path.counts.items():
        if key.startswith("HGMMA."):
            c, b = mma_time(key, n)
            cycles, operand_bytes = cycles + c, operand_bytes + b
    return cycles, operand_bytes


class Shares(typing.NamedTuple):
    """Bytes per clock one CTA gets of HBM and of the L2 while every active CTA reads."""
    hbm: float
    l2: float

    def key_block(self, tiles: int) -> float:
        # The CTAs of a sequence's query tiles read the same blocks at about the same time: HBM
        # serves each block once per call, the L2 once per tile.
        return min(self.hbm * tiles, self.l2)


def shares(device: Device, active_ctas: int, hbm_fraction: float, l2_bytes_per_s: float) -> Shares:
    per_cta_clock = active_ctas * device.clock_hz
    return Shares(device.hbm_bytes_per_s * hbm_fraction / per_cta_clock, l2_bytes_per_s / per_cta_clock)


class BlockCost(typing.NamedTuple):
    terms: dict[str, float]  # cycles per key block of one CTA, by resource (or 'timeline')

    @property
    def cycles(self) -> float:
        return max(self.terms.values())

    @property
    def limiter(self) -> str:
        return max(self.terms, key=self.terms.get)


def resource_terms(scores: sass.IterationPath, copies: sass.IterationPath, block_bytes: int, tiles: int,
                   share: Shares) -> dict[str, float]:
    """Cycles per key block of every resource at its rate (HBM and L2 at the shares given)."""
    _, operands_s = mma_cycles(scores)
    _, operands_c = mma_cycles(copies)
    c = lambda key: scores.counts[key] + copies.counts[key]
    smem = operands_s + operands_c + (c("bytes.LDGSTS") + c("bytes.LDS/STS")) * THREADS_PER_WARPGROUP
    return {
        "smem": smem / SMEM_BYTES_PER_CLOCK,
        "MUFU": c("MUFU") * WARP / (MUFU_PER_CLOCK / SUB_PARTITIONS),
        "integer": c("integer") * WARP / (INTEGER_PER_CLOCK / SUB_PARTITIONS),
        "issue": c("total") / ISSUE_PER_CLOCK,
        "HBM": block_bytes / tiles / share.hbm,
        "L2": block_bytes / share.l2,
    }


def block_bound(device: Device, loops: Loops, masked: bool, tiles: int, active_ctas: int) -> BlockCost:
    """Each resource at its peak rate: the tensor cores and the score warp's other instructions
    (one per clock) serial, as the kernel orders score product, softmax and both halves of P V."""
    scores = loops.scores_masked if masked else loops.scores
    tensor = mma_cycles(scores)[0] + mma_cycles(loops.copies)[0]
    softmax = (scores.counts["total"] - scores.counts["HGMMA"]) / ISSUE_PER_CLOCK
    # The overlapped schedule runs warpgroup 1's half of P V under the softmax: warpgroup 0's own
    # products and instructions stay serial, and the tensor cores run every product.
    chain = max(tensor, mma_cycles(scores)[0] + softmax) if loops.overlapped else tensor + softmax
    share = shares(device, active_ctas, 1.0, device.l2_bytes_per_s)
    return BlockCost({"chain": chain,
                      **resource_terms(scores, loops.copies, block_bytes(loops), tiles, share)})


def block_bytes(loops: Loops) -> int:
    copied = loops.copies.counts["bytes.LDGSTS"] + loops.copies.counts["bytes.LDG.128"]
    return copied * THREADS_PER_WARPGROUP + loops.register_bytes


# ---- the timeline of one key block --------------------------------------------------------------
# One warp of each warpgroup, as one SM sub-partition runs them (each has one warp of both): the
# instructions of its loop path issue in order, one per clock, each when its source registers are
# ready and its pipe is free. The two warps meet at the barriers; their MMAs share the sub-partition's
# tensor core in the order they are issued.

VECTOR = re.compile(r"\b(U?R)(\d+)\b")
PREDICATES = re.compile(r"\b(U?P\d)\b")


def registers(op: str, width: int) -> list[str]:
    out = [p for p in PREDICATES.findall(op)]
    for kind, n in VECTOR.findall(op):
        wide = 1 if "[" in op else width
        out += [f"{kind}{int(n) + i}" for i in range(wide)]
    return out


def sources(instr) -> list[str]:
    written = sass.written(instr)
    leading = 0
    while leading < len(instr.operands) and instr.operands[leading].lstrip("!") in written:
        leading += 1
    mods = instr.opcode.split(".")[1:]
    width = 4 if "128" in mods else 2 if "64" in mods else 1
    out = registers(instr.guard, 1)
    for op in instr.operands[leading:]:
        out += registers(op, width)
    return out


def pipe(instr) -> tuple[str, float, float]:
    """(pipe, cycles it stays busy, cycles until the results are ready) of one warp instruction."""
    base = instr.base
    if base == "MUFU":
        return "MUFU", WARP / (MUFU_PER_CLOCK / SUB_PARTITIONS), MUFU_LATENCY
    if base == "SHFL":
        return "shuffle", WARP / (SHUFFLE_PER_CLOCK / SUB_PARTITIONS), SHUFFLE_LATENCY
    if base in sass.SHARED:
        # The SM's shared-memory bandwidth, a quarter per sub-partition.
        return "smem", WARP * sass.access_bytes(instr) / (SMEM_BYTES_PER_CLOCK / SUB_PARTITIONS), SMEM_LATENCY
    if base in ("LDG", "LD", "LDGSTS"):
        # An asynchronous copy writes shared memory as its bytes arrive (the timeline charges them).
        return "global", 1, L1_LATENCY
    if sass.category(instr) == "integer":
        return "integer", WARP / (INTEGER_PER_CLOCK / SUB_PARTITIONS), ALU_LATENCY
    return "alu", 1, ALU_LATENCY


class CopyGroups:
    """A warp's commit groups of asynchronous copies (cp.async.commit_group: LDGDEPBAR) and when each
    lands, in commit order. A wait on their scoreboard, DEPBAR.LE SB0, N (cp.async.wait_group N),
    returns once every group but the N most recently committed has landed. A group committed at t
    lands at landing(t, bytes), `bytes` the copy bytes issued up to its commit, and never before
    the groups committed before it; one without copies of its own retires with them."""

    def __init__(self, landing: typing.Callable[[float, int], float] = lambda t, copied: 0.0,
                 landings: typing.Sequence[float] = ()):
        self.landing = landing
        self.landings = list(landings)
        self.copied = self.committed = 0

    def commit(self, t: float) -> None:
        own = [self.landing(t, self.copied)] if self.copied > self.committed else []
        self.landings.append(max(self.landings[-1:] + own, default=t))
        self.committed = self.copied

    def wait(self, newest_pending: int) -> float:
        return max(self.landings[:max(0, len(self.landings) - newest_pending)], default=0.0)


def arriving_evenly(first_bytes: float, landed: float, total: int) -> typing.Callable[[float, int], float]:
    """The landing of copy groups whose `total` bytes reach shared memory evenly from first_bytes to
    landed, in issue order: once the bytes up to the group's commit have arrived, and no sooner than
    the memory latency after the commit."""
    return lambda t, copied: max(t + DRAM_LATENCY, first_bytes + (landed - first_bytes) * copied / max(total, 1))


def copy_wait_depth(instr) -> int | None:
    """N of a wait for the asynchronous copies, DEPBAR.LE SB0, N; None for any other instruction."""
    if instr.base != "DEPBAR" or instr.operands[:1] != ("SB0",):
        return None
    return int(instr.operands[1], 0)


def issue_times(instructions: list, start: float, copies: CopyGroups | None = None,
                load_latency: float = L1_LATENCY, ready: dict[str, float] | None = None) -> list[float]:
    """When one warp, starting at `start` with every register ready (or at its time in `ready`),
    issues each of `instructions` (their results are awaited only by the instructions that read
    them); a wait for copies returns as `copies` lands them (and the warp's commits add to them), a
    global load's result comes `load_latency` after it."""
    copies = CopyGroups() if copies is None else copies
    ready = dict(ready or {})
    free: dict[str, float] = collections.defaultdict(float)
    times = []
    t = start
    for instr in instructions:
        if instr.never:
            times.append(t)
            continue
        name, busy, latency = pipe(instr)
        latency = load_latency if name == "global" else latency
        at = max([t, free[name]] + [ready.get(r, start) for r in sources(instr)])
        depth = copy_wait_depth(instr)
        if depth is not None:
            at = max(at, copies.wait(depth))
        elif instr.base == "LDGDEPBAR":
            copies.commit(at)
        elif instr.base == "LDGSTS":
            copies.copied += sass.access_bytes(instr)
        free[name] = at + busy
        for r in sass.written(instr):
            ready[r] = at + latency
        times.append(at)
        t = at + 1
    return times


def run(instructions: list, start: float, copies: CopyGroups | None = None, load_latency: float = L1_LATENCY,
        ready: dict[str, float] | None = None) -> float:
    """One clock after the warp of `issue_times` issues the last of `instructions`."""
    times = issue_times(instructions, start, copies, load_latency, ready)
    return times[-1] + 1 if times else start


class Segments(typing.NamedTuple):
    """One warpgroup's loop path cut at its barriers and MMAs, from barrier 0 of a key block."""
    before_first: list  # after barrier 0, up to the first MMA (warpgroup 1: up to the wait for P)
    first_mmas: list  # warpgroup 0: the score MMAs; warpgroup 1: none
    after_first: list  # warpgroup 0: after the score wait, up to and with the arrival publishing P;
    # warpgroup 1: after the wait for P, up to its value MMAs
    value_mmas: list
    in_flight: list  # between the value MMAs and their wait
    tail: list  # after that wait, up to barrier 0


def is_block_barrier(instr) -> bool:
    return instr.opcode.startswith("BAR.SYNC") and instr.operands[:1] == ("0x0",)


def cut(path: list) -> Segments:
    start = next(i for i, instr in enumerate(path) if is_block_barrier(instr))
    seq = path[start + 1:] + path[:start]
    index = lambda pred, after=0: next(i for i in range(after, len(seq)) if pred(seq[i]))
    mma = lambda shared: lambda i: i.base == "HGMMA" and sass.hgmma_shape(i)[4] == shared
    wait = lambda i: i.opcode.startswith("WARPGROUP.DEPBAR")
    if any(mma(True)(i) for i in seq):  # warpgroup 0
        first = index(mma(True))
        last = max(i for i, instr in enumerate(seq) if mma(True)(instr))
        score_wait = index(wait, last)
        arrive = index(lambda i: i.opcode.startswith("BAR.ARV"), score_wait)
        v_first = index(mma(False), arrive)
        head = (seq[:first], seq[first:score_wait + 1], seq[score_wait + 1:v_first])
    else:
        p_wait = index(lambda i: i.opcode.startswith("BAR.SYNC"))
        v_first = index(mma(False), p_wait)
        head = (seq[:p_wait + 1], [], seq[p_wait + 1:v_first])
    v_last = max(i for i, instr in enumerate(seq) if mma(False)(instr))
    v_wait = index(wait, v_last)
    return Segments(*head, seq[v_first:v_last + 1], seq[v_last + 1:v_wait], seq[v_wait + 1:])


def mma_span(mmas: list) -> float:
    """Tensor-core cycles of a chain of MMAs at the measured fraction of the peak rate."""
    keys = [k for i in mmas for k in sass.instruction_counts(i) if k.startswith("HGMMA.")]
    return sum(mma_time(k)[0] for k in keys) / MMA_EFFICIENCY


class Timeline(typing.NamedTuple):
    events: list[tuple[str, str, float, float]]  # (warpgroup, phase, start, end), cycles from barrier 0
    period: float  # from one release of barrier 0 to the next


def timeline(scores: list, copies: list, copy_bytes: int, copy_rate: float, wait_for_copies: bool = True) -> Timeline:
    """One steady-state key block: warpgroup 0 runs the score product, the softmax and its half of
    P V; warpgroup 1 issues the next block's copies, waits for P and runs its half; barrier 0 starts
    the next block once both are done and the copies have landed (unless not `wait_for_copies`).
    `copy_rate`: bytes per clock the CTA's copies get."""
    s, c = cut(scores), cut(copies)
    events = []
    wake = BARRIER_LATENCY
    # Warpgroup 1: the next block's copies land after their issue and the memory latency, and no
    # sooner than the CTA's share of bandwidth delivers them. Loads issued with the copies read the
    # key page (the packed format's scales) from HBM; the others read the plan and the page table,
    # whose 128-byte lines serve 32 blocks: L1 hits. Their commit groups land in issue order as the
    # bytes arrive, and warpgroup 1's waits, before its wait for P too, return as the groups they
    # wait for have landed (the copies' issue times from a first run with free waits).
    issue = c.before_first[:-1]
    free = issue_times(issue, wake, load_latency=DRAM_LATENCY)
    copy_issue = [t for instr, t in zip(issue, free) if instr.base == "LDGSTS" and not instr.never]
    first_bytes = wake + DRAM_LATENCY
    landed = max(max(copy_issue, default=wake) + 1 + DRAM_LATENCY, wake + copy_bytes / copy_rate)
    total = sum(sass.access_bytes(i) for i in issue if i.base == "LDGSTS" and not i.never)
    groups = CopyGroups(arriving_evenly(first_bytes, landed, total)) if wait_for_copies else CopyGroups()
    issued = run(issue, wake, groups, DRAM_LATENCY)
    events.append(("1", "copies of the next block (issue to landing)", wake, landed))

    def arriving(begin: float, end: float) -> float:
        """Copy bytes written to shared memory between two times, evenly from the first to the last."""
        return copy_bytes * max(0.0, min(end, landed) - max(begin, first_bytes)) / max(landed - first_bytes, 1.0)

    # Warpgroup 0: the score product, whose operand reads share shared memory with the arriving
    # copies; its drain and wait; then the softmax up to the publication of P.
    score_start = run(s.before_first, wake)
    alone = span = mma_span(s.first_mmas)
    operands = sum(mma_time(k)[1] for i in s.first_mmas for k in sass.instruction_counts(i) if k.startswith("HGMMA."))
    for _ in range(4):
        span = max(alone, (operands + arriving(score_start, score_start + span)) / SMEM_BYTES_PER_CLOCK)
    score_done = score_start + span + WGMMA_DRAIN
    published = run(s.after_first, score_done)
    events += [("0", "score MMAs (issue to completion)", score_start, score_done),
               ("0", "softmax, rescale, publication of P", score_done, published)]
    p_ready = max(published, issued) + BARRIER_LATENCY
    loaded = run(c.after_first, p_ready, groups)
    events.append(("1", "wait for P, load P, rescale", issued, loaded))
    # Both halves of P V on the shared tensor core, in issue order: warpgroup 1's queue behind
    # warpgroup 0's when they arrive while it runs.
    end0 = max(published, score_done - WGMMA_DRAIN) + mma_span(s.value_mmas)
    end1 = max(loaded, end0) + mma_span(c.value_mmas)
    events += [("0", "P V, first half", published, end0 + WGMMA_DRAIN),
               ("1", "P V, second half", loaded, end1 + WGMMA_DRAIN)]
    flight1 = run(c.in_flight, loaded, groups)
    if c.in_flight:
        events.append(("1", "work under P V", loaded, flight1))
    done0 = run(s.in_flight + s.tail, end0 + WGMMA_DRAIN)
    done1 = run(c.tail, max(end1 + WGMMA_DRAIN, flight1), groups)
    events += [("0", "to barrier 0", end0 + WGMMA_DRAIN, done0),
               ("1", "to barrier 0", max(end1 + WGMMA_DRAIN, flight1), done1)]
    return Timeline(events, max(done0, done1))


# Barrier ids of the overlapped schedule (csrc/kernel/handoff.h).
OVERLAPPED_KEYS_LANDED, OVERLAPPED_SCORES_ISSUED, OVERLAPPED_P_READ, OVERLAPPED_LATE_LANDED = 9, 10, 11, 12


def is_named_barrier(instr, op: str, barrier: int) -> bool:
    return instr.opcode.startswith(op) and instr.operands[:1] == (hex(barrier),)


def split_at(seq: list, pred) -> tuple[list, list]:
    """The instructions before the first that satisfies pred, and those from it on."""
    i = next(i for i, instr in enumerate(seq) if pred(instr))
    return seq[:i], seq[i:]


def overlapped_timeline(scores: list, copies: list, copy_bytes: int, copy_rate: float,
                        wait_for_copies: bool = True) -> Timeline:
    """One steady-state key block n of the overlapped schedule, from the release of barrier 9:
    warpgroup 0 runs the score product (the late columns behind barrier 12), its softmax and its
    half of P V; warpgroup 1 issues block n - 1's early columns, waits for block n's late ones,
    loads block n + 1's P, issues its half of P V of that block once the score product is issued
    (it queues behind it on the tensor cores and runs during the softmax, with the work its loader
    does under it: the FP8 loader's conversion of block n - 1's early groups), and issues
    block n - 1's late columns as that half frees them (with two commit groups, the first rows
    after the first group, the others after the product), or loads them into registers after
    barrier 12 (a loader that stages them there, converting them the next block), then completes
    its early ones. The
    bytes of a block's two parts reach shared memory one part after the other at `copy_rate`, each
    from its issue plus the memory latency, and each commit group of a part lands once the bytes
    issued up to its commit have arrived, and no sooner than the memory latency after its commit;
    a register load's registers are ready once its bytes have arrived the same way. The period,
    the late groups' landings and the late registers' readiness are those of the block before (a
    fixed point). Warpgroup 1's waits (DEPBAR) retire these groups: one per part for a loader that
    only copies, one per group for the FP8 loader, which converts each group in turn."""
    sync = lambda b: lambda i: is_named_barrier(i, "BAR.SYNC", b)
    arrive = lambda b: lambda i: is_named_barrier(i, "BAR.ARV", b)
    shared_mma = lambda shared: lambda i: i.base == "HGMMA" and sass.hgmma_shape(i)[4] == shared
    wg_wait = lambda i: i.opcode.startswith("WARPGROUP.DEPBAR")
    copy = lambda i: (i.base == "LDGSTS" or sass.is_register_load(i)) and not i.never
    rotate = lambda path, pred: (lambda k: path[k + 1:] + path[:k])(next(k for k, i in enumerate(path) if pred(i)))
    # Warpgroup 0, from barrier 9.
    s = rotate(scores, sync(OVERLAPPED_KEYS_LANDED))
    s_pre, rest = split_at(s, shared_mma(True))
    s_early, rest = split_at(rest, sync(OVERLAPPED_LATE_LANDED))
    rest = rest[1:]
    score_wait = max(k for k, i in enumerate(rest) if shared_mma(True)(i))
    score_wait = next(k for k in range(score_wait, len(rest)) if wg_wait(rest[k]))
    s_late, rest = rest[:score_wait + 1], rest[score_wait + 1:]
    s_late_issue = split_at(s_late, arrive(OVERLAPPED_SCORES_ISSUED))[0]
    s_soft, rest = split_at(rest, sync(OVERLAPPED_P_READ))
    s_store, rest = split_at(rest[1:], shared_mma(False))
    s_value = [i for i in rest if shared_mma(False)(i)]
    s_tail = rest[max(k for k, i in enumerate(rest) if shared_mma(False)(i)) + 1:]
    # Warpgroup 1, from barrier 9.
    c = rotate(copies, sync(OVERLAPPED_KEYS_LANDED))
    c_early, rest = split_at(c, arrive(OVERLAPPED_LATE_LANDED))
    c_load, rest = split_at(rest, arrive(OVERLAPPED_P_READ))
    c_rescale, rest = split_at(rest, sync(OVERLAPPED_SCORES_ISSUED))
    c_issue, rest = split_at(rest[1:], shared_mma(False))
    c_value = [i for i in rest if shared_mma(False)(i)]
    rest = rest[max(k for k, i in enumerate(rest) if shared_mma(False)(i)) + 1:]
    c_flight, rest = split_at(rest, wg_wait)
    # Its half of P V in one commit group, or two (the last MMA of each carries gsb0): then the late
    # columns' first rows are copied between the wait for the first group and that for the second.
    group_ends = [k for k, i in enumerate(c_value) if "gsb0" in i.operands]
    c_first_group = c_value[:group_ends[0] + 1]
    c_between = []
    if len(group_ends) > 1:
        c_between, rest = split_at(rest[1:], wg_wait)
    c_tail = rest[1:]
    # The two parts' shares of the block's bytes, from the copies and register loads each part
    # issues: the block's bytes per byte copied.
    copied = lambda seq: sum(sass.access_bytes(i) for i in seq if copy(i))
    per_copied = copy_bytes / copied(c)
    early_bytes = per_copied * copied(c_early)
    late_in_registers = any(copy(i) for i in c_load)

    def arriving_from(begin: float):
        """The landing of a part's commit groups whose bytes arrive from `begin` at copy_rate."""
        if not wait_for_copies:
            return lambda t, issued: 0.0
        return lambda t, issued: max(t + DRAM_LATENCY, begin + issued * per_copied / copy_rate)

    def late_loads(instructions: list, start: float, begin: float) -> dict[str, float]:
        """When the registers of the late part's loads among `instructions`, run from `start`, are
        ready: their bytes arrive from `begin`."""
        landing, issued, ready = arriving_from(begin), 0, {}
        for instr, t in zip(instructions, issue_times(instructions, start)):
            if copy(instr):
                issued += sass.access_bytes(instr)
                ready.update((r, landing(t, issued)) for r in sass.written(instr))
        return ready

    def block(period: float, late_landings: list[float], late_ready: dict[str, float]):
        """The block's events given the previous block's period, its late groups' landings and
        when its late registers are ready (relative to its own release of barrier 9)."""
        wake = BARRIER_LATENCY
        # Warpgroup 1: block n - 1's early columns; block n's late ones landed a period ago.
        early_issued = run(split_at(c_early, copy)[0], wake)
        first_early = early_issued + DRAM_LATENCY
        early_done = first_early + early_bytes / copy_rate
        groups = CopyGroups(arriving_from(first_early), [t - period for t in late_landings])
        t12 = run(c_early, wake, groups, ready={r: t - period for r, t in late_ready.items()})
        early_landings = groups.landings[len(late_landings):]
        # Warpgroup 0: the early steps, barrier 12, the late steps; the arriving copies share the
        # operand reads of shared memory.
        score_start = run(s_pre, wake)
        early_end = score_start + mma_span(s_early)
        late_start = max(early_end, t12 + BARRIER_LATENCY)
        alone = late_start - score_start + mma_span(s_late)
        operands = sum(mma_time(k)[1] for i in s_early + s_late for k in sass.instruction_counts(i)
                       if k.startswith("HGMMA."))
        arriving = lambda end: early_bytes * max(0.0, min(end, early_done) - max(score_start, first_early)) / max(
            early_done - first_early, 1.0)
        span = alone
        for _ in range(4):
            span = max(alone, (operands + arriving(score_start + span)) / SMEM_BYTES_PER_CLOCK)
        score_done = score_start + span + WGMMA_DRAIN
        # Warpgroup 0 arrives at barrier 10 once the late steps are issued.
        scores_issued = run(s_late_issue, late_start)
        # Warpgroup 1 loads the previous block's P and rescales under the score product, then
        # issues its half of P V once the product is issued: it queues behind it.
        p_read = run(c_load, t12)
        if late_in_registers:
            late_issued = run(split_at(c_load, copy)[0], t12)
            late_ready = late_loads(c_load, t12, max(late_issued + DRAM_LATENCY, early_done))
        rescaled = run(c_rescale, p_read)
        loaded = run(c_issue, max(rescaled, scores_issued) + BARRIER_LATENCY)
        start1 = max(loaded, score_done - WGMMA_DRAIN)
        end1 = start1 + mma_span(c_value)
        flight1 = run(c_flight, loaded, CopyGroups(landings=early_landings))
        # The late columns: with two groups the first rows once the first is done, the others
        # after the product; their bytes arrive after the early ones'.
        between = max(start1 + mma_span(c_first_group) + WGMMA_DRAIN, flight1)
        tail1 = max(end1 + WGMMA_DRAIN, flight1)
        if late_in_registers:
            groups = CopyGroups(landings=early_landings)
        else:
            late_issued = run(split_at(c_between, copy)[0], between) if c_between else run(split_at(c_tail, copy)[0], tail1)
            groups = CopyGroups(arriving_from(max(late_issued + DRAM_LATENCY, early_done)), early_landings)
        if c_between:
            tail1 = max(tail1, run(c_between, between, groups))
        done1 = run(c_tail, tail1, groups)
        late_landings = groups.landings[len(early_landings):]
        late_done = max(late_landings + list(late_ready.values()), default=late_issued)
        # Warpgroup 0: softmax, P stored after warpgroup 1 read the last one, its half of P V
        # behind warpgroup 1's on the tensor cores.
        softmax_end = max(run(s_soft, score_done), p_read + BARRIER_LATENCY)
        published = run(s_store, softmax_end)
        start0 = max(published, end1)
        end0 = start0 + mma_span(s_value)
        done0 = run(s_tail, end0 + WGMMA_DRAIN)
        events = [("0", "score MMAs, early columns, then late (issue to completion)", score_start, score_done),
                  ("1", "copies of the next block, early columns (issue to landing)", wake, early_done),
                  ("1", "early columns issued, the block's late ones landed (FP8: converted)", wake, t12),
                  ("1", "load P of the previous block, rescale", t12, rescaled),
                  ("1", "P V of the previous block, second half", loaded, end1 + WGMMA_DRAIN),
                  *([("1", "work under P V", loaded, flight1)] if c_flight else []),
                  ("0", "softmax, rescale, P stored", score_done, published),
                  ("0", "P V, first half", published, end0 + WGMMA_DRAIN),
                  ("1", "copies or loads of the next block, late columns (issue to landing)", late_issued, late_done),
                  ("0", "to barrier 9", end0 + WGMMA_DRAIN, done0),
                  ("1", "to barrier 9", tail1, done1)]
        return (max(done0, done1), late_landings, late_ready), events

    state = 0.0, [], {}
    for _ in range(32):
        after, events = block(*state)
        if after == state:
            break
        state = after
    period = state[0]
    return Timeline(events, period)


def block_estimate(device: Device, loops: Loops, masked: bool, tiles: int,
                   active_ctas: int) -> tuple[BlockCost, Timeline]:
    """The timeline's period beside every resource at its achievable rate: 'chain' the timeline
    were the wait for the copies free, 'HBM' or 'L2' (the level that delivers the key blocks) at
    least the whole timeline, the copies at the CTA's share."""
    scores = loops.scores_masked if masked else loops.scores
    path = scores.instructions
    share = shares(device, active_ctas, HBM_ACHIEVABLE, device.l2_bytes_per_s)
    rate = share.key_block(tiles)
    run_timeline = overlapped_timeline if loops.overlapped else timeline
    full = run_timeline(path, loops.copies.instructions, block_bytes(loops), rate)
    chain = run_timeline(path, loops.copies.instructions, block_bytes(loops), rate, wait_for_copies=False)
    terms = {"chain": chain.period, **resource_terms(scores, loops.copies, block_bytes(loops), tiles, share)}
    level = "HBM" if share.hbm * tiles < share.l2 else "L2"
    terms[level] = max(terms[level], full.period)
    return BlockCost(terms), full


class Prediction(typing.NamedTuple):
    bound: BlockCost  # a steady-state key block, each resource at its peak rate
    estimate: BlockCost  # the same block's timeline beside the resources at achievable rates
    timeline: Timeline
    bound_s: float
    estimate_s: float


def predict(device: Device, loops: Loops, seqlens: tuple[int, ...], seqlen_q: int, num_heads: int,
            causal: bool, seqlens_q: tuple[int, ...] | None = None, every_block_masked: bool = False) -> Prediction:
    """One call over sequences of `seqlens` keys and `seqlen_q` query positions of `num_heads`
    rows each, or (varlen) seqlens_q[b] positions of sequence b, seqlen_q the longest: the grid
    runs seqlen_q's query tiles for every sequence, a tile past a sequence's rows its key blocks
    without stores. `every_block_masked`: the loops of the sparse kernels."""
    seq_rows = [q * num_heads for q in seqlens_q] if seqlens_q is not None else [seqlen_q * num_heads] * len(seqlens)
    tiles = math.ceil(seqlen_q * num_heads / BLOCK_M)
    partitions = plan(seqlens, num_heads if seqlens_q is not None else seqlen_q * num_heads, device.sm_count,
                      seqlens_q)
    active = tiles * sum(1 for items in partitions if items)
    bound = {m: block_bound(device, loops, m, tiles, active) for m in (False, True)}
    estimate = {m: block_estimate(device, loops, m, tiles, active) for m in (False, True)}
    peak, achievable = (shares(device, active, f, device.l2_bytes_per_s) for f in (1.0, HBM_ACHIEVABLE))
    main_bound = main_estimate = 0.0
    for items in partitions:
        for tile in range(tiles):
            cycles_bound = 0.0
            # The estimate: the CTA's plan row before its first item, its last stores after its last.
            cycles_estimate = CTA_START_LOADS * DRAM_LATENCY + DRAM_LATENCY if items else 0.0
            for item in items:
                # Work-item start and epilogue: the query tile in, the output rows (or the float
                # partial rows and their LSE) out; the estimate adds the dependent loads before the
                # first block's copies, their latency and the two barriers of the epilogue.
                tile_rows = min(BLOCK_M, max(0, seq_rows[item.batch] - tile * BLOCK_M))
                io_bytes = tile_rows * D * 2 + tile_rows * (DV * 4 + 4 if item.split else DV * 2 + 4)
                n_masked = item.blocks if every_block_masked else min(item.blocks, CAUSAL_MASKED_BLOCKS) if causal else 0
                cycles_bound += io_bytes / peak.hbm + n_masked * bound[True].cycles + \
                    (item.blocks - n_masked) * bound[False].cycles
                cycles_estimate += ((ITEM_START_LOADS + 1) * DRAM_LATENCY + io_bytes / achievable.hbm
                                    + 2 * BARRIER_LATENCY + n_masked * estimate[True][0].cycles
                                    + (item.blocks - n_masked) * estimate[False][0].cycles)
            main_bound = max(main_bound, cycles_bound)
            main_estimate = max(main_estimate, cycles_estimate)
    split = {i.batch for p in partitions for i in p if i.split}
    split_rows = sum(seq_rows[b] for b in split)
    slots = sum(seq_rows[i.batch] for p in partitions for i in p if i.split)
    combine_bytes = slots * (DV * 4 + 4) + split_rows * (DV * 2 + 4)
    combine_latency = COMBINE_DEPENDENT_LOADS * DRAM_LATENCY / device.clock_hz if combine_bytes else 0.0
    steady = every_block_masked
    return Prediction(bound[steady], estimate[steady][0], estimate[steady][1],
                      main_bound / device.clock_hz + combine_bytes / device.hbm_bytes_per_s,
                      main_estimate / device.clock_hz + combine_latency
                      + combine_bytes / (device.hbm_bytes_per_s * HBM_ACHIEVABLE))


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


def shape(seqlens, seqlen_q, num_heads) -> dict:
    """The JSON shape of a call; seqlen_k is the mean key length (every length, for fixed ones)."""
    return {"batch": len(seqlens), "seqlen_q": seqlen_q, "heads_q": num_heads,
            "seqlen_k": round(sum(seqlens) / len(seqlens))}


def row(device: Device, seqlens, seqlen_q: int, num_heads: int, cache: str, causal: bool, operator: str,
        p: Prediction) -> dict:
    """One JSON row of the model: the call, its bound and its estimate."""
    return {"device": device.name, "shape": shape(seqlens, seqlen_q, num_heads), "cache": cache, "causal": causal,
            "operator": operator, "bound_us": p.bound_s * 1e6, "estimate_us": p.estimate_s * 1e6,
            "estimate_gbs": essential_bytes(seqlens, seqlen_q, num_heads, cache) / p.estimate_s / 1e9,
            "estimate_tflops": flops(seqlens, seqlen_q, num_heads) / p.estimate_s / 1e12,
            "limiter": p.estimate.limiter}


def all_loops(binary: Path) -> dict[tuple[str, str], dict[bool, Loops]]:
    """The loops of every operator's kernels over each cache it takes, by (operator, cache)."""
    return {(operator, cache): kernel_loops(binary, cache, raw=operator == RAW_OPERATOR)
            for operator, caches in OPERATORS.items() for cache in caches}


def predictions(binary: Path):
    """(device, label, seqlens, seqlen_q, num_heads, operator, cache, causal, prediction) of the
    standard shapes."""
    loops = all_loops(binary)
    for device in DEVICES:
        for label, seqlens, s_q, h in STANDARD:
            for operator, cache in loops:
                for causal in (False, True):
                    yield (device, label, seqlens, s_q, h, operator, cache, causal,
                           predict(device, loops[operator, cache][causal], seqlens, s_q, h, causal))


def rows(binary: Path) -> list[dict]:
    """The model's JSON: a row per device, standard shape, cache format, causality and operator,
    then a row per device and call of the other entries."""
    out = [row(device, seqlens, s_q, h, cache, causal, operator, p)
           for device, _, seqlens, s_q, h, operator, cache, causal, p in predictions(binary)]
    return out + [entry_row(device, e, p) for device, e, p in entry_predictions(binary)]


class Entry(typing.NamedTuple):
    """A call of one of the other entries, as its kernels see it: `seqlens` keys and `seqlens_q`
    query positions per sequence of their batch. `shape` is the call's own (batch, seqlen_q, heads_q,
    seqlen_k); `read_bytes` the bytes its GB/s counts."""
    operator: str
    label: str
    shape: dict
    seqlens: tuple[int, ...]
    seqlens_q: tuple[int, ...]
    num_heads: int
    cache: str
    causal: bool
    read_bytes: int

    @property
    def flops(self) -> float:
        return 2.0 * self.num_heads * sum(q * k for q, k in zip(self.seqlens_q, self.seqlens)) * (D + DV)


SPARSE_TOPK = 2048


def sparse_entry(batch: int, seqlen_q: int, num_heads: int, cache: str = "fp8 packed",
                 topk: int = SPARSE_TOPK) -> Entry:
    """A sparse decoding call: the kernels' batch is one sequence of topk keys per query position,
    and its GB/s counts every named cache row once (each 64-head query tile reads it again, from
    the L2 when the tiles run together)."""
    positions = batch * seqlen_q
    return Entry("mla_decode_sparse", f"b={batch} s_q={seqlen_q} h_q={num_heads} topk={topk}",
                 {"batch": batch, "seqlen_q": seqlen_q, "heads_q": num_heads, "seqlen_k": topk},
                 (topk,) * positions, (1,) * positions, num_heads, cache, False,
                 positions * topk * CACHE_ROW_BYTES[cache])


def varlen_entry(seqlens_q: tuple[int, ...], seqlen_k: int, num_heads: int, cache: str = "bf16",
                 causal: bool = True) -> Entry:
    """A varlen call of fixed key lengths; its shape's seqlen_q is the longest query length (the
    grid's), its GB/s counts the key cache, queries and outputs once."""
    rows = sum(seqlens_q) * num_heads
    mix = "..".join(str(q) for q in sorted({min(seqlens_q), max(seqlens_q)}))
    return Entry("mla_decode_varlen", f"b={len(seqlens_q)} s_q={mix} h_q={num_heads} s_k={seqlen_k}",
                 {"batch": len(seqlens_q), "seqlen_q": max(seqlens_q), "heads_q": num_heads, "seqlen_k": seqlen_k},
                 (seqlen_k,) * len(seqlens_q), tuple(seqlens_q), num_heads, cache, causal,
                 len(seqlens_q) * seqlen_k * CACHE_ROW_BYTES[cache] + rows * D * 2 + rows * DV * 2)


ENTRIES = [sparse_entry(b, s_q, h) for h in (128, 64, 16) for s_q in (1, 2) for b in (64, 128)] + [
    varlen_entry((1, 2, 3, 4) * 32, 4096, 16)]


def entry_predictions(binary: Path):
    """(device, entry, prediction) of the other entries' calls."""
    sparse = {cache: sparse_loops(binary, cache) for cache in {e.cache for e in ENTRIES if e.operator == "mla_decode_sparse"}}
    dense = all_loops(binary)
    for device in DEVICES:
        for e in ENTRIES:
            if e.operator == "mla_decode_sparse":
                p = predict(device, sparse[e.cache], e.seqlens, 1, e.num_heads, False, every_block_masked=True)
            else:
                # A varlen call runs the decode entry's paged kernels.
                p = predict(device, dense["mla_decode_with_kvcache", e.cache][e.causal], e.seqlens, max(e.seqlens_q),
                            e.num_heads, e.causal,
                            e.seqlens_q)
            yield device, e, p


def entry_row(device: Device, e: Entry, p: Prediction) -> dict:
    return {"device": device.name, "shape": e.shape, "cache": e.cache, "causal": e.causal, "operator": e.operator,
            "bound_us": p.bound_s * 1e6, "estimate_us": p.estimate_s * 1e6,
            "estimate_gbs": e.read_bytes / p.estimate_s / 1e9, "estimate_tflops": e.flops / p.estimate_s / 1e12,
            "limiter": p.estimate.limiter}


def markdown(header: list[str], lines: list[list]) -> str:
    return "\n".join(["| " + " | ".join(header) + " |", "|" + "---|" * len(header)]
                     + ["| " + " | ".join(str(c) for c in cells) + " |" for cells in lines])


def table(binary: Path) -> str:
    bound_terms = ["chain", "smem", "MUFU", "integer", "issue", "HBM", "L2"]
    header = ["model: device", "entry", "shape", "cache", "mask", *(f"bound {t}" for t in bound_terms), "bound cycles",
              "bound limiter", "estimate chain", "estimate cycles", "estimate limiter", "bound us", "estimate us",
              "estimate GB/s", "estimate TFLOPS"]
    # Devices of the same SMs, clock and HBM share their rows.
    names = collections.defaultdict(list)
    for device in DEVICES:
        names[device[1:]].append(device.name)
    lines = []
    for device, label, seqlens, s_q, h, operator, cache, causal, p in predictions(binary):
        if names[device[1:]][0] != device.name:
            continue
        lines.append([", ".join(names[device[1:]]), f"`{operator}`", label, cache, "causal" if causal else "full",
                      *(f"{p.bound.terms[t]:.0f}" for t in bound_terms), f"{p.bound.cycles:.0f}", p.bound.limiter,
                      f"{p.estimate.terms['chain']:.0f}", f"{p.estimate.cycles:.0f}", p.estimate.limiter,
                      f"{p.bound_s * 1e6:.1f}", f"{p.estimate_s * 1e6:.1f}",
                      f"{essential_bytes(seqlens, s_q, h, cache) / p.estimate_s / 1e9:.0f}",
                      f"{flops(seqlens, s_q, h) / p.estimate_s / 1e12:.0f}"])
    note = ("Model, not a measurement. Cycles per steady-state key block of one CTA (one 64-row query tile on "
            "one SM). The raw operator runs the serial schedule's kernel, the decode entry the overlapped "
            "schedule's over every cache. Bound: each resource at its peak rate, "
            "'chain' = all MMAs and the score warp's other instructions at one per clock, serial in the serial "
            "schedule (in the overlapped one the larger of the score warp's own products and instructions and "
            "all MMAs); HBM at its datasheet peak. Estimate: the "
            "timeline of the block (below) without waiting for copies ('estimate chain'), and with the copies "
            "at the CTA's share of HBM at 90% of peak or of the L2 at its measured rate (under the level that "
            "delivers them), beside the other resources; the largest is the estimate's limiter. Time per call "
            "adds the work-item starts (the estimate: their dependent loads and latencies), epilogues and the "
            "combine kernel; GB/s and TFLOPS as the GPU table counts them (GB/s with the cache's own bytes per "
            "token: 1152 bf16, 656 packed FP8, 576 per-tensor FP8). Constants and their sources: bench/model.py.")
    return markdown(header, lines) + "\n\n" + note + "\n"


def entry_table(binary: Path) -> str:
    """The calls of the sparse and varlen entries, devices of the same SMs, clock and HBM on one row."""
    names = collections.defaultdict(list)
    for device in DEVICES:
        names[device[1:]].append(device.name)
    lines = []
    for device, e, p in entry_predictions(binary):
        if names[device[1:]][0] != device.name:
            continue
        mask = "causal" if e.causal else "index list" if e.operator == "mla_decode_sparse" else "full"
        lines.append([", ".join(names[device[1:]]), f"`{e.operator}`", e.label, e.cache, mask, f"{p.bound.cycles:.0f}", p.bound.limiter,
                      f"{p.estimate.terms['chain']:.0f}", f"{p.estimate.cycles:.0f}", p.estimate.limiter,
                      f"{p.bound_s * 1e6:.1f}", f"{p.estimate_s * 1e6:.1f}", f"{e.read_bytes / p.estimate_s / 1e9:.0f}",
                      f"{e.flops / p.estimate_s / 1e12:.0f}"])
    note = ("Model, not a measurement: the same bound and estimate as above for the calls of the sparse and "
            "varlen entries. A sparse call runs the gather-mode kernels over batch × s_q positions, each one "
            "sequence of topk keys with h_q query rows, every key block on the masked path; its GB/s counts "
            "each named cache row once (656 bytes packed FP8), its TFLOPS 2 × h_q × positions × topk × (576 + "
            "512). The varlen call (query lengths 1, 2, 3, 4 in turn) runs the grid's query tiles of the "
            "longest length for every sequence, on the plan of the varlen planner; GB/s and TFLOPS as in the "
            "table above, over the call's query rows.")
    header = ["model: device", "entry", "shape", "cache", "mask", "bound cycles", "bound limiter", "estimate chain",
              "estimate cycles", "estimate limiter", "bound us", "estimate us", "estimate GB/s", "estimate TFLOPS"]
    return markdown(header, lines) + "\n\n" + note + "\n"


def page_size_table(binary: Path) -> str:
    """The memory-bound shape on the first device over caches of each page size, non-causal."""
    device = DEVICES[0]
    label, seqlens, s_q, h = STANDARD[0]
    lines = []
    for cache in ("bf16", "fp8 packed"):
        estimates = {}
        for page in PAGE_SIZES:
            loops = kernel_loops(binary, cache, page)[False]
            p = predict(device, loops, seqlens, s_q, h, False)
            estimates[page] = p.estimate_s
            lines.append([device.name, label, cache, page, f"`{page_mode(page)}`", loops.copies.counts["total"],
                          f"{p.estimate.cycles:.0f}", p.estimate.limiter, f"{p.estimate_s * 1e6:.1f}",
                          f"{essential_bytes(seqlens, s_q, h, cache) / p.estimate_s / 1e9:.0f}"])
        for line in lines[-len(PAGE_SIZES):]:
            line.append(f"{estimates[line[3]] / estimates[BLOCK_N]:.3f}")
    note = (f"Model, not a measurement: the memory-bound shape over caches of 1, 16 and 64 tokens per page. "
            "Pages of 64 tokens or more hold whole key blocks (`kWholeBlocks` kernels); smaller pages give each "
            "row warpgroup 1 copies its own page-table entry, read one block ahead (`kRows` kernels, the same "
            "loop for every page size below 64). 'copies per block': warpgroup 1's instructions per warp per "
            "key block; the estimate adds the page-table entries of each block (4 bytes per page it touches) to "
            "its bytes.")
    header = ["model: device", "shape", "cache", "page size", "kernel", "copies per block", "estimate cycles",
              "estimate limiter", "estimate us", "estimate GB/s", "estimate / page size 64"]
    return markdown(header, lines) + "\n\n" + note + "\n"


def timeline_table(binary: Path) -> str:
    """The timeline of a steady-state key block of the bf16 kernels of both schedules and of the
    decode entry's packed FP8 kernel (full) on the first device, for each standard shape."""
    loops = all_loops(binary)
    device = DEVICES[0]
    lines = []
    for operator, cache in [(operator, "bf16") for operator in OPERATORS] + [("mla_decode_with_kvcache", "fp8 packed")]:
        kernel_loops_of = loops[operator, cache][False]
        barrier = "barrier 9" if kernel_loops_of.overlapped else "barrier 0"
        for label, seqlens, s_q, h in STANDARD:
            p = predict(device, kernel_loops_of, seqlens, s_q, h, False)
            for wg, phase, start, end in sorted(p.timeline.events, key=lambda e: (e[2], e[0])):
                lines.append([f"`{operator}`", label, cache, wg, phase, f"{start:.0f}", f"{end:.0f}"])
            lines.append([f"`{operator}`", label, cache, "-", f"next release of {barrier}", f"{p.timeline.period:.0f}", ""])
    note = (f"Model, not a measurement: {device.name}, bf16 and packed FP8 caches, cycles from the release of the "
            "barrier that starts a key block (barrier 0 in the raw operator's serial schedule, barrier 9 in the "
            "decode entry's overlapped one). Each warpgroup is one warp of its sub-partition running the SASS of "
            "its loop path in order, each instruction issued when its sources are ready and its pipe is free. The "
            "FP8 kernel's warpgroup 1 converts the second row pass of the block's late columns from registers "
            "before barrier 12, loads the next block's late columns into registers, converts its early columns "
            "under its half of P V ('work under P V') and the first row pass of its late ones after it.")
    return markdown(["model: entry", "shape", "cache", "warpgroup", "phase", "start", "end"], lines) + "\n\n" + note + "\n"


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build-dir", type=Path, default=Path("build/main"))
    parser.add_argument("--json", action="store_true", help="print the rows as one JSON list instead")
    parser.add_argument("--doc", type=Path, help="also write the tables into this file (docs/performance.md)")
    args = parser.parse_args()
    binary = attention_binary(args.build_dir)
    if args.json:
        print(json.dumps(rows(binary), indent=1))
        return
    text = table(binary) + "\n" + entry_table(binary) + "\n" + page_size_table(binary) + "\n" + timeline_table(binary)
    print("Throughput model of the attention call (model, not a measurement):\n")
    print(text)
    if args.doc:
        report.update_document(args.doc, {"model": text})


if __name__ == "__main__":
    main()
