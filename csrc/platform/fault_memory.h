// Host seam of the per-device fault record (device_fault.h): where the record of a device lives,
// how the host reads and clears it without a synchronisation, and the buffers a launch is given
// for it.
//
//   DeviceFaultSink fault_sink(at::Device);                      // allocated on the first use
//   std::optional<DeviceFaultRecord> take_fault(at::Device);     // the recorded fault, cleared
#pragma once

#include <optional>

#include "common/build.h"
#include "device_fault.h"
#include "platform/platform.h"

#if defined(DAPPLE_EMULATED) && DAPPLE_EMULATED
#include "platform/fault_memory_emulated.h"
#else
#include "platform/fault_memory_real.h"
#endif

DAPPLE_NAMESPACE_BEGIN
namespace dapple::platform {

// The record's words, which every checking kernel may write.
inline void add_fault_sink(LaunchBuffers& buffers, const DeviceFaultSink& sink) {
  buffers.add("fault_state", sink.state, sizeof(DeviceFaultState), BufferAccess::writable);
  buffers.add("fault_record", sink.record, sizeof(DeviceFaultRecord), BufferAccess::writable);
}

}  // namespace dapple::platform
DAPPLE_NAMESPACE_END
