// Device math of the emulated build. The approximations are computed with the host's correctly
// rounded (or nearly so) functions, inside the hardware's error bounds; special values follow the
// non-flush-to-zero hardware forms: subnormal inputs and results are kept.
#pragma once

#include <cmath>
#include <cstdint>

#include <cutlass/bfloat16.h>
#include <cutlass/half.h>

namespace emu {

// ex2.approx.f32: -inf -> +0, +inf -> +inf, NaN -> NaN.
inline float ex2_approx(float x) { return std::exp2(x); }

// ex2.approx.ftz.f32: a subnormal input is a zero, whose power is 1 as the input's is; a subnormal
// result is +0.
inline float ex2_approx_ftz(float x) {
  const float y = std::exp2(x);
  return y < 0x1p-126f ? 0.0f : y;
}

// lg2.approx.f32: +-0 -> -inf, negative -> NaN, +inf -> +inf.
inline float lg2_approx(float x) { return std::log2(x); }

// rcp.rn.f32: correctly rounded.
inline float rcp_rn(float x) { return 1.0f / x; }

inline float fma_rn(float a, float b, float c) { return std::fma(a, b, c); }

// Pair conversion with round to nearest even; lo lands in the low 16 bits. NaN stays NaN,
// overflow gives infinity.
inline uint32_t pack2_bf16(float lo, float hi) {
  return uint32_t(cutlass::bfloat16_t(lo).raw()) | uint32_t(cutlass::bfloat16_t(hi).raw()) << 16;
}

inline uint32_t pack2_f16(float lo, float hi) {
  return uint32_t(cutlass::half_t(lo).raw()) | uint32_t(cutlass::half_t(hi).raw()) << 16;
}

}  // namespace emu
