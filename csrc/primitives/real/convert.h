// Real bodies of primitives/convert.h. Included through it only.
#pragma once

// Wraps single PTX conversion instructions, with "h" constraints for 16-bit registers and "r" or
// "f" for 32-bit ones.
DAPPLE_NAMESPACE_BEGIN
namespace dapple::prim {

__device__ __forceinline__ uint32_t cvt_f16x2_e4m3x2(uint16_t codes) {
  uint32_t d;
  // Two 8-bit codes widen to two fp16 halves: 0x3838, twice 1.0, becomes 0x3C003C00.
  asm("cvt.rn.f16x2.e4m3x2 %0, %1;" : "=r"(d) : "h"(codes));
  return d;
}

__device__ __forceinline__ float cvt_f32_f16(uint16_t h) {
  float d;
  asm("cvt.f32.f16 %0, %1;" : "=f"(d) : "h"(h));
  return d;
}

__device__ __forceinline__ uint32_t cvt_rn_bf16x2_f32(float a, float b) {
  uint32_t d;
  // The first source lands in the upper half, so a = 1, b = 0 gives 0x3F800000.
  asm("cvt.rn.bf16x2.f32 %0, %1, %2;" : "=r"(d) : "f"(a), "f"(b));
  return d;
}

__device__ __forceinline__ uint16_t cvt_rn_satfinite_e4m3x2_f32(float a, float b) {
  uint16_t d;
  asm("cvt.rn.satfinite.e4m3x2.f32 %0, %1, %2;" : "=h"(d) : "f"(a), "f"(b));
  return d;
}

}  // namespace dapple::prim
DAPPLE_NAMESPACE_END
