// Emulated body of primitives/stmatrix.h. Included through it only.
#pragma once

#include "emu/stmatrix.h"

DAPPLE_NAMESPACE_BEGIN
namespace dapple::prim {

__device__ __forceinline__ void stmatrix_x4(void* smem_row_ptr, uint32_t r0, uint32_t r1,
                                            uint32_t r2, uint32_t r3) {
  emu::stmatrix_x4(smem_row_ptr, r0, r1, r2, r3);
}

}  // namespace dapple::prim
DAPPLE_NAMESPACE_END
