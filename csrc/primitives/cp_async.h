// 16-byte asynchronous global-to-shared copies with per-thread commit groups, and the proxy fence
// that orders generic shared stores before async-proxy reads (wgmma operands).
#pragma once

#include "common/build.h"
#include "primitives/body.h"
#include "primitives/device.h"

DAPPLE_NAMESPACE_BEGIN
namespace dapple::prim {

// cp.async.cg of 16 bytes (both addresses 16-byte aligned), cached in L2 only.
__device__ __forceinline__ void cp_async_16(void* smem_dst, const void* gmem_src);
// Reads src_bytes (0-16) and zero-fills the rest of the 16 destination bytes.
__device__ __forceinline__ void cp_async_16_zfill(void* smem_dst, const void* gmem_src,
                                                  int src_bytes);
// Closes the thread's current group of copies (cp.async.commit_group).
__device__ __forceinline__ void cp_async_commit();
// Waits until at most N committed groups are pending; N = 0 waits for every copy, committed or
// not (cp.async.wait_all), as CuTe's form does.
template <int N>
  requires(N >= 0)
__device__ __forceinline__ void cp_async_wait();
// Waits for every copy of the thread, committed or not.
__device__ __forceinline__ void cp_async_wait_all();
// fence.proxy.async.shared::cta: the thread's generic shared stores before later async-proxy reads.
__device__ __forceinline__ void fence_proxy_async_shared();

}  // namespace dapple::prim
DAPPLE_NAMESPACE_END

#include DAPPLE_PRIMITIVE_BODY(cp_async.h)
