"""The Python API of dapple_mla on the emulated device: defaults, dispatch, errors passed through,
no synchronisation, fake implementations, opcheck and torch.compile."""

import subprocess
import sys

import pytest
import torch
from torch._subclasses.fake_tensor import FakeTensorMode
from torch.library import opcheck

import dapple_mla
from dapple_mla import emulated

# Raw operators: their Tensor! arguments carry no alias set, which functionalization rejects, so
# they cannot enter a compiled graph (the API's own operators stand in for them there).
RAW_OPCHECK = ("test_schema", "test_autograd_registration", "test_faketensor")


def decoding_batch(seqlens, seqlen_q, num_heads, num_heads_k=1, dtype=torch.bfloat16, seed=0):
    """Inputs of one decoding step over a paged cache whose pages are shuffled."""
    generator = torch.Generator().manual_seed(seed)
    seqlens = torch.tensor(seqlens, dtype=torch.int32)
    pages_per_seq = max(1, (int(seqlens.max()) + 63) // 64)
    num_pages = len(seqlens) * pages_per_seq
    block_table = torch.randperm(num_pages, generator=generator, dtype=torch.int32).reshape(len(seqlens), pages_per_seq)
    q = torch.randn(len(seqlens), seqlen_q, num_heads, 576, generator=generator).to(dtype)
    k_cache = torch.randn(num_pages, 64, num_heads_k, 576, generator=generator).to(dtype)
    return q, k_cache, block_table.contiguous(), seqlens


def plan(q, k_cache, seqlens):
    return dapple_mla.get_mla_metadata(seqlens, q.shape[1] * q.shape[2] // k_cache.shape[2], k_cache.shape[2])


def test_default_scale_is_head_size_and_not_causal():
    q, k_cache, block_table, seqlens = decoding_batch([70, 130], 2, 16)
    metadata, splits = plan(q, k_cache, seqlens)
    out, lse = dapple_mla.mla_decode_with_kvcache(q, k_cache, block_table, seqlens, 512, metadata, splits)
    want_out, want_lse = emulated.ops.mha_fwd_kvcache_mla(q, k_cache, None, 512, seqlens, block_table,
                                                          576 ** -0.5, False, metadata, splits)
    assert out.shape == (2, 2, 16, 512) and lse.shape == (2, 16, 2)
    assert torch.equal(out, want_out) and torch.equal(lse, want_lse)
    assert [e["kernel"].split("<")[0] for e in emulated.launch_log()][-2:] == [
        "dapple::dapple_fwd_splitkv_mla_kernel", "dapple::dapple_fwd_splitkv_mla_combine_kernel"]


def test_decoding_step_does_not_synchronise():
    q, k_cache, block_table, seqlens = decoding_batch([200, 5], 1, 16)
    before = emulated.sync_count()
    metadata, splits = plan(q, k_cache, seqlens)
    dapple_mla.mla_decode_with_kvcache(q, k_cache, block_table, seqlens, 512, metadata, splits, causal=True)
    assert emulated.sync_count() == before


@pytest.mark.parametrize("call, message", [
    (lambda q, k, bt, s, md, ns: dapple_mla.get_mla_metadata(s.long(), 16, 1),
     "Expected seqlens_k.dtype() == torch::kInt32 to be true, but got false."),
    (lambda q, k, bt, s, md, ns: dapple_mla.get_mla_metadata(s, 16, 0), "num_heads_k must be positive, got 0"),
    (lambda q, k, bt, s, md, ns: dapple_mla.mla_decode_with_kvcache(q, k.half(), bt, s, 512, md, ns),
     "query and key must have the same dtype"),
    (lambda q, k, bt, s, md, ns: dapple_mla.mla_decode_with_kvcache(q, k, bt.long(), s, 512, md, ns),
     "block_table must have dtype torch.int32"),
    (lambda q, k, bt, s, md, ns: dapple_mla.mla_decode_with_kvcache(q.to("meta"), k, bt, s, 512, md, ns),
     "not on meta"),
])
def test_errors_reach_the_caller(call, message):
    q, k_cache, block_table, seqlens = decoding_batch([64], 1, 16)
    metadata, splits = plan(q, k_cache, seqlens)
    with pytest.raises(RuntimeError, match=message.replace("(", r"\(").replace(")", r"\)")):
        call(q, k_cache, block_table, seqlens, metadata, splits)


@pytest.mark.parametrize("sm_count, heads_per_head_k, num_heads_k", [
    (132, 128, 1), (132, 16, 1), (132, 64, 2), (78, 65, 1), (114, 1, 3), (8, 200, 2)])
def test_fake_metadata_matches_the_operator(sm_count, heads_per_head_k, num_heads_k):
    emulated.set_device(sm_count=sm_count)
    seqlens = torch.tensor([3, 900, 64], dtype=torch.int32)
    metadata, splits = emulated.ops.get_mla_metadata(seqlens, heads_per_head_k, num_heads_k)
    with FakeTensorMode() as mode:
        fake = emulated.ops.get_mla_metadata(mode.from_tensor(seqlens), heads_per_head_k, num_heads_k)
    assert [(t.shape, t.dtype, t.stride()) for t in fake] == [
        (t.shape, t.dtype, t.stride()) for t in (metadata, splits)]


@pytest.mark.parametrize("sm_count, heads_per_head_k, num_heads_k", [(132, 16, 0), (132, 0, 1), (132, -200, 1), (1, 16, 2)])
def test_fake_metadata_refuses_what_the_operator_refuses(sm_count, heads_per_head_k, num_heads_k):
    emulated.set_device(sm_count=sm_count)
    seqlens = torch.tensor([10], dtype=torch.int32)
    with pytest.raises(RuntimeError) as real:
        emulated.ops.get_mla_metadata(seqlens, heads_per_head_k, num_heads_k)
    with FakeTensorMode() as mode, pytest.raises(RuntimeError) as fake:
        emulated.ops.get_mla_metadata(mode.from_tensor(seqlens), heads_per_head_k, num_heads_k)
    assert str(fake.value) in str(real.value)


ATTENTION_CASES = [  # seqlens, seqlen_q, num_heads, num_heads_k, dtype, causal
    ([100, 300, 10], 2, 16, 1, torch.bfloat16, True),
    ([65, 1], 1, 8, 2, torch.float16, False),
]


@pytest.mark.parametrize("seqlens, seqlen_q, num_heads, num_heads_k, dtype, causal", ATTENTION_CASES)
def test_opcheck(seqlens, seqlen_q, num_heads, num_heads_k, dtype, causal):
    q, k_cache, block_table, seqlens = decoding_batch(seqlens, seqlen_q, num_heads, num_heads_k, dtype)
    rows = seqlen_q * num_heads // num_heads_k
    metadata, splits = emulated.ops.get_mla_metadata(seqlens, rows, num_heads_k)
    opcheck(emulated.ops.get_mla_metadata.default, (seqlens, rows, num_heads_k), test_utils=RAW_OPCHECK)
    opcheck(emulated.ops.mha_fwd_kvcache_mla.default,
            (q, k_cache, None, 512, seqlens, block_table, 0.05, causal, metadata, splits), test_utils=RAW_OPCHECK)
    opcheck(dapple_mla.api._get_mla_metadata_op, (seqlens, rows, num_heads_k))
    opcheck(dapple_mla.api._mla_decode_op, (q, k_cache, block_table, seqlens, 512, metadata, splits, 0.05, causal, False))


@pytest.mark.parametrize("seqlens, seqlen_q, num_heads, num_heads_k, dtype, causal", ATTENTION_CASES)
def test_compiled_step_matches_eager(seqlens, seqlen_q, num_heads, num_heads_k, dtype, causal):
    def step(q, k_cache, block_table, seqlens):
        metadata, splits = plan(q, k_cache, seqlens)
        return dapple_mla.mla_decode_with_kvcache(q, k_cache, block_table, seqlens, 512, metadata, splits, causal=causal)

    torch._dynamo.reset()
    inputs = decoding_batch(seqlens, seqlen_q, num_heads, num_heads_k, dtype)
    eager = step(*inputs)
    compiled = torch.compile(step, fullgraph=True)(*inputs)
    assert all(torch.equal(a, b) for a, b in zip(eager, compiled))


def test_demo_checks_a_small_step():
    run = subprocess.run([sys.executable, "-m", "dapple_mla.demo", "--small", "--device", "cpu"],
                         capture_output=True, text=True, timeout=600)
    assert run.returncode == 0, run.stdout + run.stderr
    assert "scheduler plan" in run.stdout and "all results within tolerance" in run.stdout
