"""out= and lse= of mla_decode_with_kvcache: the buffers are written and returned, bit for bit the
results of the call without them, in every cache format, whether the kernels write them in place
or through a copy, eager and compiled; nothing outside them is touched."""

import math

import pytest
import torch

import dapple_mla
from helpers import decoding_batch, plan

FORMATS = ["bf16", "fp16", "packed", "per_tensor"]


def inputs(cache_format, seqlen_q, num_heads_k, device):
    dtype = torch.float16 if cache_format == "fp16" else torch.bfloat16
    q, k_cache, block_table, seqlens = decoding_batch([70, 130, 1], seqlen_q, 16, num_heads_k, dtype, device=device)
    k_scale = None
    if cache_format == "packed":
        k_cache = dapple_mla.quantize_kv_cache(k_cache)
    elif cache_format == "per_tensor":
        k_cache, k_scale = dapple_mla.quantize_kv_cache(k_cache, "per_tensor")
    return q, k_cache, block_table, seqlens, k_scale


def padded(shape, dtype, pad, device):
    """A NaN-filled buffer with `pad` more elements per row than `shape`, and its view of `shape`."""
    storage = torch.full((*shape[:-1], shape[-1] + pad), math.nan, dtype=dtype, device=device)
    return storage, storage[..., :shape[-1]]


# Buffer layouts: out rows padded by 8 elements stay writable in place (16-byte aligned rows),
# by 3 they are not; lse padded per query position is not contiguous. At one query position the
# folded view of a padded lse is still a view of it, which the kernels must not write in place.
BUFFERS = {"both dense": (0, 0), "out rows aligned": (8, 0), "out rows unaligned": (3, 0), "lse strided": (0, 1)}
SHAPES = {"one key head": (2, 1), "two key heads": (2, 2), "decode, one key head": (1, 1),
          "decode, two key heads": (1, 2)}


@pytest.mark.parametrize("cache_format", FORMATS)
@pytest.mark.parametrize("seqlen_q, num_heads_k", SHAPES.values(), ids=list(SHAPES))
@pytest.mark.parametrize("buffers", BUFFERS, ids=list(BUFFERS))
def test_buffers_are_written_with_the_results(cache_format, seqlen_q, num_heads_k, buffers, device):
    q, k_cache, block_table, seqlens, k_scale = inputs(cache_format, seqlen_q, num_heads_k, device)
    metadata, splits = plan(q, k_cache, seqlens)
    step = lambda **buffers: dapple_mla.mla_decode_with_kvcache(q, k_cache, block_table, seqlens, 512, metadata,
                                                                splits, causal=True, k_scale=k_scale, **buffers)
    want_out, want_lse = step()
    out_pad, lse_pad = BUFFERS[buffers]
    out_storage, out = padded(want_out.shape, q.dtype, out_pad, device)
    lse_storage, lse = padded(want_lse.shape, torch.float32, lse_pad, device)
    got_out, got_lse = step(out=out, lse=lse)
    assert got_out is out and got_lse is lse
    assert torch.equal(out, want_out) and torch.equal(lse, want_lse)
    # Nothing beyond the views is written.
    assert out_storage[..., want_out.shape[-1]:].isnan().all() and lse_storage[..., want_lse.shape[-1]:].isnan().all()


@pytest.mark.parametrize("given", ["out", "lse"])
def test_one_buffer_given(given, device):
    q, k_cache, block_table, seqlens, k_scale = inputs("bf16", 1, 1, device)
    metadata, splits = plan(q, k_cache, seqlens)
    want = dapple_mla.mla_decode_with_kvcache(q, k_cache, block_table, seqlens, 512, metadata, splits)
    buffer = torch.empty_like(want[0] if given == "out" else want[1])
    got = dapple_mla.mla_decode_with_kvcache(q, k_cache, block_table, seqlens, 512, metadata, splits,
                                             validate=True, **{given: buffer})
    assert got[0 if given == "out" else 1] is buffer
    assert all(torch.equal(a, b) for a, b in zip(got, want))


@pytest.mark.parametrize("cache_format", ["bf16", "per_tensor"])
def test_compiled_step_writes_the_buffers(cache_format, device):
    q, k_cache, block_table, seqlens, k_scale = inputs(cache_format, 2, 2, device)

    def step(out, lse):
        metadata, splits = plan(q, k_cache, seqlens)
        return dapple_mla.mla_decode_with_kvcache(q, k_cache, block_table, seqlens, 512, metadata, splits,
                                                  causal=True, k_scale=k_scale, out=out, lse=lse)

    want = step(None, None)
    torch._dynamo.reset()
    compiled = torch.compile(step, fullgraph=True)
    out, lse = torch.empty_like(want[0]), torch.empty(want[1].shape, device=device)
    compiled(out, lse)
    assert torch.equal(out, want[0]) and torch.equal(lse, want[1])
