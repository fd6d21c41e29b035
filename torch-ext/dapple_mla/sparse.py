"""Sparse decoding: every query position attends only to the cache rows its own index list names
(a learned top-k selection), read straight from the paged latent cache by the gather mode of the
attention kernels.

The call plans itself on the device from its shapes (every position is one sequence of topk keys
for the scheduler), so it needs no plan argument, never synchronises (unless validate) and can be
captured in a CUDA graph.
"""

from __future__ import annotations

import torch

from . import _step, faults


@faults.raise_as_device_fault
def mla_decode_sparse(q: torch.Tensor, k_cache: torch.Tensor, indices: torch.Tensor, head_dim_v: int = 512, *,
                      softmax_scale: float | None = None, k_scale: torch.Tensor | None = None,
                      out: torch.Tensor | None = None, lse: torch.Tensor | None = None,
                      validate: bool = False) -> tuple[torch.Tensor, torch.Tensor]:
    """MLA decoding attention of every query position over its own set of cached tokens.

    Query position (b, s) attends to the keys indices[b, s, :] names: each entry is a cache slot,
    page * page_size + row (an engine's token t of sequence b sits at slot
    block_table[b, t // page_size] * page_size + t % page_size), or -1 for none. The softmax runs
    over the keys the entries name, one key per entry: a slot listed twice counts twice. There is
    no causal mask; the index list is the mask.

    Args:
        q: queries (batch_size, seqlen_q, num_heads_q, 576), bf16 or fp16, last dimension
            contiguous, 16-byte aligned. batch_size * seqlen_q at most 4095.
        k_cache: latent cache of one key head, (num_pages, page_size, 1, width), page_size a
            power of two from 1 to 256, last dimension contiguous, 16-byte aligned: the dtype of q
            with width 576, packed FP8 (torch.uint8, width 656, bf16 q) or per-tensor FP8
            (torch.float8_e4m3fn, width 576, bf16 q, with k_scale); see dapple_mla.fp8. The
            values are the first head_dim_v channels of every key row.
        indices: int32 (batch_size, seqlen_q, topk), any strides: the slots each position attends
            to, -1 for an unused entry. Only the rows named are read.
        head_dim_v: value head size, 512.
        softmax_scale: scale of the scores, a real number positive and finite in float32; None
            means q.shape[-1] ** -0.5 (the model's own scale is its query-key head size before
            absorption, e.g. (128 + 64) ** -0.5).
        k_scale: the scale of a per-tensor FP8 cache, a float32 tensor of one element on the
            device of q (read by the kernels only); None for every other cache.
        out, lse: buffers for the results, of the shapes and dtypes below, on the device of q,
            any strides without elements that share memory, sharing no memory with each other or
            an input. They are written and returned, with the results of the call without them.
        validate: before launching, refuse an index outside the cache (a slot below -1 or at
            least num_pages * page_size): RuntimeError naming its batch, position and entry. One
            host synchronisation, so not for CUDA-graph capture. Without it such an index faults
            on the device: the emulated device raises its illegal-address diagnostic here, a GPU
            reports the fault at the next synchronising call. Nothing outside the cache is read.

    Returns:
        out: (batch_size, seqlen_q, num_heads_q, head_dim_v), dtype of q.
        lse: float32 (batch_size, num_heads_q, seqlen_q), the natural-log log-sum-exp of the
            scaled scores of every query row. A position with no valid index gets a zero out row
            and lse +inf.

    All tensors on one CUDA device (GPU) or all on the CPU (emulated device). Nothing
    synchronises (unless validate): results are ready in the order of the current stream. There
    is no backward.

    Raises:
        TypeError: an argument of the wrong Python type.
        RuntimeError: an argument the operator refuses, with a message naming it (e.g. "indices
            must have dtype torch.int32"); with validate, an index outside the cache.
        DeviceFault (a RuntimeError): a wrong value a kernel found inside a tensor of this call
            (on the emulated device) or of an earlier call on the device (see dapple_mla.faults).
            Without validate, an index outside the cache is such a fault: its position's rows
            are NaN, no row outside the cache is read.
    """
    for name, value in (("q", q), ("k_cache", k_cache), ("indices", indices)):
        _step.require_tensor(name, value)
    for name, value in (("k_scale", k_scale), ("out", out), ("lse", lse)):
        _step.require_tensor(name, value, optional=True)
    head_dim_v = _step.require_int("head_dim_v", head_dim_v)
    _step.require_bool("validate", validate)
    ops = _step.ops_of_call(("q", q), ("k_cache", k_cache), ("indices", indices), ("k_scale", k_scale), ("out", out),
                       ("lse", lse))
    softmax_scale = _step.softmax_scale(softmax_scale, q, 4)
    if out is None and lse is None:
        results = ops.mla_decode_sparse(q, k_cache, indices, head_dim_v, softmax_scale, k_scale, validate)
    else:
        _step.refuse_grad_with_buffers("mla_decode_sparse", q, k_cache)
        if (out is None or lse is None) and q.dim() != 4:
            # The operator's own message for a q of another rank.
            ops.mla_decode_sparse(q, k_cache, indices, head_dim_v, softmax_scale, k_scale, False)
        if out is None or lse is None:
            batch_size, seqlen_q, num_heads, _ = q.shape
            if out is None:
                out = q.new_empty((batch_size, seqlen_q, num_heads, head_dim_v))
            if lse is None:
                lse = q.new_empty((batch_size, num_heads, seqlen_q), dtype=torch.float32)
        ops.mla_decode_sparse_out(q, k_cache, indices, head_dim_v, softmax_scale, k_scale, validate, out, lse)
        results = out, lse
    _step.raise_device_error(q)
    return results


def token_slots(tokens: torch.Tensor, block_table: torch.Tensor, page_size: int) -> torch.Tensor:
    """The cache slots of token positions, for `mla_decode_sparse`'s indices.

    tokens (batch_size, seqlen_q, topk), integer: the positions each query position of sequence b
    attends to (an engine's top-k selection), -1 for none; block_table (batch_size, pages) int32:
    the pages of each sequence. Token t of sequence b is slot
    block_table[b, t // page_size] * page_size + t % page_size. Returns int32 slots of the shape
    of tokens, -1 where tokens is negative. Every other position must lie in its sequence's
    block_table row. Device work only, so capturable in a CUDA graph with the decoding step.
    """
    page_size = _step.require_int("page_size", page_size)
    tokens = tokens.long()
    unused = tokens < 0
    positions = tokens.clamp_min(0)
    batch = torch.arange(tokens.shape[0], device=tokens.device)[:, None, None]
    pages = block_table.long()[batch, positions // page_size]
    return torch.where(unused, -1, pages * page_size + positions % page_size).int()


_step.refuse_backward("mla_decode_sparse", "mla_decode_sparse_reference", ("mla_decode_sparse",))
