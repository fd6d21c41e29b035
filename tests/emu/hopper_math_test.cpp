// Device math of the emulated build: special values of the approximations, the correctly rounded
// reciprocal, and pair packing (order, rounding, NaN, overflow).
#include <gtest/gtest.h>

#include <bit>
#include <cfloat>
#include <cmath>

#include <cutlass/numeric_types.h>

#include "primitives/math.h"

namespace {

namespace prim = dapple::prim;

uint32_t bits(float f) { return std::bit_cast<uint32_t>(f); }

// Distance in units in the last place between two finite floats of one sign.
int64_t ulps(float a, float b) { return std::llabs(int64_t(bits(a)) - int64_t(bits(b))); }

TEST(Math, Exp2) {
  EXPECT_EQ(bits(prim::exp2_approx(-INFINITY)), bits(0.0f));
  EXPECT_EQ(prim::exp2_approx(INFINITY), INFINITY);
  EXPECT_TRUE(std::isnan(prim::exp2_approx(NAN)));
  EXPECT_EQ(prim::exp2_approx(0.0f), 1.0f);
  EXPECT_EQ(prim::exp2_approx(-130.0f), 0x1p-130f);  // subnormal result kept
  EXPECT_EQ(prim::exp2_approx(128.0f), INFINITY);
  for (const float x : {0.5f, -3.25f, 10.1f, -126.5f, -140.75f})
    EXPECT_LE(ulps(prim::exp2_approx(x), float(std::exp2(double(x)))), 2) << x;
}

TEST(Math, Exp2FlushToZero) {
  EXPECT_EQ(bits(prim::exp2_approx_ftz(-130.0f)), bits(0.0f));  // subnormal result flushed
  EXPECT_EQ(bits(prim::exp2_approx_ftz(-INFINITY)), bits(0.0f));
  EXPECT_EQ(prim::exp2_approx_ftz(0x1p-140f), 1.0f);  // subnormal argument: a zero
  EXPECT_EQ(prim::exp2_approx_ftz(-126.0f), 0x1p-126f);
  EXPECT_EQ(prim::exp2_approx_ftz(128.0f), INFINITY);
  EXPECT_TRUE(std::isnan(prim::exp2_approx_ftz(NAN)));
  for (const float x : {0.5f, -3.25f, 10.1f, -125.5f})
    EXPECT_LE(ulps(prim::exp2_approx_ftz(x), float(std::exp2(double(x)))), 2) << x;
}

TEST(Math, Log2) {
  EXPECT_EQ(prim::log2_approx(0.0f), -INFINITY);
  EXPECT_EQ(prim::log2_approx(-0.0f), -INFINITY);
  EXPECT_TRUE(std::isnan(prim::log2_approx(-1.0f)));
  EXPECT_TRUE(std::isnan(prim::log2_approx(NAN)));
  EXPECT_EQ(prim::log2_approx(INFINITY), INFINITY);
  EXPECT_EQ(prim::log2_approx(8.0f), 3.0f);
  EXPECT_EQ(prim::log2_approx(0x1p-140f), -140.0f);  // subnormal argument
  for (const float x : {0.7f, 1.3f})  // absolute error bound inside (0.5, 2)
    EXPECT_NEAR(prim::log2_approx(x), std::log2(double(x)), 0x1p-22) << x;
  for (const float x : {3.0f, 1e-30f, 1e30f})
    EXPECT_NEAR(prim::log2_approx(x), std::log2(double(x)), std::fabs(std::log2(double(x))) * 0x1p-22)
        << x;
}

TEST(Math, ReciprocalIsCorrectlyRounded) {
  for (const float x : {3.0f, 7.0f, -0.1f, 1e-38f, 0x1p-149f, FLT_MAX, 1e30f}) {
    const double exact = 1.0 / double(x);
    const float r = prim::rcp_rn(x);
    EXPECT_EQ(r, float(exact)) << x;
  }
  EXPECT_EQ(prim::rcp_rn(0.0f), INFINITY);
  EXPECT_EQ(prim::rcp_rn(-0.0f), -INFINITY);
  EXPECT_EQ(bits(prim::rcp_rn(INFINITY)), bits(0.0f));
  EXPECT_EQ(prim::fma_rn(1.0f + 0x1p-23f, 1.0f - 0x1p-23f, -1.0f), -0x1p-46f);  // single rounding
}

TEST(Math, Pack2) {
  struct Case {
    float lo, hi;
    uint32_t bf16, f16;
  };
  const Case cases[] = {
      {1.0f, 2.0f, 0x40003F80u, 0x40003C00u},                    // lo in the low half
      {1.0f + 0x1p-8f, 1.0f + 0x3p-8f, 0x3F823F80u, 0x3C0C3C04u},  // bf16 ties to even
      {1.0f + 0x1p-11f, 2049.0f, 0x45003F80u, 0x68003C00u},        // f16 ties to even
      {-0.0f, 0x1p-24f, 0x33808000u, 0x00018000u},                 // sign; f16 subnormal
      {FLT_MAX, 65520.0f, 0x47807F80u, 0x7C007C00u},               // overflow to infinity
      {65519.0f, -1e10f, 0xD0154780u, 0xFC007BFFu},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(prim::pack2<cutlass::bfloat16_t>(c.lo, c.hi), c.bf16) << c.lo << " " << c.hi;
    EXPECT_EQ(prim::pack2<cutlass::half_t>(c.lo, c.hi), c.f16) << c.lo << " " << c.hi;
  }
  const uint32_t b = prim::pack2<cutlass::bfloat16_t>(NAN, 1.0f);
  const uint32_t h = prim::pack2<cutlass::half_t>(1.0f, -NAN);
  EXPECT_TRUE(std::isnan(float(cutlass::bfloat16_t::bitcast(uint16_t(b)))));
  EXPECT_EQ(b >> 16, 0x3F80u);
  EXPECT_TRUE(std::isnan(float(cutlass::half_t::bitcast(uint16_t(h >> 16)))));
  EXPECT_EQ(h & 0xFFFF, 0x3C00u);
}

}  // namespace
