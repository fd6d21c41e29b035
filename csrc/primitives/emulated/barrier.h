// Emulated bodies of primitives/barrier.h. Included through it only.
#pragma once

DAPPLE_NAMESPACE_BEGIN
namespace dapple::prim {

__device__ __forceinline__ void syncthreads() { emu::bar_sync(0, emu::kAllThreads); }
__device__ __forceinline__ void bar_sync(int id, int count) { emu::bar_sync(id, count); }
__device__ __forceinline__ void bar_arrive(int id, int count) { emu::bar_arrive(id, count); }

}  // namespace dapple::prim
DAPPLE_NAMESPACE_END
