"""Inputs and launch-log readers shared by the tests of the public functions."""

import math

import torch

import dapple_mla
from dapple_mla import emulated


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


def kernel_names():
    return [entry["kernel"].split("<")[0] for entry in emulated.launch_log()]


def unread_filled(*shape, dtype):
    """Storage of a kernel input that is NaN until the test writes the part the call reads. Cache
    rows past a sequence's length, pages no sequence uses, padding and rows past the folded query
    keep the NaN, so a read that masking hides (a zero probability times a NaN value) still shows."""
    return torch.full(shape, math.nan, dtype=dtype)
