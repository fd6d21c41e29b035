"""Decoding steps whose sequences have different query lengths, as an engine batches them for
speculative decoding with per-request draft lengths: the queries of all sequences packed into one
(total_q, num_heads_q, 576) tensor, sequence b's at rows cu_seqlens_q[b] .. cu_seqlens_q[b + 1].

    cu_seqlens_q = torch.tensor([0, 3, 4, 4, 9], dtype=torch.int32, device=device)  # 3, 1, 0, 5 rows
    tile_scheduler_metadata, num_splits = dapple_mla.get_mla_metadata_varlen(cache_seqlens, cu_seqlens_q, h_q, h_k)
    out, lse = dapple_mla.mla_decode_varlen(q, k_cache, block_table, cache_seqlens, cu_seqlens_q, 5, 512,
                                            tile_scheduler_metadata, num_splits,
                                            softmax_scale=qk_head_dim ** -0.5, causal=True)

The functions follow `get_mla_metadata` and `mla_decode_with_kvcache` (api.py) in everything but
the query layout: the same cache formats, argument checks in the operators (for the device and for
Meta, so torch.compile traces them with a dynamic total_q), the kernels' plan checks, validation
and output buffers. Rows of q past cu_seqlens_q[-1] (padding, as CUDA-graph buckets leave) are rows
that see no key: a zero out row and lse +inf. Neither synchronises nor reads device data on the host (unless validate).
"""

from __future__ import annotations

import torch

from . import _step, faults

@faults.raise_as_device_fault
def get_mla_metadata_varlen(cache_seqlens: torch.Tensor, cu_seqlens_q: torch.Tensor, num_heads_q: int,
                            num_heads_k: int, *, validate: bool = False) -> tuple[torch.Tensor, torch.Tensor]:
    """Plans the attention work of one batch layout with per-sequence query lengths. Pass both
    results unchanged to every `mla_decode_varlen` call with the same key lengths, query offsets
    and heads (every layer of one step), and plan again whenever any of them changes: the
    attention kernels fault on a plan made for other lengths, offsets or heads, and on a plan of
    `get_mla_metadata`.

    Sequence b costs its query tiles, ceil((cu_seqlens_q[b + 1] - cu_seqlens_q[b]) *
    num_heads_q / num_heads_k / 64), times its key blocks plus a fixed cost, so the partitions
    balance query rows times keys; the planner kernel reads cu_seqlens_q on the device.

    Args:
        cache_seqlens: key length of every sequence, int32, contiguous, shape (batch_size,) with
            batch_size from 0 to 4095; on a CUDA device (GPU) or the CPU (emulated device).
        cu_seqlens_q: int32 (batch_size + 1,), contiguous, on the device of cache_seqlens: the
            query offsets of the sequences (0, then non-decreasing).
        num_heads_q: query heads, a positive multiple of num_heads_k.
        num_heads_k: key heads of the cache.
        validate: refuse a negative length, offsets that do not start at 0 or decrease, before
            planning (RuntimeError naming the sequence and the value); one host synchronisation.

    Returns:
        tile_scheduler_metadata: int32 (num_partitions, 8), num_partitions =
            (multiprocessors // num_heads_k) // ceil(num_heads_q / num_heads_k / 64) of the current
            device, from shapes alone.
        num_splits: int32 (batch_size + 1,), prefix counts of the partial results per sequence.

    Raises:
        TypeError: an argument of the wrong Python type.
        RuntimeError: an argument the operator refuses, with validate bad lengths or offsets.
        DeviceFault (a RuntimeError): a wrong value a kernel found inside a tensor of this call
            (on the emulated device) or of an earlier call on the device (see dapple_mla.faults).
    """
    _step.require_tensor("cache_seqlens", cache_seqlens)
    _step.require_tensor("cu_seqlens_q", cu_seqlens_q)
    num_heads_q = _step.require_int("num_heads_q", num_heads_q)
    num_heads_k = _step.require_int("num_heads_k", num_heads_k)
    _step.require_bool("validate", validate)
    ops = _step.ops_of_call(("cache_seqlens", cache_seqlens), ("cu_seqlens_q", cu_seqlens_q))
    if validate:
        metadata, splits = _validated_plan_op(cache_seqlens, cu_seqlens_q, num_heads_q, num_heads_k)
    else:
        metadata, splits = ops.get_mla_metadata_varlen(cache_seqlens, cu_seqlens_q, num_heads_q, num_heads_k)
    _step.raise_device_error(cache_seqlens)
    return metadata, splits


@faults.raise_as_device_fault
def mla_decode_varlen(q: torch.Tensor, k_cache: torch.Tensor, block_table: torch.Tensor,
                      cache_seqlens: torch.Tensor, cu_seqlens_q: torch.Tensor, max_seqlen_q: int, head_dim_v: int,
                      tile_scheduler_metadata: torch.Tensor, num_splits: torch.Tensor, *,
                      softmax_scale: float | None = None, causal: bool = False,
                      k_scale: torch.Tensor | None = None, out: torch.Tensor | None = None,
                      lse: torch.Tensor | None = None, validate: bool = False) -> tuple[torch.Tensor, torch.Tensor]:
    """One decoding step of MLA attention over a paged latent cache for sequences of different
    query lengths; bf16/fp16 or FP8 caches, as `mla_decode_with_kvcache`.

    Args:
        q: queries (total_q, num_heads_q, 576), bf16 or fp16, last dimension contiguous, 16-byte
            aligned; sequence b's rows are cu_seqlens_q[b] .. cu_seqlens_q[b + 1].
        k_cache, block_table, cache_seqlens, head_dim_v, k_scale: as for `mla_decode_with_kvcache`,
            batch_size = cu_seqlens_q.shape[0] - 1.
        cu_seqlens_q: int32 (batch_size + 1,), contiguous, on the device of q: starts at 0,
            non-decreasing, ends at most at total_q; rows of q past its end are padding (a zero
            out row, lse +inf). A sequence may have no query row. Other offsets are a DeviceFault
            of the kernel, with every row of the call NaN.
        max_seqlen_q: the most query rows of any sequence (at least 1 when total_q > 0). The grid
            is sized by it: a sequence with more rows is a DeviceFault, never left partly written.
        tile_scheduler_metadata, num_splits: the results of `get_mla_metadata_varlen` for these
            cache_seqlens, cu_seqlens_q and heads. The kernels check every plan row and split
            count against the lengths and offsets on the device (a DeviceFault).
        softmax_scale: as for `mla_decode_with_kvcache`; None means 576 ** -0.5.
        causal: query position p of a sequence of s positions and seqlen_k keys sees keys
            0 .. seqlen_k - s + p; otherwise every position sees all keys.
        out, lse: buffers for the results, of the shapes and dtypes below, any strides without
            elements that share memory, sharing no memory with each other or an input; the
            results are the same as without them.
        validate: before launching, check cu_seqlens_q (starts at 0, non-decreasing, ends at
            total_q, no sequence over max_seqlen_q rows) and everything `mla_decode_with_kvcache`'s
            validate checks (pages, lengths, the plan, remade by `get_mla_metadata_varlen`),
            raising RuntimeError naming the sequence and the value; two host synchronisations
            and a scheduler launch.

    Returns:
        out: (total_q, num_heads_q, head_dim_v), dtype of q.
        lse: float32 (num_heads_q, total_q): natural-log log-sum-exp of the scaled scores of every
            query row; +inf (with a zero out row) for a row that sees no key.

    Raises:
        TypeError: an argument of the wrong Python type.
        RuntimeError: an argument the operator refuses (naming it), a device of another compute
            capability, a validation failure.
        DeviceFault (a RuntimeError): a wrong value a kernel found inside a tensor of this call
            (on the emulated device) or of an earlier call on the device (see dapple_mla.faults).
    """
    for name, value in (("q", q), ("k_cache", k_cache), ("block_table", block_table),
                        ("cache_seqlens", cache_seqlens), ("cu_seqlens_q", cu_seqlens_q),
                        ("tile_scheduler_metadata", tile_scheduler_metadata), ("num_splits", num_splits)):
        _step.require_tensor(name, value)
    for name, value in (("k_scale", k_scale), ("out", out), ("lse", lse)):
        _step.require_tensor(name, value, optional=True)
    max_seqlen_q = _step.require_int("max_seqlen_q", max_seqlen_q)
    head_dim_v = _step.require_int("head_dim_v", head_dim_v)
    _step.require_bool("causal", causal)
    _step.require_bool("validate", validate)
    ops = _step.ops_of_call(("q", q), ("k_cache", k_cache), ("block_table", block_table), ("cache_seqlens", cache_seqlens),
                       ("cu_seqlens_q", cu_seqlens_q), ("tile_scheduler_metadata", tile_scheduler_metadata),
                       ("num_splits", num_splits), ("k_scale", k_scale), ("out", out), ("lse", lse))
    softmax_scale = _step.softmax_scale(softmax_scale, q, 3)
    args = (q, k_cache, block_table, cache_seqlens, cu_seqlens_q, max_seqlen_q, head_dim_v, tile_scheduler_metadata,
            num_splits, softmax_scale, causal, k_scale)
    if validate and not torch.compiler.is_compiling():
        _validate(*args[:9])
        validate = False  # validated: what remains is the plain step
    if (out is None and lse is None and not validate) or q.dim() != 3:
        # A q of another rank gets the operator's message before any buffer is made for it.
        results = ops.mla_decode_varlen(*args)
    else:
        _step.refuse_grad_with_buffers("mla_decode_varlen", q, k_cache)
        total_q, num_heads_q, _ = q.shape
        out = q.new_empty((total_q, num_heads_q, head_dim_v)) if out is None else out
        lse = q.new_empty((num_heads_q, total_q), dtype=torch.float32) if lse is None else lse
        (_validated_decode_op if validate else ops.mla_decode_varlen_out)(*args, out, lse)
        results = out, lse
    _step.raise_device_error(q)
    return results


def _validatable(q, k_cache, block_table, cache_seqlens, cu_seqlens_q, tile_scheduler_metadata, num_splits) -> bool:
    """Whether the arguments have the ranks, dtypes, devices and head counts validation reads;
    when they do not, the operator refuses the call with its own message."""
    tensors = (q, k_cache, block_table, cache_seqlens, cu_seqlens_q, tile_scheduler_metadata, num_splits)
    if not all(t.device == q.device for t in tensors):
        return False
    if (q.dim(), k_cache.dim(), block_table.dim(), cache_seqlens.dim(), cu_seqlens_q.dim(),
            tile_scheduler_metadata.dim()) != (3, 4, 2, 1, 1, 2):
        return False
    if any(t.dtype != torch.int32 for t in tensors[2:]):
        return False
    batch_size = cu_seqlens_q.shape[0] - 1
    num_heads_k = k_cache.shape[2]
    return (batch_size > 0 and num_heads_k > 0 and q.shape[1] % num_heads_k == 0 and q.shape[1] > 0
            and k_cache.shape[1] > 0 and block_table.shape[0] == batch_size and cache_seqlens.shape[0] == batch_size)


def _refuse_bad_offsets(cu_seqlens_q, total_q=None, max_seqlen_q=None):
    """Raises for offsets that do not start at 0 or decrease and, given total_q and max_seqlen_q,
    that end past total_q (rows past the end are padding) or give a sequence more rows; one host
    synchronisation."""
    lengths = (cu_seqlens_q[1:] - cu_seqlens_q[:-1]).long()
    decreasing = lengths < 0
    too_many = lengths > (max_seqlen_q if max_seqlen_q is not None else torch.iinfo(torch.int64).max)
    first_decrease, first_many = _step.first_true(decreasing), _step.first_true(too_many)
    values = torch.cat([cu_seqlens_q.long(), cu_seqlens_q.new_zeros(2).long()])
    start, last, decrease_at, decrease_next, many_at, many_next = torch.stack([
        values[0], values[cu_seqlens_q.shape[0] - 1], values[first_decrease], values[first_decrease + 1],
        values[first_many], values[first_many + 1]]).tolist()
    first_decrease, first_many = int(first_decrease), int(first_many)
    batch_size = cu_seqlens_q.shape[0] - 1
    if start != 0:
        raise RuntimeError(f"cu_seqlens_q[0] = {start} must be 0")
    if first_decrease < batch_size:
        raise RuntimeError(f"cu_seqlens_q decreases at sequence {first_decrease}: cu_seqlens_q[{first_decrease}] = "
                           f"{decrease_at} > cu_seqlens_q[{first_decrease + 1}] = {decrease_next}")
    if total_q is not None and last > total_q:
        raise RuntimeError(f"cu_seqlens_q[{batch_size}] = {last} passes the rows of q, total_q = {total_q}")
    if first_many < batch_size:
        raise RuntimeError(f"sequence {first_many} has {many_next - many_at} query rows (cu_seqlens_q[{first_many}] = "
                           f"{many_at} to cu_seqlens_q[{first_many + 1}] = {many_next}), more than max_seqlen_q = "
                           f"{max_seqlen_q}")


def _validate(q, k_cache, block_table, cache_seqlens, cu_seqlens_q, max_seqlen_q, head_dim_v,
              tile_scheduler_metadata, num_splits):
    if not _validatable(q, k_cache, block_table, cache_seqlens, cu_seqlens_q, tile_scheduler_metadata, num_splits):
        return
    _refuse_bad_offsets(cu_seqlens_q, q.shape[0], max_seqlen_q)
    num_heads_q, num_heads_k = q.shape[1], k_cache.shape[2]
    _step.validate_step(
        k_cache, block_table, cache_seqlens, tile_scheduler_metadata, num_splits,
        lambda lengths: _step.ops_for(q).get_mla_metadata_varlen(lengths, cu_seqlens_q, num_heads_q, num_heads_k),
        f"get_mla_metadata_varlen(cache_seqlens, cu_seqlens_q, {num_heads_q}, {num_heads_k})")


# Validation reads the lengths and offsets on the host: under torch.compile it runs inside these
# operators, whose fakes are the package operators' Meta implementations.
@torch.library.custom_op("dapple_mla::validated_plan_varlen", mutates_args=())
def _validated_plan_op(cache_seqlens: torch.Tensor, cu_seqlens_q: torch.Tensor, num_heads_q: int,
                       num_heads_k: int) -> tuple[torch.Tensor, torch.Tensor]:
    _step.refuse_negative_lengths(cache_seqlens)
    if cu_seqlens_q.dtype == torch.int32 and cu_seqlens_q.dim() == 1 and cu_seqlens_q.shape[0] >= 1 \
            and cu_seqlens_q.device == cache_seqlens.device:
        _refuse_bad_offsets(cu_seqlens_q)
    return _step.ops_for(cache_seqlens).get_mla_metadata_varlen(cache_seqlens, cu_seqlens_q, num_heads_q, num_heads_k)


@_validated_plan_op.register_fake
def _(cache_seqlens, cu_seqlens_q, num_heads_q, num_heads_k):
    return _step.ops_for(cache_seqlens).get_mla_metadata_varlen(cache_seqlens, cu_seqlens_q, num_heads_q, num_heads_k)


@torch.library.custom_op("dapple_mla::validated_decode_varlen", mutates_args=("out", "lse"))
def _validated_decode_op(q: torch.Tensor, k_cache: torch.Tensor, block_table: torch.Tensor,
                         cache_seqlens: torch.Tensor, cu_seqlens_q: torch.Tensor, max_seqlen_q: int, head_dim_v: int,
                         tile_scheduler_metadata: torch.Tensor, num_splits: torch.Tensor, softmax_scale: float,
                         causal: bool, k_scale: torch.Tensor | None, out: torch.Tensor, lse: torch.Tensor) -> None:
    _validate(q, k_cache, block_table, cache_seqlens, cu_seqlens_q, max_seqlen_q, head_dim_v,
              tile_scheduler_metadata, num_splits)
    _step.ops_for(q).mla_decode_varlen_out(q, k_cache, block_table, cache_seqlens, cu_seqlens_q, max_seqlen_q,
                                      head_dim_v, tile_scheduler_metadata, num_splits, softmax_scale, causal,
                                      k_scale, out, lse)


@_validated_decode_op.register_fake
def _(q, k_cache, block_table, cache_seqlens, cu_seqlens_q, max_seqlen_q, head_dim_v, tile_scheduler_metadata,
      num_splits, softmax_scale, causal, k_scale, out, lse):
    _step.ops_for(q).mla_decode_varlen_out(q, k_cache, block_table, cache_seqlens, cu_seqlens_q, max_seqlen_q,
                                      head_dim_v, tile_scheduler_metadata, num_splits, softmax_scale, causal,
                                      k_scale, out, lse)


_step.refuse_backward("mla_decode_varlen", "mla_decode_varlen_reference", ("mla_decode_varlen",))
