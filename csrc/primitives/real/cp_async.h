// Real bodies of primitives/cp_async.h. Included through it only.
#pragma once

#include <cute/arch/copy_sm80.hpp>
#include <cute/numeric/int.hpp>

// Issues asynchronous global-to-shared copies through CuTe or inline PTX, together with the group
// commits, waits and proxy fence that order them.
DAPPLE_NAMESPACE_BEGIN
namespace dapple::prim {

__device__ __forceinline__ void cp_async_16(void* smem_dst, const void* gmem_src) {
  cute::SM80_CP_ASYNC_CACHEGLOBAL<cute::uint128_t>::copy(
      *static_cast<const cute::uint128_t*>(gmem_src), *static_cast<cute::uint128_t*>(smem_dst));
}

__device__ __forceinline__ void cp_async_16_zfill(void* smem_dst, const void* gmem_src,
                                                  int src_bytes) {
  // The destination operand is a shared-window address, hence smem_addr. Bytes past src_bytes are
  // written as zero: 12 copies 12 bytes and clears the last 4.
  asm volatile("cp.async.cg.shared.global.L2::128B [%0], [%1], 16, %2;" ::"r"(smem_addr(smem_dst)),
               "l"(gmem_src), "r"(src_bytes));
}

__device__ __forceinline__ void cp_async_commit() { cute::cp_async_fence(); }

template <int N>
  requires(N >= 0)
__device__ __forceinline__ void cp_async_wait() {
  cute::cp_async_wait<N>();
}

__device__ __forceinline__ void cp_async_wait_all() { asm volatile("cp.async.wait_all;" ::: "memory"); }

__device__ __forceinline__ void fence_proxy_async_shared() {
  // Orders earlier ordinary shared-memory writes before later asynchronous-proxy accesses, such as
  // wgmma operand reads.
  asm volatile("fence.proxy.async.shared::cta;" ::: "memory");
}

}  // namespace dapple::prim
DAPPLE_NAMESPACE_END
