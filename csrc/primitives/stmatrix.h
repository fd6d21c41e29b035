// stmatrix.sync.aligned.m8n8.x4.shared.b16 (warp-collective): lane 8k + r passes the address of
// row r of matrix k (16-byte aligned); register k of lane l holds row l / 4 of matrix k, columns
// 2 (l % 4) in the low half and 2 (l % 4) + 1 in the high half.
#pragma once

#include <cstdint>

#include "platform/build.h"
#include "primitives/device.h"

#if defined(DAPPLE_EMULATED) && DAPPLE_EMULATED
#include "emu/stmatrix.h"
#else
#include <cute/arch/copy_sm90.hpp>
#endif

DAPPLE_NAMESPACE_BEGIN
namespace dapple::prim {

__device__ __forceinline__ void stmatrix_x4(void* smem_row_ptr, uint32_t r0, uint32_t r1,
                                            uint32_t r2, uint32_t r3) {
#if defined(DAPPLE_EMULATED) && DAPPLE_EMULATED
  emu::stmatrix_x4(smem_row_ptr, r0, r1, r2, r3);
#else
  cute::SM90_U32x4_STSM_N::copy(r0, r1, r2, r3, *static_cast<cute::uint128_t*>(smem_row_ptr));
#endif
}

}  // namespace dapple::prim
DAPPLE_NAMESPACE_END
