"""The step machinery every public function of the package uses: which library serves a call,
the Python type checks, the scale default, the refusals shared by the entries, the validation of a
step's pages, lengths and plan, and raising what the emulated device found right after a call."""

from __future__ import annotations

import numbers
import sys

import torch

from . import fake, faults
from ._constants import EMULATED_EXT_NAMESPACE, KEY_BLOCK_LEN, PER_SEQ_OVERHEAD_BLOCKS, REAL_EXT_NAMESPACE

_package = sys.modules[__package__]

# The library's scheduler and kernels count keys and key blocks in int32.
INT32_MAX = 2**31 - 1
FLOAT32_TRUE_MIN = 2.0**-149
FLOAT32_MAX = float(torch.finfo(torch.float32).max)


def ops_for_device(device: torch.device):
    """The package's operators of the library that serves `device`: the real library for a CUDA
    device, the emulated one for the CPU; RuntimeError with the reason when it did not load."""
    try:
        if device.type == "cuda":
            _package.ops  # noqa: B018  (raises the reason the real library did not load)
            return getattr(torch.ops, REAL_EXT_NAMESPACE)
        if device.type == "cpu":
            _package.emulated  # noqa: B018
            return getattr(torch.ops, EMULATED_EXT_NAMESPACE)
    except ImportError as error:
        raise RuntimeError(str(error)) from None
    raise RuntimeError(f"dapple_mla runs on CUDA tensors (GPU) or CPU tensors (emulated device), not on {device}")


def ops_for(tensor: torch.Tensor, *others: torch.Tensor | None):
    """The package's operators of the library that serves a call of `tensor` and `others` (None
    skipped): the real library when one is a CUDA tensor, else the emulated one when one is a CPU
    tensor. The operators refuse tensors of two devices, naming them."""
    devices = [t.device for t in (tensor, *others) if t is not None]
    for kind in ("cuda", "cpu"):
        served = next((device for device in devices if device.type == kind), None)
        if served is not None:
            return ops_for_device(served)
    return ops_for_device(tensor.device)


def ops_of_call(*named: tuple[str, torch.Tensor | None]):
    """The operators of a call of the named tensors, (name, tensor or None) in the order the
    operator checks their devices, the first the one the others must share a device with."""
    fake.refuse_device_mix(*named)
    return ops_for(*(t for _, t in named))


def require_tensor(name, value, optional=False):
    if not (isinstance(value, torch.Tensor) or (optional and value is None)):
        kind = "a tensor or None" if optional else "a tensor"
        raise TypeError(f"{name} must be {kind}, got {type(value).__name__}")


def require_int(name, value):
    if isinstance(value, torch.SymInt):
        return value
    if isinstance(value, bool) or not isinstance(value, numbers.Integral):
        raise TypeError(f"{name} must be an int, got {value!r} ({type(value).__name__})")
    return int(value)


def require_bool(name, value):
    if not isinstance(value, (bool, torch.SymBool)):
        raise TypeError(f"{name} must be a bool, got {value!r} ({type(value).__name__})")


def raise_device_error(tensor):
    """In eager use on the emulated device, whose launches run eagerly, a fault the kernels of the
    call just made recorded raises now (DeviceFault), and so does an emulator diagnostic; a GPU
    reports a recorded fault at the next call on its device."""
    if tensor.device.type == "cpu" and not torch.compiler.is_compiling():
        _package.emulated.raise_device_error()
        faults.check_device("cpu")


def softmax_scale(softmax_scale, q, rank: int):
    """The scale of a call as a Python float: None means q.shape[-1] ** -0.5 (a q of a rank other
    than `rank` or of head size 0 gets the operator's error, not one of Python's here)."""
    if softmax_scale is None:
        return q.shape[-1] ** -0.5 if q.dim() == rank and q.shape[-1] > 0 else 1.0
    return scale_value(softmax_scale)


def scale_value(softmax_scale):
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
    if not FLOAT32_TRUE_MIN <= value <= FLOAT32_MAX:
        raise RuntimeError(f"softmax_scale must be positive and finite in float32, got {softmax_scale}")
    return value


def negative_length(index, value) -> str:
    return f"cache_seqlens[{index}] = {value} is negative"


def first_true(mask: torch.Tensor) -> torch.Tensor:
    """Index of the first True of `mask` (flattened), or its element count when there is none;
    stays on the device."""
    flat = torch.cat([mask.reshape(-1), mask.new_ones(1)])
    return flat.int().argmax().long()


def refuse_negative_lengths(cache_seqlens):
    """Raises for the first negative length of a plan's lengths (one host synchronisation); lengths
    the operator refuses for their dtype or rank are left to it."""
    if cache_seqlens.dtype != torch.int32 or cache_seqlens.dim() != 1:
        return
    first = first_true(cache_seqlens < 0)
    gather = torch.cat([cache_seqlens.long(), cache_seqlens.new_zeros(1).long()])[first]
    first, value = torch.stack([first, gather]).tolist()
    if first < cache_seqlens.shape[0]:
        raise RuntimeError(negative_length(first, value))


def validate_step(k_cache, block_table, cache_seqlens, tile_scheduler_metadata, num_splits, replan, plan_name):
    """The checks of a validated step of any query layout, in one host synchronisation: pages,
    lengths and the plan, which `replan(lengths)` remakes (`plan_name` in the messages)."""
    batch_size = cache_seqlens.shape[0]
    device = cache_seqlens.device
    num_blocks, page_size, num_heads_k, _ = k_cache.shape
    max_blocks = block_table.shape[1]
    covered = min(max_blocks * page_size, INT32_MAX - page_size + 1)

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
    safe_lengths = torch.where(lengths_ok.all() & (total_cost <= INT32_MAX // 2), cache_seqlens,
                               torch.zeros_like(cache_seqlens))
    plan_metadata, plan_splits = replan(safe_lengths)
    raise_device_error(cache_seqlens)
    same_shape = (tile_scheduler_metadata.shape == plan_metadata.shape
                  and num_splits.shape == plan_splits.shape)
    if same_shape:
        bad_row = (tile_scheduler_metadata != plan_metadata).any(dim=1)
        bad_split = num_splits != plan_splits
    else:
        bad_row = bad_split = torch.zeros(0, dtype=torch.bool, device=device)

    first_negative, first_long, first_page = first_true(negative), first_true(too_long), first_true(bad_page)
    first_row, first_split = first_true(bad_row), first_true(bad_split)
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
        raise RuntimeError(negative_length(first_negative, negative_value))
    if first_long < batch_size:
        raise RuntimeError(
            f"cache_seqlens[{first_long}] = {long_value} exceeds the {covered} keys that sequence "
            f"{first_long}'s block_table row can hold ({max_blocks} pages of {page_size})")
    if first_page < batch_size * max_blocks:
        b, j = divmod(first_page, max_blocks)
        raise RuntimeError(
            f"block_table[{b}, {j}] = {page_value} is not a page of k_cache (num_blocks = {num_blocks}), "
            f"but sequence {b} uses it for keys {j * page_size} to {(j + 1) * page_size - 1}")
    if total_cost > INT32_MAX // 2:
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


def refuse_backward(entry: str, reference: str, ops: tuple[str, ...]) -> None:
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


def refuse_grad_with_buffers(entry: str, q: torch.Tensor, k_cache: torch.Tensor) -> None:
    """Output buffers take no part in autograd: refused while q or k_cache requires grad."""
    if torch.is_grad_enabled() and (q.requires_grad or k_cache.requires_grad):
        raise RuntimeError(f"{entry} with out= or lse= has no backward, but q or k_cache requires grad: detach them, "
                           "or call it without output buffers")
