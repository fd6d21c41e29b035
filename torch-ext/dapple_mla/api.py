"""The public functions of dapple_mla: one call plans a batch layout, the other runs one decoding
step of MLA attention over a paged latent cache.

CUDA tensors go to the real library, CPU tensors to the emulated device. Both functions call the
package's operators of the library (`torch.ops.dapple_mla`, `torch.ops.dapple_mla_emulated`),
which check every argument, in the argument names used here, before anything is launched; their
Meta implementations run the same checks for torch.compile. What belongs to Python (argument
types, the default scale, the validation that reads the lengths on the host, faults found on the
device raised as DeviceFault) is the step machinery of `_step`, which every entry shares.

Neither function synchronises, reads device data on the host or allocates outside PyTorch's
allocator, and all work goes to the current stream: both are safe to capture in a CUDA graph
(except with validate=True, or with a softmax_scale given as a CUDA tensor).

Stale plans: every attention block compares its plan row with the lengths it reads (a fingerprint
in the row's elements 5-7) and every work item its split count in num_splits, so a plan of other
lengths is a fault the kernels record (DeviceFault, every row of the call NaN); `validate=True`
compares the whole plan beforehand.

torch.compile: the package's operators write nothing but the output buffers given to them, so
compiled code calls them without clones or graph breaks; validation runs in operators of this
module (`dapple_mla::validated_plan`, `dapple_mla::validated_decode`). The raw operators
(`dapple_mla.ops.*`) declare every tensor argument as written (`Tensor!`, part of their published
schema), which PyTorch cannot compile for operators returning a tensor list: call these
functions, not `dapple_mla.ops.*`, in code that is compiled.
"""

from __future__ import annotations

import torch

from . import _step, fake, faults
from ._constants import EMULATED_EXT_NAMESPACE, REAL_EXT_NAMESPACE


@faults.raise_as_device_fault
def get_mla_metadata(cache_seqlens: torch.Tensor, num_heads_per_head_k: int, num_heads_k: int, *,
                     validate: bool = False) -> tuple[torch.Tensor, torch.Tensor]:
    """Plans the attention work of one batch layout. Pass both results unchanged to every
    `mla_decode_with_kvcache` call with the same key lengths and heads (typically every layer of
    one decoding step), and plan again whenever the lengths change: the attention kernels fault
    on a plan of other lengths (each row carries a fingerprint of the lengths of its sequences in
    its elements 5-7) and on the num_splits of another plan (DeviceFault).

    Args:
        cache_seqlens: key length of every sequence, int32, contiguous, shape (batch_size,) with
            batch_size from 0 to 4095; on a CUDA device (GPU) or the CPU (emulated device).
        num_heads_per_head_k: query rows per key head of the attention calls,
            seqlen_q * num_heads_q // num_heads_k.
        num_heads_k: key heads of the cache.
        validate: refuse a negative length before planning (RuntimeError naming the sequence and
            the value). This costs one host synchronisation, so it is not for CUDA-graph capture;
            off by default.

    Returns:
        tile_scheduler_metadata: int32 (num_partitions, 8) on the device of cache_seqlens, one row
            per partition, num_partitions = (multiprocessors // num_heads_k) //
            ceil(num_heads_per_head_k / 64) of cache_seqlens' device (132 multiprocessors, 1 key
            head: 66 partitions for 128 query rows, 132 for 16).
        num_splits: int32 (batch_size + 1,), prefix counts of the partial results per sequence.

    Raises:
        TypeError: an argument of the wrong Python type.
        RuntimeError: an argument the operator refuses (wrong device, dtype, layout, batch size,
            head counts that leave no partition), with validate a negative length.
        DeviceFault (a RuntimeError): a wrong value a kernel found inside a tensor of this call
            (on the emulated device) or of an earlier call on the device (see dapple_mla.faults).
    """
    _step.require_tensor("cache_seqlens", cache_seqlens)
    num_heads_per_head_k = _step.require_int("num_heads_per_head_k", num_heads_per_head_k)
    num_heads_k = _step.require_int("num_heads_k", num_heads_k)
    _step.require_bool("validate", validate)
    ops = _step.ops_for(cache_seqlens)
    if validate:
        metadata, splits = _validated_plan_op(cache_seqlens, num_heads_per_head_k, num_heads_k)
    else:
        metadata, splits = ops.get_mla_metadata(cache_seqlens, num_heads_per_head_k, num_heads_k)
    _step.raise_device_error(cache_seqlens)
    return metadata, splits


@faults.raise_as_device_fault
def mla_decode_with_kvcache(q: torch.Tensor, k_cache: torch.Tensor, block_table: torch.Tensor,
                            cache_seqlens: torch.Tensor, head_dim_v: int,
                            tile_scheduler_metadata: torch.Tensor, num_splits: torch.Tensor, *,
                            softmax_scale: float | None = None, causal: bool = False,
                            k_scale: torch.Tensor | None = None, out: torch.Tensor | None = None,
                            lse: torch.Tensor | None = None,
                            validate: bool = False) -> tuple[torch.Tensor, torch.Tensor]:
    """One decoding step of MLA attention over a paged latent cache, bf16/fp16 or FP8.

    q and k_cache must be 16-byte aligned: their data starts at a multiple of 16 bytes and every
    stride but the last (of an extent above 1) is a multiple of 8 elements. Tensors PyTorch
    allocates are; a view such as `buf[..., :576]` of a 580-channel buffer is not.

    Args:
        q: queries (batch_size, seqlen_q, num_heads_q, 576), bf16 or fp16, last dimension
            contiguous, 16-byte aligned; batch_size from 0 to 4095 (0 returns empty results
            without launching anything).
        k_cache: latent cache (num_blocks, page_block_size, num_heads_k, 576), dtype of q, last
            dimension contiguous, 16-byte aligned; page_block_size (tokens per page) is a power of
            two from 1 to 256; the values are the first head_dim_v channels of every key row.
            num_heads_q must be a multiple of num_heads_k. Or an FP8 cache (see dapple_mla.fp8
            and quantize_kv_cache) with bf16 queries: packed, torch.uint8
            (num_blocks, page_block_size, num_heads_k, 656), or per-tensor, torch.float8_e4m3fn
            (num_blocks, page_block_size, num_heads_k, 576) with k_scale; the kernels decode it to bf16
            (code * scale rounded to float32, then to bf16). Any other dtype and last extent, or
            a k_scale with another cache, raises.
        block_table: int32 (batch_size, max_num_blocks_per_seq), last dimension contiguous: entry
            [b, j] is the page of k_cache holding keys P * j .. P * j + P - 1 of sequence b
            (P = page_block_size): key t is row t % P of page block_table[b, t // P].
        cache_seqlens: int32 (batch_size,), contiguous: key length of every sequence.
        head_dim_v: value head size, 512.
        tile_scheduler_metadata, num_splits: the results of `get_mla_metadata` for these
            cache_seqlens, seqlen_q * num_heads_q // num_heads_k and num_heads_k; num_splits must
            have batch_size + 1 elements. The kernels check every plan row and split count against
            the lengths (a DeviceFault, every row of the call NaN); validate checks the whole plan
            beforehand.
        softmax_scale: scale of the scores, a real number positive and finite in float32 (int,
            float, NumPy scalar or 0-d tensor; a tensor is read on the host, which synchronises
            for a CUDA tensor; under torch.compile, a Python number); None means
            q.shape[-1] ** -0.5. The kernels' float32 softmax needs |score * softmax_scale| well
            below 1e9 (real inputs are near 1e1 to 1e3).
        causal: query position p sees keys 0 .. seqlen_k - seqlen_q + p (no effect when
            seqlen_q is 1); otherwise every query sees all seqlen_k keys.
        validate: check the inputs the kernels trust before launching any attention kernel: every
            page of block_table that a sequence uses is in [0, num_blocks), every cache_seqlens
            entry is non-negative and at most max_num_blocks_per_seq * page_block_size, and the plan matches
            the one `get_mla_metadata` makes for these lengths on this device. A failure raises
            RuntimeError naming the sequence and the value. This costs one host synchronisation
            and a scheduler launch, so it is not for CUDA-graph capture; off by default.
        k_scale: the scale of a per-tensor FP8 cache, a float32 tensor of one element on the
            device of q (read by the kernels, never on the host); None for every other cache.
        out, lse: buffers for the results, of the shapes and dtypes below, on the device of q,
            any strides without elements that share memory, sharing no memory with each other or
            an input. They are written and returned; the results are the same as without them.
            Buffers whose layout the kernels can write (out: last dimension contiguous and
            16-byte aligned, lse: contiguous, for num_heads_k = 1 or seqlen_q = 1) take the
            results directly, others by a copy on the same stream.

    Returns:
        out: (batch_size, seqlen_q, num_heads_q, head_dim_v), dtype of q.
        lse: float32 (batch_size, num_heads_q, seqlen_q): natural-log log-sum-exp of the scaled
            scores of every query row; +inf (with a zero out row) for a row that sees no key.

    All tensors on one CUDA device (GPU) or all on the CPU (emulated device). Nothing
    synchronises (unless validate): results are ready in the order of the current stream.
    There is no backward: differentiating the results of inputs that require grad raises (under
    torch.compile, compiling such a call does), and with out= or lse= so does the call itself.

    Raises:
        TypeError: an argument of the wrong Python type (a tensor argument that is no tensor,
            head_dim_v no int, causal or validate no bool, softmax_scale no real number).
        RuntimeError: an argument the operator refuses, with a message naming the argument at
            fault (e.g. "k_cache must have 4 dimensions ...", "block_table must have dtype
            torch.int32"), a device of another compute capability, or, with validate, an
            inconsistent page table, lengths or plan.
        DeviceFault (a RuntimeError): a wrong value a kernel found inside a tensor of this call
            (on the emulated device) or of an earlier call on the device (see dapple_mla.faults).
            Without validate, a page outside k_cache, lengths past block_table, a plan or
            num_splits of other lengths are such faults: the rows they affect are NaN, nothing
            outside the tensors is read, and the device stays usable.
    """
    for name, value in (("q", q), ("k_cache", k_cache), ("block_table", block_table),
                        ("cache_seqlens", cache_seqlens), ("tile_scheduler_metadata", tile_scheduler_metadata),
                        ("num_splits", num_splits)):
        _step.require_tensor(name, value)
    for name, value in (("k_scale", k_scale), ("out", out), ("lse", lse)):
        _step.require_tensor(name, value, optional=True)
    head_dim_v = _step.require_int("head_dim_v", head_dim_v)
    _step.require_bool("causal", causal)
    _step.require_bool("validate", validate)
    ops = _step.ops_of_call(("q", q), ("k_cache", k_cache), ("block_table", block_table), ("cache_seqlens", cache_seqlens),
                       ("tile_scheduler_metadata", tile_scheduler_metadata), ("num_splits", num_splits),
                       ("k_scale", k_scale), ("out", out), ("lse", lse))
    softmax_scale = _step.softmax_scale(softmax_scale, q, 4)
    args = (q, k_cache, block_table, cache_seqlens, head_dim_v, tile_scheduler_metadata, num_splits,
            softmax_scale, causal, k_scale)
    if validate and not torch.compiler.is_compiling():
        _validate(q, k_cache, block_table, cache_seqlens, tile_scheduler_metadata, num_splits)
        validate = False  # validated: what remains is the plain step
    if out is None and lse is None and not validate:
        results = ops.mla_decode_with_kvcache(*args)
    else:
        _step.refuse_grad_with_buffers("mla_decode_with_kvcache", q, k_cache)
        if out is None or lse is None:
            fresh_out, fresh_lse = ops.mla_decode_outputs(q, k_cache, head_dim_v)
            out = fresh_out if out is None else out
            lse = fresh_lse if lse is None else lse
        (_validated_decode_op if validate else ops.mla_decode_with_kvcache_out)(*args, out, lse)
        results = out, lse
    _step.raise_device_error(q)
    return results


def _validatable(q, k_cache, block_table, cache_seqlens, tile_scheduler_metadata, num_splits) -> bool:
    """Whether the arguments have the ranks, dtypes, devices and head counts that validation
    reads. When they do not, the operator itself refuses the call, with its own message."""
    tensors = (q, k_cache, block_table, cache_seqlens, tile_scheduler_metadata, num_splits)
    if not all(t.device == q.device for t in tensors):
        return False
    if (q.dim(), k_cache.dim(), block_table.dim(), cache_seqlens.dim(), tile_scheduler_metadata.dim()) != (4, 4, 2, 1, 2):
        return False
    if any(t.dtype != torch.int32 for t in tensors[2:]):
        return False
    batch_size, seqlen_q, num_heads, _ = q.shape
    num_heads_k = k_cache.shape[2]
    return (batch_size > 0 and num_heads_k > 0 and num_heads % num_heads_k == 0
            and seqlen_q * num_heads > 0 and k_cache.shape[1] > 0
            and block_table.shape[0] == batch_size and cache_seqlens.shape[0] == batch_size)


def _validate(q, k_cache, block_table, cache_seqlens, tile_scheduler_metadata, num_splits):
    if not _validatable(q, k_cache, block_table, cache_seqlens, tile_scheduler_metadata, num_splits):
        return
    batch_size, seqlen_q, num_heads, _ = q.shape
    num_heads_k = k_cache.shape[2]
    rows = seqlen_q * num_heads // num_heads_k
    _step.validate_step(k_cache, block_table, cache_seqlens, tile_scheduler_metadata, num_splits,
                   lambda lengths: _step.ops_for(q).get_mla_metadata(lengths, rows, num_heads_k),
                   f"get_mla_metadata(cache_seqlens, {rows}, {num_heads_k})")


# Validation reads the lengths on the host: under torch.compile it runs inside these operators,
# whose fakes are the package operators' Meta implementations; eager calls validate directly.
@torch.library.custom_op("dapple_mla::validated_plan", mutates_args=())
def _validated_plan_op(cache_seqlens: torch.Tensor, num_heads_per_head_k: int,
                       num_heads_k: int) -> tuple[torch.Tensor, torch.Tensor]:
    _step.refuse_negative_lengths(cache_seqlens)
    return _step.ops_for(cache_seqlens).get_mla_metadata(cache_seqlens, num_heads_per_head_k, num_heads_k)


@torch.library.custom_op("dapple_mla::validated_decode", mutates_args=("out", "lse"))
def _validated_decode_op(q: torch.Tensor, k_cache: torch.Tensor, block_table: torch.Tensor,
                         cache_seqlens: torch.Tensor, head_dim_v: int, tile_scheduler_metadata: torch.Tensor,
                         num_splits: torch.Tensor, softmax_scale: float, causal: bool,
                         k_scale: torch.Tensor | None, out: torch.Tensor, lse: torch.Tensor) -> None:
    _validate(q, k_cache, block_table, cache_seqlens, tile_scheduler_metadata, num_splits)
    _step.ops_for(q).mla_decode_with_kvcache_out(q, k_cache, block_table, cache_seqlens, head_dim_v,
                                            tile_scheduler_metadata, num_splits, softmax_scale, causal,
                                            k_scale, out, lse)


_validated_plan_op.register_fake(fake.plan(_step.ops_for))
_validated_decode_op.register_fake(fake.decode_into(_step.ops_for))


_step.refuse_backward("mla_decode_with_kvcache", "mla_decode_reference", ("mla_decode_with_kvcache", "mla_decode_fp8"))


@faults.raise_as_device_fault
def write_kv_cache(k_cache: torch.Tensor, slot_mapping: torch.Tensor, latent: torch.Tensor,
                   rope: torch.Tensor, *, k_scale: torch.Tensor | None = None, validate: bool = False) -> None:
    """Writes N new tokens into a paged latent cache, in the cache's format, in one kernel launch.

    Token i goes to slot s = slot_mapping[i], row s % page_size of page s // page_size
    (page_size = k_cache.shape[1]); a negative slot is padding and is skipped.

    Args:
        k_cache: (num_pages, page_size, 1, width), page_size a power of two from 1 to 256 (the
            page sizes of the decoding entries), written in place: bf16 or fp16 (width 576,
            the dtype of latent; an exact copy), packed FP8 (torch.uint8, width 656; the bytes
            `quantize_kv_cache` gives for these tokens) or per-tensor FP8 (torch.float8_e4m3fn,
            width 576; code = x / k_scale rounded to nearest even, saturating at +-448). Last
            dimension contiguous, 16-byte aligned.
        slot_mapping: int32 or int64 (N,), contiguous. Slots must be distinct: with a repeated one
            the row it names is undefined (the emulated device reports the launch as failed).
        latent: (N, 512) bf16 or fp16, the values; rope: (N, 64), its dtype, the rotary
            channels. Both with a contiguous last dimension and rows 16-byte aligned (a
            `kv[:, :512]` and `kv[:, 512:]` of one (N, 576) tensor are). FP8 formats need
            finite values; the codes of others are undefined.
        k_scale: the per-tensor scale, a float32 tensor of one element on the device of k_cache
            (read by the kernel only), e.g. from `quantize_kv_cache(..., layout="per_tensor")`
            or a calibration; None for every other format.
        validate: before launching, refuse slots past the cache and repeated slots (naming the
            tokens), values that are not finite for an FP8 cache and a k_scale that is not
            positive and finite; one host synchronisation. Without it a slot past the cache is a
            DeviceFault: that token is not written, the others are, nothing outside the cache is.

    Raises:
        TypeError: an argument of the wrong Python type.
        RuntimeError: an argument the operator refuses, with a message naming it; a validation
            failure.
        DeviceFault (a RuntimeError): a wrong value a kernel found inside a tensor of this call
            (on the emulated device) or of an earlier call on the device (see dapple_mla.faults).
    """
    for name, value in (("k_cache", k_cache), ("slot_mapping", slot_mapping), ("latent", latent), ("rope", rope)):
        if not isinstance(value, torch.Tensor):
            raise TypeError(f"write_kv_cache: {name} must be a tensor, got {type(value).__name__}")
    if k_scale is not None and not isinstance(k_scale, torch.Tensor):
        raise TypeError(f"write_kv_cache: k_scale must be a float32 tensor of one element or None, "
                        f"got {type(k_scale).__name__}")
    if not isinstance(validate, bool):
        raise TypeError(f"write_kv_cache: validate must be a bool, got {type(validate).__name__}")
    ops = _step.ops_of_call(("k_cache", k_cache), ("slot_mapping", slot_mapping), ("latent", latent), ("rope", rope),
                       ("k_scale", k_scale))
    ops.write_kv_cache(k_cache, slot_mapping, latent, rope, k_scale, validate)
    _step.raise_device_error(k_cache)


for _namespace in (REAL_EXT_NAMESPACE, EMULATED_EXT_NAMESPACE):
    if hasattr(getattr(torch.ops, _namespace), "write_kv_cache"):  # the libraries that loaded
        fake.register_kv_cache_write(_namespace)
