"""The FP8 cache formats: decoding of caches written byte by byte from the layout, quantisation
(scales, codes, rotary channels, zero groups) and the refusals of the conversions."""

import math
import struct

import pytest
import torch

import dapple_mla
from dapple_mla import fp8


def e4m3_value(code: int) -> float:
    """float8 e4m3, finite-only variant: bias 7, subnormals at exponent field 0, S.1111.111 NaN."""
    sign = -1.0 if code & 0x80 else 1.0
    exponent, mantissa = (code >> 3) & 0xF, code & 0x7
    if exponent == 0xF and mantissa == 0x7:
        return math.nan
    if exponent == 0:
        return sign * mantissa * 2.0**-9
    return sign * (1 + mantissa / 8) * 2.0 ** (exponent - 7)


def bf16_value(bits: int) -> float:
    return struct.unpack("<f", struct.pack("<I", bits << 16))[0]


SCALES = [(0.5, 3.0, 2.0**-20, 1.75 * 2.0**33), (1.0, 2.0**-126, 448.0, 7.25)]
ROPE_BITS = [0x0000, 0x8000, 0x0001, 0x3F80, 0xC2F7, 0x7F80, 0xFF80, 0x7FC0]


def packed_rows():
    """Rows written from the layout, and their channels decoded in float64 from the definition.
    Row r holds code (c + 37 r) mod 256 in channel c: every code, NaNs included, under every scale."""
    data, expected = bytearray(), []
    for r, scales in enumerate(SCALES):
        codes = [(c + 37 * r) % 256 for c in range(512)]
        rope = [ROPE_BITS[(c + r) % len(ROPE_BITS)] ^ (c << 4 & 0x0070) for c in range(64)]
        data += bytes(codes) + struct.pack("<4f", *scales) + struct.pack("<64H", *rope)
        expected.append([e4m3_value(code) * scales[c // 128] for c, code in enumerate(codes)]
                        + [bf16_value(bits) for bits in rope])
    assert len(data) == 656 * len(SCALES)
    packed = torch.frombuffer(data, dtype=torch.uint8).reshape(1, len(SCALES), 1, 656)
    return packed, torch.tensor(expected, dtype=torch.float64).reshape(1, len(SCALES), 1, 576)


def test_packed_rows_decode_as_written():
    packed, expected = packed_rows()
    decoded = dapple_mla.dequantize_kv_cache(packed, dtype=torch.float64)
    torch.testing.assert_close(decoded, expected, rtol=0, atol=0, equal_nan=True)
    numbers = ~expected.isnan()
    assert torch.equal(decoded.signbit()[numbers], expected.signbit()[numbers])  # -0.0 codes and bf16 -0.0
    # The kernels' values: the product rounded to float32, then to bf16 (not the factors rounded first).
    as_bf16 = dapple_mla.dequantize_kv_cache(packed)
    assert as_bf16.dtype == torch.bfloat16
    torch.testing.assert_close(as_bf16, expected.float().bfloat16(), rtol=0, atol=0, equal_nan=True)
    # A strided view of the same bytes decodes the same.
    wide = torch.zeros(1, len(SCALES), 1, 700, dtype=torch.uint8)
    wide[..., 20:676] = packed
    torch.testing.assert_close(dapple_mla.dequantize_kv_cache(wide[..., 20:676], dtype=torch.float64), expected,
                               rtol=0, atol=0, equal_nan=True)


def test_per_tensor_codes_decode_times_the_scale():
    codes = torch.tensor([(c * 7) % 256 for c in range(576)], dtype=torch.uint8).view(torch.float8_e4m3fn)
    k_scale = torch.tensor([0.375])
    expected = torch.tensor([e4m3_value((c * 7) % 256) * 0.375 for c in range(576)], dtype=torch.float64)
    torch.testing.assert_close(dapple_mla.dequantize_kv_cache(codes, k_scale, dtype=torch.float64), expected,
                               rtol=0, atol=0, equal_nan=True)


def within_half_code_step(decoded, original, scale):
    """|decoded - original| at most half the e4m3 step at original's magnitude: 2^-4 relative for
    normal codes, 2^-10 * scale among the subnormal ones (slack for the float32 quotient)."""
    bound = torch.maximum(original.abs() * 2.0**-4, scale * 2.0**-10) * (1 + 2.0**-20)
    return bool(((decoded - original).abs() <= bound).all())


@pytest.mark.parametrize("dtype", [torch.bfloat16, torch.float32])
def test_quantize_packed(dtype):
    generator = torch.Generator().manual_seed(3)
    k = torch.randn(2, 64, 2, 576, generator=generator)
    # Group magnitudes far apart, one whole group zero, a group of subnormal float32 values.
    k[..., :512] *= torch.tensor([1e-3, 1.0, 3e4, 1e-40]).repeat_interleave(128)
    k[1, 5, 0, 128:256] = 0
    k = k.to(dtype)
    packed = dapple_mla.quantize_kv_cache(k)
    assert packed.dtype == torch.uint8 and packed.shape == (2, 64, 2, 656)
    scales = packed[..., 512:528].contiguous().view(torch.float32)  # (2, 64, 2, 4)
    groups = k[..., :512].float().reshape(2, 64, 2, 4, 128)
    amax = groups.abs().amax(-1)
    assert torch.equal(scales, torch.where(amax > 0, amax / 448, 1.0))
    assert scales[1, 5, 0, 1] == 1.0 and not packed[1, 5, 0, 128:256].any()
    codes = packed[..., :512].view(torch.float8_e4m3fn).float().reshape(2, 64, 2, 4, 128)
    largest = codes.abs().gather(-1, groups.abs().argmax(-1, keepdim=True))[..., 0]
    assert torch.equal(largest[amax > 0], torch.full_like(largest[amax > 0], 448.0))
    assert torch.equal(packed[..., 528:].contiguous().view(torch.bfloat16), k[..., 512:].bfloat16())
    decoded = dapple_mla.dequantize_kv_cache(packed, dtype=torch.float64)
    assert within_half_code_step(decoded[..., :512].reshape(2, 64, 2, 4, 128), groups.double(),
                                 scales.double()[..., None])


def test_quantize_per_tensor():
    generator = torch.Generator().manual_seed(4)
    k = (torch.randn(3, 64, 1, 576, generator=generator) * 5).bfloat16()
    codes, k_scale = dapple_mla.quantize_kv_cache(k, layout="per_tensor")
    assert codes.dtype == torch.float8_e4m3fn and codes.shape == k.shape
    assert k_scale.dtype == torch.float32 and k_scale.shape == (1,)
    assert k_scale.item() == (k.float().abs().amax() / 448).item()
    assert codes.float().abs().max() == 448
    decoded = dapple_mla.dequantize_kv_cache(codes, k_scale, dtype=torch.float64)
    assert within_half_code_step(decoded, k.double(), k_scale.double())
    zero_codes, zero_scale = dapple_mla.quantize_kv_cache(torch.zeros(1, 64, 1, 576), layout="per_tensor")
    assert zero_scale.item() == 1.0 and not zero_codes.view(torch.uint8).any()


def test_conversions_refuse_what_they_cannot_represent():
    k = torch.zeros(1, 64, 1, 576)
    with pytest.raises(ValueError, match="layout must be one of"):
        dapple_mla.quantize_kv_cache(k, layout="per_group")
    with pytest.raises(ValueError, match="last extent 576"):
        dapple_mla.quantize_kv_cache(k[..., :512])
    with pytest.raises(ValueError, match="not finite"):
        dapple_mla.quantize_kv_cache(torch.where(torch.arange(576) == 3, math.inf, k))
    packed = dapple_mla.quantize_kv_cache(k)
    codes, k_scale = dapple_mla.quantize_kv_cache(k, layout="per_tensor")
    with pytest.raises(ValueError, match="carries its scales"):
        dapple_mla.dequantize_kv_cache(packed, k_scale)
    with pytest.raises(ValueError, match="needs k_scale"):
        dapple_mla.dequantize_kv_cache(codes)
    for wrong in (packed[..., :576], codes.view(torch.uint8), k.bfloat16()):
        with pytest.raises(ValueError, match="packed FP8 cache"):
            dapple_mla.dequantize_kv_cache(wrong)
    assert fp8.cache_format(packed) == "packed" and fp8.cache_format(codes) == "per_tensor"
