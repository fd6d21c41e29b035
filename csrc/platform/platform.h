// Host seam: what the operators need from the device runtime and from PyTorch's device handling.
//
//   struct DeviceProperties { int major; int minor; int multi_processor_count; };
//   DeviceProperties device_properties(at::Device);  // of a tensor's device (meta: the current one)
//   bool serves(at::Device);                         // a device the library runs on
//   bool is_on_device(const at::Tensor&);            // a tensor of such a device
//   class DeviceGuard;                               // makes a device current for its scope
//   cudaStream_t current_stream();                   // PyTorch's current stream of that device
//   void add_tensor(LaunchBuffers&, const char* name, const at::Tensor&, BufferAccess);
//   void run_launcher(launcher);                     // a LaunchError raised as a PyTorch error
//   DeviceFaultSink fault_sink(at::Device);          // the device's fault record, made on first use
//   std::optional<DeviceFaultRecord> take_fault(at::Device);  // its recorded fault, cleared
//
// plus everything of platform/launch.h. The emulated device takes CPU tensors and has one stream.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>

#include <c10/util/Exception.h>

#include "common/build.h"
#include "device_fault.h"
#include "platform/check.h"
#include "platform/launch.h"

#if defined(DAPPLE_EMULATED) && DAPPLE_EMULATED
#include "platform/platform_emulated.h"
#else
#include "platform/platform_real.h"
#endif

DAPPLE_NAMESPACE_BEGIN
namespace dapple::platform {

// Registers the bytes a kernel given `t` may reach: from its data start to the end of its last
// element (strides are never negative; an empty tensor has no bytes).
inline void add_tensor(LaunchBuffers& buffers, const char* name, const at::Tensor& t, BufferAccess access) {
  size_t bytes = 0;
  if (t.numel() > 0) {
    int64_t last = 0;
    for (int64_t d = 0; d < t.dim(); ++d) last += (t.size(d) - 1) * t.stride(d);
    bytes = static_cast<size_t>(last + 1) * t.element_size();
  }
  buffers.add(name, t.data_ptr(), bytes, access);
}

// Runs a launcher: what it throws for a record it does not support or a launch the runtime refused
// (check.h) becomes the call's PyTorch error, as every other refusal of the operators.
template <typename Launcher>
void run_launcher(Launcher&& launcher) {
  try {
    std::forward<Launcher>(launcher)();
  } catch (const LaunchError& error) {
    TORCH_CHECK(false, error.what());
  }
}

}  // namespace dapple::platform
DAPPLE_NAMESPACE_END
