"""Hostile calls of both operators on the emulated device: a well-formed decoding step with up to
two of its arguments spoilt (dtype, rank, extents, strides, device, None, integers, scale, plans
of another batch, views at unaligned offsets, lengths past the page table without validation,
and, with validate=True, the values the kernels trust). Every call either raises a PyTorch error
with a message (for a fault of the kernels, the emulated device's error with its diagnostic),
leaving the device usable, or returns the float64 reference's results.

Bounded for `make test`; DAPPLE_FUZZ_PROFILE=long runs many more examples."""

from __future__ import annotations

import os

import pytest
import torch
from hypothesis import HealthCheck, event, given, settings
from hypothesis import strategies as st

import dapple_mla
from dapple_mla import emulated
from dapple_mla._constants import MAX_PARTITIONS, MAX_SEQUENCES
from dapple_mla.reference import mla_decode_reference

PROFILES = {
    "bounded": settings(max_examples=60, deadline=None, derandomize=True, database=None,
                        suppress_health_check=[HealthCheck.function_scoped_fixture, HealthCheck.too_slow]),
    "long": settings(max_examples=2000, deadline=None, database=None,
                     suppress_health_check=[HealthCheck.function_scoped_fixture, HealthCheck.too_slow]),
}
FUZZ = PROFILES[os.environ.get("DAPPLE_FUZZ_PROFILE", "bounded")]

PYTORCH_ERRORS = (RuntimeError, TypeError, ValueError, IndexError)
TENSORS = ["q", "k_cache", "block_table", "cache_seqlens", "tile_scheduler_metadata", "num_splits"]
TRUSTED = ["block_table", "cache_seqlens", "tile_scheduler_metadata", "num_splits"]
DTYPES = [torch.bfloat16, torch.float16, torch.float32, torch.float64, torch.int32, torch.int64, torch.uint8, torch.bool]
INTEGERS = st.sampled_from([0, 1, -1, 63, 64, 65, 511, 512, 513, 576, 4095, 4096, 2**31 - 1, 2**31, -2**31, 2**32 + 512,
                            2**63 - 1, -2**63])
SCALES = st.one_of(st.sampled_from([float("nan"), float("inf"), -float("inf"), 0.0, -0.0, -1.0, 5e-324, 1e39, 2**-150]),
                   st.floats(0.01, 1.0))
INT32 = st.integers(-2**31, 2**31 - 1)


@st.composite
def decoding_step(draw):
    """A well-formed call: tensors, integers and flags of one decoding step. Page-table entries a
    sequence does not use hold arbitrary values (the kernels must not read them)."""
    batch = draw(st.integers(1, 3))
    num_heads_k = draw(st.sampled_from([1, 2]))
    num_heads = num_heads_k * draw(st.sampled_from([1, 5, 16]))
    seqlen_q = draw(st.integers(1, 2))
    seqlens = draw(st.lists(st.integers(0, 150), min_size=batch, max_size=batch))
    dtype = draw(st.sampled_from([torch.bfloat16, torch.float16]))
    generator = torch.Generator().manual_seed(draw(st.integers(0, 2**31)))
    used = [-(-n // 64) for n in seqlens]
    columns = max(1, max(used)) + draw(st.integers(0, 1))
    num_pages = sum(used) + 1
    pages = torch.randperm(num_pages, generator=generator, dtype=torch.int32)
    block_table = torch.randint(-2**31, 2**31 - 1, (batch, columns), generator=generator, dtype=torch.int32)
    start = 0
    for b, n in enumerate(used):
        block_table[b, :n] = pages[start:start + n]
        start += n
    cache_seqlens = torch.tensor(seqlens, dtype=torch.int32)
    metadata, splits = dapple_mla.get_mla_metadata(cache_seqlens, seqlen_q * num_heads // num_heads_k, num_heads_k)
    return dict(
        q=torch.randn(batch, seqlen_q, num_heads, 576, generator=generator).to(dtype),
        k_cache=torch.randn(num_pages, 64, num_heads_k, 576, generator=generator).to(dtype),
        block_table=block_table, cache_seqlens=cache_seqlens, head_dim_v=512,
        tile_scheduler_metadata=metadata, num_splits=splits,
        softmax_scale=draw(st.one_of(st.none(), st.floats(0.01, 0.5))), causal=draw(st.booleans()),
        validate=draw(st.booleans()))


def same_values_other_strides(t: torch.Tensor, dim: int, permutation: list[int]) -> torch.Tensor:
    """t's values in memory laid out in `permutation` order, with a gap after every element of `dim`."""
    shape = list(t.shape)
    shape[dim] *= 2
    inverse = sorted(range(t.dim()), key=permutation.__getitem__)
    spread = torch.zeros([shape[p] for p in permutation], dtype=t.dtype).permute(inverse)
    view = spread[(slice(None),) * dim + (slice(None, None, 2),)]
    view.copy_(t)
    return view


def well_formed(call) -> bool:
    """Whether the tensors the plan, offset and length changes build on are as decoding_step made them."""
    tensors = [call[name] for name in TENSORS]
    return (all(isinstance(t, torch.Tensor) and t.device.type == "cpu" and t.is_contiguous() for t in tensors)
            and [t.dim() for t in tensors] == [4, 4, 2, 1, 2, 1]
            and call["q"].dtype == call["k_cache"].dtype and call["q"].dtype in (torch.bfloat16, torch.float16)
            and all(t.dtype == torch.int32 for t in tensors[2:])
            and call["cache_seqlens"].numel() == call["block_table"].shape[0] == call["q"].shape[0]
            and call["k_cache"].shape[1:] == (64, call["k_cache"].shape[2], 576) and call["k_cache"].shape[2] > 0
            and call["q"].shape[3] == 576 and call["q"].shape[2] % call["k_cache"].shape[2] == 0
            and call["q"].shape[1] * call["q"].shape[2] > 0)


@st.composite
def spoilt(draw, call):
    """One change to a well-formed call; the changes to values the kernels trust come with validation."""
    call = dict(call)
    kind = draw(st.sampled_from(["dtype", "rank", "extent", "strides", "device", "none", "integer", "scale", "value",
                                 "plan", "offset", "beyond"]))
    if kind in ("plan", "offset", "beyond") and not well_formed(call):
        return call
    if kind == "plan":
        # A plan of another batch: more or fewer sequences, or the lengths seen as one sequence.
        seqlens = call["cache_seqlens"]
        other = draw(st.sampled_from([seqlens.view(1, -1), torch.cat([seqlens, seqlens]), seqlens[:-1]]))
        rows = call["q"].shape[1] * call["q"].shape[2] // call["k_cache"].shape[2]
        if other.dim() == 1 and other.numel():
            call["tile_scheduler_metadata"], call["num_splits"] = dapple_mla.get_mla_metadata(
                other, rows, call["k_cache"].shape[2])
        else:
            call["num_splits"] = draw(st.sampled_from([call["num_splits"][:-1], call["num_splits"][:0],
                                                      call["num_splits"].view(1, -1)]))
        return call
    if kind == "offset":
        # q or k_cache as a view that starts `shift` elements into a larger buffer.
        name = draw(st.sampled_from(["q", "k_cache"]))
        t, shift = call[name], draw(st.sampled_from([1, 3, 4, 8]))
        buffer = torch.empty(t.numel() + shift, dtype=t.dtype)
        call[name] = buffer[shift:].view(t.shape).copy_(t)
        return call
    if kind == "beyond":
        # The last sequence longer than its page-table row, without validation; the entries past the
        # row name pages far outside the cache.
        table, seqlens = call["block_table"], call["cache_seqlens"].clone()
        padded = torch.full((table.numel() + 64,), 2**30, dtype=torch.int32)
        padded[:table.numel()] = table.reshape(-1)
        call["block_table"] = padded[:table.numel()].view(table.shape)
        seqlens[-1] = table.shape[1] * 64 + draw(st.sampled_from([1, 64, 129]))
        call["cache_seqlens"] = seqlens
        rows = call["q"].shape[1] * call["q"].shape[2] // call["k_cache"].shape[2]
        call["tile_scheduler_metadata"], call["num_splits"] = dapple_mla.get_mla_metadata(
            seqlens, rows, call["k_cache"].shape[2])
        call["validate"] = False
        return call
    if kind == "integer":
        call["head_dim_v"] = draw(INTEGERS)
        return call
    if kind == "scale":
        call["softmax_scale"] = draw(SCALES)
        return call
    names = [name for name in (TRUSTED if kind == "value" else TENSORS)
             if isinstance(call[name], torch.Tensor) and call[name].device.type == "cpu"
             and (call[name].dim() > 0 or kind not in ("extent", "strides"))]
    if not names:
        return call
    name = draw(st.sampled_from(names))
    t = call[name]
    if kind == "dtype":
        call[name] = t.to(draw(st.sampled_from(DTYPES)))
    elif kind == "rank":
        call[name] = draw(st.sampled_from([t[None], t.reshape(-1)] + ([t[0]] if t.dim() and t.shape[0] else [])))
    elif kind == "extent":
        dim = draw(st.integers(0, t.dim() - 1))
        size = draw(st.sampled_from([0, max(t.shape[dim] - 1, 0), 2 * t.shape[dim]]))
        call[name] = t.repeat_interleave(2, dim=dim).narrow(dim, 0, size)
        call["validate"] = True  # fewer pages or other extents of the plan are the kernels' trust
    elif kind == "strides":
        dim = draw(st.integers(0, t.dim() - 1))
        call[name] = same_values_other_strides(t, dim, draw(st.permutations(range(t.dim()))))
    elif kind == "device":
        call[name] = t.to("meta")
    elif kind == "none":
        call[name] = None
    else:
        flat = t.reshape(-1).clone()
        if flat.numel():
            flat[draw(st.integers(0, flat.numel() - 1))] = draw(INT32)
        call[name] = flat.reshape(t.shape)
        call["validate"] = True
    return call


@st.composite
def hostile_step(draw):
    call = draw(decoding_step())
    for _ in range(draw(st.integers(0, 2))):
        call = draw(spoilt(call))
    return call


def assert_device_clean():
    diagnostic = emulated.last_diagnostic()
    error = emulated.synchronize()
    assert error == 0 and not diagnostic, f"emulated device error {error}: {diagnostic}"


def check_against_reference(call, out, lse):
    q, k_cache = call["q"], call["k_cache"]
    scale = call["softmax_scale"] if call["softmax_scale"] is not None else 576 ** -0.5
    ref_out, ref_lse = mla_decode_reference(q, k_cache, call["block_table"], call["cache_seqlens"], scale,
                                            call["causal"] and q.shape[1] > 1)
    u = 2.0**-8 if q.dtype == torch.bfloat16 else 2.0**-11
    assert out.shape == ref_out.shape and out.dtype == q.dtype and lse.shape == ref_lse.shape
    values = float(k_cache[..., :512].abs().max()) if k_cache.numel() else 0.0
    torch.testing.assert_close(out.double(), ref_out, atol=u * values + 1e-5, rtol=u)
    torch.testing.assert_close(lse.double(), ref_lse, atol=2e-5, rtol=1e-5)


@FUZZ
@given(hostile_step())
def test_attention_raises_or_matches_the_reference(call):
    emulated.clear()
    args = [call[name] for name in ("q", "k_cache", "block_table", "cache_seqlens", "head_dim_v",
                                    "tile_scheduler_metadata", "num_splits")]
    try:
        out, lse = dapple_mla.mla_decode_with_kvcache(*args, softmax_scale=call["softmax_scale"],
                                                      causal=call["causal"], validate=call["validate"])
    except PYTORCH_ERRORS as error:
        event(f"raised {type(error).__name__}")
        assert str(error).strip()
        if str(error).startswith("emulated device error"):
            # A fault of the kernels, reported right after the call; the device works after clear().
            assert emulated.last_diagnostic()
            emulated.clear()
        assert_device_clean()
        return
    event("computed")
    assert_device_clean()
    check_against_reference(call, out, lse)


@FUZZ
@given(seqlens=st.one_of(
           st.lists(st.integers(0, 5000), max_size=5).map(lambda s: torch.tensor(s, dtype=torch.int32)),
           st.sampled_from([torch.zeros(MAX_SEQUENCES + 1, dtype=torch.int32), torch.zeros(MAX_SEQUENCES, dtype=torch.int32),
                            torch.zeros(3, dtype=torch.int64), torch.zeros(3, dtype=torch.float32),
                            torch.zeros(2, 3, dtype=torch.int32), torch.zeros((), dtype=torch.int32),
                            torch.zeros(6, dtype=torch.int32)[::2], torch.zeros(3, dtype=torch.int32, device="meta")]),
           st.none()),
       num_heads_per_head_k=st.one_of(INTEGERS, st.integers(-200, 300)),
       num_heads_k=st.one_of(INTEGERS, st.integers(-3, 140)),
       sm_count=st.sampled_from([1, 78, 132, MAX_PARTITIONS]))
def test_metadata_raises_or_plans(seqlens, num_heads_per_head_k, num_heads_k, sm_count):
    emulated.clear()
    emulated.set_device(sm_count=sm_count)
    try:
        metadata, splits = dapple_mla.get_mla_metadata(seqlens, num_heads_per_head_k, num_heads_k)
    except PYTORCH_ERRORS as error:
        assert str(error).strip()
        assert_device_clean()
        return
    assert_device_clean()
    heads = (num_heads_per_head_k + 2**31) % 2**32 - 2**31  # the operator counts heads in int32
    assert metadata.shape == ((sm_count // num_heads_k) // -(-heads // 64), 8)
    assert splits.shape == (seqlens.shape[0] + 1,) and int(splits[0]) == 0
    assert bool((splits[1:] > splits[:-1]).all())
