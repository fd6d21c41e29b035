// Host seam on ATen's CUDA support. Included through platform/platform.h only.
#pragma once

#include <ATen/ATen.h>
#include <ATen/cuda/CUDAContext.h>
#include <c10/cuda/CUDAGuard.h>

#include "common/build.h"
#include "platform/device_properties.h"
#include "platform/fault_memory_real.h"

// Answers the seam's device queries through ATen and c10. Properties and stream both follow the
// calling thread's current device, so a DeviceGuard must be in place before either is read on
// behalf of a particular tensor.
DAPPLE_NAMESPACE_BEGIN
namespace dapple::platform {

// A meta tensor (torch.compile's stand-in for a CUDA tensor) names no device: the current one.
inline DeviceProperties device_properties(at::Device device) {
  const cudaDeviceProp* props = device.is_cuda() ? at::cuda::getDeviceProperties(device.index())
                                                 : at::cuda::getCurrentDeviceProperties();
  return {props->major, props->minor, props->multiProcessorCount};
}

inline bool serves(at::Device device) { return device.is_cuda(); }

inline bool is_on_device(const at::Tensor& t) { return serves(t.device()); }

// The held CUDAGuard restores the previous device on destruction.
class DeviceGuard {
 public:
  explicit DeviceGuard(at::Device device) : guard_(device) {}

 private:
  c10::cuda::CUDAGuard guard_;
};

inline cudaStream_t current_stream() { return at::cuda::getCurrentCUDAStream(); }

}  // namespace dapple::platform
DAPPLE_NAMESPACE_END
