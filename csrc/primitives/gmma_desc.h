// Shared-memory matrix descriptor of a 128-byte-swizzled wgmma operand (same code in both builds).
//   smem_addr: shared-window address of the operand's first element (the swizzle applies to
//              absolute address bits, so tiles start on 1024-byte boundaries and K steps advance
//              the start inside them).
//   K-major:  lbo ignored (pass 16), sbo = bytes between 8-row groups along M/N.
//   MN-major: lbo = bytes between 64-element atoms along M/N, sbo = bytes between 8-row groups
//             along K.
#pragma once

#include <cstdint>

#include <cute/arch/mma_sm90_desc.hpp>

#include "common/build.h"
#include "primitives/device.h"

DAPPLE_NAMESPACE_BEGIN
namespace dapple::prim {

__host__ __device__ __forceinline__ uint64_t make_smem_desc_sw128(uint32_t smem_addr,
                                                                  uint32_t lbo_bytes,
                                                                  uint32_t sbo_bytes) {
  cute::GmmaDescriptor desc;
  desc.bitfield.start_address_ = uint16_t((smem_addr & 0x3FFFF) >> 4);
  desc.bitfield.leading_byte_offset_ = uint16_t((lbo_bytes & 0x3FFFF) >> 4);
  desc.bitfield.stride_byte_offset_ = uint16_t((sbo_bytes & 0x3FFFF) >> 4);
  desc.bitfield.base_offset_ = 0;
  desc.bitfield.layout_type_ = uint8_t(cute::SM90::GMMA::LayoutType::B128);
  return desc.desc_;
}

}  // namespace dapple::prim
DAPPLE_NAMESPACE_END
