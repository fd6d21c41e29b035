// Real body of primitives/stmatrix.h. Included through it only.
#pragma once

#include <cute/arch/copy_sm90.hpp>

DAPPLE_NAMESPACE_BEGIN
namespace dapple::prim {

__device__ __forceinline__ void stmatrix_x4(void* smem_row_ptr, uint32_t r0, uint32_t r1,
                                            uint32_t r2, uint32_t r3) {
  cute::SM90_U32x4_STSM_N::copy(r0, r1, r2, r3, *static_cast<cute::uint128_t*>(smem_row_ptr));
}

}  // namespace dapple::prim
DAPPLE_NAMESPACE_END
