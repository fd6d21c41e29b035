// Host runtime of the emulated device: device-wide errors, the launch log, attributes, device
// properties, traffic and stray accesses, and the merge of what each block leaves.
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

// State shared by every host thread. The functions below take mu before they touch any other
// field, so a getter sees a merged block either whole or not at all.
struct Runtime {
  std::recursive_mutex mu;
  // Holds the first device fault. While it is set, log_launch turns launches away, and only
  // clear() resets it.
  cudaError_t sticky = cudaSuccess;
  // Keyed by the function's address alone. A function with no entry gets kDefaultDynamicSmem.
  std::unordered_map<const void*, int> max_dynamic_smem;
  std::vector<LaunchRecord> log;
  uint64_t syncs = 0;
  std::string diagnostic;
  DeviceProps props{9, 0, 132};
  uint64_t read_bytes = 0, write_bytes = 0;  // global traffic of the merged blocks
  uint64_t stray = 0;  // accesses the hardware memory check let pass, since clear()
};

// A function-local static is built on first use, under the language's thread-safe initialisation,
// so calls made during another file's static initialisation also find it ready.
Runtime& rt() {
  static Runtime r;
  return r;
}

// Kept per host thread and outside mu: a refused launch is seen only by the thread that made it,
// and does not set the sticky error.
thread_local cudaError_t t_last_error = cudaSuccess;

}  // namespace

namespace detail {

// Folds one block's results into the device totals. The lock is held throughout, so output from
// blocks merged by different threads does not interleave.
void merge_record(const BlockRecord& record) {
  Runtime& r = rt();
  std::lock_guard<std::recursive_mutex> lock(r.mu);
  if (!record.printed.empty()) {
    std::fwrite(record.printed.data(), 1, record.printed.size(), stdout);
    // Flushed before the faults go to stderr, so the block's printed text comes out ahead of its
    // diagnostics.
    std::fflush(stdout);
  }
  for (const auto& [code, message] : record.faults) {
    std::fprintf(stderr, "emu: %s\n", message.c_str());
    std::fflush(stderr);
    r.diagnostic = message;
    // The first code stays while the diagnostic moves on: with faults A then B on a clean device,
    // device_error() gives A's code and last_diagnostic() gives B's message.
    if (r.sticky == cudaSuccess) r.sticky = code;
  }
  r.read_bytes += record.read_bytes;
  r.write_bytes += record.write_bytes;
  r.stray += record.stray_accesses;
}

void refuse_launch(cudaError_t error) { t_last_error = error; }

// Returns false, with nothing logged, once a device fault is sticky. The check and the append
// share one lock, so no fault can be merged between them.
bool log_launch(LaunchRecord record) {
  Runtime& r = rt();
  std::lock_guard<std::recursive_mutex> lock(r.mu);
  if (r.sticky != cudaSuccess) return false;
  r.log.push_back(std::move(record));
  return true;
}

}  // namespace detail

cudaError_t func_set_attribute_max_dynamic_smem(const void* func_key, int bytes) {
  Runtime& r = rt();
  std::lock_guard<std::recursive_mutex> lock(r.mu);
  // Both 0 and the maximum itself are accepted. A rejected value leaves the earlier setting in
  // place and is reported only by the return value, not through get_last_error().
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

// Reading resets the error, so a second call returns cudaSuccess; peek_last_error() leaves it set.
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

// Waits for nothing itself: it counts the call, even after a fault, and returns the sticky error
// without clearing it.
cudaError_t synchronize() {
  Runtime& r = rt();
  std::lock_guard<std::recursive_mutex> lock(r.mu);
  ++r.syncs;
  return r.sticky;
}

// Returns string literals, so the caller must not free them and they stay valid for the whole run.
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

// Replaces all three properties together under the lock, so device_properties() cannot return a
// mix of old and new. The values are stored unchecked.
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

// Returns a copy, made before the lock is released, so the caller can walk it while other threads
// log launches.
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

// Both totals are read under one lock and so cover the same set of merged blocks.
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

// Makes the device accept launches again after a fault. Function attributes, device properties and
// the traffic totals are kept; reset_traffic() zeroes the last of these.
void clear() {
  Runtime& r = rt();
  std::lock_guard<std::recursive_mutex> lock(r.mu);
  r.sticky = cudaSuccess;
  // Resets only the calling thread's error; other threads keep theirs until they read it or a
  // later refusal overwrites it.
  t_last_error = cudaSuccess;
  r.diagnostic.clear();
  r.log.clear();
  r.syncs = 0;
  r.stray = 0;
}

uint64_t stray_accesses() {
  std::lock_guard<std::recursive_mutex> lock(rt().mu);
  return rt().stray;
}

}  // namespace emu
