// Host seam, launch half: kernel launch, the dynamic shared-memory attribute, error strings, and
// the global buffers a launch may touch. Free of PyTorch, so launchers and their C++ tests include
// only this.
//
//   template <auto Kernel, int MaxThreadsPerBlock, typename Params>
//   cudaError_t launch(dim3 grid, dim3 block, size_t dynamic_smem, cudaStream_t stream, const Params&);
//   template <auto Kernel, int Bytes> cudaError_t set_max_dynamic_smem();
//   const char* error_string(cudaError_t);
//   class LaunchBuffers;                   // while it lives: the buffers the calling thread's
//                                          // launches may access, read-only or writable
//   void add_fault_sink(LaunchBuffers&, const DeviceFaultSink&);  // the fault record's words
//
// launch returns what that launch was refused for (its configuration), never an error of another
// launch or a fault of a kernel, and leaves no last error behind: its caller raises it.
// MaxThreadsPerBlock is the kernel's __launch_bounds__; the emulator enforces it as hardware does.
// set_max_dynamic_smem sets Kernel's attribute on the current device, once per device (the
// attribute is per function and device, and Bytes the kernel's one value).
// The emulator checks every global access of a kernel against the buffers registered with
// LaunchBuffers::add(name, ptr, bytes, access); the real build ignores them.
#pragma once

#include <atomic>

#include <cuda_runtime_api.h>

#include "common/build.h"
#include "device_fault.h"

DAPPLE_NAMESPACE_BEGIN
namespace dapple::platform {

enum class BufferAccess { read_only, writable };

// The devices on which a setting was made, by device index. A failed setting is not remembered,
// so the next launch tries again; two threads may both make it (the same value twice); devices
// past kDevices make it at every launch.
class OncePerDevice {
 public:
  template <typename Set>
  cudaError_t run(int device, Set&& set) {
    const bool tracked = device >= 0 && device < kDevices;
    if (tracked && made_[device].load(std::memory_order_acquire)) return cudaSuccess;
    const cudaError_t status = set();
    if (tracked && status == cudaSuccess) made_[device].store(true, std::memory_order_release);
    return status;
  }

 private:
  static constexpr int kDevices = 64;
  std::atomic<bool> made_[kDevices] = {};
};

}  // namespace dapple::platform
DAPPLE_NAMESPACE_END

#if defined(DAPPLE_EMULATED) && DAPPLE_EMULATED
#include "platform/launch_emulated.h"
#else
#include "platform/launch_real.h"
#endif

DAPPLE_NAMESPACE_BEGIN
namespace dapple::platform {

// The fault record's words (device_fault.h), which every checking kernel may write.
inline void add_fault_sink(LaunchBuffers& buffers, const DeviceFaultSink& sink) {
  buffers.add("fault_state", sink.state, sizeof(DeviceFaultState), BufferAccess::writable);
  buffers.add("fault_record", sink.record, sizeof(DeviceFaultRecord), BufferAccess::writable);
}

}  // namespace dapple::platform
DAPPLE_NAMESPACE_END
