"""The public functions on the emulated device: defaults, choice of library by device, no
synchronisation in a decoding step (their errors: test_engine_mistakes.py)."""

import pytest
import torch
from torch._subclasses.fake_tensor import DataDependentOutputException, FakeTensorMode

import dapple_mla
from dapple_mla import _step, emulated
from dapple_mla._constants import EMULATED_EXT_NAMESPACE, REAL_EXT_NAMESPACE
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
def test_tensors_go_to_the_library_of_their_device():
    with FakeTensorMode():
        on_gpu = torch.zeros(2, dtype=torch.int32, device="cuda")
    assert _step.ops_for(on_gpu) is getattr(torch.ops, REAL_EXT_NAMESPACE)
    assert _step.ops_for(on_gpu.new_zeros(2, device="cpu")) is getattr(torch.ops, EMULATED_EXT_NAMESPACE)


def test_decoding_step_does_not_synchronise():
    q, k_cache, block_table, seqlens = decoding_batch([200, 5], 1, 16)
    before = emulated.sync_count()
    metadata, splits = plan(q, k_cache, seqlens)
    dapple_mla.mla_decode_with_kvcache(q, k_cache, block_table, seqlens, 512, metadata, splits, causal=True)
    assert emulated.sync_count() == before
    assert kernel_names() == ["dapple::get_mla_metadata_kernel", "dapple::dapple_fwd_splitkv_mla_kernel",
                              "dapple::dapple_fwd_splitkv_mla_combine_kernel"]


def test_step_reads_no_device_data_on_the_host():
    """Fake tensors carry no data: any host read in a decoding step would raise. Only validation
    reads (its one synchronisation)."""
    emulated.set_device(sm_count=114)
    with FakeTensorMode():
        seqlens = torch.zeros(3, dtype=torch.int32)
        q = torch.empty(3, 2, 16, 576, dtype=torch.bfloat16)
        k_cache = torch.empty(10, 64, 1, 576, dtype=torch.bfloat16)
        block_table = torch.zeros(3, 4, dtype=torch.int32)
        metadata, splits = dapple_mla.get_mla_metadata(seqlens, 32, 1)
        out, lse = dapple_mla.mla_decode_with_kvcache(q, k_cache, block_table, seqlens, 512, metadata, splits, causal=True)
        assert metadata.shape == (114, 8) and out.shape == (3, 2, 16, 512) and lse.shape == (3, 16, 2)
        with pytest.raises(DataDependentOutputException):
            dapple_mla.mla_decode_with_kvcache(q, k_cache, block_table, seqlens, 512, metadata, splits, validate=True)
