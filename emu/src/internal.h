// Emulator-private state of a launch, a block and its threads, and the functions the emulator's
// sources share (each group names the source that defines it; the shared-window checks are in
// shadow.h).
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

#include "emu/core.h"
#include "fiber.h"

namespace emu::detail {

// Thrown on a fiber to unwind it when its launch is aborted.
struct Abort {};

struct BlockRun;
struct Slot;

// Where a thread of the block stands. The two blocked states say what the thread waits on (for
// deadlock messages and for who may wake it).
struct NotStarted {};
struct Runnable {};
struct InRendezvous {  // parked in the warp or warpgroup rendezvous `slot`
  const Slot* slot;
  int group_size;  // 32 or 128
};
struct InBarrier {  // its warp arrived in bar.sync `id`; waits for the round to complete
  int id;
};
struct Done {};
using Status = std::variant<NotStarted, Runnable, InRendezvous, InBarrier, Done>;

inline bool blocked(const Status& s) {
  return std::holds_alternative<InRendezvous>(s) || std::holds_alternative<InBarrier>(s);
}

// The bar.* instructions: their messages name the id and count operands.
inline bool is_bar(CollectiveOp op) {
  return op == CollectiveOp::bar_sync || op == CollectiveOp::bar_arrive ||
         op == CollectiveOp::bar_warp_sync;
}

struct Copy {
  uint32_t dst;
  const std::byte* src;
  int src_bytes;
};

struct ThreadState {
  Thread pub;
  Fiber fiber;
  Status status;
  BlockRun* run = nullptr;
  uint32_t write_seq = 0;
  uint32_t fence_seq = 0;
  // cp.async
  std::vector<Copy> uncommitted;
  std::deque<std::vector<Copy>> groups;

  // Makes this the fresh thread `tid` of `block` (the fiber and its stack are reused).
  void reset(int tid, BlockRun& block);
};

// One round of a named barrier: opened by the first warp to arrive, with its thread count;
// complete when that many threads (whole warps) arrived.
struct BarrierRound {
  int count;                   // threads the round expects
  int arrived = 0;             // threads arrived so far
  uint32_t warps_arrived = 0;  // bit w: warp w arrived (a block has at most 32 warps)
  uint32_t warps_waiting = 0;  // bit w: warp w waits in bar.sync of this round
  uint32_t* vc;                // releases of the round's arrivals (nthreads, storage of the block)
};

struct Slot {  // rendezvous of one warp or warpgroup; op, a and b are meaningful while arrived > 0
  CollectiveOp op = {};
  int a = 0, b = 0;  // operands that must agree (barrier id and count)
  int arrived = 0;
  void* payloads[kWarpgroupSize] = {};
};

// Shadow of one 2-byte granule of shared memory (every access of the primitives covers whole
// granules: 4/8/16-byte accesses, 16-byte copies and matrix rows, bf16/f16 operands).
constexpr uint32_t kGranule = 2;
constexpr uint16_t kNoThread = 0x7FFF;
constexpr uint16_t kSharedReaders = 0xFFFE;
constexpr uint16_t kPendingBit = 0x8000;
struct Cell {
  uint32_t w_clk;
  uint32_t w_seq;   // store sequence of the writer (low 30 bits) and Access kind (top 2 bits)
  uint32_t r_clk;   // clock of the reader, or the read-clock handle when r_tid == kSharedReaders
  uint16_t w_tid;   // writer (low 15 bits, kNoThread if none); top bit: a cp.async is in flight
  uint16_t r_tid;   // reader, kNoThread or kSharedReaders
};
static_assert(sizeof(Cell) == 16, "shadow cells are compared wordwise: no padding");
constexpr Cell kEmptyCell{0, 0, 0, kNoThread, kNoThread};

// Shadow over window addresses [kDynamicWindowBase, window end), a cell per granule; every cell
// is empty between blocks, so only the touched address range [touched_lo, touched_hi) is reset.
struct Shadow {
  Cell* cells = nullptr;
  uint32_t touched_lo = UINT32_MAX, touched_hi = 0;
  std::vector<uint32_t> read_pool;  // pool of read vector clocks (nthreads each)
  std::vector<uint32_t> read_free;
  size_t read_pool_cap = 0;

  void touch(uint32_t lo, uint32_t hi) {
    touched_lo = std::min(touched_lo, lo);
    touched_hi = std::max(touched_hi, hi);
  }
  // Empties the touched cells and the read-clock pool.
  void clear();
};

// The vector clock of one thread as the race checks read it.
struct ClockView {
  const uint32_t* shared;
  int tid;
  uint32_t own;
  uint32_t operator[](int u) const { return u == tid ? own : shared[u]; }
};

struct LaunchState;
struct GlobalBlock;  // global.cpp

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
  std::optional<BarrierRound> bar_rounds[16];  // the open round of each named barrier
  std::unique_ptr<uint32_t[]> bar_vc;          // 16 x nthreads: storage of the rounds' clocks
  std::vector<Slot> warp_slots, group_slots;
  std::vector<int> lanes_in_group_op;  // per warp
  bool aborted = false;
  Shadow shadow;
  GlobalBlock* global = nullptr;  // the block's global-memory state, while it lives
  std::vector<uint32_t> warp_epoch;  // per warp: rendezvous completed (global.cpp pairs loads by it)

  uint32_t* warp_clock(int warp) { return vc.data() + size_t(warp) * pub.nthreads; }
  ClockView clock(int tid) { return ClockView{warp_clock(tid / kWarpSize), tid, own[tid]}; }

  // Starts block `idx`: poisoned shared memory, fresh threads, clocks, barriers and rendezvous.
  void begin_block(dim3 idx);
  // Ends the block, completed or aborted: empties the shadow, destroys the block extensions.
  void end_block();
};

inline void ThreadState::reset(int tid, BlockRun& block) {
  pub = Thread{tid, tid / kWarpSize, tid % kWarpSize, &block.pub};
  status = NotStarted{};
  run = &block;
  write_seq = 0;
  fence_seq = 0;
  uncommitted.clear();
  groups.clear();
}

class GlobalLaunch;  // global_launch.h

struct LaunchState {
  std::function<void()>* body;
  GlobalLaunch* global;  // the launch's buffers, traffic and block order
  size_t dynamic_smem;
  size_t window_size;  // bytes of the window buffer
  std::unordered_map<const void*, std::pair<uint32_t, size_t>> static_arrays;
  size_t static_used = 0;
};

// ---- block.cpp: scheduling of a block's fibers, deadlock and fault diagnostics ----------------
// The emulated thread the calling fiber runs; nullptr outside a kernel.
extern constinit thread_local ThreadState* tls_thread;
// Records the error (sticky), prints the line and, on a fiber, unwinds it.
[[noreturn]] void fail_msg(cudaError_t code, const std::string& message);
// Runs one block to completion, abort or deadlock.
void run_block(BlockRun& run);

// Blocks the calling fiber in `wait` (InRendezvous or InBarrier) until another thread makes it
// runnable; throws Abort into it when the launch was aborted meanwhile.
template <class Wait>
void block_current(const Wait& wait) {
  ThreadState& t = *tls_thread;
  t.status = wait;
  t.fiber.yield();
  if (t.run->aborted) throw Abort{};
}

inline void make_runnable(ThreadState& t) {
  if (blocked(t.status)) t.status = Runnable{};
}

// ---- core.cpp ---------------------------------------------------------------------------------
// bar.sync (sync) or bar.arrive of the calling thread.
void bar_op(int id, int count, bool sync);
// Global memory traffic (note_global_read / note_global_write), read by runtime.cpp.
extern std::atomic<uint64_t> global_read_bytes, global_write_bytes;

// ---- runtime.cpp -------------------------------------------------------------------------------
void report(cudaError_t code, const std::string& message);

}  // namespace emu::detail
