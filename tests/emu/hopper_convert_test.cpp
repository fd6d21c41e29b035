// Conversions of the FP8 path against tables computed here from the format definitions: every
// pair of e4m3 codes, every f16, and f32 values around every bf16 (ties, subnormals, overflow,
// NaN). The expected values come from exponent/mantissa arithmetic in double, not from bit shifts.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "primitives/convert.h"

namespace {

namespace prim = dapple::prim;

// float8 e4m3, finite-only variant: 1 sign, 4 exponent bits of bias 7, 3 mantissa bits; exponent
// field 0 is subnormal (m/8 * 2^-6); S.1111.111 is NaN and there is no infinity.
double e4m3_value(unsigned code) {
  const double sign = code & 0x80 ? -1.0 : 1.0;
  const unsigned e = (code >> 3) & 0xF, m = code & 0x7;
  if (e == 0xF && m == 0x7) return std::numeric_limits<double>::quiet_NaN();
  if (e == 0) return sign * std::ldexp(m / 8.0, -6);
  return sign * std::ldexp(1.0 + m / 8.0, int(e) - 7);
}

// IEEE binary16 and bfloat16 (8 exponent bits of bias 127, 7 mantissa bits) values of bit patterns.
double f16_value(unsigned bits) {
  const double sign = bits & 0x8000 ? -1.0 : 1.0;
  const unsigned e = (bits >> 10) & 0x1F, m = bits & 0x3FF;
  if (e == 0x1F) return m ? std::numeric_limits<double>::quiet_NaN() : sign * INFINITY;
  if (e == 0) return sign * std::ldexp(m / 1024.0, -14);
  return sign * std::ldexp(1.0 + m / 1024.0, int(e) - 15);
}

// Finite bf16 magnitudes, extended past the largest finite one by the 2^128 that rounding there
// would reach with an unbounded exponent (the pattern 0x7F80 is then infinity).
double bf16_magnitude(unsigned bits) {
  const unsigned e = (bits >> 7) & 0xFF, m = bits & 0x7F;
  if (e == 0) return std::ldexp(m / 128.0, -126);
  return std::ldexp(1.0 + m / 128.0, int(e) - 127);
}

uint32_t bits_of(float f) { return std::bit_cast<uint32_t>(f); }

bool is_f16_nan(unsigned h) { return (h & 0x7C00) == 0x7C00 && (h & 0x3FF); }

TEST(Convert, EveryPairOfE4m3CodesToF16) {
  for (unsigned pair = 0; pair < 0x10000; ++pair) {
    const uint32_t halves = prim::cvt_f16x2_e4m3x2(uint16_t(pair));
    for (const unsigned half : {0u, 1u}) {
      const unsigned code = (pair >> (8 * half)) & 0xFF;  // the low byte becomes the low half
      const unsigned h = (halves >> (16 * half)) & 0xFFFF;
      const double want = e4m3_value(code);
      if (std::isnan(want)) {
        ASSERT_TRUE(is_f16_nan(h)) << std::hex << code;
        ASSERT_EQ(h, 0x7FFFu) << std::hex << code;  // canonical, sign dropped
      } else {
        ASSERT_EQ(f16_value(h), want) << std::hex << code << " -> " << h;
        ASSERT_EQ(bool(h & 0x8000), bool(code & 0x80)) << std::hex << code;  // -0 stays -0
      }
    }
  }
  // Landmarks of the format: smallest subnormal, largest subnormal, smallest normal, largest.
  EXPECT_EQ(prim::cvt_f16x2_e4m3x2(0x0001) & 0xFFFF, 0x1800u);  // 2^-9
  EXPECT_EQ(prim::cvt_f16x2_e4m3x2(0x0700) >> 16, 0x2300u);     // 7 * 2^-9
  EXPECT_EQ(prim::cvt_f16x2_e4m3x2(0x0008) & 0xFFFF, 0x2400u);  // 2^-6
  EXPECT_EQ(prim::cvt_f16x2_e4m3x2(0xFE7E), 0xDF005F00u);       // -448 high, 448 low
}

TEST(Convert, EveryF16ToF32) {
  for (unsigned h = 0; h < 0x10000; ++h) {
    const float f = prim::cvt_f32_f16(uint16_t(h));
    const double want = f16_value(h);
    if (std::isnan(want)) {
      ASSERT_EQ(bits_of(f), 0x7FFFFFFFu) << std::hex << h;
    } else {
      ASSERT_EQ(double(f), want) << std::hex << h;
      ASSERT_EQ(std::signbit(f), bool(h & 0x8000)) << std::hex << h;
    }
  }
}

// bf16 bits of x by the definition of round to nearest even: the nearer of the two bf16
// magnitudes around |x|, on a tie the one with an even mantissa.
uint32_t bf16_nearest_even(float x) {
  if (std::isnan(x)) return 0x7FFF;
  const uint32_t sign = bits_of(x) >> 31 << 15;
  if (std::isinf(x)) return sign | 0x7F80;
  const double magnitude = std::fabs(double(x));
  const uint32_t below = (bits_of(x) & 0x7FFFFFFF) >> 16;  // largest bf16 magnitude <= |x|
  const double down = magnitude - bf16_magnitude(below), up = bf16_magnitude(below + 1) - magnitude;
  const bool round_up = up < down || (up == down && (below & 1));
  return sign | (round_up ? below + 1 : below);
}

TEST(Convert, F32ToBf16RoundsToNearestEvenIntoTheHighHalfFromTheFirstOperand) {
  // Below every bf16 pattern: exact, just above, the tie, just past it, and far into the step.
  const uint32_t dropped[] = {0x0000, 0x0001, 0x7FFF, 0x8000, 0x8001, 0xFFFF, 0x5A5A};
  for (uint32_t upper = 0; upper < 0x10000; ++upper) {
    for (const uint32_t low : dropped) {
      const float x = std::bit_cast<float>(upper << 16 | low);
      const uint32_t want = bf16_nearest_even(x);
      ASSERT_EQ(prim::cvt_rn_bf16x2_f32(x, 1.0f), want << 16 | 0x3F80u) << std::hex << bits_of(x);
      ASSERT_EQ(prim::cvt_rn_bf16x2_f32(-2.0f, x), 0xC0000000u | want) << std::hex << bits_of(x);
    }
  }
  EXPECT_EQ(prim::cvt_rn_bf16x2_f32(std::numeric_limits<float>::max(), 0x1p-149f), 0x7F800000u);  // overflow; subnormal
  EXPECT_EQ(prim::cvt_rn_bf16x2_f32(0x1p-133f, -0x1p-134f), 0x00018000u);  // smallest subnormal; tie to -0
}

// The e4m3 code of x by the definition of round to nearest even with saturation: the nearest of
// the finite e4m3 values (codes 0x00-0x7E), on a tie the one with an even mantissa; beyond 448
// (infinities included) 448; NaN the canonical code 0x7F.
unsigned e4m3_nearest_even_saturated(float x) {
  if (std::isnan(x)) return 0x7F;
  const unsigned sign = std::signbit(x) ? 0x80 : 0x00;
  if (std::isinf(x)) return sign | 0x7E;
  const double magnitude = std::fabs(double(x));
  unsigned best = 0;
  for (unsigned code = 1; code <= 0x7E; ++code) {
    const double distance = std::fabs(e4m3_value(code) - magnitude);
    const double best_distance = std::fabs(e4m3_value(best) - magnitude);
    if (distance < best_distance || (distance == best_distance && !(code & 1))) best = code;
  }
  return sign | best;
}

TEST(Convert, F32ToE4m3RoundsToNearestEvenAndSaturatesIntoTheHighByteFromTheFirstOperand) {
  // Every finite e4m3 value, the midpoints between neighbours (ties) and one float step on
  // either side of each, past the largest value, and the special values.
  std::vector<float> inputs = {0x1p-12f, 0x1p-10f, 3 * 0x1p-11f, 449.0f, 464.0f, 465.0f, 1e6f,
                               std::numeric_limits<float>::max(), INFINITY, NAN, 0x1p-149f};
  for (unsigned code = 0; code < 0x7E; ++code) {
    const float value = float(e4m3_value(code));
    const float midpoint = float((e4m3_value(code) + e4m3_value(code + 1)) / 2);
    for (const float x : {value, midpoint, std::nextafter(midpoint, 0.0f), std::nextafter(midpoint, 1e9f)}) {
      inputs.push_back(x);
    }
  }
  inputs.push_back(448.0f);
  for (const float magnitude : inputs) {
    for (const float x : {magnitude, -magnitude}) {
      const unsigned want = e4m3_nearest_even_saturated(x);
      ASSERT_EQ(prim::cvt_rn_satfinite_e4m3x2_f32(x, 1.0f), want << 8 | 0x38u) << x;
      ASSERT_EQ(prim::cvt_rn_satfinite_e4m3x2_f32(-2.0f, x), 0xC000u | want) << x;
    }
  }
  EXPECT_EQ(prim::cvt_rn_satfinite_e4m3x2_f32(0.0f, -0.0f), 0x0080u);     // -0 keeps its sign
  EXPECT_EQ(prim::cvt_rn_satfinite_e4m3x2_f32(-INFINITY, 0x1p-9f), 0xFE01u);  // saturated; smallest subnormal
}

}  // namespace
