"""Cache pages of every power of two from 1 to 256 tokens in the package's functions: decoding over
every cache format against the float64 reference (NaN in every unread row and page, page-table
entries past a sequence far outside the pool), into out=/lse= buffers, validate's page errors,
write_kv_cache into such caches, and the refusals (the raw operator keeps 64-token pages)."""

from __future__ import annotations

import math

import pytest
import torch

import dapple_mla
from dapple_mla import emulated
from dapple_mla.reference import mla_decode_reference
from dapple_mla.testing import paged_inputs
from helpers import finish, kernel_names, raw_ops, tolerances, use_sm_count, written_and_direct_caches

D, DV = 576, 512
SCALE = 1.0 / math.sqrt(D)
# Lengths that end mid-page and mid-block for every page size, an empty sequence, and one long
# enough to be split over partitions of the 16-multiprocessor device.
SEQLENS = (300, 77, 0, 129)


def decode(q, k_cache, block_table, seqlens, causal, k_scale=None, **kwargs):
    metadata, splits = dapple_mla.get_mla_metadata(seqlens, q.shape[1] * q.shape[2] // k_cache.shape[2],
                                                   k_cache.shape[2])
    return dapple_mla.mla_decode_with_kvcache(q, k_cache, block_table, seqlens, DV, metadata, splits,
                                              softmax_scale=SCALE, causal=causal, k_scale=k_scale, **kwargs)


def check_against_reference(out, lse, q, k_cache, block_table, seqlens, causal, k_scale):
    """The kernels see an FP8 cache as its bf16 decoding; the reference reads it as that bf16 cache."""
    out, lse, q, k_cache, block_table, seqlens = (t.cpu() for t in (out, lse, q, k_cache, block_table, seqlens))
    if k_cache.dtype in (torch.uint8, torch.float8_e4m3fn):
        k_cache = dapple_mla.dequantize_kv_cache(k_cache, None if k_scale is None else k_scale.cpu())
    ref_out, ref_lse = mla_decode_reference(q, k_cache, block_table, seqlens, SCALE, causal and q.shape[1] > 1)
    atol, rtol = tolerances(q.dtype, k_cache[..., :DV].float())
    torch.testing.assert_close(out.double(), ref_out, atol=atol, rtol=rtol)
    torch.testing.assert_close(lse.double(), ref_lse, atol=2e-5, rtol=1e-6)


FORMATS = [(torch.bfloat16, None), (torch.bfloat16, "packed"), (torch.bfloat16, "per_tensor")]
# make sanitize: the overlapped bf16 and fp16 kernels over pages of fewer than 64 tokens (a
# page-table entry per row), the planner and the combine of split sequences.
SANITIZED = {"page16-bf16-causal", "page32-fp16-causal"}
CASES = [(page, dtype, fmt, causal, f"page{page}-{fmt or 'bf16'}-{'causal' if causal else 'full'}")
         for page in (1, 2, 16, 64, 256) for dtype, fmt in FORMATS for causal in (False, True)]
CASES += [(32, torch.float16, None, True, "page32-fp16-causal")]
CASES = [pytest.param(*case[:4], id=case[4], marks=[pytest.mark.sanitize] if case[4] in SANITIZED else [])
         for case in CASES]


@pytest.mark.parametrize("page, dtype, fmt, causal", CASES)
def test_decoding_matches_the_reference(page, dtype, fmt, causal, device):
    use_sm_count(device, 16)
    q, k_cache, block_table, seqlens, k_scale = paged_inputs(SEQLENS, 2, 16, dtype=dtype, cache_format=fmt,
                                                             page_size=page, device=device, seed=page)
    assert k_cache.shape[1] == page
    out, lse = decode(q, k_cache, block_table, seqlens, causal, k_scale)
    finish(device)
    check_against_reference(out, lse, q, k_cache, block_table, seqlens, causal, k_scale)


def test_buffers_take_the_results_of_small_pages(device):
    q, k_cache, block_table, seqlens, _ = paged_inputs((90, 17), 1, 32, num_heads_k=2, cache_format="packed",
                                                       page_size=16, device=device)
    want_out, want_lse = decode(q, k_cache, block_table, seqlens, False)
    out, lse = torch.full_like(want_out, math.nan), torch.full_like(want_lse, math.nan)
    got_out, got_lse = decode(q, k_cache, block_table, seqlens, False, out=out, lse=lse)
    finish(device)
    assert got_out is out and got_lse is lse
    assert torch.equal(out, want_out) and torch.equal(lse, want_lse)


@pytest.mark.parametrize("page, change, message", [
    (16, lambda bt, s: s.fill_(33), r"cache_seqlens\[0\] = 33 exceeds the 32 keys that sequence 0's block_table "
                                    r"row can hold \(2 pages of 16\)"),
    (16, lambda bt, s: bt.__setitem__((1, 1), -1), r"block_table\[1, 1\] = -1 is not a page of k_cache "
                                                   r"\(num_blocks = \d+\), but sequence 1 uses it for keys 16 to 31"),
    (1, lambda bt, s: bt.__setitem__((0, 29), 10**6), r"block_table\[0, 29\] = 1000000 is not a page of k_cache "
                                                      r"\(num_blocks = \d+\), but sequence 0 uses it for keys 29 to 29"),
    (256, lambda bt, s: s.__setitem__(1, 257), r"cache_seqlens\[1\] = 257 exceeds the 256 keys"),
])
def test_validate_counts_pages_of_the_cache(page, change, message, device):
    q, k_cache, block_table, seqlens, _ = paged_inputs((30, 17), 1, 16, page_size=page, device=device)
    change(block_table, seqlens)
    with pytest.raises(RuntimeError, match=message):
        decode(q, k_cache, block_table, seqlens, False, validate=True)


def test_validate_reads_only_the_pages_a_sequence_uses(device):
    """With 16-token pages, 17 keys use two pages and 16 keys one: the second entry is then never
    read, by validation or by the kernels, and may hold anything."""
    q, k_cache, block_table, seqlens, _ = paged_inputs((30, 17), 1, 16, page_size=16, device=device)
    block_table[1, 1] = -7
    with pytest.raises(RuntimeError, match=r"block_table\[1, 1\] = -7"):
        decode(q, k_cache, block_table, seqlens, False, validate=True)
    seqlens[1] = 16
    plain = decode(q, k_cache, block_table, seqlens, True)
    validated = decode(q, k_cache, block_table, seqlens, True, validate=True)
    finish(device)
    assert all(torch.equal(a, b) for a, b in zip(plain, validated))


@pytest.mark.parametrize("page, fmt", [(1, "bf16"), (256, "packed"), (2, "per_tensor")])
def test_written_caches_decode_like_caches_built_directly(page, fmt, device):
    lengths = (300, 5, 64)
    generator = torch.Generator().manual_seed(page)
    pages_per_seq = [max(1, -(-n // page)) for n in lengths]
    num_pages = sum(pages_per_seq) + 1
    order = torch.randperm(num_pages, generator=generator, dtype=torch.int32)
    block_table = torch.full((len(lengths), max(pages_per_seq)), 1 << 28, dtype=torch.int32)
    start = 0
    for b, n in enumerate(pages_per_seq):
        block_table[b, :n] = order[start:start + n]
        start += n
    slots = torch.cat([block_table[b, torch.arange(n) // page].long() * page + torch.arange(n) % page
                       for b, n in enumerate(lengths)])
    q = torch.randn(len(lengths), 1, 16, D, generator=generator).bfloat16()
    kv = torch.randn(sum(lengths), D, generator=generator).bfloat16()
    cache_seqlens = torch.tensor(lengths, dtype=torch.int32)
    block_table, cache_seqlens, q, kv, slots = (t.to(device) for t in (block_table, cache_seqlens, q, kv, slots))

    written, direct, k_scale = written_and_direct_caches(fmt, num_pages, page, slots, kv, validate=True)
    out, lse = decode(q, written, block_table, cache_seqlens, False, k_scale)
    finish(device)
    check_against_reference(out, lse, q, direct, block_table, cache_seqlens, False, k_scale)


PACKAGE_PAGE_MESSAGE = "page_block_size of k_cache must be a power of two from 1 to 256, got {}"


@pytest.mark.parametrize("page", [48, 512, 3])
def test_other_page_sizes_are_refused_before_any_launch(page, device):
    q, _, block_table, seqlens, _ = paged_inputs((100,), 1, 16, device=device)
    k_cache = torch.zeros(4, page, 1, D, dtype=torch.bfloat16, device=device)
    token = torch.zeros(1, D, dtype=torch.bfloat16, device=device)
    emulated.clear()
    with pytest.raises(RuntimeError, match=PACKAGE_PAGE_MESSAGE.format(page)):
        decode(q, k_cache, block_table, seqlens, False)
    with pytest.raises(RuntimeError, match=PACKAGE_PAGE_MESSAGE.format(page)):
        dapple_mla.write_kv_cache(k_cache, torch.zeros(1, dtype=torch.int32, device=device), token[:, :DV],
                                  token[:, DV:])
    if device.type == "cpu":
        assert kernel_names() == ["dapple::get_mla_metadata_kernel"]


def test_the_raw_operator_keeps_pages_of_64(device):
    q, k_cache, block_table, seqlens, _ = paged_inputs((100,), 1, 16, page_size=16, device=device)
    metadata, splits = dapple_mla.get_mla_metadata(seqlens, 16, 1)
    with pytest.raises(RuntimeError, match="^page_block_size of kcache must be 64, got 16$"):
        raw_ops(device).mha_fwd_kvcache_mla(q, k_cache, None, DV, seqlens, block_table, SCALE, False, metadata, splits)
