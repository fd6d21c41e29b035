// Launch half of the host seam on the CUDA runtime. Included through platform/launch.h only.
#pragma once

#include <cstddef>

#include <cuda_runtime.h>

#include "common/build.h"

DAPPLE_NAMESPACE_BEGIN
namespace dapple::platform {

template <auto Kernel, int MaxThreadsPerBlock, typename Params>
void launch(dim3 grid, dim3 block, size_t dynamic_smem, cudaStream_t stream, const Params& params) {
  void* args[] = {const_cast<Params*>(&params)};
  // The runtime records a refused launch as the last error; launchers read it right after.
  (void)cudaLaunchKernel(reinterpret_cast<const void*>(Kernel), grid, block, args, dynamic_smem,
                         stream);
}

template <auto Kernel>
cudaError_t set_max_dynamic_smem(int bytes) {
  return cudaFuncSetAttribute(reinterpret_cast<const void*>(Kernel),
                              cudaFuncAttributeMaxDynamicSharedMemorySize, bytes);
}

inline cudaError_t get_last_error() { return cudaGetLastError(); }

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
