// Emulated bodies of primitives/math.h. Included through it only.
#pragma once

#include <type_traits>

#include "emu/math.h"

// Forwards the scalar functions to the emulator by name, keeping the flushing and non-flushing
// exponentials apart, and picks the packing routine from the element type.
DAPPLE_NAMESPACE_BEGIN
namespace dapple::prim {

__device__ __forceinline__ float exp2_approx(float x) { return emu::ex2_approx(x); }
__device__ __forceinline__ float exp2_approx_ftz(float x) { return emu::ex2_approx_ftz(x); }
__device__ __forceinline__ float log2_approx(float x) { return emu::lg2_approx(x); }
__device__ __forceinline__ float rcp_rn(float x) { return emu::rcp_rn(x); }
__device__ __forceinline__ float fma_rn(float a, float b, float c) { return emu::fma_rn(a, b, c); }

template <Element16 Element>
__device__ __forceinline__ uint32_t pack2(float lo, float hi) {
  // Element16 admits bf16 and fp16 alone, so the else branch is fp16 without a further test.
  if constexpr (std::is_same_v<Element, cutlass::bfloat16_t>)
    return emu::pack2_bf16(lo, hi);
  else
    return emu::pack2_f16(lo, hi);
}

}  // namespace dapple::prim
DAPPLE_NAMESPACE_END
