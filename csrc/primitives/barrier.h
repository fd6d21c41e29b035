// Block barrier and named barriers with raw hardware ids (0-15). `count` is the number of threads
// of the round, a multiple of 32; arrivals are counted per warp.
#pragma once

#include "platform/build.h"
#include "primitives/device.h"

DAPPLE_NAMESPACE_BEGIN
namespace dapple::prim {

#if defined(DAPPLE_EMULATED) && DAPPLE_EMULATED

__device__ __forceinline__ void syncthreads() { emu::bar_sync(0, emu::kAllThreads); }
__device__ __forceinline__ void bar_sync(int id, int count) { emu::bar_sync(id, count); }
__device__ __forceinline__ void bar_arrive(int id, int count) { emu::bar_arrive(id, count); }

#else

__device__ __forceinline__ void syncthreads() { asm volatile("bar.sync 0;" ::: "memory"); }

__device__ __forceinline__ void bar_sync(int id, int count) {
  asm volatile("bar.sync %0, %1;" ::"r"(id), "r"(count) : "memory");
}

__device__ __forceinline__ void bar_arrive(int id, int count) {
  asm volatile("bar.arrive %0, %1;" ::"r"(id), "r"(count) : "memory");
}

#endif

}  // namespace dapple::prim
DAPPLE_NAMESPACE_END
