// Real bodies of primitives/device.h. Included through it only.
#pragma once

// Reads CUDA's built-in index variables, cast to signed int, and exposes the block's shared memory
// as pointers and window addresses.
DAPPLE_NAMESPACE_BEGIN
namespace dapple::prim {

__device__ __forceinline__ int thread_idx() { return int(threadIdx.x); }
__device__ __forceinline__ int block_idx_x() { return int(blockIdx.x); }
__device__ __forceinline__ int block_idx_y() { return int(blockIdx.y); }
__device__ __forceinline__ int block_idx_z() { return int(blockIdx.z); }
__device__ __forceinline__ int block_dim_x() { return int(blockDim.x); }
__device__ __forceinline__ int grid_dim_x() { return int(gridDim.x); }
__device__ __forceinline__ int grid_dim_y() { return int(gridDim.y); }
__device__ __forceinline__ int grid_dim_z() { return int(gridDim.z); }

__device__ __forceinline__ char* dynamic_smem() {
  // The array has no size here because the launch sets how much dynamic shared memory a block
  // gets.
  extern __shared__ __align__(1024) char dapple_dynamic_smem[];
  return dapple_dynamic_smem;
}

template <typename T, int N, typename Tag>
__device__ __forceinline__ T* static_smem() {
  // A __shared__ local has static storage, so the pointer stays valid after the return and
  // repeated calls yield the same array.
  __shared__ T array[N];
  return array;
}

__device__ __forceinline__ uint32_t smem_addr(const void* p) {
  return static_cast<uint32_t>(__cvta_generic_to_shared(p));
}

}  // namespace dapple::prim
DAPPLE_NAMESPACE_END
