// Host seam on the emulator: CPU tensors stand for device tensors, the emulated device reports
// the properties chosen by its test hook, and there is a single stream. Included through
// platform/platform.h only.
#pragma once

#include <ATen/ATen.h>

#include "emu/runtime.h"
#include "common/build.h"
#include "platform/device_properties.h"
#include "platform/fault_memory_emulated.h"

DAPPLE_NAMESPACE_BEGIN
namespace dapple::platform {

// One emulated device, whatever the tensor's device (CPU or meta).
inline DeviceProperties device_properties(at::Device) {
  const auto props = emu::device_properties();
  return {props.major, props.minor, props.sm_count};
}

inline bool serves(at::Device device) { return device.is_cpu(); }

inline bool is_on_device(const at::Tensor& t) { return serves(t.device()); }

// One emulated device: there is nothing to switch.
class DeviceGuard {
 public:
  explicit DeviceGuard(at::Device) {}
};

inline cudaStream_t current_stream() { return nullptr; }

}  // namespace dapple::platform
DAPPLE_NAMESPACE_END
