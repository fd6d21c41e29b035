// 16-byte asynchronous global-to-shared copies with per-thread commit groups, and the proxy fence
// that orders generic shared stores before async-proxy reads (wgmma operands).
#pragma once

#include "platform/build.h"
#include "primitives/device.h"

#if !(defined(DAPPLE_EMULATED) && DAPPLE_EMULATED)
#include <cute/arch/copy_sm80.hpp>
#include <cute/numeric/int.hpp>
#endif

DAPPLE_NAMESPACE_BEGIN
namespace dapple::prim {

#if defined(DAPPLE_EMULATED) && DAPPLE_EMULATED

__device__ __forceinline__ void cp_async_16(void* smem_dst, const void* gmem_src) {
  emu::cp_async_16(smem_dst, gmem_src, 16);
}
// Reads src_bytes (0-16) and zero-fills the rest of the 16 destination bytes.
__device__ __forceinline__ void cp_async_16_zfill(void* smem_dst, const void* gmem_src,
                                                  int src_bytes) {
  emu::cp_async_16(smem_dst, gmem_src, src_bytes);
}
__device__ __forceinline__ void cp_async_commit() { emu::cp_async_commit(); }
// N = 0 waits for every copy, committed or not (cp.async.wait_all), as CuTe's form does.
template <int N>
__device__ __forceinline__ void cp_async_wait() {
  static_assert(N >= 0);
  if constexpr (N == 0)
    emu::cp_async_wait_all();
  else
    emu::cp_async_wait(N);
}
__device__ __forceinline__ void cp_async_wait_all() { emu::cp_async_wait_all(); }
__device__ __forceinline__ void fence_proxy_async_shared() { emu::fence_proxy_async_shared(); }

#else

__device__ __forceinline__ void cp_async_16(void* smem_dst, const void* gmem_src) {
  cute::SM80_CP_ASYNC_CACHEGLOBAL<cute::uint128_t>::copy(
      *static_cast<const cute::uint128_t*>(gmem_src), *static_cast<cute::uint128_t*>(smem_dst));
}

__device__ __forceinline__ void cp_async_16_zfill(void* smem_dst, const void* gmem_src,
                                                  int src_bytes) {
  asm volatile("cp.async.cg.shared.global.L2::128B [%0], [%1], 16, %2;" ::"r"(smem_addr(smem_dst)),
               "l"(gmem_src), "r"(src_bytes));
}

__device__ __forceinline__ void cp_async_commit() { cute::cp_async_fence(); }

template <int N>
__device__ __forceinline__ void cp_async_wait() {
  static_assert(N >= 0);
  cute::cp_async_wait<N>();
}

__device__ __forceinline__ void cp_async_wait_all() { asm volatile("cp.async.wait_all;" ::: "memory"); }

__device__ __forceinline__ void fence_proxy_async_shared() {
  asm volatile("fence.proxy.async.shared::cta;" ::: "memory");
}

#endif

}  // namespace dapple::prim
DAPPLE_NAMESPACE_END
