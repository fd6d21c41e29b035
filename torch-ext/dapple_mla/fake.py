"""Fake implementations for torch.compile's fake tensors, each handing the call to a Meta
implementation of the library: the same C++ function as the device's, with the same checks and
shapes. The package's operators carry their Meta implementations themselves; the raw operators
(one implementation each, for the library's device) and this package's validating operators get
theirs here.

The C++ functions see every fake tensor on the meta device, so the devices of fake tensors are
checked here (`refuse_device_mix`), before the call reaches them, with the operators' messages."""

from __future__ import annotations

from typing import Callable

import torch
from torch._subclasses.fake_tensor import is_fake


def check_one_device(*named: tuple[str, torch.Tensor | None]) -> None:
    """Raises, as the operators do, unless every tensor of `named` ((name, tensor or None) pairs, in
    the order the operator checks them) is on the device of the first."""
    (first_name, first), *rest = [(name, t) for name, t in named if t is not None]
    for name, t in rest:
        if t.device != first.device:
            raise RuntimeError(f"{name} must be on the device of {first_name} ({first.device}), got {t.device}")


def refuse_device_mix(*named: tuple[str, torch.Tensor | None]) -> None:
    """`check_one_device` for a call of fake tensors (FakeTensorMode's, or traced by torch.compile),
    whose devices the operators cannot see; real tensors are left to the operators' own check."""
    if torch.compiler.is_compiling() or any(t is not None and is_fake(t) for _, t in named):
        check_one_device(*named)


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
        refuse_device_mix(("q", q), ("kcache", kcache), ("vcache", vcache_), ("block_table", block_table),
                          ("seqlens_k", seqlens_k), ("tile_scheduler_metadata", tile_scheduler_metadata),
                          ("num_splits", num_splits))
        return ext.raw_mha_fwd_kvcache_mla(q, kcache, vcache_, head_size_v, seqlens_k, block_table, softmax_scale,
                                           is_causal_, tile_scheduler_metadata, num_splits)


def register_kv_cache_write(ext_namespace: str) -> None:
    """Registers the fake of the cache writer of `ext_namespace`: it returns nothing and writes
    k_cache in place, so there is nothing to allocate. It is also the writer's Meta implementation,
    so it checks the devices of real tensors too, as the operator does."""

    @torch.library.register_fake(f"{ext_namespace}::write_kv_cache")
    def _(k_cache, slot_mapping, latent, rope, k_scale=None, validate=False):
        check_one_device(("k_cache", k_cache), ("slot_mapping", slot_mapping), ("latent", latent), ("rope", rope),
                         ("k_scale", k_scale))
