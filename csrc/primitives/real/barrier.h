// Real bodies of primitives/barrier.h. Included through it only.
#pragma once

DAPPLE_NAMESPACE_BEGIN
namespace dapple::prim {

__device__ __forceinline__ void syncthreads() { asm volatile("bar.sync 0;" ::: "memory"); }

__device__ __forceinline__ void bar_sync(int id, int count) {
  asm volatile("bar.sync %0, %1;" ::"r"(id), "r"(count) : "memory");
}

__device__ __forceinline__ void bar_arrive(int id, int count) {
  asm volatile("bar.arrive %0, %1;" ::"r"(id), "r"(count) : "memory");
}

}  // namespace dapple::prim
DAPPLE_NAMESPACE_END
