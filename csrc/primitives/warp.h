// Warp shuffles and votes (full warp) and the warp barrier.
#pragma once

#include <cstdint>
#include <type_traits>

#include "common/build.h"
#include "primitives/body.h"
#include "primitives/device.h"

DAPPLE_NAMESPACE_BEGIN
namespace dapple::prim {

// What one shuffle moves: a 32-bit register.
template <class T>
concept ShuffleWord = sizeof(T) == 4 && std::is_trivially_copyable_v<T>;

// Lane l receives v of lane l ^ lane_mask (butterfly). All 32 lanes take part; no memory ordering.
template <ShuffleWord T>
__device__ __forceinline__ T shfl_xor(T v, int lane_mask);

// Lane l receives v of lane src_lane (taken modulo 32). All 32 lanes take part; no memory ordering.
template <ShuffleWord T>
__device__ __forceinline__ T shfl(T v, int src_lane);

// vote.sync.all over all 32 lanes: true on every lane when p is true on every lane. No memory
// ordering.
__device__ __forceinline__ bool vote_all(bool p);

// __syncwarp over all 32 lanes: orders the lanes' memory accesses before and after it.
__device__ __forceinline__ void syncwarp();

}  // namespace dapple::prim
DAPPLE_NAMESPACE_END

#include DAPPLE_PRIMITIVE_BODY(warp.h)
