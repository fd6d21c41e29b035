"""Decoding steps of per-sequence query lengths: results against the float64 reference for query
length patterns, causal or not, over every cache format, with NaN in every unread cache row and page;
agreement with the uniform step; the plan check of the kernels, validate's messages, the kernel's
fault for a max_seqlen_q too small; output buffers, torch.compile with a dynamic total_q, opcheck."""

import math

import pytest
import torch
from torch.library import opcheck

import dapple_mla
from dapple_mla import emulated, varlen
from dapple_mla.reference import gather_keys, mla_decode_varlen_reference
from dapple_mla.testing import max_errors, paged_inputs
from helpers import ext_ops, finish, launched_kernels, varlen_inputs

SCALE = 0.06

VARLEN_PLAN = (r"^tile_scheduler_metadata does not match cache_seqlens and cu_seqlens_q: .*get_mla_metadata_varlen "
               r"again")
UNIFORM_PLAN = r"^tile_scheduler_metadata does not match cache_seqlens: the plan was made for other lengths"
OFFSETS = (r"cu_seqlens_q must start at 0, not decrease, end at most at the 6 query rows of q and give no sequence "
           r"more than max_seqlen_q = \d rows; fix cu_seqlens_q or max_seqlen_q")


def plan(q, k_cache, seqlens, cu):
    return dapple_mla.get_mla_metadata_varlen(seqlens, cu, q.shape[1], k_cache.shape[2])


def step(q, k_cache, block_table, seqlens, cu, max_seqlen_q, metadata, splits, causal=True, k_scale=None, **kwargs):
    return dapple_mla.mla_decode_varlen(q, k_cache, block_table, seqlens, cu, max_seqlen_q, 512, metadata, splits,
                                        softmax_scale=SCALE, causal=causal, k_scale=k_scale, **kwargs)


def reference(q, k_cache, block_table, seqlens, cu, causal, k_scale):
    return mla_decode_varlen_reference(q.cpu(), k_cache.cpu(), block_table.cpu(), seqlens.cpu(), cu.cpu(), SCALE,
                                       causal, k_scale=None if k_scale is None else k_scale.cpu())


PATTERNS = {  # key lengths, query lengths
    "all zero": ([100, 64, 1], [0, 0, 0]),
    "all one": ([130, 1, 64], [1, 1, 1]),
    "mixed up to the limit": ([300, 65, 7, 200], [3, 1, 5, 2]),
    "zero-length between others": ([90, 40, 129, 0, 70], [2, 0, 5, 0, 1]),
    "empty caches": ([0, 3, 0], [2, 4, 1]),
}
FORMATS = {  # cache_format, query dtype, num_heads_k
    "bf16": (None, torch.bfloat16, 1),
    "packed FP8": ("packed", torch.bfloat16, 1),
    "per-tensor FP8": ("per_tensor", torch.bfloat16, 1),
}


def check_against_reference(device, seqlens, q_lens, causal, cache_format=None, dtype=torch.bfloat16, num_heads_k=1):
    q, k_cache, block_table, cache_seqlens, cu, k_scale = varlen_inputs(
        seqlens, q_lens, num_heads_k=num_heads_k, cache_format=cache_format, dtype=dtype, device=device)
    metadata, splits = plan(q, k_cache, cache_seqlens, cu)
    out, lse = step(q, k_cache, block_table, cache_seqlens, cu, max(q_lens), metadata, splits, causal=causal,
                    k_scale=k_scale)
    finish(device)
    assert out.shape == (q.shape[0], 16, 512) and lse.shape == (16, q.shape[0])
    if cache_format is not None:
        # The kernels compute with the bf16 tile of each decoded key: the bf16 step over the decoded
        # cache (its unread rows NaN as well) gives the same bits, and is what the reference checks.
        k_cache, k_scale = dapple_mla.dequantize_kv_cache(k_cache, k_scale), None
        want = step(q, k_cache, block_table, cache_seqlens, cu, max(q_lens), metadata, splits, causal=causal)
        assert torch.equal(out, want[0]) and torch.equal(lse, want[1])
    ref_out, ref_lse = reference(q, k_cache, block_table, cache_seqlens, cu, causal, k_scale)
    values = torch.cat([gather_keys(k_cache.cpu(), block_table.cpu(), b, n, None if k_scale is None else k_scale.cpu())
                        [..., :512].reshape(-1) for b, n in enumerate(seqlens)] + [torch.zeros(1, dtype=torch.float64)])
    out_error, lse_error, ok = max_errors(dtype, out.cpu(), lse.cpu(), ref_out, ref_lse, values)
    assert ok, (out_error, lse_error)


@pytest.mark.parametrize("causal", [True, False], ids=["causal", "full"])
@pytest.mark.parametrize("cache_format, dtype, num_heads_k", FORMATS.values(), ids=FORMATS)
@pytest.mark.parametrize("pattern", PATTERNS)
def test_matches_the_reference(pattern, cache_format, dtype, num_heads_k, causal, device):
    check_against_reference(device, *PATTERNS[pattern], causal, cache_format, dtype, num_heads_k)


@pytest.mark.parametrize("seqlens, q_lens, dtype, num_heads_k", [
    ([200, 33, 64], [4, 1, 3], torch.float16, 1),
    ([150, 70], [3, 2], torch.bfloat16, 2),
], ids=["fp16", "two key heads"])
def test_matches_the_reference_fp16_and_grouped_heads(seqlens, q_lens, dtype, num_heads_k, device):
    check_against_reference(device, seqlens, q_lens, True, None, dtype, num_heads_k)


def test_equal_lengths_match_the_uniform_step(device):
    """Every sequence with 3 query rows: the varlen step is the uniform step of seqlen_q 3, to the
    bf16 rounding of their differently split sums."""
    seqlens, num_heads = [700, 90, 260], 16
    inputs = paged_inputs(seqlens, 3, num_heads, device=device)
    q_uniform, k_cache, block_table, cache_seqlens = inputs[:4]
    metadata, splits = dapple_mla.get_mla_metadata(cache_seqlens, 3 * num_heads, 1)
    uniform_out, uniform_lse = dapple_mla.mla_decode_with_kvcache(q_uniform, k_cache, block_table, cache_seqlens, 512,
                                                                  metadata, splits, softmax_scale=SCALE, causal=True)
    q = q_uniform.reshape(-1, num_heads, 576)
    cu = torch.arange(0, 10, 3, dtype=torch.int32, device=device)
    out, lse = step(q, k_cache, block_table, cache_seqlens, cu, 3, *plan(q, k_cache, cache_seqlens, cu))
    torch.testing.assert_close(out, uniform_out.reshape(-1, num_heads, 512), atol=2e-2, rtol=2**-7)
    torch.testing.assert_close(lse, uniform_lse.permute(1, 0, 2).reshape(num_heads, -1), atol=1e-5, rtol=1e-5)


@pytest.mark.sanitize  # the varlen planner and attention, and the combine of split sequences
def test_split_sequences_match_the_reference(device):
    """Long sequences on a device of many partitions split over several of them; the combine
    merges each sequence's rows, none past them."""
    seqlens, q_lens = [2000, 1500, 64], [5, 0, 4]
    q, k_cache, block_table, cache_seqlens, cu, _ = varlen_inputs(seqlens, q_lens, device=device)
    metadata, splits = plan(q, k_cache, cache_seqlens, cu)
    counts = (splits[1:] - splits[:-1]).tolist()
    assert counts[0] > 1 and counts[1] == 1, counts  # the zero-row sequence costs nothing
    check_against_reference(device, seqlens, q_lens, True)


def tile_work(metadata, lengths, weights):
    """Each plan row's work: its sequences' key blocks plus the fixed cost of 5, times their query
    tiles."""
    work = []
    for first, first_token, last, last_token in metadata[:, :4].tolist():
        work.append(sum(weights[b] * ((last_token if b == last else lengths[b]) - (first_token if b == first else 0)
                                      + 5 * 64) / 64 for b in range(first, min(last, len(lengths) - 1) + 1)))
    return work


@pytest.mark.parametrize("q_lens", [[8, 1, 1], [1, 0, 4], [5, 2, 1, 8, 8, 3]])
def test_the_plan_balances_query_rows_times_keys(q_lens):
    """The planner weighs a sequence's key blocks by its query tiles (64 folded rows): every
    partition gets the same tile-weighted work, to within the planner's slack (a weighted fixed
    cost) and the pieces' rounding to whole blocks, where the uniform plan of the same lengths
    leaves partitions with far more."""
    emulated.set_device(9, 0, 8)
    lengths = [40000 - 3000 * b for b in range(len(q_lens))]
    weights = [-(-n * 16 // 64) for n in q_lens]
    offsets = torch.tensor([0, *q_lens], dtype=torch.int32).cumsum(0, dtype=torch.int32)
    seqlens = torch.tensor(lengths, dtype=torch.int32)
    metadata = dapple_mla.get_mla_metadata_varlen(seqlens, offsets, 16, 1)[0]
    work = tile_work(metadata, lengths, weights)
    mean = sum(weights[b] * (lengths[b] / 64 + 5) for b in range(len(lengths))) / 8
    assert max(work) <= mean + 2 * max(weights) * 6, (work, mean)
    uniform = tile_work(dapple_mla.get_mla_metadata(seqlens, 16, 1)[0], lengths, weights)
    assert max(uniform) > 1.2 * mean, (uniform, mean)


# ---- plan check ------------------------------------------------------------------------------

def fault_case(device, name):
    """Runs the step of fault `name`, which a kernel must find, into out= and lse= buffers; returns them."""
    q, k_cache, block_table, cache_seqlens, cu, _ = varlen_inputs([200, 70, 130], [2, 1, 3], device=device)
    out = torch.zeros(6, 16, 512, dtype=q.dtype, device=device)
    lse = torch.zeros(16, 6, device=device)
    if name == "uniform entry, varlen plan":
        q1, k1, bt1, seqlens1 = paged_inputs([200, 70, 130], 1, 16, device=device)[:4]
        cu1 = torch.arange(4, dtype=torch.int32, device=device)
        out, lse = out.view(3, 2, 16, 512)[:, 0], lse.view(16, 3, 2)[..., 0].permute(1, 0)
        dapple_mla.mla_decode_with_kvcache(q1, k1, bt1, seqlens1, 512, *plan(q1[:, 0], k1, seqlens1, cu1),
                                           out=out[:, None], lse=lse[..., None])
        return out, lse
    # One wrong sequence each: of several, the record keeps whichever block's comes first.
    offsets = {"offsets not from 0": [1, 3, 4, 6], "decreasing offsets": [0, 3, 2, 5], "offsets past q's rows": [0, 2, 3, 7]}
    if name in offsets:  # a plan of the offsets themselves: only the offset check can catch them
        cu = cu.new_tensor(offsets[name])
        step(q, k_cache, block_table, cache_seqlens, cu, 3, *plan(q, k_cache, cache_seqlens, cu), out=out, lse=lse)
        return out, lse
    if name == "max_seqlen_q too small":
        step(q, k_cache, block_table, cache_seqlens, cu, 2, *plan(q, k_cache, cache_seqlens, cu), out=out, lse=lse)
        return out, lse
    other = {
        "other offsets": lambda: plan(q, k_cache, cache_seqlens, cu.new_tensor([0, 1, 3, 6])),
        "other lengths": lambda: plan(q, k_cache, cache_seqlens.new_tensor([200, 71, 130]), cu),
        "other head grouping": lambda: dapple_mla.get_mla_metadata_varlen(cache_seqlens, cu, 32, 1),
        "uniform plan": lambda: dapple_mla.get_mla_metadata(cache_seqlens, 16, 1),
    }[name]()
    step(q, k_cache, block_table, cache_seqlens, cu, 3, *other, out=out, lse=lse)
    return out, lse


FAULTS = {
    "other offsets": VARLEN_PLAN,
    "other lengths": VARLEN_PLAN,
    "other head grouping": VARLEN_PLAN,
    "uniform plan": VARLEN_PLAN,
    "uniform entry, varlen plan": UNIFORM_PLAN,
    "max_seqlen_q too small": r"^cu_seqlens_q\[2\] = 3 and cu_seqlens_q\[3\] = 6: " + OFFSETS,
    "offsets not from 0": r"^cu_seqlens_q\[0\] = 1 and cu_seqlens_q\[1\] = 3: " + OFFSETS,
    "decreasing offsets": r"^cu_seqlens_q\[1\] = 3 and cu_seqlens_q\[2\] = 2: " + OFFSETS,
    "offsets past q's rows": r"^cu_seqlens_q\[2\] = 3 and cu_seqlens_q\[3\] = 7: " + OFFSETS,
}


@pytest.mark.parametrize("name", FAULTS)
def test_mismatched_plans_and_rows_fault(name, device):
    # Each is call-wide: every row of the call is NaN, and the device stays usable.
    results = []
    with pytest.raises(dapple_mla.DeviceFault, match=FAULTS[name]):
        results.append(fault_case(device, name))
        if device.type == "cuda":
            torch.cuda.synchronize(device)
        dapple_mla.check_device(device)
    if results:  # the call that found the fault returned (a GPU's, found by check_device)
        out, lse = results[0]
        assert out.isnan().all() and lse.isnan().all()


def test_rows_past_the_last_sequence_are_padding_that_sees_no_key(device):
    # A CUDA-graph bucket pads q: rows past cu_seqlens_q[-1] get a zero row and lse +inf, and the
    # other rows are as without the padding; validate accepts it.
    q, k_cache, block_table, seqlens, cu, _ = varlen_inputs([200, 70, 130], [2, 1, 3], device=device)
    want_out, want_lse = step(q, k_cache, block_table, seqlens, cu, 3, *plan(q, k_cache, seqlens, cu))
    padded = torch.cat([q, q[:5]])
    for validate in (False, True):
        out, lse = step(padded, k_cache, block_table, seqlens, cu, 3, *plan(padded, k_cache, seqlens, cu),
                        validate=validate)
        assert torch.equal(out[:6], want_out) and torch.equal(lse[:, :6], want_lse)
        assert (out[6:] == 0).all() and (lse[:, 6:] == math.inf).all()


# ---- validate --------------------------------------------------------------------------------

def change_offsets(offsets):
    return lambda a: {**a, "cu": a["cu"].new_tensor(offsets)}


VALIDATE_CASES = {  # change of the arguments of a step of 2, 1, 3 rows, message
    "offsets not from 0": (change_offsets([1, 3, 4, 6]), r"cu_seqlens_q\[0\] = 1 must be 0"),
    "decreasing offsets": (change_offsets([0, 4, 3, 6]),
                           r"cu_seqlens_q decreases at sequence 1: cu_seqlens_q\[1\] = 4 > cu_seqlens_q\[2\] = 3"),
    "offsets past q's rows": (change_offsets([0, 2, 3, 7]), r"cu_seqlens_q\[3\] = 7 passes the rows of q, "
                                                            r"total_q = 6"),
    "a sequence over max_seqlen_q": (lambda a: {**a, "max_seqlen_q": 2},
                                     r"sequence 2 has 3 query rows \(cu_seqlens_q\[2\] = 3 to cu_seqlens_q\[3\] = 6\), "
                                     r"more than max_seqlen_q = 2"),
    "negative key length": (lambda a: {**a, "seqlens": a["seqlens"].new_tensor([200, -1, 130])},
                            r"cache_seqlens\[1\] = -1 is negative"),
    "page outside the cache": (lambda a: {**a, "block_table": a["block_table"] + 10**6},
                               r"block_table\[0, 0\] = \d+ is not a page of k_cache"),
    "plan of other offsets": (lambda a: {**a, "plan": plan(a["q"], a["k_cache"], a["seqlens"],
                                                           a["cu"].new_tensor([0, 1, 3, 6]))},
                              r"(num_splits|tile_scheduler_metadata row) .* get_mla_metadata_varlen"),
}


@pytest.mark.parametrize("case", VALIDATE_CASES)
def test_validate_names_the_sequence_and_value(case, device):
    q, k_cache, block_table, seqlens, cu, _ = varlen_inputs([200, 70, 130], [2, 1, 3], device=device)
    a = {"q": q, "k_cache": k_cache, "block_table": block_table, "seqlens": seqlens, "cu": cu, "max_seqlen_q": 3}
    a["plan"] = plan(q, k_cache, seqlens, cu)
    change, message = VALIDATE_CASES[case]
    a = change(a)
    with pytest.raises(RuntimeError, match=message):
        step(a["q"], a["k_cache"], a["block_table"], a["seqlens"], a["cu"], a["max_seqlen_q"], *a["plan"],
             validate=True)
    finish(device)


def test_validated_plan_refuses_bad_offsets(device):
    seqlens = torch.tensor([10, 20], dtype=torch.int32, device=device)
    for offsets, message in [([0, 3, 2], "cu_seqlens_q decreases at sequence 1"), ([2, 3, 4], r"cu_seqlens_q\[0\] = 2")]:
        with pytest.raises(RuntimeError, match=message):
            dapple_mla.get_mla_metadata_varlen(seqlens, seqlens.new_tensor(offsets), 16, 1, validate=True)


OPERATOR_CASES = {  # change, message of the operator
    "q of rank 4": (lambda a: {**a, "q": a["q"][None]}, r"q must have 3 dimensions \(total_q, num_heads_q, 576\)"),
    "offsets of int64": (lambda a: {**a, "cu": a["cu"].long()}, "cu_seqlens_q must have dtype torch.int32"),
    "offsets of another batch": (lambda a: {**a, "cu": a["cu"][:-1]}, r"block_table must have shape"),
    "max_seqlen_q of 0": (lambda a: {**a, "max_seqlen_q": 0}, "max_seqlen_q must be at least 1 for q of 6 rows"),
}


@pytest.mark.parametrize("case", OPERATOR_CASES)
def test_the_operator_refuses_before_launching(case, device):
    q, k_cache, block_table, seqlens, cu, _ = varlen_inputs([200, 70, 130], [2, 1, 3], device=device)
    a = {"q": q, "cu": cu, "max_seqlen_q": 3}
    metadata, splits = plan(q, k_cache, seqlens, cu)
    a = OPERATOR_CASES[case][0](a)
    with pytest.raises(RuntimeError, match=OPERATOR_CASES[case][1]):
        step(a["q"], k_cache, block_table, seqlens, a["cu"], a["max_seqlen_q"], metadata, splits)
    assert not any("splitkv" in name for name in launched_kernels(device) or [])


def test_python_types_are_checked():
    q, k_cache, block_table, seqlens, cu, _ = varlen_inputs([20], [1])
    metadata, splits = plan(q, k_cache, seqlens, cu)
    with pytest.raises(TypeError, match="cu_seqlens_q must be a tensor"):
        dapple_mla.mla_decode_varlen(q, k_cache, block_table, seqlens, [0, 1], 1, 512, metadata, splits)
    with pytest.raises(TypeError, match="max_seqlen_q must be an int"):
        dapple_mla.mla_decode_varlen(q, k_cache, block_table, seqlens, cu, 1.0, 512, metadata, splits)
    with pytest.raises(TypeError, match="num_heads_q must be an int"):
        dapple_mla.get_mla_metadata_varlen(seqlens, cu, "16", 1)


def test_in_place_change_of_the_offsets_makes_the_plan_stale():
    q, k_cache, block_table, seqlens, cu, _ = varlen_inputs([20, 30], [1, 1])
    metadata, splits = plan(q, k_cache, seqlens, cu)
    cu[1] = 0
    with pytest.raises(dapple_mla.DeviceFault, match=VARLEN_PLAN):
        step(q, k_cache, block_table, seqlens, cu, 1, metadata, splits)


# ---- output buffers, compile, opcheck --------------------------------------------------------

# At one query row in all, the folded view of a strided lse is still a view of it, which the
# kernels must not write in place.
@pytest.mark.parametrize("seqlens, q_lens", [([300, 0, 90], [4, 2, 1]), ([90], [1])], ids=["mixed", "one row"])
def test_output_buffers_take_the_same_results(seqlens, q_lens, device):
    q, k_cache, block_table, seqlens, cu, _ = varlen_inputs(seqlens, q_lens, device=device)
    total, max_seqlen_q = sum(q_lens), max(q_lens)
    metadata, splits = plan(q, k_cache, seqlens, cu)
    out, lse = step(q, k_cache, block_table, seqlens, cu, max_seqlen_q, metadata, splits)
    dense = (torch.full_like(out, float("nan")), torch.full_like(lse, float("nan")))
    out_storage = torch.full((total, 16, 1024), float("nan"), dtype=out.dtype, device=device)
    lse_storage = torch.full((16, 2 * total), float("nan"), device=device)
    strided = (out_storage[..., ::2], lse_storage[:, 1::2])
    for buffers in (dense, strided, (dense[0].clone(), None), (None, dense[1].clone())):
        got = step(q, k_cache, block_table, seqlens, cu, max_seqlen_q, metadata, splits, out=buffers[0],
                   lse=buffers[1])
        assert torch.equal(got[0], out) and torch.equal(got[1], lse)
        assert buffers[0] is None or got[0] is buffers[0]
    assert out_storage[..., 1::2].isnan().all() and lse_storage[:, ::2].isnan().all()
    with pytest.raises(RuntimeError, match=rf"lse must have shape \(num_heads_q, total_q\) = \(16, {total}\)"):
        step(q, k_cache, block_table, seqlens, cu, max_seqlen_q, metadata, splits, out=dense[0], lse=dense[1].T)
    shared = torch.empty(16 * total + cu.numel(), dtype=torch.int32, device=device)
    with pytest.raises(RuntimeError, match="lse must not share memory with cu_seqlens_q"):
        step(q, k_cache, block_table, seqlens, shared[:cu.numel()].copy_(cu), max_seqlen_q, metadata, splits,
             out=dense[0], lse=shared.view(torch.float32)[:16 * total].view(16, total))


def test_compiled_step_with_dynamic_total_q_matches_eager(device):
    def run(q, k_cache, block_table, seqlens, cu, max_seqlen_q):
        metadata, splits = dapple_mla.get_mla_metadata_varlen(seqlens, cu, q.shape[1], k_cache.shape[2])
        return dapple_mla.mla_decode_varlen(q, k_cache, block_table, seqlens, cu, max_seqlen_q, 512, metadata, splits,
                                            softmax_scale=SCALE, causal=True)

    torch._dynamo.reset()
    compiled = torch.compile(run, fullgraph=True, dynamic=True)
    for q_lens in ([2, 0, 3], [1, 4, 1], [3, 3, 3]):
        q, k_cache, block_table, seqlens, cu, _ = varlen_inputs([100, 70, 200], q_lens, device=device)
        args = (q, k_cache, block_table, seqlens, cu, max(q_lens))
        assert all(torch.equal(a, b) for a, b in zip(run(*args), compiled(*args)))


def test_opcheck(device):
    q, k_cache, block_table, seqlens, cu, _ = varlen_inputs([100, 65], [3, 1], device=device)
    ops = ext_ops(device)
    metadata, splits = ops.get_mla_metadata_varlen(seqlens, cu, 16, 1)
    args = (q, k_cache, block_table, seqlens, cu, 3, 512, metadata, splits, SCALE, True, None)
    buffers = (q.new_empty(4, 16, 512), q.new_empty(16, 4, dtype=torch.float32))
    opcheck(ops.get_mla_metadata_varlen.default, (seqlens, cu, 16, 1))
    opcheck(varlen._validated_plan_op, (seqlens, cu, 16, 1))
    opcheck(ops.mla_decode_varlen.default, args)
    opcheck(ops.mla_decode_varlen_out.default, (*args, *buffers))
    opcheck(varlen._validated_decode_op, (*args, *buffers))
