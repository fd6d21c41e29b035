"""Float64 reference of paged MLA decoding attention, written from the definition of the operation
and independent of the kernels: gather each sequence's pages through its block table, score every
query row against every key, mask, softmax, weight the values (the leading channels of each key row).
FP8 caches (see `dapple_mla.fp8`) are decoded exactly, in float64.
"""

from __future__ import annotations

import torch

from . import fp8


def gather_keys(kcache: torch.Tensor, block_table: torch.Tensor, batch: int, seqlen_k: int,
                k_scale: torch.Tensor | None = None) -> torch.Tensor:
    """Keys 0 .. seqlen_k - 1 of sequence `batch`: (seqlen_k, num_heads_k, head_size) in float64."""
    page_size = kcache.shape[1]
    num_pages = (seqlen_k + page_size - 1) // page_size
    pages = block_table[batch, :num_pages].long()
    rows = kcache[pages]
    if fp8.cache_format(kcache) in fp8.LAYOUTS:
        rows = fp8.dequantize_kv_cache(rows, k_scale, dtype=torch.float64)
    keys = rows.reshape(num_pages * page_size, kcache.shape[2], rows.shape[3])
    return keys[:seqlen_k].double()


def mla_decode_reference(
    q: torch.Tensor,
    kcache: torch.Tensor,
    block_table: torch.Tensor,
    seqlens_k: torch.Tensor,
    softmax_scale: float,
    causal: bool,
    head_size_v: int = 512,
    k_scale: torch.Tensor | None = None,
) -> tuple[torch.Tensor, torch.Tensor]:
    """Attention of q (batch, seqlen_q, num_heads, head_size) over the paged cache
    kcache (num_blocks, page_size, num_heads_k, head_size), or over an FP8 cache of either
    format (packed, or per-tensor with its k_scale), decoded exactly.

    Query head h reads key head h // (num_heads // num_heads_k). With `causal`, query position p of
    seqlen_q sees keys 0 .. seqlen_k - seqlen_q + p (bottom-right aligned); otherwise all keys.
    Returns out (batch, seqlen_q, num_heads, head_size_v) and the natural-log log-sum-exp of the
    scaled scores, lse (batch, num_heads, seqlen_q), both float64. A row that sees no key gets a zero
    output row and lse +inf.
    """
    batch_size, seqlen_q, num_heads, _ = q.shape
    num_heads_k = kcache.shape[2]
    group = num_heads // num_heads_k
    out = torch.zeros(batch_size, seqlen_q, num_heads, head_size_v, dtype=torch.float64)
    lse = torch.full((batch_size, num_heads, seqlen_q), float("inf"), dtype=torch.float64)
    positions = torch.arange(seqlen_q)
    for b in range(batch_size):
        seqlen_k = int(seqlens_k[b])
        if seqlen_k == 0:
            continue
        keys = gather_keys(kcache, block_table, b, seqlen_k, k_scale)  # (seqlen_k, num_heads_k, d)
        visible = torch.ones(seqlen_q, seqlen_k, dtype=torch.bool)
        if causal:
            last_visible = seqlen_k - seqlen_q + positions  # (seqlen_q,)
            visible = torch.arange(seqlen_k)[None, :] <= last_visible[:, None]
        for hk in range(num_heads_k):
            heads = slice(hk * group, (hk + 1) * group)
            k = keys[:, hk]  # (seqlen_k, d)
            scores = torch.einsum("sgd,kd->sgk", q[b, :, heads].double(), k) * softmax_scale
            scores = scores.masked_fill(~visible[:, None, :], float("-inf"))  # (seqlen_q, group, seqlen_k)
            # Rows without a visible key get the empty-row results; non-finite scores propagate.
            seen = visible.any(dim=-1)[:, None].expand(seqlen_q, group)
            row_lse = torch.logsumexp(scores, dim=-1)
            weights = torch.exp(scores - row_lse[..., None])
            out[b, :, heads] = torch.where(seen[..., None], weights @ k[:, :head_size_v], 0.0)
            lse[b, heads] = torch.where(seen, row_lse, float("inf")).T
    return out, lse


def mla_decode_varlen_reference(
    q: torch.Tensor,
    kcache: torch.Tensor,
    block_table: torch.Tensor,
    seqlens_k: torch.Tensor,
    cu_seqlens_q: torch.Tensor,
    softmax_scale: float,
    causal: bool,
    head_size_v: int = 512,
    k_scale: torch.Tensor | None = None,
) -> tuple[torch.Tensor, torch.Tensor]:
    """`mla_decode_reference` for per-sequence query lengths: q (total_q, num_heads, head_size)
    holds sequence b's query positions at rows cu_seqlens_q[b] .. cu_seqlens_q[b + 1]; with
    `causal`, position p of a sequence of s positions and seqlen_k keys sees keys
    0 .. seqlen_k - s + p. Returns out (total_q, num_heads, head_size_v) and lse
    (num_heads, total_q), both float64.
    """
    total_q, num_heads, _ = q.shape
    out = torch.zeros(total_q, num_heads, head_size_v, dtype=torch.float64)
    lse = torch.full((num_heads, total_q), float("inf"), dtype=torch.float64)
    offsets = [int(c) for c in cu_seqlens_q]
    for b, (begin, end) in enumerate(zip(offsets[:-1], offsets[1:])):
        if end == begin:
            continue
        seq_out, seq_lse = mla_decode_reference(q[None, begin:end], kcache, block_table[b:b + 1], seqlens_k[b:b + 1],
                                                softmax_scale, causal, head_size_v, k_scale)
        out[begin:end] = seq_out[0]
        lse[:, begin:end] = seq_lse[0]
    return out, lse


def mla_decode_sparse_reference(
    q: torch.Tensor,
    kcache: torch.Tensor,
    indices: torch.Tensor,
    softmax_scale: float,
    head_size_v: int = 512,
    k_scale: torch.Tensor | None = None,
) -> tuple[torch.Tensor, torch.Tensor]:
    """Attention of every query position of q (batch, seqlen_q, num_heads, head_size) over the
    keys its entries of indices (batch, seqlen_q, topk) name: slot i is row i % page_size of page
    i // page_size of kcache (num_pages, page_size, 1, head_size, or an FP8 cache, decoded
    exactly); an entry of -1 names no key, and a slot named twice counts twice. Returns out
    (batch, seqlen_q, num_heads, head_size_v) and lse (batch, num_heads, seqlen_q), float64; a
    position of no key gets a zero output row and lse +inf.
    """
    batch_size, seqlen_q, num_heads, _ = q.shape
    rows = kcache.reshape(-1, kcache.shape[2], kcache.shape[3])[:, 0]  # (num_slots, width)
    out = torch.zeros(batch_size, seqlen_q, num_heads, head_size_v, dtype=torch.float64)
    lse = torch.full((batch_size, num_heads, seqlen_q), float("inf"), dtype=torch.float64)
    for b in range(batch_size):
        for s in range(seqlen_q):
            slots = indices[b, s].long().cpu()
            slots = slots[slots != -1]
            if slots.numel() == 0:
                continue
            keys = rows[slots.to(rows.device)]
            if fp8.cache_format(kcache) in fp8.LAYOUTS:
                keys = fp8.dequantize_kv_cache(keys, k_scale, dtype=torch.float64)
            keys = keys.double().cpu()  # (n, head_size)
            scores = q[b, s].double().cpu() @ keys.T * softmax_scale  # (num_heads, n)
            row_lse = torch.logsumexp(scores, dim=-1)
            out[b, s] = torch.exp(scores - row_lse[:, None]) @ keys[:, :head_size_v]
            lse[b, :, s] = row_lse
    return out, lse
