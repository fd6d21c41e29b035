"""Fake implementations for torch.compile's fake tensors, each handing the call to a Meta
implementation of the library: the same C++ function as the device's, with the same checks and
shapes. The package's operators carry their Meta implementations themselves; the raw operators
(one implementation each, for the library's device) and this package's validating operators get
theirs here."""

from __future__ import annotations

from typing import Callable

import torch


def plan(ops_for: Callable) -> Callable:
    """The fake of a validating plan: the package's plan on the fake lengths."""
    def fake(cache_seqlens, num_heads_per_head_k, num_heads_k):
        return ops_for(cache_seqlens).get_mla_metadata(cache_seqlens, num_heads_per_head_k, num_heads_k)
    return fake


def decode_into(ops_for: Callable) -> Callable:
    """The fake of a validating decoding step into output buffers: the package's step, which on
    fake tensors checks every argument and writes nothing."""
    def fake(q, k_cache, block_table, cache_seqlens, head_dim_v, tile_scheduler_metadata, num_splits,
             softmax_scale, causal, k_scale, out, lse):
        ops_for(q).mla_decode_with_kvcache_out(q, k_cache, block_table, cache_seqlens, head_dim_v,
                                               tile_scheduler_metadata, num_splits, softmax_scale, causal,
                                               k_scale, out, lse)
    return fake


def register(namespace: str, ext_namespace: str) -> None:
    """Registers the fakes of the raw operators of `namespace`: the Meta implementations of
    `ext_namespace` that are the raw operators' own functions, so a fake call checks with the raw
    operators' messages and shapes as they do."""
    ext = getattr(torch.ops, ext_namespace)

    @torch.library.register_fake(f"{namespace}::get_mla_metadata")
    def _(seqlens_k, num_heads_per_head_k, num_heads_k):
        return ext.raw_get_mla_metadata(seqlens_k, num_heads_per_head_k, num_heads_k)

    @torch.library.register_fake(f"{namespace}::mha_fwd_kvcache_mla")
    def _(q, kcache, vcache_, head_size_v, seqlens_k, block_table, softmax_scale, is_causal_,
          tile_scheduler_metadata, num_splits):
        return ext.raw_mha_fwd_kvcache_mla(q, kcache, vcache_, head_size_v, seqlens_k, block_table, softmax_scale,
                                           is_causal_, tile_scheduler_metadata, num_splits)


def register_kv_cache_write(ext_namespace: str) -> None:
    """Registers the fake of the cache writer of `ext_namespace`: it returns nothing and writes
    k_cache in place, so there is nothing to allocate; devices are checked as the operator does."""

    @torch.library.register_fake(f"{ext_namespace}::write_kv_cache")
    def _(k_cache, slot_mapping, latent, rope, k_scale=None, validate=False):
        tensors = (k_cache, slot_mapping, latent, rope, k_scale)
        devices = list(dict.fromkeys(str(t.device) for t in tensors if t is not None))
        if len(devices) > 1:
            raise RuntimeError(f"Expected all tensors to be on the same device, but found at least two devices, "
                               f"{devices[0]} and {devices[1]}!")
