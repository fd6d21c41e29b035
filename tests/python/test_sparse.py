"""Sparse decoding (mla_decode_sparse): every query position attends to the cache slots of its own
index list, against the float64 sparse reference, over every cache format and several page sizes;
holes, repeated slots and positions of no key; output buffers; validate's refusals and the device
fault of an unvalidated index; the operator under opcheck and torch.compile; CUDA-graph capture;
the cache traffic of the gather loaders."""

from __future__ import annotations

import math

import pytest
import torch
from torch.library import opcheck
from torch.testing._internal.optests.generate_tests import ALL_TEST_UTILS

import dapple_mla
from dapple_mla import emulated, fp8
from dapple_mla.reference import mla_decode_sparse_reference
from dapple_mla.testing import HEAD_SIZE, HEAD_SIZE_V
from helpers import ext_ops, raise_device_error, sparse_inputs, SparseInputs

DV = HEAD_SIZE_V
SCALE = 0.07


def check_against_reference(inputs: SparseInputs, out, lse):
    # The keys the kernels compute with: an FP8 cache's bf16 decoding (dequantize_kv_cache).
    keys = inputs.k_cache
    if fp8.cache_format(keys) in fp8.LAYOUTS:
        keys = fp8.dequantize_kv_cache(keys.cpu(), None if inputs.k_scale is None else inputs.k_scale.cpu())
    ref_out, ref_lse = mla_decode_sparse_reference(inputs.q, keys, inputs.indices, SCALE)
    assert out.shape == ref_out.shape and out.dtype == inputs.q.dtype
    assert lse.shape == ref_lse.shape and lse.dtype == torch.float32
    u = 2.0**-8 if inputs.q.dtype == torch.bfloat16 else 2.0**-11
    largest = inputs.values.nan_to_num(0.0).abs().max().item()
    torch.testing.assert_close(out.double().cpu(), ref_out, atol=2 * u * largest, rtol=2 * u)
    # A position of no key gets exactly lse +inf; every other lse its float32 approximation.
    torch.testing.assert_close(lse.double().cpu(), ref_lse, atol=2e-4, rtol=1e-5)


def decode(inputs: SparseInputs, **kwargs):
    return dapple_mla.mla_decode_sparse(inputs.q, inputs.k_cache, inputs.indices, DV, softmax_scale=SCALE,
                                        k_scale=inputs.k_scale, **kwargs)


# (cache format, heads, positions, topk, page size, holes, repeats, positions of no key, multiprocessors).
# At 132 multiprocessors these positions split into work items of one key block; at 8, each of the
# 6 positions is one item of 5 blocks, whose later blocks refill the FP8 tile's late part from
# registers.
CASES = [
    (None, 16, 1, 37, 64, 0.0, 0, (), 132),
    (None, 64, 2, 100, 1, 0.2, 5, ((1, 0),), 132),
    (None, 128, 1, 2048, 16, 0.1, 0, (), 132),
    (None, 16, 1, 201, 8, 0.1, "pairs", (), 132),
    ("packed", 16, 2, 100, 64, 0.3, 3, ((0, 1),), 132),
    ("packed", 128, 1, 130, 128, 0.0, 0, (), 132),
    ("packed", 64, 1, 64, 1, 0.5, 2, (), 132),
    ("packed", 16, 2, 300, 16, 0.2, 0, (), 8),
    ("per_tensor", 16, 1, 200, 4, 0.1, 4, (), 132),
    ("per_tensor", 128, 2, 37, 256, 0.0, 0, ((2, 1),), 132),
    ("per_tensor", 16, 2, 300, 64, 0.2, 0, (), 8),
]


# make sanitize: the gather kernels of a bf16 and of a packed FP8 cache, holes and repeats in the latter.
SANITIZED = {0, 4}


@pytest.mark.parametrize("cache_format, num_heads, seqlen_q, topk, page_size, holes, repeats, empty, sm_count",
                         [pytest.param(*case, marks=[pytest.mark.sanitize] if i in SANITIZED else [])
                          for i, case in enumerate(CASES)])
def test_matches_the_sparse_reference(cache_format, num_heads, seqlen_q, topk, page_size, holes, repeats, empty,
                                      sm_count, device):
    if device.type == "cpu":
        emulated.set_device(9, 0, sm_count)
    inputs = sparse_inputs(3, seqlen_q, num_heads, topk, page_size, cache_format, holes=holes, repeats=repeats,
                           empty=empty, device=device)
    out, lse = decode(inputs)
    check_against_reference(inputs, out, lse)
    for b, s in empty:
        assert (out[b, s] == 0).all() and (lse[b, :, s] == math.inf).all()


def test_reference_decodes_fp8_caches_exactly():
    for cache_format in fp8.LAYOUTS:
        inputs = sparse_inputs(1, 2, 4, 30, 8, cache_format, holes=0.2, repeats=2)
        exact = fp8.dequantize_kv_cache(inputs.k_cache, inputs.k_scale, dtype=torch.float64)
        got = mla_decode_sparse_reference(inputs.q, inputs.k_cache, inputs.indices, SCALE, k_scale=inputs.k_scale)
        want = mla_decode_sparse_reference(inputs.q, exact, inputs.indices, SCALE)
        assert all(torch.equal(a, b) for a, b in zip(got, want)), cache_format


@pytest.mark.parametrize("dtype", [torch.bfloat16, torch.float16])
def test_element_caches_and_whole_blocks_of_holes(dtype, device):
    # Entries 64-127 of every list are holes: a whole key block masked between two that are not.
    inputs = sparse_inputs(2, 1, 32, 192, 32, dtype=dtype, device=device, seed=1)
    inputs.indices[..., 64:128] = -1
    out, lse = decode(inputs)
    check_against_reference(inputs, out, lse)


@pytest.mark.parametrize("seqlen_q", [1, 2])
def test_output_buffers_take_the_results(seqlen_q, device):
    inputs = sparse_inputs(2, seqlen_q, 16, 70, 8, "packed", holes=0.1, device=device)
    want_out, want_lse = decode(inputs)
    # Dense buffers, and strided views of NaN-filled storage the results reach through a copy
    # (at one position, every other lse element is a view the kernels' lse folds to but must not
    # take in place); nothing outside the views is written.
    nan = lambda *shape, dtype=torch.float32: torch.full(shape, math.nan, dtype=dtype, device=device)
    out_storage, lse_storage = nan(2, seqlen_q, 16, 2 * DV, dtype=want_out.dtype), nan(2, 16, 2 * seqlen_q)
    dense = (torch.empty_like(want_out), torch.empty_like(want_lse))
    strided = (nan(2, seqlen_q, 16, 2 * DV, dtype=want_out.dtype)[..., ::2], nan(2, seqlen_q, 16).transpose(1, 2))
    every_other = (out_storage[..., 1::2], lse_storage[..., ::2])
    for out, lse in (dense, strided, every_other):
        got = decode(inputs, out=out, lse=lse)
        assert got[0] is out and got[1] is lse
        assert torch.equal(out, want_out) and torch.equal(lse, want_lse)
    assert out_storage[..., ::2].isnan().all() and lse_storage[..., 1::2].isnan().all()
    out = torch.empty_like(want_out)
    assert torch.equal(decode(inputs, out=out)[1], want_lse) and torch.equal(out, want_out)


def test_no_position_and_no_key(device):
    inputs = sparse_inputs(2, 1, 16, 10, device=device)
    out, lse = dapple_mla.mla_decode_sparse(inputs.q[:0], inputs.k_cache, inputs.indices[:0])
    assert out.shape == (0, 1, 16, DV) and lse.shape == (0, 16, 1)
    out, lse = dapple_mla.mla_decode_sparse(inputs.q, inputs.k_cache, inputs.indices[..., :0])
    assert (out == 0).all() and (lse == math.inf).all()


# The cache of these calls holds (2 * 40 + 64) / 16 = 9 pages of 16 rows of 656 bytes: slots 0
# to 143. Each bad index: one past the cache, one below -1, the largest int32.
OUTSIDE = [(7, -2), (39, 144), (0, 2**31 - 1)]


@pytest.mark.parametrize("entry, value", OUTSIDE)
def test_validate_names_the_index_outside_the_cache(entry, value, device):
    inputs = sparse_inputs(2, 2, 16, 40, 16, "packed", device=device)
    inputs.indices[1, 0, entry] = value
    with pytest.raises(RuntimeError, match=rf"indices\[1, 0, {entry}\] = {value} is not a slot of k_cache: it holds "
                                           rf"9 pages of 16 rows, slots 0 to 143 \(-1 for no key\)"):
        decode(inputs, validate=True)
    if device.type == "cpu":
        assert emulated.launch_log() == []  # refused before the planner's launch


@pytest.mark.parametrize("memory", ["full", "hardware"])
@pytest.mark.parametrize("entry, value", OUTSIDE)
def test_an_unvalidated_index_outside_the_cache_is_a_device_fault(entry, value, memory, device):
    # The kernel reads no row of that position (none strays in hardware-like memory, where a GPU
    # reads neighbouring bytes), writes its rows as NaN and keeps the other positions' results.
    if memory == "hardware" and device.type == "cuda":
        pytest.skip("the memory mode is the emulated device's")
    inputs = sparse_inputs(2, 2, 16, 40, 16, "packed", device=device)
    clean_out, clean_lse = decode(inputs)
    inputs.indices[1, 0, entry] = value
    out, lse = torch.empty_like(clean_out), torch.empty_like(clean_lse)
    if device.type == "cpu":
        emulated.set_memory_check(memory)
    with pytest.raises(dapple_mla.DeviceFault, match=rf"^indices holds {value} at entry {entry} of query position 2 "
                                                     r"\(batch_size x seqlen_q positions in order\), which is not a slot of "
                                                     r"k_cache: it holds 9 pages of 16 rows, slots 0 to 143"):
        decode(inputs, out=out, lse=lse)
        if device.type == "cuda":
            torch.cuda.synchronize(device)
        dapple_mla.check_device(device)
    if device.type == "cpu":
        assert emulated.stray_accesses() == 0
    assert out[1, 0].isnan().all() and lse[1, :, 0].isnan().all()
    others = [(0, 0), (0, 1), (1, 1)]
    assert all(torch.equal(out[b, s], clean_out[b, s]) and torch.equal(lse[b, :, s], clean_lse[b, :, s]) for b, s in others)


def test_refusals(device):
    inputs = sparse_inputs(1, 2, 16, 40, 16, device=device)
    q, cache, indices = inputs.q, inputs.k_cache, inputs.indices
    cases = [
        (dict(indices=indices.long()), RuntimeError, "indices must have dtype torch.int32, got Long"),
        (dict(indices=indices[0]), RuntimeError, r"indices must have shape \(batch_size, seqlen_q, topk\) with "
                                                 r"\(batch_size, seqlen_q\) = \(1, 2\) of q, got shape \[2, 40\]"),
        (dict(k_cache=cache.view(-1, 48, 1, HEAD_SIZE)), RuntimeError,
         "page_block_size of k_cache must be a power of two from 1 to 256, got 48"),
        (dict(k_cache=cache.view(-1, 8, 2, HEAD_SIZE)), RuntimeError, "k_cache must have one key head"),
        (dict(k_cache=cache.half()), RuntimeError, "k_cache must have the dtype of q"),
        (dict(head_dim_v=256), RuntimeError, "head_dim_v must be 512, got 256"),
        (dict(q=q[:, :1].expand(4096, 1, 16, HEAD_SIZE), indices=indices[:, :1].expand(4096, 1, 40)), RuntimeError,
         r"mla_decode_sparse takes at most 4095 query positions \(batch_size \* seqlen_q\), got 4096 \* 1"),
        (dict(indices=indices.tolist()), TypeError, "indices must be a tensor, got list"),
        (dict(head_dim_v=512.0), TypeError, "head_dim_v must be an int"),
        (dict(validate=1), TypeError, "validate must be a bool"),
        (dict(softmax_scale=-1.0), RuntimeError, "softmax_scale must be positive and finite"),
        (dict(out=torch.empty(1, 2, 16, DV, device=device)), RuntimeError, "out must have the dtype of q"),
        (dict(lse=torch.empty(1, 2, 16, device=device)), RuntimeError,
         r"lse must have shape \(batch_size, num_heads_q, seqlen_q\) = \(1, 16, 2\)"),
        (dict(out=q[..., :DV]), RuntimeError, "out must not share memory with q"),
    ]
    cases.append((dict(indices=indices.to("meta" if device.type == "cpu" else "cpu")), RuntimeError,
                  "indices must be on the device of q"))
    for change, error, message in cases:
        args = dict(q=q, k_cache=cache, indices=indices) | change
        with pytest.raises(error, match=message):
            dapple_mla.mla_decode_sparse(**args)


OPCHECK_CASES = [(None, 2, 16, 37, 8), ("packed", 1, 64, 70, 64), ("per_tensor", 2, 16, 10, 1)]


@pytest.mark.parametrize("cache_format, seqlen_q, num_heads, topk, page_size", OPCHECK_CASES)
def test_opcheck(cache_format, seqlen_q, num_heads, topk, page_size, device):
    inputs = sparse_inputs(2, seqlen_q, num_heads, topk, page_size, cache_format, holes=0.2, device=device)
    # CPU PyTorch has no allclose for float8 tensors, which test_schema compares inputs with.
    utils = [u for u in ALL_TEST_UTILS if cache_format != "per_tensor" or u != "test_schema"]
    ops = ext_ops(device)
    args = (inputs.q, inputs.k_cache, inputs.indices, DV, SCALE, inputs.k_scale)
    opcheck(ops.mla_decode_sparse.default, (*args, True), test_utils=utils)
    out, lse = decode(inputs)
    opcheck(ops.mla_decode_sparse_out.default, (*args, False, torch.empty_like(out), torch.empty_like(lse)),
            test_utils=utils)


@pytest.mark.parametrize("dynamic", [False, True])
def test_compiled_step_matches_eager(dynamic, device):
    def step(q, k_cache, indices, k_scale):
        return dapple_mla.mla_decode_sparse(q, k_cache, indices, softmax_scale=SCALE, k_scale=k_scale,
                                            validate=True)

    torch._dynamo.reset()
    compiled = torch.compile(step, fullgraph=True, dynamic=dynamic)
    for seed, batch in enumerate((2, 3) if dynamic else (2,)):
        inputs = sparse_inputs(batch, 2, 16, 50, 16, "packed", holes=0.1, device=device, seed=seed)
        args = (inputs.q, inputs.k_cache, inputs.indices, inputs.k_scale)
        assert all(torch.equal(a, b) for a, b in zip(step(*args), compiled(*args)))


def test_no_backward(device):
    inputs = sparse_inputs(1, 1, 16, 20, device=device)
    out, _ = dapple_mla.mla_decode_sparse(inputs.q.requires_grad_(), inputs.k_cache, inputs.indices)
    with pytest.raises(RuntimeError, match="has no backward"):
        out.float().sum().backward()


def test_each_named_row_is_read_once_per_query_tile():
    """The cache traffic is one row per valid entry (a repeated slot once per entry) and query
    tile, in the cache's format; holes and the entries past topk are not read."""
    for cache_format, row_bytes in ((None, 2 * HEAD_SIZE), ("packed", 656), ("per_tensor", 576)):
        inputs = sparse_inputs(2, 2, 128, 100, 16, cache_format, holes=0.25, repeats=6)
        entries = int((inputs.indices >= 0).sum())
        emulated.reset_traffic()
        decode(inputs)
        raise_device_error(inputs.q.device)
        traffic = emulated.traffic_by_buffer()
        assert traffic["kcache"] == (2 * entries * row_bytes, 0), cache_format  # two query tiles of 64 heads


@pytest.mark.gpu
@pytest.mark.skipif(dapple_mla.testing.missing_hopper() is not None, reason=str(dapple_mla.testing.missing_hopper()))
def test_graph_replays_equal_eager_calls():
    device = torch.device("cuda")
    inputs = sparse_inputs(4, 2, 64, 300, 64, "packed", holes=0.1, device=device)

    def step():
        return decode(inputs)

    side = torch.cuda.Stream()
    side.wait_stream(torch.cuda.current_stream())
    with torch.cuda.stream(side):
        step()
    torch.cuda.current_stream().wait_stream(side)
    graph = torch.cuda.CUDAGraph()
    with torch.cuda.graph(graph):
        captured = step()
    generator = torch.Generator().manual_seed(1)
    first = inputs.indices.clone()
    for replay in range(3):
        # Other lists of the rows the cache holds, with other holes.
        indices = first.roll(replay + 1, dims=0).cpu()
        indices[torch.rand(indices.shape, generator=generator) < 0.2 * replay] = -1
        inputs.indices.copy_(indices)
        inputs.q.copy_(torch.randn(inputs.q.shape, generator=generator))
        graph.replay()
        eager = step()
        torch.cuda.synchronize()
        assert torch.equal(captured[0], eager[0]) and torch.equal(captured[1], eager[1]), replay
