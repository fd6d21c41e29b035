// Emulator core used by the device primitives and the instruction families built on it: the
// emulated thread and block, diagnostics, warp / warpgroup rendezvous, and the checked accesses of
// the shared window.
//
// Execution: the blocks of a launch run concurrently on the worker threads (emu/runtime.h), each
// worker one block at a time; the threads of a block are cooperative fibers. Under the fixed
// schedule they run round-robin in thread order, each until it blocks (barrier, collective) or
// exits; under an explored one (emu::set_schedule) the thread that completes a rendezvous also
// yields and the next warp is chosen by the schedule. Either way a block runs the same way each
// time.
//
// Shared window: addresses as the hardware's shared state space sees them. The dynamic region of a
// block starts at window address 0x400 (the hardware reserves the first KiB) and spans exactly the
// launched size; static arrays (prim::static_smem) live in a region right after it (128-aligned).
// Every byte of both regions holds 0xFF at block start (a NaN in every floating-point type).
#pragma once

#include <cuda_runtime_api.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <type_traits>
#include <typeinfo>
#include <utility>
#include <vector>

namespace emu {

constexpr uint32_t kDynamicWindowBase = 0x400;
constexpr int kWarpSize = 32;
constexpr int kWarpgroupSize = 128;

struct Block;

struct Thread {
  int tid;   // linear index in the block (x fastest)
  int warp;  // tid / 32
  int lane;  // tid % 32
  Block* block;
};

// State another emulator module keeps per block (e.g. pending wgmma groups): created on first use
// by block_state<T>(), destroyed when the block ends or the launch is aborted.
struct BlockExtension {
  virtual ~BlockExtension() = default;
  // Called once after every thread of the block returned normally (not on abort); may fail().
  virtual void on_block_exit() {}
};

struct Block {
  dim3 idx, dim, grid;
  int nthreads;
  std::byte* window;          // window + a is the byte at shared-window address a
  std::byte* smem;            // dynamic region = window + kDynamicWindowBase (1024-aligned)
  size_t smem_size;           // launched dynamic size
  uint32_t static_window_base;
  // In order of creation; a block has one or two, so a scan finds them fastest.
  std::vector<std::pair<const std::type_info*, std::unique_ptr<BlockExtension>>> extensions;
};

Thread& current();  // the calling emulated thread (fails outside a kernel)
Block& current_block();

template <class T>
T& block_state() {
  auto& extensions = current_block().extensions;
  for (auto& [type, ext] : extensions)
    if (type == &typeid(T)) return static_cast<T&>(*ext);
  extensions.emplace_back(&typeid(T), std::make_unique<T>());
  return static_cast<T&>(*extensions.back().second);
}

// Diagnostic: prints "emu: <message> (block (x,y,z), thread t)" to stderr, records it as the last
// diagnostic, makes `code` the sticky error and aborts the launch (never returns).
[[noreturn]] void fail(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
[[noreturn]] void fail_code(cudaError_t code, const char* fmt, ...)
    __attribute__((format(printf, 2, 3)));

// ---- rendezvous ------------------------------------------------------------------------------
// Every thread of the group (its warp, or its warpgroup: 4 warps starting at a multiple of 4)
// calls with its payload; `combine` runs once, on the last arriving thread, with all payloads
// indexed by lane (warp) or thread-in-warpgroup; then all callers resume. `op` names the
// operation: members must call with the same one (else divergence is diagnosed), and its name
// (collective_name) stands for the wait in deadlock messages.
enum class CollectiveOp : uint8_t {
  bar_sync,
  bar_arrive,
  bar_warp_sync,
  shfl_bfly,
  shfl_idx,
  stmatrix_x4,
  wgmma_wait_group,
  vote_all,
};
const char* collective_name(CollectiveOp op);  // the instruction: "bar.sync", "shfl.sync.bfly", ...

enum class Ordering : uint8_t {
  none,     // no memory ordering (shuffles, stmatrix)
  group,    // every member's earlier accesses happen before every member's later ones (syncwarp;
            // the default of warpgroup operations, whose shared reads may be recorded at issue)
  combine,  // the combine sees what any member has seen (its shared reads are checked against
            // writes ordered before any member); afterwards only the combining thread's earlier
            // accesses are ordered before the members' later ones. For aligned asynchronous
            // operations whose shared reads are all checked inside the combine: members stay
            // unordered with each other, and a write ordered after any member's return is ordered
            // after those reads.
};
using CombineFn = void (*)(void* ctx, void* const* payloads);
void collective(int group_size, CollectiveOp op, void* mine, CombineFn fn, void* ctx,
                Ordering ordering);

template <class Payload, class F>
void warp_collective(CollectiveOp op, Payload& mine, F&& combine,
                     Ordering ordering = Ordering::none) {
  collective(kWarpSize, op, &mine,
             [](void* c, void* const* p) {
               (*static_cast<std::remove_reference_t<F>*>(c))(reinterpret_cast<Payload* const*>(p));
             },
             &combine, ordering);
}

template <class Payload, class F>
void warpgroup_collective(CollectiveOp op, Payload& mine, F&& combine,
                          Ordering ordering = Ordering::group) {
  collective(kWarpgroupSize, op, &mine,
             [](void* c, void* const* p) {
               (*static_cast<std::remove_reference_t<F>*>(c))(reinterpret_cast<Payload* const*>(p));
             },
             &combine, ordering);
}

// ---- shared memory ---------------------------------------------------------------------------
enum class Access : uint8_t {
  generic,          // ld.shared / st.shared
  async_proxy,      // read by the async proxy (wgmma operands): needs fenced generic writes
  cp_async_landed,  // bytes landed by a completed cp.async (no proxy fence needed)
  stmatrix,         // 8x8 matrix store (a generic-proxy write)
};

// Window address of a host pointer into the current block's shared memory; fails unless
// [p, p + bytes) lies inside the dynamic region or the static region.
uint32_t window_addr(const void* p, size_t bytes);
// Host pointer of a window address; same range check.
std::byte* window_ptr(uint32_t addr, size_t bytes);

// Checks and records an access of [addr, addr + bytes) by the current thread: range, alignment to
// `align` (misaligned -> cudaErrorMisalignedAddress), reads of bytes covered by a pending cp.async,
// async-proxy reads of unfenced generic writes, and data races (accesses of the same 2-byte granule
// by two threads, at least one a write, not ordered by barriers / syncwarp / ordering collectives).
// Called inside a collective's combine, the access counts as the combining thread's. Do not touch the bytes here:
// callers copy them after the check.
void smem_check_read(uint32_t addr, size_t bytes, Access kind, size_t align = 1);
void smem_note_write(uint32_t addr, size_t bytes, Access kind, size_t align = 1);

// Static shared arrays: one region per block, same placement in every block (first use decides).
std::byte* static_smem(const void* key, size_t bytes, size_t align);

}  // namespace emu
