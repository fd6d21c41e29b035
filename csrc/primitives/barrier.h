// Block barrier and named barriers with raw hardware ids (0-15). `count` is the number of threads
// of the round, a multiple of 32; arrivals are counted per warp, so all 32 lanes of a warp execute
// the call.
#pragma once

#include "common/build.h"
#include "primitives/body.h"
#include "primitives/device.h"

DAPPLE_NAMESPACE_BEGIN
namespace dapple::prim {

// bar.sync 0 over every thread of the block (__syncthreads).
__device__ __forceinline__ void syncthreads();
// bar.sync id, count: arrive and wait until `count` threads have arrived at barrier `id`.
__device__ __forceinline__ void bar_sync(int id, int count);
// bar.arrive id, count: arrive without waiting; the waiting side calls bar_sync.
__device__ __forceinline__ void bar_arrive(int id, int count);

}  // namespace dapple::prim
DAPPLE_NAMESPACE_END

#include DAPPLE_PRIMITIVE_BODY(barrier.h)
