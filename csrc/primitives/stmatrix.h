// Matrix store of the epilogue.
#pragma once

#include <cstdint>

#include "common/build.h"
#include "primitives/body.h"
#include "primitives/device.h"

DAPPLE_NAMESPACE_BEGIN
namespace dapple::prim {

// stmatrix.sync.aligned.m8n8.x4.shared.b16 (warp-collective): lane 8k + r passes the address of
// row r of matrix k (16-byte aligned); register k of lane l holds row l / 4 of matrix k, columns
// 2 (l % 4) in the low half and 2 (l % 4) + 1 in the high half.
__device__ __forceinline__ void stmatrix_x4(void* smem_row_ptr, uint32_t r0, uint32_t r1,
                                            uint32_t r2, uint32_t r3);

}  // namespace dapple::prim
DAPPLE_NAMESPACE_END

#include DAPPLE_PRIMITIVE_BODY(stmatrix.h)
