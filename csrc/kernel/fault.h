// Device side of the fault record (device_fault.h): a kernel that finds a caller's value wrong
// records it here instead of trapping, and warps agree on what they found.
#pragma once

#include <cstdint>

#include "common/build.h"
#include "device_fault.h"
#include "primitives/memory.h"
#include "primitives/warp.h"

DAPPLE_NAMESPACE_BEGIN
namespace dapple::fault {

// Records a fault of the calling thread: the first of the device keeps the record (the values,
// then after a system fence the kind the host polls); a call-wide one also raises the flag the
// combine kernel reads.
__device__ __forceinline__ void record(const DeviceFaultSink& sink, FaultSource source, FaultKind kind, int v0,
                                       int v1 = 0, int v2 = 0, int v3 = 0, int v4 = 0, int v5 = 0) {
  if (prim::atomic_cas(&sink.state->claimed, 0u, 1u) == 0u) {
    const int values[kFaultValues] = {v0, v1, v2, v3, v4, v5};
    for (int i = 0; i < kFaultValues; ++i) prim::st_global(&sink.record->values[i], values[i]);
    prim::st_global(&sink.record->kernel, static_cast<int32_t>(source));
    prim::fence_system();
    prim::st_global(&sink.record->kind, static_cast<int32_t>(kind));
  }
  if (is_call_wide(kind)) prim::atomic_or(&sink.state->call_fault, 1u);
}

// Whether a call-wide fault was recorded (by the kernels of this call before the reader).
__device__ __forceinline__ bool call_faulted(const DeviceFaultSink& sink) {
  return prim::ld_global(&sink.state->call_fault) != 0u;
}

// The least of the lanes' values, on every lane: of the keys a warp's lanes found wrong (INT_MAX
// where a lane found none), the first.
__device__ __forceinline__ int warp_min(int v) {
  for (int offset = 16; offset >= 1; offset /= 2) {
    const int other = prim::shfl_xor(v, offset);
    v = other < v ? other : v;
  }
  return v;
}

}  // namespace dapple::fault
DAPPLE_NAMESPACE_END
