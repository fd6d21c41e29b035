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
#include "emu/runtime.h"
#include "block_order.h"
#include "fiber.h"
#include "global_launch.h"
#include "schedule.h"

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
  std::vector<std::vector<Copy>> spare_groups;  // emptied, keeping their memory

  // Ends the pending group in front, keeping its vector for a later commit.
  void retire_group() {
    spare_groups.push_back(std::move(groups.front()));
    spare_groups.back().clear();
    groups.pop_front();
  }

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
// granules: 4/8/16-byte accesses, 16-byte copies and matrix rows, bf16/f16 operands), or of the
// 16-byte chunk of eight granules that share one (what one copy, 16-byte store or matrix row
// wrote, and every later access of the whole chunk keeps it so).
constexpr uint32_t kGranule = 2;
constexpr uint32_t kChunk = 16;
constexpr uint32_t kGranulesPerChunk = kChunk / kGranule;
constexpr uint16_t kNoThread = 0x7FFF;
constexpr uint16_t kSharedReaders = 0xFFFE;
constexpr uint16_t kSplitChunk = 0xFFFD;  // r_tid of a chunk whose granules have their own cells
constexpr uint16_t kPendingBit = 0x8000;
struct Cell {
  uint32_t w_clk;
  uint32_t w_seq;   // store sequence of the writer (low 30 bits) and Access kind (top 2 bits)
  uint32_t r_clk;   // clock of the reader, or the read-clock handle when r_tid == kSharedReaders
  uint16_t w_tid;   // writer (low 15 bits, kNoThread if none); top bit: a cp.async is in flight
  uint16_t r_tid;   // reader, kNoThread, kSharedReaders or (a chunk's) kSplitChunk
};
static_assert(sizeof(Cell) == 16, "shadow cells are compared wordwise: no padding");
constexpr Cell kEmptyCell{0, 0, 0, kNoThread, kNoThread};

// Shadow over window addresses [kDynamicWindowBase, window end): a cell per chunk, and for a split
// chunk a cell per granule. Every chunk is empty between blocks, so only the touched address range
// [touched_lo, touched_hi) is reset; granule cells are filled when their chunk splits.
struct Shadow {
  Cell* chunks = nullptr;
  Cell* granules = nullptr;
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

struct GlobalBlock;  // global.cpp

// What a block leaves for the host besides its global-memory writes. Blocks run concurrently on
// the pool's workers; their records are merged in launch order (runtime.cpp, merge_record), so a
// launch reports the same faults, output and counts for any number of workers.
struct BlockRecord {
  std::vector<std::pair<cudaError_t, std::string>> faults;  // diagnostics, in the order raised
  std::string printed;                                      // device printf output
  uint64_t read_bytes = 0, write_bytes = 0;                 // global traffic
  std::vector<std::pair<uint64_t, uint64_t>> buffer_traffic;  // read, written bytes per buffer
  std::vector<StoreSpan> stores;  // the bytes the block stored, as disjoint spans
  uint64_t stray_accesses = 0;    // accesses the hardware memory check let pass
};

// The launch as every worker sees it (read-only while its blocks run).
struct LaunchState {
  const std::function<void()>* body;
  const GlobalLaunch* global;  // the launch's buffers
  const BlockOrder* order;
  Schedule schedule;  // how the warps of each block interleave
  dim3 grid, block;
  int nthreads;
  size_t dynamic_smem;
  uint32_t static_base;  // window address of the static region
  size_t window_size;    // bytes of a window buffer
  // Blocks at or past this index in launch order are abandoned: past the lowest faulting block,
  // or all once the launch is cancelled.
  const std::atomic<uint64_t>* cutoff;
};

// A static shared array of the block, placed on first use.
struct StaticArray {
  const void* key;
  uint32_t offset;  // from the static region's start
};

// Called by the scheduler of the launching thread's blocks between fiber switches (every few
// dozen), so that the host stays responsive while that thread runs a long block.
struct BlockTick {
  virtual void tick() = 0;

 protected:
  ~BlockTick() = default;
};

struct BlockRun {
  Block pub;
  const LaunchState* launch;
  uint64_t linear = 0;  // index in launch order (BlockOrder::block)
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
  BlockTick* tick = nullptr;  // on the launching thread
  bool explores = false;      // a random or lagging schedule: a rendezvous' completer yields
  uint32_t resumes = 0;
  std::vector<StaticArray> static_arrays;
  size_t static_used = 0;  // bytes of the static region placed so far
  Shadow shadow;
  BlockRecord record;
  GlobalBlock* global = nullptr;  // the block's global-memory state, while it lives
  std::vector<uint32_t> warp_epoch;  // per warp: rendezvous completed (global.cpp pairs loads by it)

  // Prepares the run for the blocks of `launch` on a worker's threads, window and shadow cells.
  BlockRun(const LaunchState& launch, std::vector<std::unique_ptr<ThreadState>>& pool,
           std::byte* window, Cell* chunks, Cell* granules);

  uint32_t* warp_clock(int warp) { return vc.data() + size_t(warp) * pub.nthreads; }
  ClockView clock(int tid) { return ClockView{warp_clock(tid / kWarpSize), tid, own[tid]}; }
  bool abandoned() const { return linear >= launch->cutoff->load(std::memory_order_relaxed); }

  // Starts block `linear` of the launch: poisoned shared memory, fresh threads, clocks, barriers,
  // rendezvous and record.
  void begin_block(uint64_t linear);
  // Ends the block, completed or aborted: empties the shadow, destroys the block extensions.
  void end_block();
};

// ---- block.cpp: scheduling of a block's fibers, deadlock and fault diagnostics ----------------
// The emulated thread the calling fiber runs; nullptr outside a kernel.
extern constinit thread_local ThreadState* tls_thread;
// Records the fault in the block's record and, on a fiber, unwinds it.
[[noreturn]] void fail_msg(cudaError_t code, const std::string& message);
// Runs one block to completion, abort, deadlock or abandonment.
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

// The thread that completed a rendezvous under an explored schedule: back to the scheduler, which
// picks the next warp to run, this one's included.
inline void yield_if_exploring() {
  ThreadState& t = *tls_thread;
  if (!t.run->explores) return;
  t.fiber.yield();
  if (t.run->aborted) throw Abort{};
}

inline void make_runnable(ThreadState& t) {
  if (blocked(t.status)) t.status = Runnable{};
}

// ---- core.cpp ---------------------------------------------------------------------------------
// The calling emulated thread (fails outside a kernel).
ThreadState& current_state();
// The rendezvous behind collective() and the barriers (barrier.cpp): a and b are operands every
// member must pass alike. True on the member that completed it (it ran the combine).
bool rendezvous(ThreadState& me, int group_size, CollectiveOp op, int a, int b, void* mine,
                CombineFn fn, void* ctx, Ordering ordering);

// Joins vector clock `from` into `into` (nthreads entries). Clocks stay far below 2^31, so a signed
// compare orders them; the branch-free select vectorises with SSE2 (which has no unsigned 32-bit
// max), no per-CPU dispatch needed.
inline void vc_join(BlockRun& run, uint32_t* __restrict into, const uint32_t* __restrict from) {
  const int n = run.pub.nthreads;
  for (int i = 0; i < n; ++i) {
    const int32_t a = int32_t(into[i]), b = int32_t(from[i]);
    into[i] = uint32_t(a ^ ((a ^ b) & -int32_t(a < b)));
  }
}

// ---- launch.cpp: the worker pool ----------------------------------------------------------------
// Runs the blocks of `launch` on the calling thread and the pool's workers and merges their records
// in launch order (into the runtime and `global`); returns when no worker is left in the launch,
// whether every block ran to its end without a fault (not cancelled, none abandoned).
bool run_launch(LaunchState& launch, GlobalLaunch& global, const char* kernel_name);
// Whether a launch of the calling host thread was cancelled (see emu::resume_launches).
bool launches_cancelled();

// ---- runtime.cpp -------------------------------------------------------------------------------
// Applies a block's record to the device: prints its output and fault lines, makes the first
// fault's code the sticky error and the last its diagnostic, adds its traffic and stray accesses.
void merge_record(const BlockRecord& record);
// Makes `error` the calling host thread's last error: what its launch was refused for.
void refuse_launch(cudaError_t error);
// Logs a launch the device runs; false, and nothing logged, when the device has a sticky error
// (it accepts the launch and never runs it).
bool log_launch(LaunchRecord record);

}  // namespace emu::detail
