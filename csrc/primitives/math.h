// Device math with the hardware's non-flush-to-zero forms, subnormal inputs and results kept, but
// for exp2_approx_ftz.
#pragma once

#include <cstdint>

#include "common/build.h"
#include "primitives/body.h"
#include "primitives/device.h"
#include "primitives/element.h"

DAPPLE_NAMESPACE_BEGIN
namespace dapple::prim {

// ex2.approx.f32: -inf -> +0, +inf -> +inf.
__device__ __forceinline__ float exp2_approx(float x);
// ex2.approx.ftz.f32: the same, with subnormal inputs and results flushed to +0 (a single
// instruction, without the scaling the non-ftz form adds around it).
__device__ __forceinline__ float exp2_approx_ftz(float x);
// lg2.approx.f32: 0 -> -inf, negative -> NaN.
__device__ __forceinline__ float log2_approx(float x);
// Correctly rounded reciprocal.
__device__ __forceinline__ float rcp_rn(float x);
// a * b + c with a single rounding.
__device__ __forceinline__ float fma_rn(float a, float b, float c);

// Both values rounded to nearest even in Element, lo in the low 16 bits.
template <Element16 Element>
__device__ __forceinline__ uint32_t pack2(float lo, float hi);

}  // namespace dapple::prim
DAPPLE_NAMESPACE_END

#include DAPPLE_PRIMITIVE_BODY(math.h)
