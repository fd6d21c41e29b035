// Host-side runtime of the emulated device: launches, function attributes, errors, device
// properties and the bookkeeping tests read (launch log, sync count, global traffic).
//
// A launch executes eagerly and synchronously inside emu::launch, block after block on the calling
// OS thread, so results are deterministic. Errors follow the CUDA runtime: which event gives which
// error, and which errors are sticky, is the table "Runtime errors" of emu/README.md.
#pragma once

#include <cuda_runtime_api.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace emu {

struct LaunchRecord {
  std::string kernel;
  dim3 grid, block;
  size_t dynamic_smem;
  std::vector<unsigned char> params;  // raw bytes of the parameter record (empty if not given)
};

// Runs `body` on every thread of every block. `func_key` identifies the kernel for its attributes
// (the address of the kernel function). `param_bytes`/`param_size` are copied into the launch log.
void launch(const char* kernel_name, int max_threads_per_block, dim3 grid, dim3 block,
            size_t dynamic_smem, const void* func_key, const void* param_bytes, size_t param_size,
            std::function<void()> body);

// cudaFuncSetAttribute(f, cudaFuncAttributeMaxDynamicSharedMemorySize, bytes).
// Refuses negative values and values above kMaxDynamicSmemPerBlock with cudaErrorInvalidValue.
cudaError_t func_set_attribute_max_dynamic_smem(const void* func_key, int bytes);
int func_max_dynamic_smem(const void* func_key);

// The calling thread's last error: what a launch was refused for (configuration), never a fault
// inside a kernel, which the launch call of a GPU returns before.
cudaError_t get_last_error();           // returns and clears
cudaError_t peek_last_error();
cudaError_t synchronize();              // returns the sticky error if any; counts a sync
cudaError_t device_error();             // the sticky error, without counting a sync (test hooks)
const char* error_string(cudaError_t);  // CUDA's texts
const char* error_name(cudaError_t);    // CUDA's names: "cudaErrorIllegalAddress", ...

constexpr int kMaxDynamicSmemPerBlock = 232448;
constexpr int kDefaultDynamicSmem = 49152;
constexpr int kMaxStaticSmem = 49152;

struct DeviceProps { int major; int minor; int sm_count; };
void set_device(int major, int minor, int sm_count);  // default 9.0, 132 SMs
DeviceProps device_properties();

std::vector<LaunchRecord> launch_log();  // a copy, taken under the runtime's lock
uint64_t sync_count();

std::string last_diagnostic();  // message of the last emulator error ("" if none)

// Bytes of global memory moved by ldg/ld_global/st_global and cp.async sources, loads counted as
// emu/global.h says (traffic_by_buffer: per buffer); reset_traffic() resets both.
struct Traffic { uint64_t global_read_bytes, global_write_bytes; };
Traffic traffic();
void reset_traffic();

// Whether a kernel thread running out of its fiber stack is diagnosed (a sticky launch failure)
// rather than ending the process; false under sanitizers, which report it themselves.
bool detects_stack_overflow();

// Clears sticky and last error, diagnostics, launch log and sync count (attributes stay).
void clear();

}  // namespace emu
