// Real bodies of primitives/math.h. Included through it only.
#pragma once

#include <type_traits>

#include <cuda_bf16.h>
#include <cuda_fp16.h>

// Maps each function to one PTX instruction or CUDA intrinsic.
DAPPLE_NAMESPACE_BEGIN
namespace dapple::prim {

__device__ __forceinline__ float exp2_approx(float x) {
  float y;
  // The asm is not volatile: the result depends on x alone, so the compiler may merge equal calls
  // or drop unused ones.
  asm("ex2.approx.f32 %0, %1;" : "=f"(y) : "f"(x));
  return y;
}

__device__ __forceinline__ float exp2_approx_ftz(float x) {
  float y;
  asm("ex2.approx.ftz.f32 %0, %1;" : "=f"(y) : "f"(x));
  return y;
}

__device__ __forceinline__ float log2_approx(float x) {
  float y;
  asm("lg2.approx.f32 %0, %1;" : "=f"(y) : "f"(x));
  return y;
}

__device__ __forceinline__ float rcp_rn(float x) { return __frcp_rn(x); }
__device__ __forceinline__ float fma_rn(float a, float b, float c) { return __fmaf_rn(a, b, c); }

template <Element16 Element>
__device__ __forceinline__ uint32_t pack2(float lo, float hi) {
  uint32_t word;
  if constexpr (std::is_same_v<Element, cutlass::bfloat16_t>) {
    // The first argument fills the low half, so lo = 1, hi = 0 packs to 0x00003F80 in bf16.
    const __nv_bfloat162 v = __floats2bfloat162_rn(lo, hi);
    static_assert(sizeof v == sizeof word);
    // Copying the bytes keeps the bit pattern and avoids aliasing a vector type as an integer.
    __builtin_memcpy(&word, &v, sizeof word);
  } else {
    // Same order in fp16: lo = 1, hi = 0 packs to 0x00003C00.
    const __half2 v = __floats2half2_rn(lo, hi);
    static_assert(sizeof v == sizeof word);
    __builtin_memcpy(&word, &v, sizeof word);
  }
  return word;
}

}  // namespace dapple::prim
DAPPLE_NAMESPACE_END
