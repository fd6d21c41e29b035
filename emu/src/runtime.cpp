// Host runtime of the emulated device: launch configuration checks, device-wide errors, logs,
// attributes and traffic, and the merge of what each block leaves.
#include "emu/runtime.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <memory>
#include <mutex>
#include <new>
#include <unordered_map>

#include "global_launch.h"
#include "internal.h"

namespace emu {
namespace {

struct Runtime {
  std::recursive_mutex mu;
  cudaError_t sticky = cudaSuccess;
  std::unordered_map<const void*, int> max_dynamic_smem;
  std::vector<LaunchRecord> log;
  uint64_t syncs = 0;
  std::string diagnostic;
  DeviceProps props{9, 0, 132};
  uint64_t read_bytes = 0, write_bytes = 0;  // global traffic of the merged blocks
};

Runtime& rt() {
  static Runtime r;
  return r;
}

thread_local cudaError_t t_last_error = cudaSuccess;

constexpr size_t align_up(size_t v, size_t a) { return (v + a - 1) / a * a; }

cudaError_t check_config(int max_threads_per_block, dim3 grid, dim3 block, size_t dynamic_smem,
                         const void* func_key) {
  if (grid.x == 0 || grid.y == 0 || grid.z == 0 || block.x == 0 || block.y == 0 || block.z == 0)
    return cudaErrorInvalidConfiguration;
  if (grid.x > 0x7FFFFFFFu || grid.y > 65535 || grid.z > 65535)
    return cudaErrorInvalidConfiguration;
  const uint64_t threads = uint64_t(block.x) * block.y * block.z;
  if (block.x > 1024 || block.y > 1024 || block.z > 64 || threads > 1024)
    return cudaErrorInvalidConfiguration;
  if (max_threads_per_block > 0 && threads > uint64_t(max_threads_per_block))
    return cudaErrorLaunchOutOfResources;
  if (dynamic_smem > size_t(func_max_dynamic_smem(func_key))) return cudaErrorInvalidValue;
  return cudaSuccess;
}

}  // namespace

namespace detail {

void merge_record(const BlockRecord& record) {
  Runtime& r = rt();
  std::lock_guard<std::recursive_mutex> lock(r.mu);
  if (!record.printed.empty()) {
    std::fwrite(record.printed.data(), 1, record.printed.size(), stdout);
    std::fflush(stdout);
  }
  for (const auto& [code, message] : record.faults) {
    std::fprintf(stderr, "emu: %s\n", message.c_str());
    std::fflush(stderr);
    r.diagnostic = message;
    if (r.sticky == cudaSuccess) r.sticky = code;
  }
  r.read_bytes += record.read_bytes;
  r.write_bytes += record.write_bytes;
}

}  // namespace detail

void launch(const char* kernel_name, int max_threads_per_block, dim3 grid, dim3 block,
            size_t dynamic_smem, const void* func_key, const void* param_bytes, size_t param_size,
            std::function<void()> body) {
  if (detail::launches_cancelled()) return;
  Runtime& r = rt();
  {
    std::lock_guard<std::recursive_mutex> lock(r.mu);
    // The last error holds what the launch itself is refused for; a device with a sticky error
    // accepts the launch and never runs it.
    if (cudaError_t e = check_config(max_threads_per_block, grid, block, dynamic_smem, func_key)) {
      t_last_error = e;
      return;
    }
    if (r.sticky != cudaSuccess) return;
    LaunchRecord rec{kernel_name, grid, block, dynamic_smem, {}};
    if (param_bytes && param_size) {
      const auto* p = static_cast<const unsigned char*>(param_bytes);
      rec.params.assign(p, p + param_size);
    }
    r.log.push_back(std::move(rec));
  }
  // Built on the launching thread: it takes that thread's buffer registrations.
  detail::GlobalLaunch global(kernel_name, grid);
  detail::LaunchState state;
  state.body = &body;
  state.global = &global;
  state.grid = grid;
  state.block = block;
  state.nthreads = int(block.x * block.y * block.z);
  state.dynamic_smem = dynamic_smem;
  state.static_base = uint32_t(kDynamicWindowBase + align_up(dynamic_smem, 128));
  state.window_size = align_up(state.static_base + kMaxStaticSmem, 1024);
  global.finish(detail::run_launch(state, global, kernel_name));
}

cudaError_t func_set_attribute_max_dynamic_smem(const void* func_key, int bytes) {
  Runtime& r = rt();
  std::lock_guard<std::recursive_mutex> lock(r.mu);
  if (bytes < 0 || bytes > kMaxDynamicSmemPerBlock) return cudaErrorInvalidValue;
  r.max_dynamic_smem[func_key] = bytes;
  return cudaSuccess;
}

int func_max_dynamic_smem(const void* func_key) {
  Runtime& r = rt();
  std::lock_guard<std::recursive_mutex> lock(r.mu);
  auto it = r.max_dynamic_smem.find(func_key);
  return it == r.max_dynamic_smem.end() ? kDefaultDynamicSmem : it->second;
}

cudaError_t get_last_error() {
  cudaError_t e = t_last_error;
  t_last_error = cudaSuccess;
  return e;
}

cudaError_t peek_last_error() { return t_last_error; }

cudaError_t device_error() {
  Runtime& r = rt();
  std::lock_guard<std::recursive_mutex> lock(r.mu);
  return r.sticky;
}

cudaError_t synchronize() {
  Runtime& r = rt();
  std::lock_guard<std::recursive_mutex> lock(r.mu);
  ++r.syncs;
  return r.sticky;
}

const char* error_string(cudaError_t e) {
  switch (e) {
    case cudaSuccess: return "no error";
    case cudaErrorInvalidValue: return "invalid argument";
    case cudaErrorInvalidConfiguration: return "invalid configuration argument";
    case cudaErrorLaunchOutOfResources: return "too many resources requested for launch";
    case cudaErrorLaunchFailure: return "unspecified launch failure";
    case cudaErrorIllegalAddress: return "an illegal memory access was encountered";
    case cudaErrorMisalignedAddress: return "misaligned address";
    case cudaErrorAssert: return "device-side assert triggered";
    case cudaErrorIllegalInstruction: return "an illegal instruction was encountered";
    case cudaErrorLaunchTimeout: return "the launch timed out and was terminated";
    case cudaErrorInvalidDeviceFunction: return "invalid device function";
    case cudaErrorNoKernelImageForDevice:
      return "no kernel image is available for execution on the device";
    default: return "unrecognized error code";
  }
}

const char* error_name(cudaError_t e) {
  switch (e) {
    case cudaSuccess: return "cudaSuccess";
    case cudaErrorInvalidValue: return "cudaErrorInvalidValue";
    case cudaErrorInvalidConfiguration: return "cudaErrorInvalidConfiguration";
    case cudaErrorLaunchOutOfResources: return "cudaErrorLaunchOutOfResources";
    case cudaErrorLaunchFailure: return "cudaErrorLaunchFailure";
    case cudaErrorIllegalAddress: return "cudaErrorIllegalAddress";
    case cudaErrorMisalignedAddress: return "cudaErrorMisalignedAddress";
    case cudaErrorAssert: return "cudaErrorAssert";
    case cudaErrorIllegalInstruction: return "cudaErrorIllegalInstruction";
    case cudaErrorLaunchTimeout: return "cudaErrorLaunchTimeout";
    case cudaErrorInvalidDeviceFunction: return "cudaErrorInvalidDeviceFunction";
    case cudaErrorNoKernelImageForDevice: return "cudaErrorNoKernelImageForDevice";
    default: return "unrecognized error code";
  }
}

bool detects_stack_overflow() { return detail::Fiber::overflow_detection(); }

void set_device(int major, int minor, int sm_count) {
  Runtime& r = rt();
  std::lock_guard<std::recursive_mutex> lock(r.mu);
  r.props = DeviceProps{major, minor, sm_count};
}

DeviceProps device_properties() {
  Runtime& r = rt();
  std::lock_guard<std::recursive_mutex> lock(r.mu);
  return r.props;
}

std::vector<LaunchRecord> launch_log() {
  std::lock_guard<std::recursive_mutex> lock(rt().mu);
  return rt().log;
}

uint64_t sync_count() {
  std::lock_guard<std::recursive_mutex> lock(rt().mu);
  return rt().syncs;
}

std::string last_diagnostic() {
  std::lock_guard<std::recursive_mutex> lock(rt().mu);
  return rt().diagnostic;
}

Traffic traffic() {
  std::lock_guard<std::recursive_mutex> lock(rt().mu);
  return Traffic{rt().read_bytes, rt().write_bytes};
}

void reset_traffic() {
  std::lock_guard<std::recursive_mutex> lock(rt().mu);
  rt().read_bytes = 0;
  rt().write_bytes = 0;
  detail::reset_buffer_traffic();
}

void clear() {
  Runtime& r = rt();
  std::lock_guard<std::recursive_mutex> lock(r.mu);
  r.sticky = cudaSuccess;
  t_last_error = cudaSuccess;
  r.diagnostic.clear();
  r.log.clear();
  r.syncs = 0;
}

}  // namespace emu
