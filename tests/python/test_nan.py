"""NaN in, NaN out: a query row whose scores hold a NaN gets a NaN output row and a NaN lse,
whether its sequence is one work item or split and combined, for 16-bit and FP8 caches; every
other row keeps its bits, and a sequence without keys keeps lse = +inf. A GPU plans with its own
multiprocessor count, so whether a sequence is split is set on the emulated device only."""

import math

import pytest
import torch

import dapple_mla
from helpers import decoding_batch, plan, use_sm_count

SEQLENS = [300, 0, 70]
HEADS = 16


def decode(q, k_cache, block_table, seqlens, cache_format):
    if cache_format in ("packed", "per_tensor"):
        quantized = dapple_mla.quantize_kv_cache(k_cache, layout=cache_format)
        cache, k_scale = quantized if cache_format == "per_tensor" else (quantized, None)
    else:
        cache, k_scale = k_cache, None
    metadata, splits = plan(q, k_cache, seqlens)
    out, lse = dapple_mla.mla_decode_with_kvcache(q, cache, block_table, seqlens, 512, metadata, splits,
                                                  k_scale=k_scale)
    return out, lse, splits


@pytest.mark.parametrize("cache_format, split, where", [
    ("bf16", False, "query"),
    ("bf16", True, "query"),
    ("bf16", True, "key"),
    ("fp16", False, "key"),
    ("packed", True, "query"),
    ("per_tensor", False, "query"),
])
def test_nan_scores_give_nan_rows(cache_format, split, where, device):
    use_sm_count(device, 132 if split else 1)
    dtype = torch.float16 if cache_format == "fp16" else torch.bfloat16
    q, k_cache, block_table, seqlens = decoding_batch(SEQLENS, 1, HEADS, dtype=dtype, device=device)
    want_out, want_lse, splits = decode(q, k_cache, block_table, seqlens, cache_format)
    assert device.type == "cuda" or (int(splits[1] - splits[0]) > 1) == split
    nan_rows = torch.zeros(len(SEQLENS), HEADS, dtype=torch.bool, device=device)  # (sequence, head)
    if where == "query":
        q[0, 0, 3, 7] = math.nan
        nan_rows[0, 3] = True
    else:
        # A rotary channel of key 100 of sequence 0: every head's score of that key.
        k_cache[block_table[0, 1], 36, 0, 540] = math.nan
        nan_rows[0] = True
    out, lse, _ = decode(q, k_cache, block_table, seqlens, cache_format)
    out_rows, lse_rows = out[:, 0], lse[:, :, 0]  # (sequence, head, ...)
    assert out_rows[nan_rows].isnan().all() and lse_rows[nan_rows].isnan().all()
    assert torch.equal(out_rows[~nan_rows], want_out[:, 0][~nan_rows])
    assert torch.equal(lse_rows[~nan_rows], want_lse[:, :, 0][~nan_rows])
    assert (lse_rows[1] == math.inf).all() and (out_rows[1] == 0).all()
