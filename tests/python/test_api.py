"""The public functions on the emulated device: defaults, choice of library by device, errors
passed through, no synchronisation in a decoding step."""

import re
import types

import pytest
import torch
from torch._subclasses.fake_tensor import DataDependentOutputException, FakeTensorMode

import dapple_mla
from dapple_mla import emulated
from helpers import decoding_batch, kernel_names, plan


def real_library_loads() -> bool:
    try:
        dapple_mla.ops
    except ImportError:
        return False
    return True


needs_real_library = pytest.mark.skipif(not real_library_loads(), reason="the real library needs a CUDA build of PyTorch")


def test_default_scale_is_head_size_and_not_causal():
    q, k_cache, block_table, seqlens = decoding_batch([70, 130], 2, 16)
    metadata, splits = plan(q, k_cache, seqlens)
    out, lse = dapple_mla.mla_decode_with_kvcache(q, k_cache, block_table, seqlens, 512, metadata, splits)
    want_out, want_lse = emulated.ops.mha_fwd_kvcache_mla(q, k_cache, None, 512, seqlens, block_table,
                                                          576 ** -0.5, False, metadata, splits)
    assert out.shape == (2, 2, 16, 512) and lse.shape == (2, 16, 2)
    assert torch.equal(out, want_out) and torch.equal(lse, want_lse)
    assert kernel_names()[-2:] == ["dapple::dapple_fwd_splitkv_mla_kernel", "dapple::dapple_fwd_splitkv_mla_combine_kernel"]


def test_plan_is_deterministic():
    seqlens = torch.tensor([5, 700, 64], dtype=torch.int32)
    first, second = dapple_mla.get_mla_metadata(seqlens, 16, 1), dapple_mla.get_mla_metadata(seqlens, 16, 1)
    assert first[0].shape == (132, 8) and first[1].shape == (4,)
    assert all(torch.equal(a, b) for a, b in zip(first, second))


@needs_real_library
def test_cuda_tensors_go_to_the_real_library(monkeypatch):
    calls = []
    recorder = types.SimpleNamespace(
        get_mla_metadata=lambda *args: calls.append("get_mla_metadata") or [torch.zeros(1, 8, dtype=torch.int32), None],
        mha_fwd_kvcache_mla=lambda *args: calls.append(("mha_fwd_kvcache_mla", args[6], args[7])) or [None, None])
    monkeypatch.setattr(dapple_mla, "ops", recorder)
    with FakeTensorMode():
        seqlens = torch.zeros(2, dtype=torch.int32, device="cuda")
        q = torch.empty(2, 1, 16, 576, dtype=torch.bfloat16, device="cuda")
    dapple_mla.get_mla_metadata(seqlens, 16, 1)
    dapple_mla.mla_decode_with_kvcache(q, q, seqlens, seqlens, 512, seqlens, seqlens, causal=True)
    assert calls == ["get_mla_metadata", ("mha_fwd_kvcache_mla", 576 ** -0.5, True)]
    assert emulated.launch_log() == []


def test_decoding_step_does_not_synchronise():
    q, k_cache, block_table, seqlens = decoding_batch([200, 5], 1, 16)
    before = emulated.sync_count()
    metadata, splits = plan(q, k_cache, seqlens)
    dapple_mla.mla_decode_with_kvcache(q, k_cache, block_table, seqlens, 512, metadata, splits, causal=True)
    assert emulated.sync_count() == before
    assert kernel_names() == ["dapple::get_mla_metadata_kernel", "dapple::dapple_fwd_splitkv_mla_kernel",
                              "dapple::dapple_fwd_splitkv_mla_combine_kernel"]


@needs_real_library
def test_cuda_step_reads_no_device_data_on_the_host(monkeypatch):
    """Fake CUDA tensors carry no data: any host read in a decoding step would raise. Only
    validation reads (its one synchronisation)."""
    monkeypatch.setattr(torch.cuda, "current_device", lambda: 0)
    monkeypatch.setattr(torch.cuda, "get_device_properties",
                        lambda device: types.SimpleNamespace(major=9, minor=0, multi_processor_count=114))
    with FakeTensorMode():
        seqlens = torch.zeros(3, dtype=torch.int32, device="cuda")
        q = torch.empty(3, 2, 16, 576, dtype=torch.bfloat16, device="cuda")
        k_cache = torch.empty(10, 64, 1, 576, dtype=torch.bfloat16, device="cuda")
        block_table = torch.zeros(3, 4, dtype=torch.int32, device="cuda")
        metadata, splits = dapple_mla.get_mla_metadata(seqlens, 32, 1)
        out, lse = dapple_mla.mla_decode_with_kvcache(q, k_cache, block_table, seqlens, 512, metadata, splits, causal=True)
        assert metadata.shape == (114, 8) and out.shape == (3, 2, 16, 512) and lse.shape == (3, 16, 2)
        with pytest.raises(DataDependentOutputException):
            dapple_mla.mla_decode_with_kvcache(q, k_cache, block_table, seqlens, 512, metadata, splits, validate=True)


@pytest.mark.parametrize("call, message", [
    (lambda q, k, bt, s, md, ns: dapple_mla.get_mla_metadata(s.long(), 16, 1),
     "Expected seqlens_k.dtype() == torch::kInt32 to be true, but got false."),
    (lambda q, k, bt, s, md, ns: dapple_mla.get_mla_metadata(s, 16, 0), "num_heads_k must be positive, got 0"),
    (lambda q, k, bt, s, md, ns: dapple_mla.get_mla_metadata(s.to("meta"), 16, 1), "not on meta"),
    (lambda q, k, bt, s, md, ns: dapple_mla.mla_decode_with_kvcache(q, k.half(), bt, s, 512, md, ns),
     "query and key must have the same dtype"),
    (lambda q, k, bt, s, md, ns: dapple_mla.mla_decode_with_kvcache(q, k, bt.long(), s, 512, md, ns),
     "block_table must have dtype torch.int32"),
    (lambda q, k, bt, s, md, ns: dapple_mla.mla_decode_with_kvcache(q, k, bt, s, 576, md, ns),
     "head_size_v must be 512, got 576"),
    (lambda q, k, bt, s, md, ns: dapple_mla.mla_decode_with_kvcache(q.float(), k.float(), bt, s, 512, md, ns),
     "Unsupported tensor dtype for query"),
    (lambda q, k, bt, s, md, ns: dapple_mla.mla_decode_with_kvcache(q.to("meta"), k, bt, s, 512, md, ns),
     "not on meta"),
    (lambda q, k, bt, s, md, ns: dapple_mla.mla_decode_with_kvcache(q, k.to("meta"), bt, s, 512, md, ns),
     "Expected all tensors to be on the same device, but found at least two devices, cpu and meta!"),
    (lambda q, k, bt, s, md, ns: dapple_mla.mla_decode_with_kvcache(None, k, bt, s, 512, md, ns),
     "dapple_mla expected a tensor, got NoneType"),
] + [(lambda q, k, bt, s, md, ns, scale=scale: dapple_mla.mla_decode_with_kvcache(q, k, bt, s, 512, md, ns, softmax_scale=scale),
      f"softmax_scale must be positive and finite in float32, got {scale}") for scale in (float("nan"), 0.0, -0.5, 1e39)])
def test_errors_reach_the_caller(call, message):
    q, k_cache, block_table, seqlens = decoding_batch([64], 1, 16)
    metadata, splits = plan(q, k_cache, seqlens)
    emulated.clear()
    with pytest.raises((RuntimeError, TypeError), match=re.escape(message)):
        call(q, k_cache, block_table, seqlens, metadata, splits)
    assert emulated.launch_log() == []
