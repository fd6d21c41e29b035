"""Edges of the public functions: stale plans in eager use, no backward, softmax_scale of any real
number type, a batch of no sequence, views the alignment rule accepts."""

import fractions
import re

import numpy as np
import pytest
import torch
from torch._subclasses.fake_tensor import FakeTensorMode

import dapple_mla
from dapple_mla import emulated
from helpers import ATTENTION_KERNELS, decoding_batch, kernel_names, plan, wider

STALE = "tile_scheduler_metadata does not match cache_seqlens: the plan was made for other lengths"


def step(q, k_cache, block_table, seqlens, metadata, splits, **kwargs):
    return dapple_mla.mla_decode_with_kvcache(q, k_cache, block_table, seqlens, 512, metadata, splits, **kwargs)


def planned_step(q, k_cache, block_table, seqlens, **kwargs):
    return step(q, k_cache, block_table, seqlens, *plan(q, k_cache, seqlens), **kwargs)


@pytest.mark.parametrize("between, stale", [
    (lambda s: s, False),
    (lambda s: s.add_(60), True),  # the lengths grew past a 64-key boundary
    (lambda s: (s[1:].fill_(5), s)[1], True),  # written through a view
    (lambda s: s.clone(), False),  # another tensor of the same lengths
], ids=["unchanged", "grown in place", "written through a view", "a copy"])
def test_plan_of_lengths_modified_since(between, stale):
    # The kernels compare every plan row with the lengths: a stale plan is a device fault of the
    # step, raised on the emulated device right after it; every row of that step is NaN.
    q, k_cache, block_table, seqlens = decoding_batch([70, 130], 1, 16)  # room for 192 keys each
    metadata, splits = plan(q, k_cache, seqlens)
    step(q, k_cache, block_table, seqlens, metadata, splits)  # the other layers of the step follow
    seqlens = between(seqlens)
    if stale:
        out = torch.empty(2, 1, 16, 512, dtype=q.dtype)
        with pytest.raises(dapple_mla.DeviceFault, match=re.escape(STALE)):
            step(q, k_cache, block_table, seqlens, metadata, splits, out=out)
        assert out.isnan().all()
        metadata, splits = plan(q, k_cache, seqlens)
    out, lse = step(q, k_cache, block_table, seqlens, metadata, splits)
    assert torch.isfinite(lse).all() and torch.isfinite(out).all()


def test_lengths_in_a_larger_metadata_buffer_keep_their_plan():
    # An engine's lengths are a view of its step metadata: writing the buffer's other fields leaves
    # the plan right (the storage's version counter changes, which once gave a false stale plan).
    q, k_cache, block_table, seqlens = decoding_batch([70, 130], 1, 16)
    buffer = torch.cat([seqlens, seqlens.new_zeros(6)])
    lengths = buffer[:2]
    metadata, splits = plan(q, k_cache, lengths)
    buffer[4:].fill_(9)
    out, lse = step(q, k_cache, block_table, lengths, metadata, splits)
    assert torch.isfinite(lse).all() and torch.isfinite(out).all()


def test_compiled_steps_are_not_checked_and_plan_afresh():
    q, k_cache, block_table, seqlens = decoding_batch([70, 130], 2, 16)
    torch._dynamo.reset()
    compiled = torch.compile(planned_step, fullgraph=True)
    compiled(q, k_cache, block_table, seqlens, causal=True)
    seqlens += 60
    want = planned_step(q, k_cache, block_table, seqlens.clone(), causal=True)
    assert all(torch.equal(a, b) for a, b in zip(compiled(q, k_cache, block_table, seqlens, causal=True), want))


@pytest.mark.parametrize("needs_grad, result", [("q", 0), ("k_cache", 1)])
def test_backward_raises(needs_grad, result):
    inputs = dict(zip(["q", "k_cache", "block_table", "seqlens"], decoding_batch([70], 1, 16)))
    want = planned_step(**inputs)
    inputs[needs_grad].requires_grad_()
    results = planned_step(**inputs)
    assert all(torch.equal(a, b) for a, b in zip(results, want))
    with pytest.raises(RuntimeError, match="dapple_mla.mla_decode_with_kvcache has no backward: "):
        results[result].float().sum().backward()


@pytest.mark.parametrize("scale", [1, np.float32(0.05), np.float64(0.05), np.int64(1), fractions.Fraction(1, 20),
                                   torch.tensor(0.05), torch.tensor(0.05, dtype=torch.float64), torch.tensor(1)],
                         ids=repr)
def test_softmax_scale_of_any_real_type(scale):
    q, k_cache, block_table, seqlens = decoding_batch([70], 1, 16)
    results = planned_step(q, k_cache, block_table, seqlens, softmax_scale=scale)
    want = planned_step(q, k_cache, block_table, seqlens, softmax_scale=float(scale))
    assert all(torch.equal(a, b) for a, b in zip(results, want))


@pytest.mark.parametrize("scale, error, message", [
    (True, TypeError, "softmax_scale must be a real number, got True (bool)"),
    (np.bool_(True), TypeError, "softmax_scale must be a real number, got np.True_ (bool)"),
    ("0.05", TypeError, "softmax_scale must be a real number, got '0.05' (str)"),
    (0.05j, TypeError, "softmax_scale must be a real number, got 0.05j (complex)"),
    (torch.tensor([0.05]), TypeError,
     "softmax_scale must be a real number, got a tensor of shape (1,) and dtype torch.float32"),
    (torch.tensor(True), TypeError, "softmax_scale must be a real number, got a tensor of shape () and dtype torch.bool"),
    (np.float32(0), RuntimeError, "softmax_scale must be positive and finite in float32, got 0.0"),
    (np.float64("inf"), RuntimeError, "softmax_scale must be positive and finite in float32, got inf"),
    (torch.tensor(-1.0), RuntimeError, "softmax_scale must be positive and finite in float32, got -1.0"),
], ids=repr)
def test_softmax_scale_refused_with_the_value_given(scale, error, message):
    q, k_cache, block_table, seqlens = decoding_batch([70], 1, 16)
    metadata, splits = plan(q, k_cache, seqlens)
    emulated.clear()
    with pytest.raises(error, match=f"^{re.escape(message)}$"):
        step(q, k_cache, block_table, seqlens, metadata, splits, softmax_scale=scale)
    assert kernel_names() == []


def no_sequence(dtype=torch.bfloat16):
    q = torch.randn(0, 2, 16, 576).to(dtype)
    return q, torch.randn(1, 64, 1, 576).to(dtype), torch.zeros(0, 1, dtype=torch.int32), torch.zeros(0, dtype=torch.int32)


@pytest.mark.parametrize("compiled", [False, True])
def test_batch_of_no_sequence(compiled):
    q, k_cache, block_table, seqlens = no_sequence()
    torch._dynamo.reset()
    run = torch.compile(planned_step, fullgraph=True) if compiled else planned_step
    metadata, splits = plan(q, k_cache, seqlens)
    assert metadata.shape == (132, 8) and splits.tolist() == [0]
    emulated.clear()
    out, lse = run(q, k_cache, block_table, seqlens, causal=True)
    assert (out.shape, out.dtype, lse.shape, lse.dtype) == ((0, 2, 16, 512), torch.bfloat16, (0, 16, 2), torch.float32)
    assert not ATTENTION_KERNELS & set(kernel_names())


@pytest.mark.parametrize("change, message", [
    (lambda q, k: (q, k.half(), 512), "k_cache must have the dtype of q (BFloat16), got Half"),
    (lambda q, k: (q, k[:, :, :0], 512), "k_cache must have at least one key head, got num_heads_k = 0"),
    (lambda q, k: (q, k, 576), "head_dim_v must be 512, got 576"),
    (lambda q, k: (q.float(), k.float(), 512), "q must have dtype torch.bfloat16 or torch.float16, got Float"),
])
def test_batch_of_no_sequence_checks_what_shapes_its_results(change, message):
    q, k_cache, block_table, seqlens = no_sequence()
    metadata, splits = plan(q, k_cache, seqlens)
    q, k_cache, head_dim_v = change(q, k_cache)
    with pytest.raises(RuntimeError, match=re.escape(message)):
        dapple_mla.mla_decode_with_kvcache(q, k_cache, block_table, seqlens, head_dim_v, metadata, splits)


@pytest.mark.parametrize("seqlens", [torch.zeros(1, 3, dtype=torch.int32), torch.zeros((), dtype=torch.int32)],
                         ids=["row", "scalar"])
def test_fake_plan_refuses_lengths_of_another_rank(seqlens):
    with pytest.raises(RuntimeError) as real:
        emulated.ops.get_mla_metadata(seqlens, 16, 1)
    with FakeTensorMode() as mode, pytest.raises(RuntimeError) as fake:
        emulated.ops.get_mla_metadata(mode.from_tensor(seqlens), 16, 1)
    assert str(fake.value) == str(real.value).splitlines()[0]


def odd_stride_of_one_position(t):
    """t (batch, 1, heads, d) with an unaligned stride on its extent of 1, which is never stepped."""
    return t.as_strided(t.shape, (t.stride(0), 7, t.stride(2), 1))


@pytest.mark.parametrize("layout", [lambda t: wider(t, 584), odd_stride_of_one_position],
                         ids=["rows of 584 channels", "odd stride of an extent of 1"])
def test_aligned_views_are_accepted(layout):
    q, k_cache, block_table, seqlens = decoding_batch([70, 130], 1, 16)
    want = planned_step(q, k_cache, block_table, seqlens)
    k_view = wider(k_cache, 584)
    assert all(torch.equal(a, b) for a, b in zip(planned_step(layout(q), k_view, block_table, seqlens), want))
