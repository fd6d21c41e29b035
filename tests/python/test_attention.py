"""Attention results of the metadata and attention operators against the float64 reference, over a
table of shapes, plus the behaviours that must hold exactly; on the emulated device and on a GPU
(the device lane). A GPU plans with its own multiprocessor count, so the tests of a plan's shape
run on the emulated device only."""

from __future__ import annotations

import dataclasses
import math

import pytest
import torch

import dapple_mla.emulated as emulated
from dapple_mla.reference import mla_decode_reference
from dapple_mla.testing import paged_inputs
from helpers import finish, raw_ops, use_sm_count

D, DV, PAGE = 576, 512, 64


@dataclasses.dataclass(frozen=True)
class Shape:
    seqlens: tuple[int, ...]
    seqlen_q: int
    num_heads: int
    num_heads_k: int = 1
    causal: bool = False
    dtype: torch.dtype = torch.bfloat16
    sm_count: int = 132
    strided: bool = False


def make_inputs(shape: Shape, seed: int = 0, device: torch.device | str = "cpu"):
    """Random query and paged cache of the shared builder: pages from a shuffled pool, NaN in
    every element no call reads; strided shapes are views of padded storage."""
    return paged_inputs(shape.seqlens, shape.seqlen_q, shape.num_heads, shape.num_heads_k, dtype=shape.dtype,
                        strided=shape.strided, seed=seed, device=device)[:4]


def attention(shape: Shape, q, kcache, block_table, seqlens_k, causal=None):
    device = q.device
    use_sm_count(device, shape.sm_count)
    ops = raw_ops(device)
    rows_per_head_k = shape.seqlen_q * shape.num_heads // shape.num_heads_k
    metadata, num_splits = ops.get_mla_metadata(seqlens_k, rows_per_head_k, shape.num_heads_k)
    out, lse = ops.mha_fwd_kvcache_mla(
        q, kcache, kcache[..., :DV], DV, seqlens_k, block_table, 1.0 / math.sqrt(D),
        shape.causal if causal is None else causal, metadata, num_splits)
    finish(device)
    return out, lse, metadata, num_splits


def tolerances(dtype: torch.dtype, values: torch.Tensor) -> tuple[float, float]:
    """P enters the value product rounded to the element type (unit roundoff u: 2^-8 bf16, 2^-11
    fp16) while the row sums use the unrounded float probabilities, so the normalised output is off
    by at most u * max|v|; rounding the output itself adds u relative. Everything else is float32."""
    u = 2.0**-8 if dtype == torch.bfloat16 else 2.0**-11
    return u * float(values.nan_to_num(0.0).abs().max()) + 1e-5, u


def check_against_reference(shape: Shape, out, lse, q, kcache, block_table, seqlens_k):
    out, lse, q, kcache, block_table, seqlens_k = (t.cpu() for t in (out, lse, q, kcache, block_table, seqlens_k))
    ref_out, ref_lse = mla_decode_reference(
        q, kcache, block_table, seqlens_k, 1.0 / math.sqrt(D), shape.causal and shape.seqlen_q > 1)
    atol, rtol = tolerances(shape.dtype, kcache[..., :DV].float())
    assert out.shape == (len(shape.seqlens), shape.seqlen_q, shape.num_heads, DV)
    assert out.dtype == shape.dtype
    torch.testing.assert_close(out.double(), ref_out, atol=atol, rtol=rtol)
    # LSE: float32 scores over 576 channels and sums over the keys, ~2-ulp exp2/log2: a few float32
    # ulps of values near 10.
    torch.testing.assert_close(lse.double(), ref_lse, atol=2e-5, rtol=1e-6)


SHAPES = {
    "b1_len1": Shape((1,), 1, 1),
    "b3_page_edges_causal_fp16": Shape((63, 64, 65), 2, 16, causal=True, dtype=torch.float16),
    "b33_mixed_lengths": Shape(tuple([0, 1, 127] + [(37 * i) % 260 for i in range(30)]), 1, 16),
    "long_keys_causal_h64": Shape((4097, 1000), 2, 64, causal=True),
    "h128_per_head_k_two_heads_k_fp16": Shape((1000, 127), 1, 256, num_heads_k=2, dtype=torch.float16),
    "q4_causal_two_heads_k_strided": Shape((65, 200, 0), 4, 32, num_heads_k=2, causal=True, strided=True),
    "long_causal_window_fp16": Shape((300, 150), 110, 1, causal=True, dtype=torch.float16),
    # Two row tiles on few multiprocessors: whole sequences per work item, so the first tile masks
    # more than two key blocks; a folded query that stays a view of its NaN-padded storage.
    "causal_two_tiles_few_sms_strided": Shape((333, 200), 128, 2, num_heads_k=2, causal=True, sm_count=4,
                                              strided=True),
    "no_splits_strided": Shape((1000, 500, 63), 2, 16, sm_count=1, strided=True),
    "160_partitions": Shape((4097, 10), 1, 16, sm_count=160),
}
SANITIZED = {"b3_page_edges_causal_fp16", "q4_causal_two_heads_k_strided"}


@pytest.mark.parametrize("name", [pytest.param(name, marks=pytest.mark.sanitize) if name in SANITIZED else name
                                  for name in SHAPES])
def test_matches_reference(name, device):
    shape = SHAPES[name]
    inputs = make_inputs(shape, device=device)
    out, lse, metadata, num_splits = attention(shape, *inputs)
    check_against_reference(shape, out, lse, *inputs)


def test_partition_counts_cover_no_some_and_160_splits():
    """The table exercises the three planning regimes it claims to."""
    def slots(name):
        shape = SHAPES[name]
        _, _, _, seqlens_k = make_inputs(shape)
        emulated.set_device(9, 0, shape.sm_count)
        rows = shape.seqlen_q * shape.num_heads // shape.num_heads_k
        metadata, num_splits = emulated.ops.get_mla_metadata(seqlens_k, rows, shape.num_heads_k)
        return metadata.shape[0], int(num_splits[-1]), len(shape.seqlens)

    assert slots("no_splits_strided") == (1, 3, 3)
    partitions, used, batch = slots("long_keys_causal_h64")
    assert used > batch
    partitions, used, batch = slots("160_partitions")
    assert partitions == 160 and used > batch


def test_empty_sequence_gives_zero_rows_and_infinite_lse(device):
    shape = Shape((0, 70, 0), 2, 16, causal=True)
    inputs = make_inputs(shape, device=device)
    out, lse, _, _ = attention(shape, *inputs)
    for b in (0, 2):
        assert torch.equal(out[b], torch.zeros_like(out[b]))
        assert torch.all(lse[b] == math.inf)
    assert torch.isfinite(lse[1]).all()


def test_many_splits_equal_the_unsplit_result():
    base = Shape((3000, 700), 2, 16, causal=True)
    inputs = make_inputs(base)
    whole, whole_lse, _, whole_splits = attention(dataclasses.replace(base, sm_count=1), *inputs)
    split, split_lse, _, splits = attention(dataclasses.replace(base, sm_count=160), *inputs)
    assert int(whole_splits[-1]) == 2 and int(splits[1] - splits[0]) > 40
    # Different cut points change only float32 rounding before the final conversion.
    torch.testing.assert_close(split.float(), whole.float(), atol=2.0**-8, rtol=2.0**-7)
    torch.testing.assert_close(split_lse, whole_lse, atol=1e-5, rtol=1e-6)


def test_results_are_bitwise_identical_across_runs(device):
    shape = Shape((500, 129, 64), 2, 16, causal=True, sm_count=40)
    inputs = make_inputs(shape, device=device)
    first = attention(shape, *inputs)
    second = attention(shape, *inputs)
    assert torch.equal(first[0], second[0]) and torch.equal(first[1], second[1])


@pytest.mark.parametrize("dtype", [torch.bfloat16, torch.float16])
def test_causal_flag_is_irrelevant_for_one_position(dtype, device):
    shape = Shape((200, 1, 65), 1, 16, dtype=dtype, sm_count=20)
    inputs = make_inputs(shape, device=device)
    plain = attention(shape, *inputs, causal=False)
    causal = attention(shape, *inputs, causal=True)
    assert torch.equal(plain[0], causal[0]) and torch.equal(plain[1], causal[1])
