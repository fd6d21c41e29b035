// Device qualifiers, thread / block indices and the shared-memory regions of a block.
#pragma once

#include <cstdint>

#include <cuda_runtime_api.h>

#include "platform/build.h"

#if defined(DAPPLE_EMULATED) && DAPPLE_EMULATED
#include "emu/core.h"
#include "emu/device.h"
// Host compilers see CUDA's qualifiers as empty annotations; these two have no host definition.
#ifndef __launch_bounds__
#define __launch_bounds__(...)
#endif
#ifndef __grid_constant__
#define __grid_constant__
#endif
#endif

DAPPLE_NAMESPACE_BEGIN
namespace dapple::prim {

#if defined(DAPPLE_EMULATED) && DAPPLE_EMULATED

namespace detail {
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
  return reinterpret_cast<T*>(
      emu::static_smem(&detail::static_smem_key<T, N, Tag>, sizeof(T) * N, alignof(T)));
}

__device__ __forceinline__ uint32_t smem_addr(const void* p) { return emu::window_addr(p, 0); }

#else

__device__ __forceinline__ int thread_idx() { return int(threadIdx.x); }
__device__ __forceinline__ int block_idx_x() { return int(blockIdx.x); }
__device__ __forceinline__ int block_idx_y() { return int(blockIdx.y); }
__device__ __forceinline__ int block_idx_z() { return int(blockIdx.z); }
__device__ __forceinline__ int block_dim_x() { return int(blockDim.x); }
__device__ __forceinline__ int grid_dim_x() { return int(gridDim.x); }
__device__ __forceinline__ int grid_dim_y() { return int(gridDim.y); }
__device__ __forceinline__ int grid_dim_z() { return int(gridDim.z); }

__device__ __forceinline__ char* dynamic_smem() {
  extern __shared__ __align__(1024) char dapple_dynamic_smem[];
  return dapple_dynamic_smem;
}

// One array per (T, N, Tag) and block.
template <typename T, int N, typename Tag>
__device__ __forceinline__ T* static_smem() {
  __shared__ T array[N];
  return array;
}

__device__ __forceinline__ uint32_t smem_addr(const void* p) {
  return static_cast<uint32_t>(__cvta_generic_to_shared(p));
}

#endif

}  // namespace dapple::prim
DAPPLE_NAMESPACE_END
