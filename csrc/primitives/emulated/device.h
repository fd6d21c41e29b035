// Emulated bodies of primitives/device.h. Included through it only.
#pragma once

#include "emu/core.h"
#include "emu/device.h"

// Host compilers see CUDA's qualifiers as empty annotations; these two have no host definition.
#ifndef __launch_bounds__
#define __launch_bounds__(...)
#endif
#ifndef __grid_constant__
#define __grid_constant__
#endif

// Answers index and size queries from the emulator's state and takes shared memory from it. Static
// shared arrays have no declaration to rely on, so they are requested by key, size and alignment.
DAPPLE_NAMESPACE_BEGIN
namespace dapple::prim {

namespace detail {
// The address is the key and the value is irrelevant. Each (T, N, Tag) instantiates its own
// variable, and inline gives it one address across translation units.
template <typename T, int N, typename Tag>
inline const char static_smem_key = 0;
}  // namespace detail

__device__ __forceinline__ int thread_idx() { return emu::thread_idx(); }
__device__ __forceinline__ int block_idx_x() { return emu::block_idx_x(); }
__device__ __forceinline__ int block_idx_y() { return emu::block_idx_y(); }
__device__ __forceinline__ int block_idx_z() { return emu::block_idx_z(); }
__device__ __forceinline__ int block_dim_x() { return emu::block_dim_x(); }
__device__ __forceinline__ int grid_dim_x() { return emu::grid_dim_x(); }
__device__ __forceinline__ int grid_dim_y() { return emu::grid_dim_y(); }
__device__ __forceinline__ int grid_dim_z() { return emu::grid_dim_z(); }
__device__ __forceinline__ char* dynamic_smem() { return emu::dynamic_smem(); }

template <typename T, int N, typename Tag>
__device__ __forceinline__ T* static_smem() {
  // The size is in bytes: T = float with N = 32 asks for 128 bytes aligned to 4.
  return reinterpret_cast<T*>(
      emu::static_smem(&detail::static_smem_key<T, N, Tag>, sizeof(T) * N, alignof(T)));
}

__device__ __forceinline__ uint32_t smem_addr(const void* p) { return emu::window_addr(p, 0); }

}  // namespace dapple::prim
DAPPLE_NAMESPACE_END
