"""Attention results on the emulated device (metadata + attention operators) against the float64
reference, over a table of shapes, plus the behaviours that must hold exactly."""

from __future__ import annotations

import dataclasses
import math

import pytest
import torch

import dapple_mla.emulated as emulated
from dapple_mla.reference import mla_decode_reference
from helpers import unread_filled

ops = emulated.ops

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


def make_inputs(shape: Shape, seed: int = 0):
    """Random query and paged cache; the sequences' pages are a random permutation of the cache.
    Strided inputs are views with padded channels, a position past seqlen_q and every other page,
    so no stride is dense. Every element no call reads is NaN: the cache rows past each sequence's
    length, the spare page (and an empty sequence's page), the padding and the extra position."""
    gen = torch.Generator().manual_seed(seed)
    batch = len(shape.seqlens)
    pages_per_seq = [max(1, math.ceil(n / PAGE)) for n in shape.seqlens]
    max_pages = max(pages_per_seq)
    num_pages = sum(pages_per_seq) + 1
    pad = 64 if shape.strided else 0
    q = unread_filled(batch, shape.seqlen_q + shape.strided, shape.num_heads, D + pad, dtype=shape.dtype)
    q = q[:, : shape.seqlen_q, :, :D]
    q.copy_(torch.randn(q.shape, generator=gen))
    kcache = unread_filled((1 + shape.strided) * num_pages, PAGE, shape.num_heads_k, D + pad, dtype=shape.dtype)
    kcache = kcache[:: 1 + shape.strided, ..., :D]
    keys = torch.randn(kcache.shape, generator=gen).to(shape.dtype)
    order = torch.randperm(num_pages, generator=gen).to(torch.int32)
    # Entries past a sequence's pages name a page far outside the cache: reading one (for instance
    # for an empty key range) and copying from it faults instead of passing unnoticed.
    block_table = torch.full((batch, max_pages), 1 << 28, dtype=torch.int32)
    start = 0
    for b, n in enumerate(pages_per_seq):
        block_table[b, :n] = order[start : start + n]
        for i, page in enumerate(order[start : start + n].tolist()):
            rows = min(PAGE, shape.seqlens[b] - PAGE * i)
            kcache[page, :rows] = keys[page, :rows]
        start += n
    seqlens_k = torch.tensor(shape.seqlens, dtype=torch.int32)
    return q, kcache, block_table, seqlens_k


def attention(shape: Shape, q, kcache, block_table, seqlens_k, causal=None):
    emulated.set_device(9, 0, shape.sm_count)
    rows_per_head_k = shape.seqlen_q * shape.num_heads // shape.num_heads_k
    metadata, num_splits = ops.get_mla_metadata(seqlens_k, rows_per_head_k, shape.num_heads_k)
    out, lse = ops.mha_fwd_kvcache_mla(
        q, kcache, kcache[..., :DV], DV, seqlens_k, block_table, 1.0 / math.sqrt(D),
        shape.causal if causal is None else causal, metadata, num_splits)
    assert emulated.synchronize() == 0, emulated.last_diagnostic()
    assert emulated.last_diagnostic() == ""
    return out, lse, metadata, num_splits


def tolerances(dtype: torch.dtype, values: torch.Tensor) -> tuple[float, float]:
    """P enters the value product rounded to the element type (unit roundoff u: 2^-8 bf16, 2^-11
    fp16) while the row sums use the unrounded float probabilities, so the normalised output is off
    by at most u * max|v|; rounding the output itself adds u relative. Everything else is float32."""
    u = 2.0**-8 if dtype == torch.bfloat16 else 2.0**-11
    return u * float(values.nan_to_num(0.0).abs().max()) + 1e-5, u


def check_against_reference(shape: Shape, out, lse, q, kcache, block_table, seqlens_k):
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


@pytest.mark.parametrize("name", SHAPES)
def test_matches_reference(name):
    shape = SHAPES[name]
    inputs = make_inputs(shape)
    out, lse, metadata, num_splits = attention(shape, *inputs)
    check_against_reference(shape, out, lse, *inputs)


def test_partition_counts_cover_no_some_and_160_splits():
    """The table exercises the three planning regimes it claims to."""
    def slots(name):
        shape = SHAPES[name]
        _, _, _, seqlens_k = make_inputs(shape)
        emulated.set_device(9, 0, shape.sm_count)
        rows = shape.seqlen_q * shape.num_heads // shape.num_heads_k
        metadata, num_splits = ops.get_mla_metadata(seqlens_k, rows, shape.num_heads_k)
        return metadata.shape[0], int(num_splits[-1]), len(shape.seqlens)

    assert slots("no_splits_strided") == (1, 3, 3)
    partitions, used, batch = slots("long_keys_causal_h64")
    assert used > batch
    partitions, used, batch = slots("160_partitions")
    assert partitions == 160 and used > batch


def test_empty_sequence_gives_zero_rows_and_infinite_lse():
    shape = Shape((0, 70, 0), 2, 16, causal=True)
    inputs = make_inputs(shape)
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


def test_results_are_bitwise_identical_across_runs():
    shape = Shape((500, 129, 64), 2, 16, causal=True, sm_count=40)
    inputs = make_inputs(shape)
    first = attention(shape, *inputs)
    second = attention(shape, *inputs)
    assert torch.equal(first[0], second[0]) and torch.equal(first[1], second[1])


@pytest.mark.parametrize("dtype", [torch.bfloat16, torch.float16])
def test_causal_flag_is_irrelevant_for_one_position(dtype):
    shape = Shape((200, 1, 65), 1, 16, dtype=dtype, sm_count=20)
    inputs = make_inputs(shape)
    plain = attention(shape, *inputs, causal=False)
    causal = attention(shape, *inputs, causal=True)
    assert torch.equal(plain[0], causal[0]) and torch.equal(plain[1], causal[1])
