// Conversion instructions of the FP8 dequantisation, bit for bit, written from the PTX ISA's
// definitions of the formats and of round-to-nearest-even. NaN results are the canonical NaNs the
// CUDA headers' host forms of the same conversions produce (f16 0x7FFF, f32 0x7FFFFFFF,
// bf16 0x7FFF), sign discarded.
#pragma once

#include <bit>
#include <cmath>
#include <cstdint>

namespace emu {

// e4m3 code (finite-only variant: bias 7, exponent field 0 subnormal, S.1111.111 NaN, no
// infinities) to f16 bits. Exact: every e4m3 value is a normal f16 or zero.
inline uint16_t e4m3_to_f16(uint8_t code) {
  const uint16_t sign = uint16_t((code & 0x80u) << 8);
  const unsigned exponent = (code >> 3) & 0xFu;
  unsigned mantissa = code & 0x7u;
  if (exponent == 0xFu && mantissa == 0x7u) return 0x7FFFu;
  if (exponent == 0) {
    if (mantissa == 0) return sign;
    // m * 2^-9: shift the leading one to the implicit position (bit 3), one exponent step each.
    int e = -6;
    while (!(mantissa & 0x8u)) {
      mantissa <<= 1;
      --e;
    }
    return uint16_t(sign | unsigned(e + 15) << 10 | (mantissa & 0x7u) << 7);
  }
  return uint16_t(sign | (exponent - 7 + 15) << 10 | mantissa << 7);
}

// cvt.rn.f16x2.e4m3x2 d, a: the low byte of a becomes the low half of d.
inline uint32_t cvt_rn_f16x2_e4m3x2(uint16_t codes) {
  return uint32_t(e4m3_to_f16(uint8_t(codes))) | uint32_t(e4m3_to_f16(uint8_t(codes >> 8))) << 16;
}

// cvt.f32.f16 d, a: exact, subnormal f16 values included.
inline float cvt_f32_f16(uint16_t h) {
  const uint32_t sign = uint32_t(h & 0x8000u) << 16;
  const uint32_t exponent = (h >> 10) & 0x1Fu;
  uint32_t mantissa = h & 0x3FFu;
  uint32_t bits;
  if (exponent == 0x1Fu) {
    bits = mantissa ? 0x7FFFFFFFu : sign | 0x7F800000u;
  } else if (exponent == 0) {
    if (mantissa == 0) {
      bits = sign;
    } else {
      int e = -14;
      while (!(mantissa & 0x400u)) {
        mantissa <<= 1;
        --e;
      }
      bits = sign | uint32_t(e + 127) << 23 | (mantissa & 0x3FFu) << 13;
    }
  } else {
    bits = sign | (exponent - 15 + 127) << 23 | mantissa << 13;
  }
  return std::bit_cast<float>(bits);
}

// f32 to bf16 bits, round to nearest even: the 16 dropped bits decide, ties go to the even upper
// half; a carry out of the largest finite magnitude gives infinity. Subnormals are kept.
inline uint16_t f32_to_bf16_rn(float x) {
  const uint32_t bits = std::bit_cast<uint32_t>(x);
  if ((bits & 0x7FFFFFFFu) > 0x7F800000u) return 0x7FFFu;
  const uint32_t upper = bits >> 16;
  const uint32_t dropped = bits & 0xFFFFu;
  const bool up = dropped > 0x8000u || (dropped == 0x8000u && (upper & 1u));
  return uint16_t(upper + (up ? 1u : 0u));
}

// cvt.rn.bf16x2.f32 d, a, b: a goes to the HIGH half of d, b to the low half.
inline uint32_t cvt_rn_bf16x2_f32(float a, float b) {
  return uint32_t(f32_to_bf16_rn(a)) << 16 | uint32_t(f32_to_bf16_rn(b));
}

// f32 to an e4m3 code, round to nearest even with .satfinite: magnitudes at or past the largest
// finite one (448), infinities included, give +-448; NaN gives the canonical NaN code 0x7F. The
// step is 2^(e - 3) for |x| in [2^e, 2^(e + 1)), e >= -6, and 2^-9 below (subnormals).
inline uint8_t f32_to_e4m3_satfinite_rn(float x) {
  if (std::isnan(x)) return 0x7Fu;
  const uint8_t sign = uint8_t(std::signbit(x) ? 0x80u : 0u);
  const double magnitude = std::fabs(double(x));
  if (magnitude >= 448.0) return uint8_t(sign | 0x7Eu);
  const int e = magnitude < 0x1p-6 ? -6 : std::ilogb(magnitude);
  // Steps of the binade, rounded to nearest even (the default rounding mode); exact in double.
  const double steps = std::nearbyint(std::ldexp(magnitude, 3 - e));
  if (e == -6 && steps < 8.0) return uint8_t(sign | unsigned(steps));  // subnormal, or zero
  // 16 steps carry into the next binade's first value; 448 is the largest the ranges reach.
  const unsigned code = (unsigned(e + 7) << 3) + unsigned(steps - 8.0);
  return uint8_t(sign | code);
}

// cvt.rn.satfinite.e4m3x2.f32 d, a, b: a goes to the HIGH byte of d, b to the low byte.
inline uint16_t cvt_rn_satfinite_e4m3x2_f32(float a, float b) {
  return uint16_t(f32_to_e4m3_satfinite_rn(a) << 8 | f32_to_e4m3_satfinite_rn(b));
}

}  // namespace emu
