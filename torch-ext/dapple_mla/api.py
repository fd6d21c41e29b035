"""The public functions of dapple_mla: one call plans a batch layout, the other runs one decoding
step of MLA attention over a paged latent cache.

CUDA tensors go to the real library, CPU tensors to the emulated device. Both functions call the
package's operators of the library (`torch.ops.dapple_mla`, `torch.ops.dapple_mla_emulated`),
which check every argument, in the argument names used here, before anything is launched; their
Meta implementations run the same checks for torch.compile. This module adds only what belongs
to Python: argument types (TypeError), the default scale, the validation that reads the lengths on
the host, and faults found on the device raised as DeviceFault (dapple_mla.faults).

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

import numbers
import sys

import torch

from . import fake, faults
from ._constants import EMULATED_EXT_NAMESPACE, KEY_BLOCK_LEN, PER_SEQ_OVERHEAD_BLOCKS, REAL_EXT_NAMESPACE

_package = sys.modules[__package__]

# The library's scheduler and kernels count keys and key blocks in int32.
_INT32_MAX = 2**31 - 1
_FLOAT32_TRUE_MIN = 2.0**-149
_FLOAT32_MAX = float(torch.finfo(torch.float32).max)


def _ops_for(tensor: torch.Tensor, *others: torch.Tensor | None):
    """The package's operators of the library that serves a call of `tensor` and `others` (None
    skipped): the real library when one is a CUDA tensor, else the emulated one when one is a CPU
    tensor. The operators refuse tensors of two devices, naming them."""
    tensors = [t for t in (tensor, *others) if t is not None]
    try:
        if any(t.is_cuda for t in tensors):
            _package.ops  # noqa: B018  (raises the reason the real library did not load)
            return getattr(torch.ops, REAL_EXT_NAMESPACE)
        if any(t.device.type == "cpu" for t in tensors):
            _package.emulated  # noqa: B018
            return getattr(torch.ops, EMULATED_EXT_NAMESPACE)
    except ImportError as error:
        raise RuntimeError(str(error)) from None
    raise RuntimeError(f"dapple_mla runs on CUDA tensors (GPU) or CPU tensors (emulated device), not on {tensor.device}")


def _ops_of_call(*named: tuple[str, torch.Tensor | None]):
    """The operators of a call of the named tensors, (name, tensor or None) in the order the
    operator checks their devices, the first the one the others must share a device with."""
    fake.refuse_device_mix(*named)
    return _ops_for(*(t for _, t in named))


def _require_tensor(name, value, optional=False):
    if not (isinstance(value, torch.Tensor) or (optional and value is None)):
        kind = "a tensor or None" if optional else "a tensor"
        raise TypeError(f"{name} must be {kind}, got {type(value).__name__}")


def _require_int(name, value):
    if isinstance(value, torch.SymInt):
        return value
    if isinstance(value, bool) or not isinstance(value, numbers.Integral):
        raise TypeError(f"{name} must be an int, got {value!r} ({type(value).__name__})")
    return int(value)


def _require_bool(name, value):
    if not isinstance(value, (bool, torch.SymBool)):
        raise TypeError(f"{name} must be a bool, got {value!r} ({type(value).__name__})")


def _raise_device_error(tensor):
    """In eager use on the emulated device, whose launches run eagerly, a fault the kernels of the
    call just made recorded raises now (DeviceFault), and so does an emulator diagnostic; a GPU
    reports a recorded fault at the next call on its device."""
    if tensor.device.type == "cpu" and not torch.compiler.is_compiling():
        _package.emulated.raise_device_error()
        faults.check_device("cpu")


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
    _require_tensor("cache_seqlens", cache_seqlens)
    num_heads_per_head_k = _require_int("num_heads_per_head_k", num_heads_per_head_k)
    num_heads_k = _require_int("num_heads_k", num_heads_k)
    _require_bool("validate", validate)
    ops = _ops_for(cache_seqlens)
    if validate:
        metadata, splits = _validated_plan_op(cache_seqlens, num_heads_per_head_k, num_heads_k)
    else:
        metadata, splits = ops.get_mla_metadata(cache_seqlens, num_heads_per_head_k, num_heads_k)
    _raise_device_error(cache_seqlens)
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
        _require_tensor(name, value)
    for name, value in (("k_scale", k_scale), ("out", out), ("lse", lse)):
        _require_tensor(name, value, optional=True)
    head_dim_v = _require_int("head_dim_v", head_dim_v)
    _require_bool("causal", causal)
    _require_bool("validate", validate)
    ops = _ops_of_call(("q", q), ("k_cache", k_cache), ("block_table", block_table), ("cache_seqlens", cache_seqlens),
                       ("tile_scheduler_metadata", tile_scheduler_metadata), ("num_splits", num_splits),
                       ("k_scale", k_scale), ("out", out), ("lse", lse))
    softmax_scale = _softmax_scale(softmax_scale, q, 4)
    args = (q, k_cache, block_table, cache_seqlens, head_dim_v, tile_scheduler_metadata, num_splits,
            softmax_scale, causal, k_scale)
    if validate and not torch.compiler.is_compiling():
        _validate(q, k_cache, block_table, cache_seqlens, tile_scheduler_metadata, num_splits)
        validate = False  # validated: what remains is the plain step
    if out is None and lse is None and not validate:
        results = ops.mla_decode_with_kvcache(*args)
    else:
        if torch.is_grad_enabled() and (q.requires_grad or k_cache.requires_grad):
            raise RuntimeError("mla_decode_with_kvcache with out= or lse= has no backward, but q or k_cache "
                               "requires grad: detach them, or call it without output buffers")
        if out is None or lse is None:
            fresh_out, fresh_lse = ops.mla_decode_outputs(q, k_cache, head_dim_v)
            out = fresh_out if out is None else out
            lse = fresh_lse if lse is None else lse
        (_validated_decode_op if validate else ops.mla_decode_with_kvcache_out)(*args, out, lse)
        results = out, lse
    _raise_device_error(q)
    return results


def _softmax_scale(softmax_scale, q, rank: int):
    """The scale of a call as a Python float: None means q.shape[-1] ** -0.5 (a q of a rank other
    than `rank` or of head size 0 gets the operator's error, not one of Python's here)."""
    if softmax_scale is None:
        return q.shape[-1] ** -0.5 if q.dim() == rank and q.shape[-1] > 0 else 1.0
    return _scale_value(softmax_scale)


def _scale_value(softmax_scale):
    """softmax_scale as a Python float (symbolic ones, traced by torch.compile, as they are)."""
    if isinstance(softmax_scale, (torch.SymInt, torch.SymFloat)):
        value = softmax_scale
    elif isinstance(softmax_scale, torch.Tensor):
        if softmax_scale.dim() != 0 or softmax_scale.dtype.is_complex or softmax_scale.dtype == torch.bool:
            raise TypeError(f"softmax_scale must be a real number, got a tensor of shape "
                            f"{tuple(softmax_scale.shape)} and dtype {softmax_scale.dtype}")
        value = softmax_scale.item()
    elif isinstance(softmax_scale, numbers.Real) and not isinstance(softmax_scale, bool):
        value = float(softmax_scale)
    else:
        raise TypeError(f"softmax_scale must be a real number, got {softmax_scale!r} "
                        f"({type(softmax_scale).__name__})")
    # The kernels take the row maximum of the unscaled scores and work in float32: right only for
    # a scale that is positive and finite in float32.
    if not _FLOAT32_TRUE_MIN <= value <= _FLOAT32_MAX:
        raise RuntimeError(f"softmax_scale must be positive and finite in float32, got {softmax_scale}")
    return value


def _negative_length(index, value) -> str:
    return f"cache_seqlens[{index}] = {value} is negative"


def _first(mask: torch.Tensor) -> torch.Tensor:
    """Index of the first True of `mask` (flattened), or its element count when there is none;
    stays on the device."""
    flat = torch.cat([mask.reshape(-1), mask.new_ones(1)])
    return flat.int().argmax().long()


def _refuse_negative_lengths(cache_seqlens):
    """Raises for the first negative length of a plan's lengths (one host synchronisation); lengths
    the operator refuses for their dtype or rank are left to it."""
    if cache_seqlens.dtype != torch.int32 or cache_seqlens.dim() != 1:
        return
    first = _first(cache_seqlens < 0)
    gather = torch.cat([cache_seqlens.long(), cache_seqlens.new_zeros(1).long()])[first]
    first, value = torch.stack([first, gather]).tolist()
    if first < cache_seqlens.shape[0]:
        raise RuntimeError(_negative_length(first, value))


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
    _validate_step(k_cache, block_table, cache_seqlens, tile_scheduler_metadata, num_splits,
                   lambda lengths: _ops_for(q).get_mla_metadata(lengths, rows, num_heads_k),
                   f"get_mla_metadata(cache_seqlens, {rows}, {num_heads_k})")


def _validate_step(k_cache, block_table, cache_seqlens, tile_scheduler_metadata, num_splits, replan, plan_name):
    """The checks of a validated step of any query layout, in one host synchronisation: pages,
    lengths and the plan, which `replan(lengths)` remakes (`plan_name` in the messages)."""
    batch_size = cache_seqlens.shape[0]
    device = cache_seqlens.device
    num_blocks, page_size, num_heads_k, _ = k_cache.shape
    max_blocks = block_table.shape[1]
    covered = min(max_blocks * page_size, _INT32_MAX - page_size + 1)

    lengths = cache_seqlens.long()
    negative = lengths < 0
    too_long = lengths > covered
    lengths_ok = ~(negative | too_long)
    # Pages of tokens 0 .. L - 1; the scheduler's cost counts key blocks whatever the page size.
    used_pages = (lengths.clamp(0, covered) + page_size - 1) // page_size
    used = torch.arange(max_blocks, device=device)[None, :] < used_pages[:, None]
    bad_page = used & ((block_table < 0) | (block_table >= num_blocks))
    key_blocks = (lengths.clamp(0, covered) + KEY_BLOCK_LEN - 1) // KEY_BLOCK_LEN
    total_cost = (key_blocks + PER_SEQ_OVERHEAD_BLOCKS).sum()

    # The plan is recomputed from lengths the scheduler accepts; with bad lengths it is not
    # compared (their own message comes first).
    safe_lengths = torch.where(lengths_ok.all() & (total_cost <= _INT32_MAX // 2), cache_seqlens,
                               torch.zeros_like(cache_seqlens))
    plan_metadata, plan_splits = replan(safe_lengths)
    _raise_device_error(cache_seqlens)
    same_shape = (tile_scheduler_metadata.shape == plan_metadata.shape
                  and num_splits.shape == plan_splits.shape)
    if same_shape:
        bad_row = (tile_scheduler_metadata != plan_metadata).any(dim=1)
        bad_split = num_splits != plan_splits
    else:
        bad_row = bad_split = torch.zeros(0, dtype=torch.bool, device=device)

    first_negative, first_long, first_page = _first(negative), _first(too_long), _first(bad_page)
    first_row, first_split = _first(bad_row), _first(bad_split)
    gather = lambda values, index: torch.cat([values.reshape(-1).long(), values.new_zeros(1).long()])[index]
    report = torch.stack([
        first_negative, gather(lengths, first_negative),
        first_long, gather(lengths, first_long),
        first_page, gather(block_table, first_page),
        total_cost,
        first_row, first_split, gather(num_splits, first_split), gather(plan_splits, first_split),
    ]).tolist()  # the one synchronisation
    (first_negative, negative_value, first_long, long_value, first_page, page_value, total_cost,
     first_row, first_split, split_value, plan_split_value) = report

    if first_negative < batch_size:
        raise RuntimeError(_negative_length(first_negative, negative_value))
    if first_long < batch_size:
        raise RuntimeError(
            f"cache_seqlens[{first_long}] = {long_value} exceeds the {covered} keys that sequence "
            f"{first_long}'s block_table row can hold ({max_blocks} pages of {page_size})")
    if first_page < batch_size * max_blocks:
        b, j = divmod(first_page, max_blocks)
        raise RuntimeError(
            f"block_table[{b}, {j}] = {page_value} is not a page of k_cache (num_blocks = {num_blocks}), "
            f"but sequence {b} uses it for keys {j * page_size} to {(j + 1) * page_size - 1}")
    if total_cost > _INT32_MAX // 2:
        raise RuntimeError(
            f"cache_seqlens add up to {total_cost} key blocks with the per-sequence cost, more "
            f"than the scheduler counts in int32")
    if not same_shape:
        raise RuntimeError(
            f"tile_scheduler_metadata {tuple(tile_scheduler_metadata.shape)} and num_splits "
            f"{tuple(num_splits.shape)} do not match {plan_name} on this device: "
            f"{tuple(plan_metadata.shape)} and {tuple(plan_splits.shape)}")
    if first_split < batch_size + 1:
        raise RuntimeError(
            f"num_splits[{first_split}] = {split_value} does not match cache_seqlens: "
            f"get_mla_metadata gives {plan_split_value}")
    if first_row < plan_metadata.shape[0]:
        raise RuntimeError(
            f"tile_scheduler_metadata row {first_row} does not match cache_seqlens: it is not the "
            f"plan of {plan_name}")


# Validation reads the lengths on the host: under torch.compile it runs inside these operators,
# whose fakes are the package operators' Meta implementations; eager calls validate directly.
@torch.library.custom_op("dapple_mla::validated_plan", mutates_args=())
def _validated_plan_op(cache_seqlens: torch.Tensor, num_heads_per_head_k: int,
                       num_heads_k: int) -> tuple[torch.Tensor, torch.Tensor]:
    _refuse_negative_lengths(cache_seqlens)
    return _ops_for(cache_seqlens).get_mla_metadata(cache_seqlens, num_heads_per_head_k, num_heads_k)


@torch.library.custom_op("dapple_mla::validated_decode", mutates_args=("out", "lse"))
def _validated_decode_op(q: torch.Tensor, k_cache: torch.Tensor, block_table: torch.Tensor,
                         cache_seqlens: torch.Tensor, head_dim_v: int, tile_scheduler_metadata: torch.Tensor,
                         num_splits: torch.Tensor, softmax_scale: float, causal: bool,
                         k_scale: torch.Tensor | None, out: torch.Tensor, lse: torch.Tensor) -> None:
    _validate(q, k_cache, block_table, cache_seqlens, tile_scheduler_metadata, num_splits)
    _ops_for(q).mla_decode_with_kvcache_out(q, k_cache, block_table, cache_seqlens, head_dim_v,
                                            tile_scheduler_metadata, num_splits, softmax_scale, causal,
                                            k_scale, out, lse)


_validated_plan_op.register_fake(fake.plan(_ops_for))
_validated_decode_op.register_fake(fake.decode_into(_ops_for))


def _refuse_backward(entry: str, reference: str, ops: tuple[str, ...]) -> None:
    """Gives the package's operators `ops` of every library that loaded a backward that raises,
    naming the public function `entry` and its float64 `reference`: the kernels compute the
    forward pass only."""

    def no_backward(ctx, *grads):
        raise RuntimeError(
            f"dapple_mla.{entry} has no backward: its kernels compute the forward pass only; detach q "
            f"and k_cache, or differentiate dapple_mla.reference.{reference}")

    for namespace in (REAL_EXT_NAMESPACE, EMULATED_EXT_NAMESPACE):
        if hasattr(getattr(torch.ops, namespace), ops[0]):  # the libraries that loaded
            for op in ops:
                torch.library.register_autograd(f"{namespace}::{op}", no_backward)


_refuse_backward("mla_decode_with_kvcache", "mla_decode_reference", ("mla_decode_with_kvcache", "mla_decode_fp8"))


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
    ops = _ops_of_call(("k_cache", k_cache), ("slot_mapping", slot_mapping), ("latent", latent), ("rope", rope),
                       ("k_scale", k_scale))
    ops.write_kv_cache(k_cache, slot_mapping, latent, rope, k_scale, validate)
    _raise_device_error(k_cache)


for _namespace in (REAL_EXT_NAMESPACE, EMULATED_EXT_NAMESPACE):
    if hasattr(getattr(torch.ops, _namespace), "write_kv_cache"):  # the libraries that loaded
        fake.register_kv_cache_write(_namespace)
