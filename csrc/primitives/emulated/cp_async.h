// Emulated bodies of primitives/cp_async.h. Included through it only.
#pragma once

// Routes asynchronous copies, group commits, waits and the proxy fence to the emulator.
DAPPLE_NAMESPACE_BEGIN
namespace dapple::prim {

__device__ __forceinline__ void cp_async_16(void* smem_dst, const void* gmem_src) {
  // The full copy is the zero-fill call with all 16 bytes taken from the source.
  emu::cp_async_16(smem_dst, gmem_src, 16);
}

__device__ __forceinline__ void cp_async_16_zfill(void* smem_dst, const void* gmem_src,
                                                  int src_bytes) {
  emu::cp_async_16(smem_dst, gmem_src, src_bytes);
}

__device__ __forceinline__ void cp_async_commit() { emu::cp_async_commit(); }

template <int N>
  requires(N >= 0)
__device__ __forceinline__ void cp_async_wait() {
  // With N == 0 no group may stay pending, so it becomes the wait-all call.
  if constexpr (N == 0)
    emu::cp_async_wait_all();
  else
    emu::cp_async_wait(N);
}

__device__ __forceinline__ void cp_async_wait_all() { emu::cp_async_wait_all(); }
__device__ __forceinline__ void fence_proxy_async_shared() { emu::fence_proxy_async_shared(); }

}  // namespace dapple::prim
DAPPLE_NAMESPACE_END
