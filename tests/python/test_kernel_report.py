"""The key-block loops of the attention kernels in the real build's SASS, as bench/sass.py finds
them: each warpgroup's loop whole (its per-block copies and MMAs), and no local-memory access in
any of them, the first sign of register spills where they cost most."""

import collections

import pytest
import sass

from dapple_mla import _library

BINARY = _library.library_path(_library.REAL_NAMESPACE)

pytestmark = [
    pytest.mark.skipif(not BINARY.is_file(), reason=f"{BINARY.name} is not built (make build)"),
    pytest.mark.skipif(sass.find_tool("cuobjdump") is None, reason="cuobjdump is not installed (make venv)"),
]


@pytest.fixture(scope="module")
def kernels():
    functions = sass.sass(BINARY)
    found = {name: functions[mangled] for mangled, name in sass.main_kernels(BINARY).items()}
    assert found, f"no {sass.MAIN_KERNEL} in {BINARY.name}"
    return found


def mma_counts(path):
    counts = collections.Counter()
    for key, n in path.counts.items():
        if key.startswith("HGMMA."):
            counts[key.split(".")[1]] += n
    return counts


# Bytes warpgroup 1 copies asynchronously or loads into registers in 16-byte pieces per 64-key
# block: the 576 bf16/fp16 channels of each row; packed FP8, the 512 codes and the 64 bf16 rotary
# channels (the scales are loaded apart); per-tensor FP8, the 576 codes.
BLOCK_COPY_BYTES = {"Fp8PackedCache": 64 * (512 + 128), "Fp8PerTensorCache": 64 * 576}


def test_each_attention_kernel_has_both_warpgroup_loops_whole(kernels):
    # Per 64-key block: warpgroup 1 moves the block in 16-byte pieces over its 128 threads and
    # multiplies half of P V; warpgroup 0 runs the 36 score steps and the other half.
    assert sorted({sass.family(name) for name in kernels}) == sorted(sass.ATTENTION_KERNELS)
    for name, instructions in kernels.items():
        loops = {loop.role: loop for loop in sass.key_block_loops(instructions)}
        assert sorted(loops) == ["copies", "scores"], name
        copies, scores = loops["copies"], loops["scores"]
        for path in (copies.steady, copies.worst, scores.steady, scores.worst):
            assert path.open_branches == 0, name
        block_bytes = next((n for f, n in BLOCK_COPY_BYTES.items() if f in name), 64 * 576 * 2)
        copied = copies.steady.counts["bytes.LDGSTS"] + copies.steady.counts["bytes.LDG.128"]
        assert copied * 128 == block_bytes, name
        assert mma_counts(copies.steady) == {"64x256x16": 4}, name
        assert mma_counts(scores.steady) == {"64x64x16": 36, "64x256x16": 4}, name
        assert scores.steady.counts["total"] <= scores.worst.counts["total"], name


# Named barriers (csrc/kernel/handoff.h) as (instruction, id): each warpgroup's key-block loop of
# each schedule, and those of the rest of the kernel, once each: the statistics (8) and, overlapped,
# the last block's P (13). An arrival on a barrier of the ring outside the loop could complete a
# round together with the last block's arrival, without the other warpgroup.
KEY_BLOCK_BARRIERS = {
    "serial": {"scores": [("BAR.ARV", 7)], "copies": [("BAR.SYNC", 7)]},
    "overlapped": {"scores": [("BAR.SYNC", 9), ("BAR.SYNC", 12), ("BAR.ARV", 10), ("BAR.SYNC", 11)],
                   "copies": [("BAR.SYNC", 9), ("BAR.ARV", 12), ("BAR.ARV", 11), ("BAR.SYNC", 10)]},
}
OTHER_BARRIERS = {"serial": [("BAR.ARV", 8), ("BAR.SYNC", 8)],
                  "overlapped": [("BAR.ARV", 8), ("BAR.ARV", 13), ("BAR.SYNC", 8), ("BAR.SYNC", 13)]}


def named_barriers(instructions):
    return [(".".join(i.opcode.split(".")[:2]), int(i.operands[0], 16)) for i in instructions
            if i.base == "BAR" and len(i.operands) == 2]


def test_each_schedule_passes_its_named_barriers_in_their_order(kernels):
    for name, instructions in kernels.items():
        schedule = "serial" if "kSerial" in name else "overlapped"
        loops = {loop.role: named_barriers(loop.steady.instructions) for loop in sass.key_block_loops(instructions)}
        assert loops == KEY_BLOCK_BARRIERS[schedule], name
        rest = collections.Counter(named_barriers(instructions))
        for ring in loops.values():
            rest -= collections.Counter(ring)
        assert sorted(rest.elements()) == OTHER_BARRIERS[schedule], name


def test_no_local_memory_in_any_key_block_loop(kernels):
    for name, instructions in kernels.items():
        for loop in sass.key_block_loops(instructions):
            assert loop.local_accesses == 0, f"{name}: warpgroup loop '{loop.role}' accesses local memory"


def test_a_spill_in_the_inner_copy_loop_is_found(kernels):
    # The last asynchronous copy of the kernel sits in warpgroup 1's per-block copy loop, a loop
    # nested in the key-block loop (the late columns' last two row passes): turn it into a spill load.
    instructions = next(f for name, f in kernels.items() if sass.family(name) == sass.MAIN_KERNEL and "kOverlapped" in name)
    last_copy = max(i for i, instr in enumerate(instructions) if instr.base == "LDGSTS")
    mutated = list(instructions)
    mutated[last_copy] = instructions[last_copy]._replace(opcode="LDL", operands=("R200", "[R1+0x28]"))
    loops = {loop.role: loop for loop in sass.key_block_loops(mutated)}
    assert loops["copies"].local_accesses == 1
    assert loops["copies"].steady.counts["LDL/STL"] == 2  # once per pass of the inner loop
    assert loops["scores"].local_accesses == 0


# A loop whose first branch (on the counter) skips a block that overwrites P0 and lands on a branch
# on the P0 of the loop's header, a comparison of the counter too: the overwrite is on the other
# side only.
SIBLING_BRANCHES = """
        Function : branches
        /*0000*/                   ISETP.GT.AND P0, PT, R0, 0x1, PT ;
        /*0010*/                   ISETP.GT.AND P4, PT, R0, 0x2, PT ;
        /*0020*/              @P4  BRA 0x50 ;
        /*0030*/                   ISETP.GE.AND P0, PT, R5, R6, PT ;
        /*0040*/                   BRA 0x70 ;
        /*0050*/             @!P0  BRA 0x70 ;
        /*0060*/                   FADD R7, R7, R7 ;
        /*0070*/                   IADD3 R0, R0, -0x1, RZ ;
        /*0080*/                   ISETP.GT.AND P1, PT, R0, R9, PT ;
        /*0090*/              @P1  BRA 0x0 ;
        /*00a0*/                   EXIT ;
"""


def test_a_branch_reads_the_predicate_its_own_paths_wrote():
    flow = sass.ControlFlow(sass.parse_sass(SIBLING_BRANCHES)["branches"])
    (loop,) = flow.all_loops()
    path = sass.iteration_path(flow, loop, False)
    assert path.open_branches == 0
    # The steady state, far from the counter's first values, does not take the first branch.
    assert [i.address for i in path.instructions] == [0x0, 0x10, 0x20, 0x30, 0x40, 0x70, 0x80, 0x90]
