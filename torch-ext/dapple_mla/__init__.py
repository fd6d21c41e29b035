"""Paged decoding attention for Multi-head Latent Attention (MLA) on Hopper GPUs.

    tile_scheduler_metadata, num_splits = dapple_mla.get_mla_metadata(cache_seqlens, s_q * h_q // h_k, h_k)
    out, lse = dapple_mla.mla_decode_with_kvcache(q, k_cache, block_table, cache_seqlens, 512,
                                                  tile_scheduler_metadata, num_splits, causal=True)

CUDA tensors run on the GPU through the real library (`dapple_mla.ops`, loaded on import); CPU
tensors run on the emulated Hopper device (`dapple_mla.emulated`), slowly but bit-for-bit the same
kernels. `dapple_mla.reference` holds a float64 reference for validating integrations.
"""

from __future__ import annotations

import torch

from . import _fake, _library

try:
    ops = _library.load(_library.REAL_NAMESPACE)
    _real_load_error: str | None = None
except OSError as error:
    _real_load_error = (
        f"the real library {_library.library_path(_library.REAL_NAMESPACE).name} could not be "
        f"loaded ({error}); it needs a CUDA build of PyTorch. dapple_mla.emulated is still usable.")
else:
    _fake.register(_library.REAL_NAMESPACE,
                   lambda: torch.cuda.get_device_properties(torch.cuda.current_device()).multi_processor_count)

try:
    from . import emulated
    _emulated_load_error: str | None = None
except OSError as error:
    _emulated_load_error = f"the emulated library could not be loaded ({error})"

from . import reference  # noqa: E402  (public: float64 reference of the operation)

__all__ = ["get_mla_metadata", "mla_decode_with_kvcache", "ops", "emulated", "reference"]


def __getattr__(name: str):
    if name == "ops" and _real_load_error is not None:
        raise ImportError(_real_load_error)
    if name == "emulated" and _emulated_load_error is not None:
        raise ImportError(_emulated_load_error)
    raise AttributeError(f"module {__name__!r} has no attribute {name!r}")


def _ops_for(tensor: torch.Tensor):
    """The operator namespace that handles tensors of `tensor`'s device."""
    if tensor.is_cuda:
        if _real_load_error is not None:
            raise RuntimeError(_real_load_error)
        return ops
    if tensor.device.type == "cpu":
        if _emulated_load_error is not None:
            raise RuntimeError(_emulated_load_error)
        return emulated.ops
    raise RuntimeError(f"dapple_mla runs on CUDA tensors (GPU) or CPU tensors (emulated device), not on {tensor.device}")


def get_mla_metadata(cache_seqlens: torch.Tensor, num_heads_per_head_k: int,
                     num_heads_k: int) -> tuple[torch.Tensor, torch.Tensor]:
    """Plans the attention work of one batch layout; pass both results to every
    `mla_decode_with_kvcache` call with the same key lengths and heads.

    Args:
        cache_seqlens: key length of every sequence, int32, contiguous, shape (batch_size,),
            batch_size at most 4095; CUDA (GPU) or CPU (emulated device).
        num_heads_per_head_k: query rows per key head of the attention call, that is
            seqlen_q * num_heads_q // num_heads_k.
        num_heads_k: key heads of the cache.

    Returns:
        tile_scheduler_metadata: int32 (num_partitions, 8), one row per partition, where
            num_partitions = (multiprocessors / num_heads_k) / ceil(num_heads_per_head_k / 64)
            of the current device.
        num_splits: int32 (batch_size + 1,), prefix counts of the partial results per sequence.
    """
    if torch.compiler.is_compiling():
        return _get_mla_metadata_op(cache_seqlens, num_heads_per_head_k, num_heads_k)
    return _plan(cache_seqlens, num_heads_per_head_k, num_heads_k)


def _plan(cache_seqlens, num_heads_per_head_k, num_heads_k):
    metadata, splits = _ops_for(cache_seqlens).get_mla_metadata(cache_seqlens, num_heads_per_head_k, num_heads_k)
    # Elements 5..7 of each row are left as allocated by the kernel and read by no one; clearing
    # them makes a plan a deterministic value (compiled graphs compare and cache such values).
    metadata[:, 5:].zero_()
    return metadata, splits


def mla_decode_with_kvcache(q: torch.Tensor, k_cache: torch.Tensor, block_table: torch.Tensor,
                            cache_seqlens: torch.Tensor, head_dim_v: int,
                            tile_scheduler_metadata: torch.Tensor, num_splits: torch.Tensor,
                            softmax_scale: float | None = None,
                            causal: bool = False) -> tuple[torch.Tensor, torch.Tensor]:
    """One decoding step of MLA attention over a paged latent cache.

    Args:
        q: queries (batch_size, seqlen_q, num_heads_q, 576), bf16 or fp16, last dimension contiguous.
        k_cache: latent cache (num_pages, 64, num_heads_k, 576), dtype of q; the values are the
            first head_dim_v channels of every key row. num_heads_q must be a multiple of num_heads_k.
        block_table: int32 (batch_size, max_pages_per_sequence): page of every 64 keys of a sequence.
        cache_seqlens: int32 (batch_size,), key length of every sequence.
        head_dim_v: value head size, 512.
        tile_scheduler_metadata, num_splits: the results of `get_mla_metadata` for this batch.
        softmax_scale: scale of the scores; defaults to 576 ** -0.5 (q's head size).
        causal: mask query position p to keys 0 .. seqlen_k - seqlen_q + p (ignored for seqlen_q 1).

    Returns:
        out: (batch_size, seqlen_q, num_heads_q, head_dim_v), dtype of q.
        lse: float32 (batch_size, num_heads_q, seqlen_q), natural-log log-sum-exp of the scaled
            scores of every query row.

    All tensors on one CUDA device (GPU) or all on the CPU (emulated device). Nothing
    synchronises: results are ready in the order of the current stream.
    """
    if softmax_scale is None:
        softmax_scale = q.shape[-1] ** -0.5
    if torch.compiler.is_compiling():
        return _mla_decode_op(q, k_cache, block_table, cache_seqlens, head_dim_v,
                              tile_scheduler_metadata, num_splits, softmax_scale, causal)
    out, lse = _ops_for(q).mha_fwd_kvcache_mla(q, k_cache, None, head_dim_v, cache_seqlens, block_table,
                                               softmax_scale, causal, tile_scheduler_metadata, num_splits)
    return out, lse


# Under torch.compile the calls go through these non-mutating operators: the library's schemas
# mark every tensor argument as written (Tensor!), which functionalization would answer with
# clones of the query and the whole cache on every call. The operators write none of them.
@torch.library.custom_op("dapple_mla::get_mla_metadata", mutates_args=())
def _get_mla_metadata_op(cache_seqlens: torch.Tensor, num_heads_per_head_k: int,
                         num_heads_k: int) -> tuple[torch.Tensor, torch.Tensor]:
    return _plan(cache_seqlens, num_heads_per_head_k, num_heads_k)


@_get_mla_metadata_op.register_fake
def _(cache_seqlens, num_heads_per_head_k, num_heads_k):
    metadata, splits = _ops_for(cache_seqlens).get_mla_metadata(cache_seqlens, num_heads_per_head_k, num_heads_k)
    return metadata, splits


@torch.library.custom_op("dapple_mla::mla_decode_with_kvcache", mutates_args=())
def _mla_decode_op(q: torch.Tensor, k_cache: torch.Tensor, block_table: torch.Tensor,
                   cache_seqlens: torch.Tensor, head_dim_v: int, tile_scheduler_metadata: torch.Tensor,
                   num_splits: torch.Tensor, softmax_scale: float, causal: bool) -> tuple[torch.Tensor, torch.Tensor]:
    out, lse = _ops_for(q).mha_fwd_kvcache_mla(q, k_cache, None, head_dim_v, cache_seqlens, block_table,
                                               softmax_scale, causal, tile_scheduler_metadata, num_splits)
    return out, lse


@_mla_decode_op.register_fake
def _(q, k_cache, block_table, cache_seqlens, head_dim_v, tile_scheduler_metadata, num_splits, softmax_scale, causal):
    out, lse = _ops_for(q).mha_fwd_kvcache_mla(q, k_cache, None, head_dim_v, cache_seqlens, block_table,
                                               softmax_scale, causal, tile_scheduler_metadata, num_splits)
    return out, lse
