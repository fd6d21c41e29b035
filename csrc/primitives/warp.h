// Warp shuffles (full warp, butterfly) and the warp barrier.
#pragma once

#include <bit>
#include <cstdint>
#include <type_traits>

#include "platform/build.h"
#include "primitives/device.h"

DAPPLE_NAMESPACE_BEGIN
namespace dapple::prim {

// Lane l receives v of lane l ^ lane_mask. All 32 lanes take part; no memory ordering.
template <class T>
__device__ __forceinline__ T shfl_xor(T v, int lane_mask) {
  static_assert(sizeof(T) == 4 && std::is_trivially_copyable_v<T>);
#if defined(DAPPLE_EMULATED) && DAPPLE_EMULATED
  return std::bit_cast<T>(emu::shfl_xor_u32(std::bit_cast<uint32_t>(v), lane_mask));
#else
  return __shfl_xor_sync(0xffffffffu, v, lane_mask);
#endif
}

// Lane l receives v of lane src_lane (taken modulo 32). All 32 lanes take part.
template <class T>
__device__ __forceinline__ T shfl(T v, int src_lane) {
  static_assert(sizeof(T) == 4 && std::is_trivially_copyable_v<T>);
#if defined(DAPPLE_EMULATED) && DAPPLE_EMULATED
  return std::bit_cast<T>(emu::shfl_idx_u32(std::bit_cast<uint32_t>(v), src_lane));
#else
  return __shfl_sync(0xffffffffu, v, src_lane);
#endif
}

__device__ __forceinline__ void syncwarp() {
#if defined(DAPPLE_EMULATED) && DAPPLE_EMULATED
  emu::syncwarp();
#else
  __syncwarp();
#endif
}

}  // namespace dapple::prim
DAPPLE_NAMESPACE_END
