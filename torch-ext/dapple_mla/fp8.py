"""FP8 latent caches: the two float8 e4m3 formats the decoding kernels read directly, and the
conversions between them and a floating-point cache.

Both hold, per token and key head, the 576 channels of a latent cache row (512 latent channels,
the values, then 64 rotary ones). The codes are float8 e4m3 in its finite-only variant
(`torch.float8_e4m3fn`: largest magnitude 448, codes 0x7F and 0xFF are NaN, no infinities).

- "packed": `torch.uint8`, last extent 656. Bytes 0..511 are the codes of latent channels
  0..511; bytes 512..527 four float32 scales, little-endian, scale j for channels 128 j ..
  128 j + 127; bytes 528..655 the 64 rotary channels as bf16. Channel c < 512 is code[c] *
  scale[c // 128].
- "per_tensor": `torch.float8_e4m3fn`, last extent 576, with `k_scale`, a float32 tensor of one
  element: every channel is code * k_scale.

The kernels compute with code * scale rounded once to float32 (the product of a 4-bit and a 24-bit
significand, exact in float64) and then to bf16; `dequantize_kv_cache(..., dtype=torch.bfloat16)`
gives exactly those values, dtype=torch.float64 the exact ones.
"""

from __future__ import annotations

import torch

from ._constants import (CACHE_FORMATS, HEAD_SIZE, LATENT_CHANNELS, PACKED_ROPE_OFFSET, PACKED_ROW_BYTES,
                         PACKED_SCALE_OFFSET, ROPE_CHANNELS)
from ._constants import SCALE_GROUP_CHANNELS as GROUP_CHANNELS

NUM_GROUPS = LATENT_CHANNELS // GROUP_CHANNELS
SCALE_OFFSET = PACKED_SCALE_OFFSET  # byte offset of the four scales in a packed row
ROPE_OFFSET = PACKED_ROPE_OFFSET    # byte offset of the rotary channels
E4M3_MAX = 448.0
# Scale of a group (or tensor) whose channels are all zero: any scale represents it exactly, and
# 1.0 keeps every decoded value finite.
ZERO_SCALE = 1.0

# The names of the cache formats, as the operators name them.
BF16, FP16, PACKED, PER_TENSOR = CACHE_FORMATS
LAYOUTS = (PACKED, PER_TENSOR)


def cache_format(k_cache: torch.Tensor) -> str | None:
    """"packed", "per_tensor" or "bf16"/"fp16" for a latent cache of an accepted dtype and last
    extent, None for any other."""
    if k_cache.dim() == 0:
        return None
    extent = k_cache.shape[-1]
    if k_cache.dtype == torch.uint8 and extent == PACKED_ROW_BYTES:
        return PACKED
    if k_cache.dtype == torch.float8_e4m3fn and extent == HEAD_SIZE:
        return PER_TENSOR
    if k_cache.dtype in (torch.bfloat16, torch.float16) and extent == HEAD_SIZE:
        return BF16 if k_cache.dtype == torch.bfloat16 else FP16
    return None


def _scales(amax: torch.Tensor) -> torch.Tensor:
    """float32 scales mapping the maximum magnitude to the largest code."""
    amax = amax.float()
    return torch.where(amax > 0, amax / E4M3_MAX, torch.full_like(amax, ZERO_SCALE))


def _codes(values: torch.Tensor, scale: torch.Tensor) -> torch.Tensor:
    # Clamped first: x / scale can land a rounding step above 448, which e4m3fn cannot represent.
    return (values.float() / scale).clamp(-E4M3_MAX, E4M3_MAX).to(torch.float8_e4m3fn)


def quantize_kv_cache(k_cache: torch.Tensor, layout: str = "packed", k_scale: torch.Tensor | None = None):
    """Quantises a latent cache (..., 576) of finite floating-point values to an FP8 format.

    Args:
        k_cache: any floating dtype, last extent 576 (e.g. (num_blocks, 64, num_heads_k, 576)).
        layout: "packed" (scales per token, key head and group of 128 latent channels, rotary
            channels kept in bf16) or "per_tensor" (one scale for every channel of the tensor).
        k_scale: "per_tensor" only: a calibrated scale, a positive finite float32 tensor of one
            element on k_cache's device, used instead of the one computed from k_cache; values
            past 448 * k_scale saturate to the largest code.

    Returns:
        "packed": a uint8 tensor (..., 656). "per_tensor": (codes, k_scale), codes a
        torch.float8_e4m3fn tensor (..., 576) and k_scale a float32 tensor of shape (1,), both on
        k_cache's device (k_scale itself when given). A scale is the maximum magnitude of what it
        covers / 448, rounded to float32, and 1.0 where that maximum is zero; codes are value /
        scale rounded to nearest even, saturating at +-448.

    Raises:
        ValueError: another layout, dtype or last extent, a value that is not finite (one
            host synchronisation checks this), or a k_scale with the packed layout or of another
            dtype, size or device, or not positive and finite.
        TypeError: a k_scale that is no tensor.
    """
    if layout not in LAYOUTS:
        raise ValueError(f"layout must be one of {LAYOUTS}, got {layout!r}")
    if not isinstance(k_cache, torch.Tensor) or not k_cache.dtype.is_floating_point or k_cache.dtype == torch.float8_e4m3fn:
        raise ValueError("k_cache must be a tensor of bf16, fp16, float32 or float64 values")
    if k_cache.dim() == 0 or k_cache.shape[-1] != HEAD_SIZE:
        raise ValueError(f"k_cache must have last extent {HEAD_SIZE}, got shape {tuple(k_cache.shape)}")
    if k_scale is not None:
        _check_calibrated_scale(k_scale, layout, k_cache.device)
    if not bool(torch.isfinite(k_cache).all()):
        raise ValueError("k_cache holds values that are not finite, which FP8 codes cannot represent")
    if k_scale is not None:
        return _codes(k_cache, k_scale.reshape(1)), k_scale
    if layout == PER_TENSOR:
        amax = k_cache.abs().amax() if k_cache.numel() else k_cache.new_zeros(())
        k_scale = _scales(amax).reshape(1)
        return _codes(k_cache, k_scale), k_scale
    lead = k_cache.shape[:-1]
    latent = k_cache[..., :LATENT_CHANNELS].reshape(*lead, NUM_GROUPS, GROUP_CHANNELS)
    scales = _scales(latent.abs().amax(dim=-1, keepdim=True))  # (..., 4, 1)
    packed = torch.empty(*lead, PACKED_ROW_BYTES, dtype=torch.uint8, device=k_cache.device)
    packed[..., :SCALE_OFFSET] = _codes(latent, scales).reshape(*lead, LATENT_CHANNELS).view(torch.uint8)
    packed[..., SCALE_OFFSET:ROPE_OFFSET] = _le_bytes(scales.reshape(*lead, NUM_GROUPS))
    packed[..., ROPE_OFFSET:] = _le_bytes(k_cache[..., LATENT_CHANNELS:].to(torch.bfloat16))
    return packed


def _check_calibrated_scale(k_scale, layout: str, device: torch.device) -> None:
    if not isinstance(k_scale, torch.Tensor):
        raise TypeError(f"k_scale must be a float32 tensor of one element, got {type(k_scale).__name__}")
    if layout != PER_TENSOR:
        raise ValueError("k_scale is the scale of the per_tensor layout; the packed layout computes its scales")
    _check_scale_device(k_scale, device)
    if k_scale.dtype != torch.float32 or k_scale.numel() != 1:
        raise ValueError(f"k_scale must be a float32 tensor of one element, got dtype {k_scale.dtype} and shape "
                         f"{tuple(k_scale.shape)}")
    if not bool((torch.isfinite(k_scale) & (k_scale > 0)).all()):
        raise ValueError(f"k_scale must be positive and finite, got {k_scale.reshape(()).item()}")


def _check_scale_device(k_scale: torch.Tensor, device: torch.device) -> None:
    if k_scale.device != device:
        raise ValueError(f"k_scale must be on the device of k_cache ({device}), got {k_scale.device}")


def _le_bytes(values: torch.Tensor) -> torch.Tensor:
    """The little-endian bytes of `values` along a widened last dimension."""
    return values.contiguous().view(torch.uint8)


def _from_le_bytes(data: torch.Tensor, dtype: torch.dtype) -> torch.Tensor:
    return data.contiguous().view(dtype)


def dequantize_kv_cache(k_cache: torch.Tensor, k_scale: torch.Tensor | None = None,
                        dtype: torch.dtype = torch.bfloat16) -> torch.Tensor:
    """Decodes an FP8 latent cache to (..., 576) channels of `dtype`.

    Args:
        k_cache: a packed cache (uint8, last extent 656; k_scale None) or a per-tensor one
            (torch.float8_e4m3fn, last extent 576, with k_scale).
        k_scale: the per-tensor scale, a float32 tensor of one element on k_cache's device.
        dtype: torch.float64 gives the exact values code * scale; any other dtype code * scale
            rounded to float32 and then to dtype (with bf16, the key tile the kernels compute
            with).

    Raises:
        ValueError: a cache of another dtype or last extent, or a k_scale where none belongs,
            missing where one does or on another device.
    """
    layout = cache_format(k_cache) if isinstance(k_cache, torch.Tensor) else None
    if layout not in LAYOUTS:
        raise ValueError("k_cache must be a packed FP8 cache (torch.uint8, last extent 656) or a "
                         "per-tensor one (torch.float8_e4m3fn, last extent 576, with k_scale)")
    compute = torch.float64 if dtype == torch.float64 else torch.float32
    if layout == PER_TENSOR:
        if not isinstance(k_scale, torch.Tensor) or k_scale.numel() != 1 or k_scale.dtype != torch.float32:
            raise ValueError("a per-tensor FP8 cache needs k_scale, a float32 tensor of one element")
        _check_scale_device(k_scale, k_cache.device)
        return (k_cache.to(compute) * k_scale.reshape(()).to(compute)).to(dtype)
    if k_scale is not None:
        raise ValueError("a packed FP8 cache carries its scales: k_scale must be None")
    lead = k_cache.shape[:-1]
    codes = k_cache[..., :SCALE_OFFSET].view(torch.float8_e4m3fn).reshape(*lead, NUM_GROUPS, GROUP_CHANNELS)
    scales = _from_le_bytes(k_cache[..., SCALE_OFFSET:ROPE_OFFSET], torch.float32)[..., None]
    latent = (codes.to(compute) * scales.to(compute)).reshape(*lead, LATENT_CHANNELS)
    rope = _from_le_bytes(k_cache[..., ROPE_OFFSET:], torch.bfloat16)
    return torch.cat([latent.to(dtype), rope.to(dtype)], dim=-1)
