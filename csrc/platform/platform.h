// Host seam: what the operators need from the device runtime and from PyTorch's device handling.
//
//   struct DeviceProperties { int major; int minor; int multi_processor_count; };
//   DeviceProperties current_device_properties();   // the calling thread's current device
//   bool is_on_device(const at::Tensor&);            // a tensor of the device the library runs on
//   class DeviceGuard;                               // makes a device current for its scope
//   cudaStream_t current_stream();                   // PyTorch's current stream of that device
//
// plus everything of platform/launch.h. The emulated device takes CPU tensors and has one stream.
#pragma once

#include "common/build.h"
#include "platform/launch.h"

#if defined(DAPPLE_EMULATED) && DAPPLE_EMULATED
#include "platform/platform_emulated.h"
#else
#include "platform/platform_real.h"
#endif
