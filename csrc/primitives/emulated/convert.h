// Emulated bodies of primitives/convert.h. Included through it only.
#pragma once

#include "emu/convert.h"

// Hands each conversion, bits and argument order unchanged, to its emulator counterpart, so
// rounding and saturation are settled there and a change in numeric behaviour does not belong in
// these wrappers.
DAPPLE_NAMESPACE_BEGIN
namespace dapple::prim {

__device__ __forceinline__ uint32_t cvt_f16x2_e4m3x2(uint16_t codes) { return emu::cvt_rn_f16x2_e4m3x2(codes); }
__device__ __forceinline__ float cvt_f32_f16(uint16_t h) { return emu::cvt_f32_f16(h); }
__device__ __forceinline__ uint32_t cvt_rn_bf16x2_f32(float a, float b) { return emu::cvt_rn_bf16x2_f32(a, b); }
__device__ __forceinline__ uint16_t cvt_rn_satfinite_e4m3x2_f32(float a, float b) {
  return emu::cvt_rn_satfinite_e4m3x2_f32(a, b);
}

}  // namespace dapple::prim
DAPPLE_NAMESPACE_END
