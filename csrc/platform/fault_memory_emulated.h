// The fault record of the one emulated device: host memory, which the emulated kernels reach
// as global memory. Included through platform/platform_emulated.h only.
#pragma once

#include <atomic>
#include <optional>

#include <ATen/ATen.h>

#include "common/build.h"
#include "device_fault.h"

DAPPLE_NAMESPACE_BEGIN
namespace dapple::platform {

namespace detail {
struct EmulatedFaultMemory {
  alignas(16) DeviceFaultState state{};
  alignas(16) DeviceFaultRecord record{};
};
inline EmulatedFaultMemory& emulated_fault_memory() {
  static EmulatedFaultMemory memory;
  return memory;
}
}  // namespace detail

inline DeviceFaultSink fault_sink(at::Device) {
  auto& memory = detail::emulated_fault_memory();
  return {&memory.state, &memory.record};
}

// Launches run eagerly, so a recorded fault is complete once the kind is seen.
inline std::optional<DeviceFaultRecord> take_fault(at::Device) {
  auto& memory = detail::emulated_fault_memory();
  if (std::atomic_ref<int32_t>(memory.record.kind).load() == 0) return std::nullopt;
  const DeviceFaultRecord record = memory.record;
  memory.record = DeviceFaultRecord{};
  memory.state = DeviceFaultState{};
  return record;
}

}  // namespace dapple::platform
DAPPLE_NAMESPACE_END
