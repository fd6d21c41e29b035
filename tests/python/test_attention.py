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
from helpers import attention, check_against_reference, make_inputs, Shape, SHAPES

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
