"""Every kernel family under every schedule of the emulated device's warps (`emulated.set_schedule`):
the fixed order, two random interleavings and each of the eight warps lagging give the same bits and
no diagnostic. A GPU interleaves the warps of a block freely; a hand-off between warps that holds
only in one order shows here as a diagnostic or as other bits. Also the schedule's controls."""

from __future__ import annotations

import functools
import math
import os
import subprocess
import sys

import pytest
import torch

import dapple_mla
from dapple_mla import emulated
from dapple_mla.testing import paged_inputs, topk_tokens

SM_COUNT = 8  # two sequences of a few key blocks split over the partitions, so the combine runs
SEQLENS = (300, 70)
SCALE = 1.0 / math.sqrt(576)
SCHEDULES = [("random", 1), ("random", 2)] + [("lagging", warp) for warp in range(8)]


def plan(seqlens, heads=16):
    return dapple_mla.get_mla_metadata(seqlens, heads, 1)


def planner():
    metadata, num_splits = plan(torch.tensor([0, 1, 130, 700, 65], dtype=torch.int32))
    return metadata, num_splits


def decode(page_size=64, cache_format=None, causal=False, seqlen_q=1):
    inputs = paged_inputs(SEQLENS, seqlen_q, 16 // seqlen_q, cache_format=cache_format, page_size=page_size)
    metadata, num_splits = plan(inputs.cache_seqlens)
    assert int(num_splits[-1]) > len(SEQLENS), "the combine kernel runs only for split sequences"
    return dapple_mla.mla_decode_with_kvcache(inputs.q, inputs.k_cache, inputs.block_table, inputs.cache_seqlens,
                                              512, metadata, num_splits, softmax_scale=SCALE, causal=causal,
                                              k_scale=inputs.k_scale)


def serial():
    """The raw operator: the serial schedule over pages of 64 tokens."""
    inputs = paged_inputs(SEQLENS, 2, 8)
    metadata, num_splits = emulated.ops.get_mla_metadata(inputs.cache_seqlens, 16, 1)
    return emulated.ops.mha_fwd_kvcache_mla(inputs.q, inputs.k_cache, inputs.k_cache[..., :512], 512,
                                            inputs.cache_seqlens, inputs.block_table, SCALE, True, metadata,
                                            num_splits)


def sparse():
    inputs = paged_inputs(SEQLENS, 1, 16, cache_format="packed", page_size=16)
    tokens = topk_tokens(SEQLENS, 1, 160)
    indices = dapple_mla.sparse.token_slots(tokens, inputs.block_table, 16)
    return dapple_mla.mla_decode_sparse(inputs.q, inputs.k_cache, indices, softmax_scale=SCALE)


def writer():
    gen = torch.Generator().manual_seed(3)
    kv = torch.randn(40, 576, generator=gen).to(torch.bfloat16)
    slots = torch.randperm(96, generator=gen)[:40].int()
    caches = []
    for layout in (None, "packed", "per_tensor"):
        cache = torch.zeros(6, 16, 1, 576, dtype=torch.bfloat16)
        k_scale = None
        if layout == "packed":
            cache = dapple_mla.quantize_kv_cache(cache)
        elif layout == "per_tensor":
            k_scale = torch.tensor([0.01])
            cache, _ = dapple_mla.quantize_kv_cache(cache, "per_tensor", k_scale=k_scale)
        dapple_mla.write_kv_cache(cache, slots, kv[:, :512], kv[:, 512:], k_scale=k_scale)
        caches.append(cache)
    return caches


FAMILIES = {
    "planner": planner,
    "serial": serial,
    "overlapped_pages_64": decode,
    "overlapped_pages_128_causal": functools.partial(decode, page_size=128, causal=True, seqlen_q=2),
    "overlapped_pages_16": functools.partial(decode, page_size=16),
    "fp8_packed": functools.partial(decode, cache_format="packed"),
    "fp8_per_tensor_pages_16": functools.partial(decode, page_size=16, cache_format="per_tensor"),
    "sparse": sparse,
    "writer": writer,
}


@pytest.fixture(autouse=True)
def restore_schedule():
    before = emulated.schedule()
    yield
    emulated.set_schedule(*before)


def bits(results) -> list[torch.Tensor]:
    return [t.reshape(-1).contiguous().view(torch.uint8) for t in results]


def run(family: str, schedule: tuple[str, int]) -> list[torch.Tensor]:
    emulated.set_schedule(*schedule)
    emulated.set_device(9, 0, SM_COUNT)
    return bits(FAMILIES[family]())


@functools.cache
def fixed_bits(family: str) -> tuple[torch.Tensor, ...]:
    return tuple(run(family, ("fixed", 0)))


@pytest.mark.parametrize("schedule", SCHEDULES, ids=lambda s: f"{s[0]}{s[1]}")
@pytest.mark.parametrize("family", FAMILIES)
def test_every_schedule_gives_the_bits_of_the_fixed_one(family, schedule):
    expected = fixed_bits(family)
    got = run(family, schedule)
    assert all(torch.equal(a, b) for a, b in zip(got, expected, strict=True))


def test_set_schedule_refuses_what_it_cannot_run():
    before = emulated.schedule()
    for args, message in [(("sorted", 0), "policy must be one of 'fixed', 'random', 'lagging', not 'sorted'"),
                          (("random", -1), "seed must be an integer from 0 to 2\\*\\*64 - 1, not -1"),
                          (("lagging", 2**64), "seed must be an integer from 0 to 2\\*\\*64 - 1"),
                          (("random", 1.0), "seed must be an integer"),
                          (("fixed", 3), "the fixed schedule takes no seed, got 3")]:
        with pytest.raises(ValueError, match=message):
            emulated.set_schedule(*args)
    assert emulated.schedule() == before
    emulated.set_schedule("lagging", 2**64 - 1)
    assert emulated.schedule() == ("lagging", 2**64 - 1)


def test_environment_chooses_the_schedule_at_start_up():
    cases = {"lagging:18446744073709551615": ("lagging", 2**64 - 1), "random:-5": ("fixed", 0)}
    code = "from dapple_mla import emulated; print(*emulated.schedule())"
    children = {value: subprocess.Popen([sys.executable, "-c", code], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                        text=True, env=dict(os.environ, DAPPLE_EMU_SCHEDULE=value))
                for value in cases}
    for value, child in children.items():
        out, err = child.communicate(timeout=300)
        assert child.returncode == 0, err
        policy, seed = out.split()
        assert (policy, int(seed)) == cases[value]
        if policy == "fixed":
            assert f"emu: DAPPLE_EMU_SCHEDULE={value} is not fixed, random:SEED or lagging:SEED; ignored" in err
