// Emulator-private state of a launch, a block and its threads.
#pragma once

#include <cstdarg>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "emu/core.h"
#include "fiber.h"

namespace emu::detail {

// Thrown on a fiber to unwind it when its launch is aborted.
struct Abort {};

enum class Status : uint8_t { not_started, runnable, blocked, done };

struct Copy {
  uint32_t dst;
  const std::byte* src;
  int src_bytes;
};

struct BlockRun;
struct Slot;

}  // namespace emu::detail

namespace emu {

struct ThreadState {
  Thread pub;
  detail::Fiber fiber;
  detail::Status status = detail::Status::not_started;
  detail::BlockRun* run = nullptr;
  // What a blocked thread waits on, for deadlock messages.
  int wait_barrier = -1;
  const detail::Slot* wait_slot = nullptr;  // rendezvous the thread is parked in
  int wait_group = 0;                        // its group size (32 or 128)
  bool bar_released = false;
  uint32_t write_seq = 0;
  uint32_t fence_seq = 0;
  // cp.async
  std::vector<detail::Copy> uncommitted;
  std::deque<std::vector<detail::Copy>> groups;
};

}  // namespace emu

namespace emu::detail {

struct Barrier {
  int count = 0;    // expected threads of the current round (0: no round open)
  int arrived = 0;  // threads counted so far
  std::vector<uint8_t> warp_arrived;
  std::vector<int> waiters;  // warps blocked in bar.sync of this round
  std::vector<uint32_t> vc;  // releases of this round's arrivals
};

struct Slot {  // rendezvous of one warp or warpgroup
  const char* what = nullptr;
  int a = 0, b = 0;  // operands that must agree (barrier id and count)
  int arrived = 0;
  void* payloads[kWarpgroupSize] = {};
};

// Shadow of one 2-byte granule of shared memory (every access of the primitives covers whole
// granules: 4/8/16-byte accesses, 16-byte copies and matrix rows, bf16/f16 operands).
constexpr uint32_t kGranule = 2;
struct Cell {
  uint32_t w_clk;
  uint32_t w_seq;   // store sequence of the writer (low 30 bits) and Access kind (top 2 bits)
  uint32_t r_clk;   // clock of the reader, or the read-clock handle when r_tid == kSharedReaders
  uint16_t w_tid;   // writer (low 15 bits, kNoThread if none); top bit: a cp.async is in flight
  uint16_t r_tid;   // reader, kNoThread or kSharedReaders
};
constexpr uint16_t kNoThread = 0x7FFF;
constexpr uint16_t kSharedReaders = 0xFFFE;
constexpr uint16_t kPendingBit = 0x8000;
static_assert(sizeof(Cell) == 16, "shadow cells are compared wordwise: no padding");

struct LaunchState;

// The vector clock of one thread as the race checks read it.
struct ClockView {
  const uint32_t* shared;
  int tid;
  uint32_t own;
  uint32_t operator[](int u) const { return u == tid ? own : shared[u]; }
};

struct BlockRun {
  Block pub;
  LaunchState* launch;
  std::vector<ThreadState*> threads;
  // Vector clocks. Every ordering operation is warp-aligned (barrier arrivals count whole warps,
  // syncwarp and the warpgroup operations take every lane), so the lanes of a warp always share
  // one clock vector and differ only in their own entries: thread t's clock is
  // (u == t ? own[t] : warp_vc[warp(t)][u]).
  std::vector<uint32_t> vc;   // nwarps x nthreads
  std::vector<uint32_t> own;  // per thread
  std::vector<uint32_t> saved_clock;  // scratch of Ordering::combine
  Barrier bars[16];
  std::vector<Slot> warp_slots, group_slots;
  std::vector<int> lanes_in_group_op;  // per warp
  bool aborted = false;
  bool hold_group = false;  // set by a combine: members stay blocked (bar.sync of an open round)
  // Shadow over window addresses [kDynamicWindowBase, window_end), a cell per granule; every cell
  // is empty between blocks, so only the touched address range [touched_lo, touched_hi) is reset.
  Cell* shadow = nullptr;
  uint32_t touched_lo = UINT32_MAX, touched_hi = 0;
  std::vector<uint32_t> read_pool;  // pool of read vector clocks (nthreads each)
  std::vector<uint32_t> read_free;
  size_t read_pool_cap = 0;

  uint32_t* warp_clock(int warp) { return vc.data() + size_t(warp) * pub.nthreads; }
  ClockView clock(int tid) { return ClockView{warp_clock(tid / kWarpSize), tid, own[tid]}; }
};

struct LaunchState {
  std::function<void()>* body;
  size_t dynamic_smem;
  std::byte* window;
  uint32_t static_base;
  std::unordered_map<const void*, std::pair<uint32_t, size_t>> static_arrays;
  size_t static_used = 0;
};

BlockRun* current_run();
ThreadState* current_thread_state();

// Records the error (sticky), prints the line and, on a fiber, unwinds it.
[[noreturn]] void fail_msg(cudaError_t code, const std::string& message);
std::string vformat(const char* fmt, va_list ap);
void run_block(BlockRun& run);
void report(cudaError_t code, const std::string& message);

// Blocks the calling fiber until another thread makes it runnable.
void block_current();
void wake(ThreadState& t);

Cell empty_cell();
void shadow_reset(BlockRun& run);  // after each block
void vc_join(BlockRun& run, uint32_t* into, const uint32_t* from);

}  // namespace emu::detail
