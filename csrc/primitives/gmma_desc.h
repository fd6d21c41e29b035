// Shared-memory matrix descriptors of 128-byte-swizzled wgmma operands (same code in both builds).
//   smem_addr: shared-window address of the operand's first element (the swizzle applies to
//              absolute address bits, so tiles start on 1024-byte boundaries and K steps advance
//              the start inside them).
//   K-major:  lbo ignored (pass 16), sbo = bytes between 8-row groups along M/N.
//   MN-major: lbo = bytes between 64-element atoms along M/N, sbo = bytes between 8-row groups
//             along K.
#pragma once

#include <cstdint>

#include <cute/arch/mma_sm90_desc.hpp>
#include <cute/atom/mma_traits_sm90_gmma.hpp>
#include <cute/tensor.hpp>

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

// The descriptor of one MMA step's operand tile in shared memory, (MN, 16) elements, read from the
// tile's layout: a 128-byte swizzle, and in 16-byte units the canonical forms
//   K-major  ((8, m), 2):((8, SBO), 1), LBO unused (1);
//   MN-major ((8, m), (8, 2)):((1, LBO), (8, SBO)).
// The start is the tile's first element in the shared window.
template <cute::SM90::GMMA::Major kMajor, class Engine, class Layout>
__device__ __forceinline__ cute::GmmaDescriptor make_smem_desc(const cute::Tensor<Engine, Layout>& tile) {
  using namespace cute;
  using SM90::GMMA::Major;
  Tensor u128 = recast<uint128_t const>(tile);
  using U128Tensor = remove_cvref_t<decltype(u128)>;
  using U128Layout = remove_cvref_t<decltype(u128.layout())>;
  static_assert(is_static_v<U128Layout>);
  static_assert(SM90::GMMA::layout_type(U128Tensor{}) == SM90::GMMA::LayoutType::B128, "128-byte swizzle");
  uint32_t lbo, sbo;
  if constexpr (kMajor == Major::K) {
    static_assert(size<1>(U128Layout{}) == 2, "16 elements along K");
    constexpr auto canonical = logical_divide(U128Layout{}, Tile<cute::Layout<_8, _1>, cute::Layout<_2, _1>>{});
    static_assert(stride<0, 0>(canonical) == 8 && stride<1, 0>(canonical) == 1, "not a K-major canonical layout");
    lbo = 1;
    sbo = stride<0, 1>(canonical);
  } else {
    static_assert(size<1>(U128Layout{}) == 16, "16 elements along K");
    constexpr auto canonical = logical_divide(U128Layout{}, Tile<cute::Layout<_8, _1>, cute::Layout<_8, _1>>{});
    static_assert(stride<0, 0>(canonical) == 1 && stride<1, 0>(canonical) == 8, "not an MN-major canonical layout");
    lbo = stride<0, 1>(canonical);
    sbo = stride<1, 1>(canonical);
  }
  cute::GmmaDescriptor desc;
  desc.desc_ = make_smem_desc_sw128(smem_addr(raw_pointer_cast(tile.data())), 16 * lbo, 16 * sbo);
  return desc;
}

// Iterator over the descriptors of an operand's MMA steps: a step's descriptor is the first step's
// advanced by the step's start in 16-byte units, a 64-bit add of a constant to the whole
// descriptor (the start-address field is its lowest, and no step leaves it).
struct SmemDescIterator {
  using value_type = uint64_t;
  using element_type = uint64_t;
  using reference = uint64_t;

  uint64_t desc;

  CUTE_HOST_DEVICE constexpr reference operator*() const { return desc; }
  template <class Index>
  CUTE_HOST_DEVICE constexpr reference operator[](const Index& i) const {
    return *(*this + i);
  }
  template <class Index>
  CUTE_HOST_DEVICE constexpr SmemDescIterator operator+(const Index& offset) const {
    return {desc + uint64_t(offset)};
  }
};

// The descriptors of an operand as partition_A / partition_B give it, ((MN, 16), MMA_MN, MMA_K):
// (1, MMA_MN, MMA_K) descriptors, the first step's with its start advanced by each step's offset
// in 16-byte units.
template <cute::SM90::GMMA::Major kMajor, class Engine, class Layout>
__device__ __forceinline__ auto make_smem_desc_fragment(const cute::Tensor<Engine, Layout>& operand) {
  using namespace cute;
  return make_tensor(SmemDescIterator{make_smem_desc<kMajor>(tensor<0>(operand)).desc_},
                     replace<0>(recast<uint128_t const>(operand).layout(), cute::Layout<_1, _0>{}));
}

}  // namespace dapple::prim
DAPPLE_NAMESPACE_END
