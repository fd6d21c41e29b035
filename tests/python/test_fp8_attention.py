"""Decoding over FP8 caches on the emulated device and on a GPU (the device lane): a table of
shapes against the bf16 kernels on the same keys (exactly) and against the float64 reference of the
exactly decoded cache; the operator under opcheck and torch.compile; the refusals; the traffic of
the FP8 path (emulated device only)."""

from __future__ import annotations

import dataclasses
import math
import re

import pytest
import torch
from torch.library import opcheck
from torch.testing._internal.optests.generate_tests import ALL_TEST_UTILS

import dapple_mla
from dapple_mla import emulated
from dapple_mla.reference import mla_decode_reference
from dapple_mla.testing import paged_inputs
from helpers import ext_ops, finish, fp8_op, kernel_names, launched_kernels, raw_ops, Shape, tolerances, use_sm_count

D, DV, PAGE = 576, 512, 64
U = 2.0**-8  # unit roundoff of bf16


@dataclasses.dataclass(frozen=True)
class Case:
    layout: str  # "packed" or "per_tensor"
    shape: Shape


def fp8_inputs(case: Case, seed: int = 0, device: torch.device | str = "cpu"):
    """Query, FP8 cache (and k_scale), page table and lengths of the shared builder: every byte no
    call reads is NaN; strided shapes are views of padded storage."""
    shape = case.shape
    q, cache, block_table, seqlens, k_scale = paged_inputs(
        shape.seqlens, shape.seqlen_q, shape.num_heads, shape.num_heads_k, cache_format=case.layout,
        strided=shape.strided, seed=seed, device=device)
    return q, cache, k_scale, block_table, seqlens


def decode(case: Case, q, cache, k_scale, block_table, seqlens, metadata=None, splits=None):
    shape = case.shape
    use_sm_count(q.device, shape.sm_count)
    if metadata is None:
        metadata, splits = dapple_mla.get_mla_metadata(seqlens, shape.seqlen_q * shape.num_heads // shape.num_heads_k,
                                                       shape.num_heads_k)
    out, lse = dapple_mla.mla_decode_with_kvcache(q, cache, block_table, seqlens, DV, metadata, splits,
                                                  softmax_scale=1.0 / math.sqrt(D), causal=shape.causal,
                                                  k_scale=k_scale)
    finish(q.device)
    return out, lse, metadata, splits


CASES = {
    "packed_b1_len1_h1": Case("packed", Shape((1,), 1, 1)),
    "packed_page_edges_empty_causal": Case("packed", Shape((63, 64, 65, 0), 2, 16, causal=True)),
    "per_tensor_h128_empty": Case("per_tensor", Shape((200, 0, 130), 1, 128)),
    "packed_h64_causal_strided": Case("packed", Shape((300, 70), 2, 64, causal=True, strided=True)),
    "per_tensor_splits_strided": Case("per_tensor", Shape((1000, 65), 1, 16, strided=True)),
    "packed_two_heads_k_no_splits": Case("packed", Shape((130, 64), 1, 32, num_heads_k=2, sm_count=2)),
    "per_tensor_q2_causal_heads_k2": Case("per_tensor", Shape((129, 5), 2, 8, num_heads_k=2, causal=True)),
}
SANITIZED = {"packed_page_edges_empty_causal", "per_tensor_q2_causal_heads_k2"}


@pytest.mark.parametrize("name", [pytest.param(name, marks=pytest.mark.sanitize) if name in SANITIZED else name
                                  for name in CASES])
def test_matches_bf16_kernels_and_reference(name, device):
    case = CASES[name]
    shape = case.shape
    q, cache, k_scale, block_table, seqlens = fp8_inputs(case, device=device)
    out, lse, metadata, splits = decode(case, q, cache, k_scale, block_table, seqlens)
    if device.type == "cpu":
        assert kernel_names()[-2:] == ["dapple::dapple_fwd_splitkv_mla_fp8_kernel",
                                       "dapple::dapple_fwd_splitkv_mla_combine_kernel"]
    assert out.shape == (len(shape.seqlens), shape.seqlen_q, shape.num_heads, DV) and out.dtype == torch.bfloat16

    # The kernels compute with the bf16 tile of code * scale (rounded to float32, then bf16): the
    # bf16 kernels over that cache, with the same plan, give the same bits.
    keys = dapple_mla.dequantize_kv_cache(cache, k_scale)
    want_out, want_lse, _, _ = decode(case, q, keys, None, block_table, seqlens, metadata, splits)
    assert torch.equal(out, want_out) and torch.equal(lse, want_lse)
    out, lse, q, cache, keys, block_table, seqlens = (t.cpu() for t in (out, lse, q, cache, keys, block_table, seqlens))
    k_scale = None if k_scale is None else k_scale.cpu()

    # Against the exact decoding, in float64: the bf16 path's tolerances (P rounded to bf16, the
    # output rounded) plus what rounding the keys to bf16 moves. Values: at most max |V~ - V|.
    # Scores: by at most eps = scale * max |q . (K~ - K)|, which scales each softmax weight by a
    # factor within e^(+-2 eps) and shifts the LSE by at most eps.
    exact = dapple_mla.dequantize_kv_cache(cache, k_scale, dtype=torch.float64)
    ref_out, ref_lse = mla_decode_reference(q, cache, block_table, seqlens, 1.0 / math.sqrt(D),
                                            shape.causal and shape.seqlen_q > 1, k_scale=k_scale)
    lengths = seqlens.tolist()
    used = torch.cat([exact[block_table[b, :math.ceil(n / PAGE)].long()].reshape(-1, shape.num_heads_k, D)[:n]
                      for b, n in enumerate(lengths) if n]).transpose(0, 1)  # (h_k, keys, D)
    rounded = torch.cat([keys[block_table[b, :math.ceil(n / PAGE)].long()].reshape(-1, shape.num_heads_k, D)[:n]
                         for b, n in enumerate(lengths) if n]).transpose(0, 1).double()
    per_head = q.double().reshape(len(lengths), shape.seqlen_q, shape.num_heads_k, -1, D)
    eps = max(float((torch.einsum("bsgd,kd->bsgk", per_head[:, :, h], rounded[h] - used[h])).abs().max())
              for h in range(shape.num_heads_k)) / math.sqrt(D)
    value_shift = float((rounded[..., :DV] - used[..., :DV]).abs().max())
    atol, rtol = tolerances(torch.bfloat16, used[..., :DV])
    atol += value_shift + math.expm1(2 * eps) * float(used[..., :DV].abs().max())
    torch.testing.assert_close(out.double(), ref_out, atol=atol, rtol=rtol)
    torch.testing.assert_close(lse.double(), ref_lse, atol=2e-5 + eps, rtol=1e-6)


def test_traffic_is_the_bf16_calls_with_fp8_key_bytes():
    """Each 64-row query tile reads its sequences' key rows once, in the cache's format, and no row
    past a sequence's end; every other buffer is read and written as in the bf16 call; the
    per-tensor scale once per warp and work item."""
    shape = Shape((300, 1000, 65), 1, 128)
    q, k, block_table, seqlens, _ = paged_inputs(shape.seqlens, shape.seqlen_q, shape.num_heads)
    metadata, splits = dapple_mla.get_mla_metadata(seqlens, 128, 1)
    key_rows = 2 * sum(seqlens.tolist())  # two query tiles
    emulated.reset_traffic()
    dapple_mla.mla_decode_with_kvcache(q, k, block_table, seqlens, DV, metadata, splits)
    bf16, bf16_total = emulated.traffic_by_buffer(), emulated.traffic()
    work_items = int(splits[-1])  # every sequence is non-empty: one work item per split slot
    for layout, row_bytes in (("packed", 656), ("per_tensor", 576)):
        _, cache, _, _, k_scale = paged_inputs(shape.seqlens, shape.seqlen_q, shape.num_heads, cache_format=layout)
        emulated.reset_traffic()
        dapple_mla.mla_decode_with_kvcache(q, cache, block_table, seqlens, DV, metadata, splits, k_scale=k_scale)
        traffic, total = emulated.traffic_by_buffer(), emulated.traffic()
        assert traffic.pop("kcache") == (key_rows * row_bytes, 0), layout
        if layout == "per_tensor":
            assert traffic.pop("k_scale") == (4 * 4 * 2 * work_items, 0)  # four warps, two tiles
        assert traffic == {name: counts for name, counts in bf16.items() if name != "kcache"}, layout
        goal = bf16_total[0] - key_rows * 2 * D + key_rows * row_bytes
        assert total[0] <= 1.03 * goal and total[1] == bf16_total[1], layout


OPCHECK_CASES = [("packed", [100, 300, 10], 2, 16, 1, True), ("per_tensor", [65, 1], 1, 8, 2, False)]


def small_inputs(layout, seqlens, seqlen_q, num_heads, num_heads_k, seed=0, device="cpu"):
    return fp8_inputs(Case(layout, Shape(tuple(seqlens), seqlen_q, num_heads, num_heads_k)), seed, device)


@pytest.mark.parametrize("layout, seqlens, seqlen_q, num_heads, num_heads_k, causal", OPCHECK_CASES)
def test_opcheck(layout, seqlens, seqlen_q, num_heads, num_heads_k, causal, device):
    q, cache, k_scale, block_table, seqlens = small_inputs(layout, seqlens, seqlen_q, num_heads, num_heads_k,
                                                           device=device)
    metadata, splits = raw_ops(device).get_mla_metadata(seqlens, seqlen_q * num_heads // num_heads_k, num_heads_k)
    # test_schema compares every input before and after the call with torch.allclose, which CPU
    # PyTorch does not implement for float8 tensors: the per-tensor cache runs the other tests, the
    # packed one (the same operator and schema) all of them.
    utils = [u for u in ALL_TEST_UTILS if layout == "packed" or u != "test_schema"]
    opcheck(fp8_op(device).default, (q, cache, k_scale, block_table, seqlens, DV, metadata, splits, 0.05, causal),
            test_utils=utils)
    outputs = ext_ops(device).mla_decode_outputs(q, cache, DV)
    opcheck(dapple_mla.api._validated_decode_op,
            (q, cache, block_table, seqlens, DV, metadata, splits, 0.05, causal, k_scale, *outputs), test_utils=utils)


@pytest.mark.parametrize("layout, seqlens, seqlen_q, num_heads, num_heads_k, causal", OPCHECK_CASES)
@pytest.mark.parametrize("dynamic, validate", [(False, False), (True, False), (True, True)])
def test_compiled_step_matches_eager(layout, seqlens, seqlen_q, num_heads, num_heads_k, causal, dynamic, validate,
                                     device):
    def step(q, cache, k_scale, block_table, seqlens):
        metadata, splits = dapple_mla.get_mla_metadata(seqlens, seqlen_q * num_heads // num_heads_k, num_heads_k)
        return dapple_mla.mla_decode_with_kvcache(q, cache, block_table, seqlens, DV, metadata, splits,
                                                  causal=causal, validate=validate, k_scale=k_scale)

    torch._dynamo.reset()
    compiled = torch.compile(step, fullgraph=True, dynamic=dynamic)
    for seed in range(2 if dynamic else 1):
        inputs = small_inputs(layout, seqlens[:len(seqlens) - seed], seqlen_q, num_heads, num_heads_k, seed, device)
        assert all(torch.equal(a, b) for a, b in zip(step(*inputs), compiled(*inputs)))


def test_no_backward(device):
    q, cache, k_scale, block_table, seqlens = small_inputs("packed", [70], 1, 16, 1, device=device)
    metadata, splits = dapple_mla.get_mla_metadata(seqlens, 16, 1)
    out, _ = dapple_mla.mla_decode_with_kvcache(q.requires_grad_(), cache, block_table, seqlens, DV, metadata, splits)
    with pytest.raises(RuntimeError, match="has no backward"):
        out.float().sum().backward()


FORMATS = re.escape("k_cache must be bf16 or fp16 with last extent 576 (the dtype of q), torch.uint8 with last extent "
                    "656 (packed FP8) or torch.float8_e4m3fn with last extent 576 and a k_scale (per-tensor FP8)")


@pytest.mark.parametrize("change, error, message", [
    (lambda q, c, s: (q, c, s), RuntimeError, FORMATS + ".*Byte and last extent 656, with k_scale"),
    (lambda q, c, s: (q, c[..., :576], None), RuntimeError, FORMATS + ".*Byte and last extent 576, without"),
    (lambda q, c, s: (q, c[..., :576].view(torch.float8_e4m3fn), None), RuntimeError, FORMATS + ".*without k_scale"),
    (lambda q, c, s: (q, c[..., :576].view(torch.float8_e5m2), s), RuntimeError, FORMATS + ".*Float8_e5m2"),
    (lambda q, c, s: (q, q[:1].repeat(1, 64, 1, 1)[:, :, :1], s), RuntimeError, FORMATS + ".*BFloat16 and last extent 576, with k_scale"),
    (lambda q, c, s: (q.half(), c, None), RuntimeError, "FP8 key caches take bf16 queries"),
    (lambda q, c, s: (q, c[..., :576].view(torch.float8_e4m3fn), s.double()), RuntimeError,
     "k_scale must be a float32 tensor of one element, got dtype Double"),
    (lambda q, c, s: (q, c[..., :576].view(torch.float8_e4m3fn), s.repeat(2)), RuntimeError,
     r"k_scale must be a float32 tensor of one element, got dtype Float and shape \[2\]"),
    (lambda q, c, s: (q, c[..., :576].view(torch.float8_e4m3fn), 0.5), TypeError, "k_scale must be a tensor or None, got float"),
    (lambda q, c, s: (q, torch.zeros(c.numel() + 8, dtype=torch.uint8, device=c.device)[8:].view(c.shape), None),
     RuntimeError, "k_cache must be 16-byte aligned .* 16 FP8 bytes"),
])
def test_refusals(change, error, message, device):
    q, cache, _, block_table, seqlens = small_inputs("packed", [70], 1, 16, 1, device=device)
    k_scale = torch.tensor([0.5], device=device)
    metadata, splits = dapple_mla.get_mla_metadata(seqlens, 16, 1)
    q, cache, k_scale = change(q, cache, k_scale)
    emulated.clear()
    with pytest.raises(error, match=message):
        dapple_mla.mla_decode_with_kvcache(q, cache, block_table, seqlens, DV, metadata, splits, k_scale=k_scale)
    assert launched_kernels(device) in ([], None)


def test_validate_checks_the_fp8_paths(device):
    q, cache, k_scale, block_table, seqlens = small_inputs("per_tensor", [70, 10], 1, 16, 1, device=device)
    metadata, splits = dapple_mla.get_mla_metadata(seqlens, 16, 1)
    block_table[1, 0] = cache.shape[0]
    with pytest.raises(RuntimeError, match=re.escape(f"block_table[1, 0] = {cache.shape[0]} is not a page of k_cache")):
        dapple_mla.mla_decode_with_kvcache(q, cache, block_table, seqlens, DV, metadata, splits, k_scale=k_scale,
                                           validate=True)


def test_batch_of_no_sequence(device):
    q, cache, k_scale, _, _ = small_inputs("per_tensor", [70], 1, 16, 1, device=device)
    q = q[:0]
    block_table = torch.zeros(0, 1, dtype=torch.int32, device=device)
    seqlens = torch.zeros(0, dtype=torch.int32, device=device)
    metadata, splits = dapple_mla.get_mla_metadata(seqlens, 16, 1)
    emulated.clear()
    out, lse = dapple_mla.mla_decode_with_kvcache(q, cache, block_table, seqlens, DV, metadata, splits, k_scale=k_scale)
    assert (out.shape, out.dtype, lse.shape) == ((0, 1, 16, DV), torch.bfloat16, (0, 16, 1))
    assert launched_kernels(device) in ([], None)
    with pytest.raises(RuntimeError, match="FP8 key caches take bf16 queries"):
        dapple_mla.mla_decode_with_kvcache(q.half(), cache, block_table, seqlens, DV, metadata, splits, k_scale=k_scale)
