// The host half of the fault contract: a fault a kernel recorded on a device (device_fault.h)
// becomes an error of the library's next call on that device, or of check_device, in words that
// name the argument at fault and what to do.
#pragma once

#include <string>

#include <ATen/ATen.h>

#include "common/build.h"

DAPPLE_NAMESPACE_BEGIN
namespace dapple::api {

// The text every fault's message starts with; the Python package raises such errors as
// dapple_mla.DeviceFault.
inline constexpr const char* kDeviceFaultPrefix = "DeviceFault: ";

// The fault recorded on `device` since the last one was taken, as its message ("" when none), and
// the record cleared.
std::string take_device_fault(at::Device device);

// Raises the fault recorded on `device`, if any, clearing it: the first step of every operator.
void raise_device_fault(at::Device device);

}  // namespace dapple::api
DAPPLE_NAMESPACE_END
