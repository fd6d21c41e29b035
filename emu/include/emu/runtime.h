// Host-side runtime of the emulated device: launches, function attributes, errors, device
// properties and the bookkeeping tests read (launch log, sync count, global traffic).
//
// A launch executes eagerly inside emu::launch: its blocks run on a pool of worker threads and the
// call returns when all have ended. Whatever the number of workers, a launch gives the same results,
// errors, diagnostics, device output and traffic as on one worker (blocks one after another in
// launch order); emu/README.md says what a faulting launch leaves. Errors follow the CUDA runtime:
// which event gives which error, and which errors are sticky, is the table "Runtime errors" of
// emu/README.md. The device state (sticky error, diagnostic, launch log, sync count, traffic) is
// shared by the launches of every host thread, as a CUDA context's; the last error is per host
// thread.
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
// Returns what this launch was refused for (also recorded as the last error, as cudaLaunchKernel
// does), cudaSuccess when it ran or did not have to (a sticky error, a cancelled host thread):
// never an earlier launch's error nor a fault of the kernel, which becomes the sticky error.
cudaError_t launch(const char* kernel_name, int max_threads_per_block, dim3 grid, dim3 block,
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

// Worker threads of the pool that runs every launch's blocks. n <= 0 chooses the default:
// DAPPLE_EMU_THREADS when set (1-1024), else the CPUs the process may run on. 1 runs the blocks
// one after another in launch order.
void set_threads(int n);
int threads();

// The order of every later launch's blocks: seed 0 runs them x fastest, then y, z; any other seed
// a shuffled order (a permutation of the grid fixed by the seed and the grid's extents). The
// initial seed is DAPPLE_EMU_BLOCK_ORDER_SEED from the environment, 0 if unset.
void set_block_order_seed(uint64_t seed);

// How the warps of a block interleave in every later launch (emu/README.md, "Execution"). fixed:
// round-robin in thread order, each thread running until it blocks or exits. random: at every
// rendezvous (barrier, shuffle, vote, any collective) the thread that completes it yields, and the
// next warp to run is drawn from the runnable ones by a generator seeded from the seed and the
// block's index in launch order. lagging: warp seed % 8 of every block (seed % warps in a block of
// fewer) runs only when no other warp can; the others take turns in warp order. The same launch,
// schedule and seed give the same interleaving on any number of threads. The initial schedule is
// DAPPLE_EMU_SCHEDULE from the environment ("fixed", "random:SEED" or "lagging:SEED"), else fixed;
// fixed keeps no seed (it reads as 0).
enum class SchedulePolicy : uint8_t { fixed, random, lagging };
struct Schedule {
  SchedulePolicy policy;
  uint64_t seed;
};
void set_schedule(SchedulePolicy policy, uint64_t seed = 0);
Schedule schedule();

// Launches running longer than `after_seconds` show "emu: <kernel>: N of M blocks" on stderr,
// rewritten in place, when stderr is a terminal; a negative value switches the line off. Default:
// DAPPLE_EMU_PROGRESS when set (0 = off, else the seconds), else 2.
void set_progress(double after_seconds);

// Host cancellation (the Python package's Ctrl-C). `poll` runs on the launching thread about every
// 20 ms while it waits for a launch; true cancels the launch: blocks not started are skipped,
// running ones are abandoned at their next switch, and none of them reports a fault, output or
// traffic (blocks merged before keep theirs). No error is recorded, the device stays usable. Later
// launches of that host thread return at once, unlogged and not run, until resume_launches() is
// called on it.
using InterruptPoll = bool (*)() noexcept;
void set_interrupt_poll(InterruptPoll poll);
void resume_launches();

// Whether a kernel thread running out of its fiber stack is diagnosed (a sticky launch failure)
// rather than ending the process; false under sanitizers, which report it themselves.
bool detects_stack_overflow();

// Clears sticky and last error, diagnostics, launch log, sync count and stray accesses
// (attributes and the memory check stay).
void clear();

// How global accesses outside a launch's buffers are treated (emu/README.md, "Global memory").
// full: diagnosed, cudaErrorIllegalAddress. hardware: let pass as on a GPU, which reads the
// neighbouring bytes of an allocation and writes into them without a fault; the host's bytes are
// still never touched: a read returns kStrayByte in every byte, a write is dropped, and each is
// counted in stray_accesses(). Misaligned accesses fault in both. A launch keeps the mode set when
// it starts; the initial one is DAPPLE_EMU_MEMORY_CHECK ("full" or "hardware"), full if unset.
enum class MemoryCheck : uint8_t { full, hardware };
void set_memory_check(MemoryCheck mode);
MemoryCheck memory_check();
// 0x3C: a small finite value in every float format (bf16 0.0115, f16 1.06, f32 0.0115, e4m3 1.5).
constexpr unsigned char kStrayByte = 0x3C;
// Access instructions let pass in hardware mode since the last clear(): one per ld.global,
// ld.global.nc, st.global or cp.async source of one thread that is not wholly inside a buffer of
// its launch (for a store: a writable one), counted as the records of its blocks are merged.
uint64_t stray_accesses();

}  // namespace emu
