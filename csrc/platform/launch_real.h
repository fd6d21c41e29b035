// Launch half of the host seam on the CUDA runtime. Included through platform/launch.h only.
#pragma once

#include <cstddef>

#include <cuda_runtime.h>

#include "common/build.h"

DAPPLE_NAMESPACE_BEGIN
namespace dapple::platform {

// The launch's own result: cudaGetLastError after it would also report an earlier launch's error
// (of any library on this thread). The runtime records a refused launch as the last error too;
// its caller raises it, so it is cleared here, not left for another's check.
template <auto Kernel, int MaxThreadsPerBlock, typename Params>
cudaError_t launch(dim3 grid, dim3 block, size_t dynamic_smem, cudaStream_t stream, const Params& params) {
  void* args[] = {const_cast<Params*>(&params)};
  const cudaError_t status =
      cudaLaunchKernel(reinterpret_cast<const void*>(Kernel), grid, block, args, dynamic_smem, stream);
  if (status != cudaSuccess) (void)cudaGetLastError();
  return status;
}

template <auto Kernel, int Bytes>
cudaError_t set_max_dynamic_smem() {
  static OncePerDevice attribute;
  int device = 0;
  if (const cudaError_t status = cudaGetDevice(&device); status != cudaSuccess) return status;
  return attribute.run(device, [] {
    return cudaFuncSetAttribute(reinterpret_cast<const void*>(Kernel), cudaFuncAttributeMaxDynamicSharedMemorySize,
                                Bytes);
  });
}

inline const char* error_string(cudaError_t error) { return cudaGetErrorString(error); }

// The GPU checks no buffer list: registrations cost nothing.
class LaunchBuffers {
 public:
  LaunchBuffers& add(const char* /*name*/, const void* /*ptr*/, size_t /*bytes*/, BufferAccess /*access*/) {
    return *this;
  }
};

}  // namespace dapple::platform
DAPPLE_NAMESPACE_END
