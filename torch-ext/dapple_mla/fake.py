"""Fake (meta) implementations of the library operators (the two of the specified namespace and
the FP8 one of the project's own): output shapes, dtypes and strides
without running anything, so torch.compile can trace calls. They follow the host operators: the
same partition formula (on the multiprocessor count of the device the operator would ask), the
same allocation, fold and unfold, and the operator's messages for the arguments that decide the
shapes. Every other argument error is raised by the operator itself when the traced call runs."""

from __future__ import annotations

from typing import Callable

import torch

from ._constants import PARTITION_QUERY_HEADS, TILE_SCHEDULER_METADATA_SIZE


def num_partitions(sm_count: int, num_heads_per_head_k: int, num_heads_k: int) -> int:
    """Partitions of the scheduler, with the operator's argument errors."""
    if num_heads_k <= 0:
        raise RuntimeError(f"num_heads_k must be positive, got {num_heads_k}")
    # Truncating int32 arithmetic, as the operator computes it.
    heads = (num_heads_per_head_k + 2**31) % 2**32 - 2**31
    dividend = heads + PARTITION_QUERY_HEADS - 1
    query_blocks = abs(dividend) // PARTITION_QUERY_HEADS * (1 if dividend >= 0 else -1)
    if query_blocks <= 0:
        raise RuntimeError(f"num_heads_per_head_k must be positive, got {num_heads_per_head_k}")
    partitions = (sm_count // num_heads_k) // query_blocks
    if partitions < 1:
        raise RuntimeError(
            f"get_mla_metadata needs at least one partition, but {sm_count} multiprocessors / "
            f"{num_heads_k} key heads / {query_blocks} query blocks of {PARTITION_QUERY_HEADS} heads "
            f"give {partitions}")
    return partitions


def attention_shapes(q: torch.Tensor, kcache: torch.Tensor) -> tuple[int, int, int, int, int]:
    """batch_size, seqlen_q, num_heads, num_heads_k and group_size of an attention call, with the
    operator's errors for the arguments they come from."""
    if q.dim() != 4:
        raise RuntimeError(f"q must have 4 dimensions (batch_size, seqlen_q, num_heads, head_size), got {q.dim()}")
    if kcache.dim() != 4:
        raise RuntimeError("kcache must have shape (num_blocks, page_block_size, num_heads_k, head_size_k)")
    batch_size, seqlen_q, num_heads, _ = q.shape
    num_heads_k = kcache.shape[2]
    if batch_size <= 0:
        raise RuntimeError("batch size must be postive")
    if num_heads_k <= 0:
        raise RuntimeError(f"kcache must have at least one key head, got num_heads_k = {num_heads_k}")
    if num_heads % num_heads_k != 0:
        raise RuntimeError("Number of heads in key/value must divide number of heads in query")
    return batch_size, seqlen_q, num_heads, num_heads_k, num_heads // num_heads_k


def same_device(*tensors: torch.Tensor | None) -> None:
    """Raises PyTorch's error for tensors on different devices. A meta tensor among device tensors
    sends the call to these fakes, which must not answer it with results."""
    devices = list(dict.fromkeys(str(t.device) for t in tensors if t is not None))
    if len(devices) > 1:
        raise RuntimeError(f"Expected all tensors to be on the same device, but found at least two devices, "
                           f"{devices[0]} and {devices[1]}!")


def attention_outputs(q: torch.Tensor, kcache: torch.Tensor, head_size_v: int) -> list[torch.Tensor]:
    """out and lse of an attention call, allocated folded and unfolded as the operators do."""
    batch_size, seqlen_q, num_heads, num_heads_k, group_size = attention_shapes(q, kcache)
    out = q.new_empty((batch_size, seqlen_q * group_size, num_heads_k, head_size_v))
    lse = q.new_empty((batch_size, num_heads_k, seqlen_q * group_size), dtype=torch.float32)
    out = (out.view(batch_size, seqlen_q, group_size, num_heads_k, head_size_v)
           .transpose(2, 3).reshape(batch_size, seqlen_q, num_heads, head_size_v))
    lse = (lse.view(batch_size, num_heads_k, seqlen_q, group_size)
           .transpose(2, 3).reshape(batch_size, num_heads, seqlen_q))
    return [out, lse]


def register(namespace: str, sm_count: Callable[[], int], ext_namespace: str) -> None:
    """Registers the fakes of `namespace`'s operators and of the FP8 operator of `ext_namespace`;
    `sm_count` reads the multiprocessor count of the current device when a call is traced."""

    @torch.library.register_fake(f"{namespace}::get_mla_metadata")
    def _(seqlens_k, num_heads_per_head_k, num_heads_k):
        if seqlens_k.dim() != 1:
            raise RuntimeError(f"seqlens_k must have shape (batch_size), got shape {list(seqlens_k.shape)}")
        partitions = num_partitions(sm_count(), num_heads_per_head_k, num_heads_k)
        return [seqlens_k.new_empty((partitions, TILE_SCHEDULER_METADATA_SIZE)),
                seqlens_k.new_empty((seqlens_k.shape[0] + 1,))]

    @torch.library.register_fake(f"{namespace}::mha_fwd_kvcache_mla")
    def _(q, kcache, vcache_, head_size_v, seqlens_k, block_table, softmax_scale, is_causal_,
          tile_scheduler_metadata, num_splits):
        same_device(q, kcache, vcache_, seqlens_k, block_table, tile_scheduler_metadata, num_splits)
        return attention_outputs(q, kcache, head_size_v)

    @torch.library.register_fake(f"{ext_namespace}::mla_decode_fp8")
    def _(q, k_cache, k_scale, block_table, cache_seqlens, head_dim_v, tile_scheduler_metadata, num_splits,
          softmax_scale, causal):
        same_device(q, k_cache, k_scale, block_table, cache_seqlens, tile_scheduler_metadata, num_splits)
        if q.dtype != torch.bfloat16:
            raise RuntimeError("FP8 key caches take bf16 queries")
        out, lse = attention_outputs(q, k_cache, head_dim_v)
        return out, lse


def register_kv_cache_write(ext_namespace: str) -> None:
    """Registers the fake of the cache writer of `ext_namespace`: it returns nothing and writes
    k_cache in place, so there is nothing to allocate; devices are checked as the operator does."""

    @torch.library.register_fake(f"{ext_namespace}::write_kv_cache")
    def _(k_cache, slot_mapping, latent, rope, k_scale=None, validate=False):
        same_device(k_cache, slot_mapping, latent, rope, k_scale)
