// Real bodies of primitives/warp.h. Included through it only.
#pragma once

// Implements shuffles, votes and the warp barrier with CUDA's synchronizing intrinsics.
DAPPLE_NAMESPACE_BEGIN
namespace dapple::prim {

template <ShuffleWord T>
__device__ __forceinline__ T shfl_xor(T v, int lane_mask) {
  // The mask names all 32 lanes, so each of them must reach this call.
  return __shfl_xor_sync(0xffffffffu, v, lane_mask);
}

template <ShuffleWord T>
__device__ __forceinline__ T shfl(T v, int src_lane) {
  return __shfl_sync(0xffffffffu, v, src_lane);
}

// The intrinsic returns an int, nonzero when the predicate holds on every lane.
__device__ __forceinline__ bool vote_all(bool p) { return __all_sync(0xffffffffu, p) != 0; }

__device__ __forceinline__ void syncwarp() { __syncwarp(); }

}  // namespace dapple::prim
DAPPLE_NAMESPACE_END
