// Host runtime of the emulated device: launch configuration checks, block loop, errors, logs.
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
  // Fibers and their stacks outlive launches: mapping stacks is the expensive part of a block.
  std::vector<std::unique_ptr<detail::ThreadState>> pool;
  std::vector<detail::Cell> shadow;  // all cells empty outside a block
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

void run_launch(const char* kernel_name, dim3 grid, dim3 block, size_t dynamic_smem,
                std::function<void()>& body) {
  Runtime& r = rt();
  detail::Fiber::overflow_detection();
  const int n = int(block.x * block.y * block.z);
  const size_t static_base = kDynamicWindowBase + align_up(dynamic_smem, 128);
  const size_t window_size = align_up(static_base + kMaxStaticSmem, 1024);
  std::unique_ptr<std::byte, decltype(&std::free)> storage(
      static_cast<std::byte*>(std::aligned_alloc(1024, window_size)), &std::free);

  detail::GlobalLaunch global(kernel_name, grid);
  detail::LaunchState launch;
  launch.body = &body;
  launch.global = &global;
  launch.dynamic_smem = dynamic_smem;
  launch.window_size = window_size;

  while (r.pool.size() < size_t(n)) r.pool.push_back(std::make_unique<detail::ThreadState>());

  detail::BlockRun run;
  run.launch = &launch;
  run.pub.dim = block;
  run.pub.grid = grid;
  run.pub.nthreads = n;
  run.pub.window = storage.get();
  run.pub.smem = storage.get() + kDynamicWindowBase;
  run.pub.smem_size = dynamic_smem;
  run.pub.static_window_base = uint32_t(static_base);
  const int nwarps = (n + kWarpSize - 1) / kWarpSize;
  run.vc.resize(size_t(nwarps) * n);
  run.own.resize(n);
  run.warp_slots.resize(nwarps);
  run.group_slots.resize((n + kWarpgroupSize - 1) / kWarpgroupSize);
  run.lanes_in_group_op.assign(nwarps, 0);
  run.warp_epoch.assign(nwarps, 0);
  run.bar_vc = std::make_unique_for_overwrite<uint32_t[]>(std::size(run.bar_rounds) * n);
  for (int t = 0; t < n; ++t) run.threads.push_back(r.pool[t].get());
  const size_t cells = (window_size - kDynamicWindowBase) / detail::kGranule;
  if (r.shadow.size() < cells) r.shadow.resize(cells, detail::kEmptyCell);
  run.shadow.cells = r.shadow.data();
  run.shadow.read_pool_cap = std::max<size_t>(16, (size_t(64) << 20) / (sizeof(uint32_t) * n));

  for (uint64_t i = 0; i < global.blocks() && !run.aborted; ++i) {
    run.begin_block(global.block(i));
    detail::run_block(run);
    run.end_block();
  }
  global.finish(run.aborted);
}

}  // namespace

namespace detail {

void report(cudaError_t code, const std::string& message) {
  Runtime& r = rt();
  std::fprintf(stderr, "emu: %s\n", message.c_str());
  std::fflush(stderr);
  r.diagnostic = message;
  if (r.sticky == cudaSuccess) r.sticky = code;
}

}  // namespace detail

void launch(const char* kernel_name, int max_threads_per_block, dim3 grid, dim3 block,
            size_t dynamic_smem, const void* func_key, const void* param_bytes, size_t param_size,
            std::function<void()> body) {
  Runtime& r = rt();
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
  run_launch(kernel_name, grid, block, dynamic_smem, body);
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
  return Traffic{detail::global_read_bytes.load(), detail::global_write_bytes.load()};
}

void reset_traffic() {
  detail::global_read_bytes = 0;
  detail::global_write_bytes = 0;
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
