// Conversions of the FP8 cache path: e4m3 codes to f16, f16 to f32, f32 to bf16, and f32 to e4m3
// codes for the cache writer. Each is one PTX instruction, with its operand order.
#pragma once

#include <cstdint>

#include "common/build.h"
#include "primitives/body.h"
#include "primitives/device.h"

DAPPLE_NAMESPACE_BEGIN
namespace dapple::prim {

// cvt.rn.f16x2.e4m3x2 (sm_89+): two float8 e4m3 codes of the finite-only variant to two f16, the
// low byte to the low half. Exact; the NaN codes 0x7F and 0xFF give an f16 NaN.
__device__ __forceinline__ uint32_t cvt_f16x2_e4m3x2(uint16_t codes);
// cvt.f32.f16: exact, subnormals included.
__device__ __forceinline__ float cvt_f32_f16(uint16_t h);
// cvt.rn.bf16x2.f32 d, a, b: a rounded into the HIGH half, b into the low half (nearest even;
// overflow gives infinity, NaN stays NaN, subnormals are kept).
__device__ __forceinline__ uint32_t cvt_rn_bf16x2_f32(float a, float b);
// cvt.rn.satfinite.e4m3x2.f32 d, a, b (sm_89+): a rounded into the HIGH byte, b into the low byte,
// as float8 e4m3 codes of the finite-only variant (nearest even; magnitudes past 448, infinities
// included, saturate to +-448; NaN gives 0x7F).
__device__ __forceinline__ uint16_t cvt_rn_satfinite_e4m3x2_f32(float a, float b);

}  // namespace dapple::prim
DAPPLE_NAMESPACE_END

#include DAPPLE_PRIMITIVE_BODY(convert.h)
