"""Fake (meta) implementations of the two operators: output shapes, dtypes and strides without
running anything, so torch.compile can trace calls. They follow the host operators exactly:
the same partition formula (on the multiprocessor count of the device the operator would ask),
the same allocation, fold and unfold."""

from __future__ import annotations

from typing import Callable

import torch

TILE_SCHEDULER_METADATA_SIZE = 8
PARTITION_QUERY_HEADS = 64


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


def register(namespace: str, sm_count: Callable[[], int]) -> None:
    """Registers the fakes of `namespace`'s operators; `sm_count` reads the multiprocessor count of
    the current device when a call is traced."""

    @torch.library.register_fake(f"{namespace}::get_mla_metadata")
    def _(seqlens_k, num_heads_per_head_k, num_heads_k):
        partitions = num_partitions(sm_count(), num_heads_per_head_k, num_heads_k)
        return [seqlens_k.new_empty((partitions, TILE_SCHEDULER_METADATA_SIZE)),
                seqlens_k.new_empty((seqlens_k.shape[0] + 1,))]

    @torch.library.register_fake(f"{namespace}::mha_fwd_kvcache_mla")
    def _(q, kcache, vcache_, head_size_v, seqlens_k, block_table, softmax_scale, is_causal_,
          tile_scheduler_metadata, num_splits):
        batch_size, seqlen_q, num_heads, _ = q.shape
        num_heads_k = kcache.shape[2]
        group_size = num_heads // num_heads_k
        out = q.new_empty((batch_size, seqlen_q * group_size, num_heads_k, head_size_v))
        lse = q.new_empty((batch_size, num_heads_k, seqlen_q * group_size), dtype=torch.float32)
        out = (out.view(batch_size, seqlen_q, group_size, num_heads_k, head_size_v)
               .transpose(2, 3).reshape(batch_size, seqlen_q, num_heads, head_size_v))
        lse = (lse.view(batch_size, num_heads_k, seqlen_q, group_size)
               .transpose(2, 3).reshape(batch_size, num_heads, seqlen_q))
        return [out, lse]
