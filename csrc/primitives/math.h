// Device math with the hardware's non-flush-to-zero forms: subnormal inputs and results are kept.
//   exp2_approx: ex2.approx.f32 (-inf -> +0, +inf -> +inf); log2_approx: lg2.approx.f32
//   (0 -> -inf, negative -> NaN); rcp_rn: correctly rounded reciprocal; fma_rn: single rounding.
//   pack2<Element>(lo, hi): both rounded to nearest even, lo in the low 16 bits.
#pragma once

#include <cstdint>
#include <type_traits>

#include <cutlass/numeric_types.h>

#include "platform/build.h"
#include "primitives/device.h"

#if defined(DAPPLE_EMULATED) && DAPPLE_EMULATED
#include "emu/math.h"
#else
#include <cuda_bf16.h>
#include <cuda_fp16.h>
#endif

DAPPLE_NAMESPACE_BEGIN
namespace dapple::prim {

#if defined(DAPPLE_EMULATED) && DAPPLE_EMULATED

__device__ __forceinline__ float exp2_approx(float x) { return emu::ex2_approx(x); }
__device__ __forceinline__ float log2_approx(float x) { return emu::lg2_approx(x); }
__device__ __forceinline__ float rcp_rn(float x) { return emu::rcp_rn(x); }
__device__ __forceinline__ float fma_rn(float a, float b, float c) { return emu::fma_rn(a, b, c); }

template <class Element>
__device__ __forceinline__ uint32_t pack2(float lo, float hi) {
  static_assert(std::is_same_v<Element, cutlass::bfloat16_t> ||
                std::is_same_v<Element, cutlass::half_t>);
  if constexpr (std::is_same_v<Element, cutlass::bfloat16_t>)
    return emu::pack2_bf16(lo, hi);
  else
    return emu::pack2_f16(lo, hi);
}

#else

__device__ __forceinline__ float exp2_approx(float x) {
  float y;
  asm("ex2.approx.f32 %0, %1;" : "=f"(y) : "f"(x));
  return y;
}

__device__ __forceinline__ float log2_approx(float x) {
  float y;
  asm("lg2.approx.f32 %0, %1;" : "=f"(y) : "f"(x));
  return y;
}

__device__ __forceinline__ float rcp_rn(float x) { return __frcp_rn(x); }
__device__ __forceinline__ float fma_rn(float a, float b, float c) { return __fmaf_rn(a, b, c); }

template <class Element>
__device__ __forceinline__ uint32_t pack2(float lo, float hi) {
  static_assert(std::is_same_v<Element, cutlass::bfloat16_t> ||
                std::is_same_v<Element, cutlass::half_t>);
  uint32_t word;
  if constexpr (std::is_same_v<Element, cutlass::bfloat16_t>) {
    const __nv_bfloat162 v = __floats2bfloat162_rn(lo, hi);
    static_assert(sizeof v == sizeof word);
    __builtin_memcpy(&word, &v, sizeof word);
  } else {
    const __half2 v = __floats2half2_rn(lo, hi);
    static_assert(sizeof v == sizeof word);
    __builtin_memcpy(&word, &v, sizeof word);
  }
  return word;
}

#endif

}  // namespace dapple::prim
DAPPLE_NAMESPACE_END
