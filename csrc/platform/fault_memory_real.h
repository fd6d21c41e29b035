// The fault record of a GPU: the election word and the call-wide flag in device memory (the
// combine kernel reads the flag in every block), the record itself in mapped host memory, which
// the host reads without a synchronisation. Allocated once per device, on its first use, and kept
// for the process. Included through platform/platform_real.h only.
#pragma once

#include <array>
#include <atomic>
#include <cstring>
#include <mutex>
#include <optional>

#include <ATen/ATen.h>
#include <ATen/cuda/CUDAContext.h>
#include <c10/cuda/CUDAException.h>
#include <c10/cuda/CUDAGuard.h>
#include <cuda_runtime.h>

#include "common/build.h"
#include "device_fault.h"

DAPPLE_NAMESPACE_BEGIN
namespace dapple::platform {

namespace detail {

struct GpuFaultMemory {
  DeviceFaultState* state = nullptr;
  DeviceFaultRecord* host = nullptr;         // the host's view of the record
  DeviceFaultRecord* device_view = nullptr;  // the same bytes as kernels address them
};

constexpr int kMaxFaultDevices = 64;

// The device's record; with `allocate` false, none is made: a device no kernel was given a record
// on has no fault.
inline GpuFaultMemory& gpu_fault_memory(at::Device device, bool allocate = true) {
  static std::mutex mutex;
  static std::array<GpuFaultMemory, kMaxFaultDevices> memory;
  const int index = device.has_index() ? device.index() : c10::cuda::current_device();
  TORCH_CHECK(index >= 0 && index < kMaxFaultDevices, "dapple_mla keeps fault records for CUDA devices 0 to ",
              kMaxFaultDevices - 1, ", got device ", index);
  std::lock_guard<std::mutex> lock(mutex);
  GpuFaultMemory& m = memory[index];
  if (m.state == nullptr && allocate) {
    const c10::cuda::CUDAGuard guard(static_cast<c10::DeviceIndex>(index));
    // The first call on a device may come while a stream captures a CUDA graph: allocations are
    // not stream operations, and the relaxed mode lets them proceed.
    cudaStreamCaptureMode mode = cudaStreamCaptureModeRelaxed;
    C10_CUDA_CHECK(cudaThreadExchangeStreamCaptureMode(&mode));
    void* state = nullptr;
    void* host = nullptr;
    void* device_view = nullptr;
    cudaError_t error = cudaMalloc(&state, sizeof(DeviceFaultState));
    if (error == cudaSuccess) error = cudaMemset(state, 0, sizeof(DeviceFaultState));
    if (error == cudaSuccess) {
      error = cudaHostAlloc(&host, sizeof(DeviceFaultRecord), cudaHostAllocMapped | cudaHostAllocPortable);
    }
    if (error == cudaSuccess) {
      std::memset(host, 0, sizeof(DeviceFaultRecord));
      error = cudaHostGetDevicePointer(&device_view, host, 0);
    }
    cudaThreadExchangeStreamCaptureMode(&mode);
    C10_CUDA_CHECK(error);
    m = GpuFaultMemory{static_cast<DeviceFaultState*>(state), static_cast<DeviceFaultRecord*>(host),
                       static_cast<DeviceFaultRecord*>(device_view)};
  }
  return m;
}

}  // namespace detail

inline DeviceFaultSink fault_sink(at::Device device) {
  const detail::GpuFaultMemory& m = detail::gpu_fault_memory(device);
  return {m.state, m.device_view};
}

// The kind is written last, after a system fence, so the values read after it are the fault's.
// Clearing the device words is ordered on the device's current stream, after the work queued so far.
inline std::optional<DeviceFaultRecord> take_fault(at::Device device) {
  detail::GpuFaultMemory& m = detail::gpu_fault_memory(device, /*allocate=*/false);
  if (m.host == nullptr || std::atomic_ref<int32_t>(m.host->kind).load(std::memory_order_acquire) == 0) {
    return std::nullopt;
  }
  DeviceFaultRecord record;
  std::memcpy(&record, m.host, sizeof record);
  std::memset(m.host, 0, sizeof(DeviceFaultRecord));
  const c10::cuda::CUDAGuard guard(device);
  C10_CUDA_CHECK(cudaMemsetAsync(m.state, 0, sizeof(DeviceFaultState), at::cuda::getCurrentCUDAStream()));
  return record;
}

}  // namespace dapple::platform
DAPPLE_NAMESPACE_END
