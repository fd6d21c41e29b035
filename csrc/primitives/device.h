// Device qualifiers, thread / block indices and the shared-memory regions of a block.
#pragma once

#include <cstdint>

#include <cuda_runtime_api.h>

#include "common/build.h"
#include "primitives/body.h"

DAPPLE_NAMESPACE_BEGIN
namespace dapple::prim {

// threadIdx.x, blockIdx, blockDim.x and gridDim of a one-dimensional block.
__device__ __forceinline__ int thread_idx();
__device__ __forceinline__ int block_idx_x();
__device__ __forceinline__ int block_idx_y();
__device__ __forceinline__ int block_idx_z();
__device__ __forceinline__ int block_dim_x();
__device__ __forceinline__ int grid_dim_x();
__device__ __forceinline__ int grid_dim_y();
__device__ __forceinline__ int grid_dim_z();

// The block's dynamic shared memory, 1024-byte aligned (the 128-byte swizzle repeats every 1024).
__device__ __forceinline__ char* dynamic_smem();

// One static shared array per (T, N, Tag) and block.
template <typename T, int N, typename Tag>
__device__ __forceinline__ T* static_smem();

// Shared-window address of a pointer into the block's shared memory.
__device__ __forceinline__ uint32_t smem_addr(const void* p);

}  // namespace dapple::prim
DAPPLE_NAMESPACE_END

#include DAPPLE_PRIMITIVE_BODY(device.h)
