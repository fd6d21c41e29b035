// A fault record in host memory for the launches a test makes without the library's host
// operators (which give every launch its device's record): the kernels record into it through
// sink(), registered with platform::add_fault_sink.
#pragma once

#include "device_fault.h"

namespace kernel_test {

struct FaultMemory {
  dapple::DeviceFaultState state{};
  dapple::DeviceFaultRecord record{};

  dapple::DeviceFaultSink sink() { return {&state, &record}; }
};

}  // namespace kernel_test
