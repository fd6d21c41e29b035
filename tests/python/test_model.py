"""The throughput model (bench/model.py): a warp's in-order issue on a small SASS fixture; over the
real build's SASS its JSON rows, estimates never faster than their bound nor beyond what HBM
achieves, the raw operator's kernel inside the windows of published decoding results on H800, the
sparse rows on the gather kernels' loops and the varlen row on the longest query length's tiles;
and the GPU benchmark's rows built from a fake timing."""

import json
import sys
from pathlib import Path

import pytest

from dapple_mla import _library

sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "bench"))
import bench  # noqa: E402
import model  # noqa: E402
import sass  # noqa: E402

BINARY = _library.library_path(_library.REAL_NAMESPACE)
needs_sass = pytest.mark.skipif(
    not BINARY.is_file() or sass.find_tool("cuobjdump") is None,
    reason=f"needs {BINARY.name} (make build) and cuobjdump (make venv)")
# A softmax-like chain: a max through a shuffle, two exponentials, a 64-bit store of both; then a
# wait for copies before a shared load and its use.
SASS = """
        Function : chain
        /*0000*/                   FMNMX R2, R0, R1, !PT ;
        /*0010*/                   FMNMX R3, R2, R4, !PT ;
        /*0020*/                   SHFL.BFLY PT, R5, R3, 0x2, 0x1f ;
        /*0030*/                   FMNMX R6, R5, R3, !PT ;
        /*0040*/                   MUFU.EX2 R7, R6 ;
        /*0050*/                   MUFU.EX2 R8, R0 ;
        /*0060*/                   STS.64 [R9+0x10], R7 ;
        /*0070*/                   DEPBAR.LE SB0, 0x0 ;
        /*0080*/                   LDS R10, [R9] ;
        /*0090*/              @P0  FADD R11, R10, R10 ;
"""
KEYS = {"device", "shape", "cache", "causal", "operator", "bound_us", "estimate_us", "estimate_gbs", "estimate_tflops",
        "limiter"}
# Published decoding results on H800 SXM5 at batch 128 and 4096 keys, and the model's window
# around them: (seqlen_q, heads_q) -> (figure, low, high).
WINDOWS = {(1, 16): ("estimate_gbs", 2500, 3100), (2, 128): ("estimate_tflops", 480, 660)}


def test_a_warp_issues_in_order_when_sources_and_pipes_are_ready():
    instructions = sass.parse_sass(SASS)["chain"]
    alu, shuffle, mufu, smem = model.ALU_LATENCY, model.SHUFFLE_LATENCY, model.MUFU_LATENCY, model.SMEM_LATENCY
    mufu_busy = model.WARP / (model.MUFU_PER_CLOCK / model.SUB_PARTITIONS)
    max_ready = 2 * alu + shuffle + alu  # two dependent maxima, the shuffle, the last maximum
    landed = 1000
    # (instructions run, when the last one issues + 1)
    for n, end in [(2, alu + 1), (4, 2 * alu + shuffle + 1), (6, max_ready + mufu_busy + 1),
                   # the store waits for the second exponential: it stores R7 and R8
                   (7, max_ready + mufu_busy + mufu + 1),
                   (10, landed + 1 + smem + 1)]:
        assert model.run(instructions[:n], 0, model.CopyGroups(landings=[landed])) == end, n


# A block's copies in two commit groups (three 16-byte copies, then one), and waits on them.
COPIES = """
        Function : copies
        /*0000*/                   LDGSTS.E.BYPASS.LTC128B.128 [R1], desc[UR4][R2.64] ;
        /*0010*/                   LDGSTS.E.BYPASS.LTC128B.128 [R1+0x10], desc[UR4][R2.64+0x10] ;
        /*0020*/                   LDGSTS.E.BYPASS.LTC128B.128 [R1+0x20], desc[UR4][R2.64+0x20] ;
        /*0030*/                   LDGDEPBAR ;
        /*0040*/                   LDGSTS.E.BYPASS.LTC128B.128 [R1+0x30], desc[UR4][R2.64+0x30] ;
        /*0050*/                   LDGDEPBAR ;
        /*0060*/                   DEPBAR.LE SB0, 0x1 ;
        /*0070*/                   DEPBAR.LE SB0, 0x0 ;
        /*0080*/                   LDGDEPBAR ;
        /*0090*/                   DEPBAR.LE SB0, 0x1 ;
"""


def test_copy_groups_land_in_issue_order_and_partial_waits_return_as_theirs_land():
    instructions = sass.parse_sass(COPIES)["copies"]
    latency = model.DRAM_LATENCY
    # (first bytes, all landed) -> when the waits return: the bytes arrive evenly, the first group
    # with three quarters of them, each group no sooner than the memory latency after its commit;
    # then all but the newest group, all, and, after a commit of no copies (an empty group that
    # retires with the others), all but it.
    for first, landed, expected in [(100, 900, [700, 900, 901, 902]),
                                    (0, 40, [3 + latency, 5 + latency, 6 + latency, 7 + latency])]:
        groups = model.CopyGroups(model.arriving_evenly(first, landed, 4 * 16))
        assert model.issue_times(instructions, 0, groups)[6:] == expected, (first, landed)
    # Groups committed before the run: a partial wait returns before the newer ones land.
    assert model.run(instructions[6:7], 0, model.CopyGroups(landings=[700, 900])) == 701


@needs_sass
@pytest.mark.parametrize("cache, landing", [("bf16", ("late", "tail")), ("fp8 packed", ("under P V",)),
                                            ("fp8 per-tensor", ("under P V",))])
def test_overlapped_loop_lands_each_part_before_its_barrier_behind_the_later_groups(cache, landing):
    # Warpgroup 1's loop from barrier 9: up to barrier 12, under its half of P V, after it up to
    # barrier 9. Copies that land as they are wait for the late part before barrier 12 and for the
    # early part in the tail; the FP8 loader, whose late part comes from registers, lands its early
    # part under P V, one group at a time. Each segment's waits never retire the groups it commits
    # itself (the next block's copies) and its last one retires every older group: the part is
    # whole before its barrier.
    path = model.kernel_loops(BINARY, cache)[False].copies.instructions
    start = next(k for k, i in enumerate(path) if model.is_named_barrier(i, "BAR.SYNC", model.OVERLAPPED_KEYS_LANDED))
    seq = path[start + 1:] + path[:start]
    late, rest = model.split_at(seq, lambda i: model.is_named_barrier(i, "BAR.ARV", model.OVERLAPPED_LATE_LANDED))
    last_mma = max(k for k, i in enumerate(rest) if i.base == "HGMMA")
    flight, tail = model.split_at(rest[last_mma + 1:], lambda i: i.opcode.startswith("WARPGROUP.DEPBAR"))
    for name, segment in [("late", late), ("under P V", flight), ("tail", tail)]:
        live = [i for i in segment if not i.never]
        # A wait for all groups (cp.async.wait_all) commits an empty group right before its wait.
        commits = sum(i.base == "LDGDEPBAR" and model.copy_wait_depth(live[min(k + 1, len(live) - 1)]) != 0
                      for k, i in enumerate(live))
        depths = [d for d in map(model.copy_wait_depth, live) if d is not None]
        assert bool(depths) == (name in landing), (name, depths)
        if not depths:
            continue
        assert depths == sorted(set(depths), reverse=True), name
        assert depths[-1] == commits, name
        if cache == "bf16":
            assert len(depths) == 1, (name, depths)
        else:
            assert len(depths) >= 3 and all(a - b <= 2 for a, b in zip(depths, depths[1:])), (name, depths)


@needs_sass
def test_overlapped_late_columns_are_refilled_under_warpgroup_1s_half_of_p_v():
    # bf16: warpgroup 1's half of P V is two commit groups, and the late columns' first rows are
    # copied once the first group has completed, before that half ends; with one group they would
    # wait for its end. FP8: the late codes are loaded into registers before that half and arrive
    # under it. Both land before the next block's score product ends, in the compute-bound shape.
    for cache, issued_under_p_v in [("bf16", True), ("fp8 packed", False), ("fp8 per-tensor", False)]:
        loops = model.kernel_loops(BINARY, cache)[False]
        _, timeline = model.block_estimate(model.DEVICES[0], loops, False, tiles=4, active_ctas=132)
        phases = {phase: (start, end) for _, phase, start, end in timeline.events}
        value = phases["P V of the previous block, second half"]
        late = phases["copies or loads of the next block, late columns (issue to landing)"]
        assert (value[0] < late[0]) == issued_under_p_v, cache
        assert late[0] < value[1] and (issued_under_p_v or late[1] < value[1]), cache
        assert late[1] - timeline.period < phases["score MMAs, early columns, then late (issue to completion)"][1], cache


@pytest.fixture(scope="module")
def rows():
    return model.rows(BINARY)


def key(row):
    return row["device"], tuple(sorted(row["shape"].items())), row["cache"], row["causal"], row["operator"]


@needs_sass
def test_one_row_per_device_shape_cache_causality_and_operator(rows):
    assert json.loads(json.dumps(rows)) == rows
    for row in rows:
        assert set(row) == KEYS
        assert set(row["shape"]) == {"batch", "seqlen_q", "heads_q", "seqlen_k"}
    expected = {(device, tuple(sorted({"batch": len(s), "seqlen_q": q, "heads_q": h, "seqlen_k": s[0]}.items())), cache,
                 causal, operator)
                for device in ("H800 SXM", "H100 SXM") for _, s, q, h in model.STANDARD
                for operator, caches in (("mha_fwd_kvcache_mla", ["bf16"]),
                                         ("mla_decode_with_kvcache", ["bf16", "fp8 packed", "fp8 per-tensor"]))
                for cache in caches for causal in (False, True)}
    # The other entries: sparse calls of topk 2048 over the packed FP8 cache, one varlen call.
    for device in ("H800 SXM", "H100 SXM"):
        expected |= {(device, tuple(sorted({"batch": b, "seqlen_q": q, "heads_q": h, "seqlen_k": 2048}.items())),
                      "fp8 packed", False, "mla_decode_sparse")
                     for h in (128, 64, 16) for q in (1, 2) for b in (64, 128)}
        expected.add((device, tuple(sorted({"batch": 128, "seqlen_q": 4, "heads_q": 16, "seqlen_k": 4096}.items())),
                      "bf16", True, "mla_decode_varlen"))
    assert sorted(map(key, rows)) == sorted(expected)


@needs_sass
def test_estimates_are_never_faster_than_the_bound_nor_past_achievable_hbm(rows):
    for row in rows:
        assert row["estimate_us"] >= row["bound_us"] > 0, key(row)
        assert row["estimate_gbs"] <= 0.93 * 3350, key(row)


@needs_sass
def test_raw_operator_lands_in_the_published_windows_on_h800(rows):
    found = set()
    for row in rows:
        shape = (row["shape"]["seqlen_q"], row["shape"]["heads_q"])
        if row["device"] == "H800 SXM" and row["operator"] == "mha_fwd_kvcache_mla" and shape in WINDOWS:
            figure, low, high = WINDOWS[shape]
            assert low <= row[figure] <= high, (key(row), figure, row[figure])
            found.add(shape)
    assert found == set(WINDOWS)


@needs_sass
def test_sparse_rows_are_calls_of_the_gather_kernels_over_their_positions(rows):
    sparse = [r for r in rows if r["operator"] == "mla_decode_sparse"]
    # One call of batch x seqlen_q positions: both splittings of 128 positions give one estimate.
    by_positions = {}
    for r in sparse:
        s = r["shape"]
        by_positions.setdefault((r["device"], s["heads_q"], s["batch"] * s["seqlen_q"]), set()).add(r["estimate_us"])
    assert all(len(estimates) == 1 for estimates in by_positions.values()) and len(by_positions) == 2 * 3 * 3
    # The gather kernels' own loops, every block masked: not those of the paged FP8 kernel.
    gather = model.sparse_loops(BINARY, "fp8 packed")
    paged = model.kernel_loops(BINARY, "fp8 packed", 1)[False]
    assert gather.copies.counts != paged.copies.counts
    assert gather.register_bytes == paged.register_bytes  # 16 scale and 4 index bytes per row


@needs_sass
def test_varlen_row_runs_the_longest_query_tiles_for_every_sequence():
    # 1..4 positions of 16 heads: one query tile per sequence, its key blocks for every sequence
    # as for 4 positions each, fewer rows in and out.
    device, loops = model.DEVICES[0], model.kernel_loops(BINARY)[True]
    seqlens = (4096,) * 128
    varlen = model.predict(device, loops, seqlens, 4, 16, True, (1, 2, 3, 4) * 32).estimate_s
    uniform = {q: model.predict(device, loops, seqlens, q, 16, True).estimate_s for q in (1, 4)}
    assert uniform[1] <= varlen <= uniform[4]
    assert varlen >= 0.95 * uniform[4]


def test_estimates_use_published_rates_and_one_clock_for_the_same_silicon():
    # HBM at a fraction of peak that published kernels reach; the L2 at least as fast as a
    # published result of about 660 TFLOPS on H800 needs (5.5 TB/s); H800 and H100 SXM alike.
    assert 0.84 <= model.HBM_ACHIEVABLE <= 0.93
    assert model.L2_BYTES_PER_CLOCK * model.DATASHEET_CLOCK_HZ >= 5.5e12
    assert {device[1:] for device in model.DEVICES} == {model.DEVICES[0][1:]}


@pytest.mark.parametrize("gpu, sm_count, device", [
    ("H800", 132, "H800 SXM"),
    ("H100 80GB HBM3", 132, "H100 SXM"),
    ("H100 PCIe", 114, "H100 PCIe"),  # not an SXM part: its own SM count
])
def test_gpu_rows_from_a_fake_timing(gpu, sm_count, device):
    found = bench.model_device(gpu, sm_count)
    assert (found.name, found.sm_count) == (device, sm_count)
    estimate = model.Prediction(model.BlockCost({"chain": 1.0}), model.BlockCost({"HBM": 2.0}), None, 100e-6, 200e-6)
    for problem, seconds, operator in [
        (bench.Problem("fixed", (4096,) * 128, 1, 16, False, "bf16"), 250e-6, "mha_fwd_kvcache_mla"),
        (bench.Problem("fixed", (4096,) * 128, 2, 128, False, "bf16", "mla_decode_with_kvcache"), 400e-6,
         "mla_decode_with_kvcache"),
        (bench.Problem("mixed", (2048, 6144), 2, 128, True, "fp8 packed", "mla_decode_with_kvcache"), 50e-6,
         "mla_decode_with_kvcache"),
    ]:
        row = bench.measured_row(problem, seconds, found, estimate)
        measured = {"lengths", "measured_us", "measured_gbs", "measured_tflops", "measured_over_estimate"}
        assert set(row) == KEYS | measured
        assert (row["device"], row["operator"], row["cache"], row["lengths"]) == (device, operator, problem.cache,
                                                                                   problem.lengths)
        assert row["shape"] == {"batch": len(problem.seqlens), "seqlen_q": problem.seqlen_q,
                                "heads_q": problem.num_heads, "seqlen_k": 4096}
        assert (row["estimate_us"], row["bound_us"]) == pytest.approx((200.0, 100.0)) and row["limiter"] == "HBM"
        assert row["measured_us"] == pytest.approx(seconds * 1e6)
        assert row["measured_over_estimate"] == pytest.approx(seconds / 200e-6)
        assert row["measured_gbs"] == pytest.approx(
            model.essential_bytes(problem.seqlens, problem.seqlen_q, problem.num_heads, problem.cache) / seconds / 1e9)
        assert row["measured_tflops"] / row["estimate_tflops"] == pytest.approx(200e-6 / seconds)
