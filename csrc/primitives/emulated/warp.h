// Emulated bodies of primitives/warp.h. Included through it only.
#pragma once

#include <bit>

#include "emu/vote.h"

// Carries shuffles, votes and the warp barrier to the emulator.
DAPPLE_NAMESPACE_BEGIN
namespace dapple::prim {

template <ShuffleWord T>
__device__ __forceinline__ T shfl_xor(T v, int lane_mask) {
  // The emulator moves raw 32-bit words, so v is reinterpreted, not converted: 1.0f travels as
  // 0x3F800000 and comes back as 1.0f.
  return std::bit_cast<T>(emu::shfl_xor_u32(std::bit_cast<uint32_t>(v), lane_mask));
}

template <ShuffleWord T>
__device__ __forceinline__ T shfl(T v, int src_lane) {
  return std::bit_cast<T>(emu::shfl_idx_u32(std::bit_cast<uint32_t>(v), src_lane));
}

__device__ __forceinline__ bool vote_all(bool p) { return emu::vote_all(p); }

__device__ __forceinline__ void syncwarp() { emu::syncwarp(); }

}  // namespace dapple::prim
DAPPLE_NAMESPACE_END
