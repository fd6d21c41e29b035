"""The operators under torch.compile: fake implementations against the operators, opcheck,
compiled decoding steps against eager ones."""

import pytest
import torch
from torch._subclasses.fake_tensor import FakeTensorMode
from torch.library import opcheck

import dapple_mla
from dapple_mla import api, emulated
from helpers import decoding_batch, plan, raw_ops

# The raw operators pass these; PyTorch's functionalization refuses their `Tensor!` arguments with
# a tensor-list result, so the compiled path goes through the package's operators, which pass
# every opcheck test.
RAW_OPCHECK = ("test_schema", "test_autograd_registration", "test_faketensor")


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
def test_opcheck(seqlens, seqlen_q, num_heads, num_heads_k, dtype, causal, device):
    q, k_cache, block_table, seqlens = decoding_batch(seqlens, seqlen_q, num_heads, num_heads_k, dtype, device=device)
    rows = seqlen_q * num_heads // num_heads_k
    metadata, splits = raw_ops(device).get_mla_metadata(seqlens, rows, num_heads_k)
    opcheck(raw_ops(device).get_mla_metadata.default, (seqlens, rows, num_heads_k), test_utils=RAW_OPCHECK)
    opcheck(raw_ops(device).mha_fwd_kvcache_mla.default,
            (q, k_cache, None, 512, seqlens, block_table, 0.05, causal, metadata, splits), test_utils=RAW_OPCHECK)
    package = getattr(torch.ops, emulated.EXT_NAMESPACE)
    args = (q, k_cache, block_table, seqlens, 512, metadata, splits, 0.05, causal, None)
    opcheck(package.get_mla_metadata.default, (seqlens, rows, num_heads_k))
    opcheck(api._validated_plan_op, (seqlens, rows, num_heads_k))
    opcheck(package.mla_decode_with_kvcache.default, args)
    opcheck(package.mla_decode_with_kvcache_out.default, (*args, *package.mla_decode_outputs(q, k_cache, 512)))
    opcheck(api._validated_decode_op, (*args, *package.mla_decode_outputs(q, k_cache, 512)))


@pytest.mark.parametrize("seqlens, seqlen_q, num_heads, num_heads_k, dtype, causal", ATTENTION_CASES)
@pytest.mark.parametrize("dynamic, validate", [(False, False), (True, True)])
def test_compiled_step_matches_eager(seqlens, seqlen_q, num_heads, num_heads_k, dtype, causal, dynamic, validate,
                                     device):
    def step(q, k_cache, block_table, seqlens):
        metadata, splits = plan(q, k_cache, seqlens)
        return dapple_mla.mla_decode_with_kvcache(q, k_cache, block_table, seqlens, 512, metadata, splits,
                                                  causal=causal, validate=validate)

    torch._dynamo.reset()
    compiled = torch.compile(step, fullgraph=True, dynamic=dynamic)
    for seed in range(2 if dynamic else 1):
        inputs = decoding_batch(seqlens[:len(seqlens) - seed], seqlen_q, num_heads, num_heads_k, dtype, seed, device)
        assert all(torch.equal(a, b) for a, b in zip(step(*inputs), compiled(*inputs)))


@pytest.mark.parametrize("change, message", [
    (lambda q, k: (q[0], k), "q must have 4 dimensions"),
    (lambda q, k: (q, k[:, :, :0]), "kcache must have at least one key head"),
    (lambda q, k: (q[:, :, :3], k), "Number of heads in key/value must divide number of heads in query"),
])
def test_fake_attention_refuses_what_the_operator_refuses(change, message):
    q, k_cache, block_table, seqlens = decoding_batch([70], 1, 8, num_heads_k=2)
    metadata, splits = emulated.ops.get_mla_metadata(seqlens, 4, 2)
    q, k_cache = change(q, k_cache)
    with pytest.raises(RuntimeError, match=message):
        emulated.ops.mha_fwd_kvcache_mla(q, k_cache, None, 512, seqlens, block_table, 0.1, False, metadata, splits)
    with FakeTensorMode() as mode, pytest.raises(RuntimeError, match=message):
        args = [mode.from_tensor(t) for t in (q, k_cache, seqlens, block_table, metadata, splits)]
        emulated.ops.mha_fwd_kvcache_mla(*args[:2], None, 512, *args[2:4], 0.1, False, *args[4:])
