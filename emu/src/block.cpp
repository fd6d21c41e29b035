// Block execution: fibers scheduled round-robin or by an explored schedule, deadlock and fault
// diagnostics, and the per-block reset of the block's and its threads' state.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <iterator>
#include <string>

#include "internal.h"

namespace emu::detail {

// Runs one block at a time by cycling over its threads, each on its own fiber, until all have
// finished, a fault aborts the block or no thread can move. begin_block must come first, since it
// sets the statuses that run_block schedules by; end_block then drops what the block leaves
// behind. Faults pass through report, which records them and sets the aborted flag; the loop stops
// on that flag and unwinds the fibers still holding frames. tls_thread names the thread whose
// fiber is running and is null while the scheduler itself runs.
constinit thread_local ThreadState* tls_thread = nullptr;

namespace {

// The block this host thread is running, null outside run_block. fail_msg finds through it where
// to record a fault.
thread_local BlockRun* g_run = nullptr;

// A fault of the block: recorded for the launch to report, and the block aborted.
void report(BlockRun& run, cudaError_t code, const std::string& message) {
  run.record.faults.emplace_back(code, message);
  run.aborted = true;
}

// Location suffix for a fault message. Pass a null thread for a fault of the block as a whole,
// such as a deadlock.
std::string where(const BlockRun& run, const ThreadState* t) {
  char buf[128];
  const dim3& b = run.pub.idx;
  if (t)
    std::snprintf(buf, sizeof buf, " (block (%u,%u,%u), thread %d)", b.x, b.y, b.z, t->pub.tid);
  else
    std::snprintf(buf, sizeof buf, " (block (%u,%u,%u))", b.x, b.y, b.z);
  return buf;
}

// Bottom frame of a fiber, so every exception has to be caught here. Abort is swallowed without a
// report: fail_msg recorded the fault before throwing it, or the block is merely being unwound.
void thread_entry(void* arg) {
  auto* t = static_cast<ThreadState*>(arg);
  t->fiber.entered();
  try {
    (*t->run->launch->body)();
  } catch (const Abort&) {
  } catch (const std::exception& e) {
    report(*t->run, cudaErrorLaunchFailure,
           std::string("uncaught exception in kernel: ") + e.what() + where(*t->run, t));
  } catch (...) {
    report(*t->run, cudaErrorLaunchFailure, "uncaught exception in kernel" + where(*t->run, t));
  }
  // The status must be set before the switch, because the scheduler reads it next and would
  // otherwise resume a finished fiber.
  t->status = Done{};
  t->fiber.yield(true);
}

// Runs one thread until it blocks or finishes. The status becomes Runnable before the switch, so
// whatever the scheduler finds afterwards was set during this turn. Clearing tls_thread afterwards
// keeps later faults of the scheduler from being blamed on this thread.
void resume(BlockRun& run, ThreadState& t) {
  if (std::holds_alternative<NotStarted>(t.status)) t.fiber.start(&thread_entry, &t);
  t.status = Runnable{};
  tls_thread = &t;
  t.fiber.resume();
  tls_thread = nullptr;
  if (t.fiber.overflowed()) {
    char what[96];
    std::snprintf(what, sizeof what, "stack overflow of an emulated thread (stacks hold %zu KiB)",
                  fiber_stack_size() >> 10);
    report(run, cudaErrorLaunchFailure, what + where(run, &t));
    t.status = Done{};  // abandoned: its frames are never unwound
  }
}

// Unwinds every started fiber of an aborted block (its blocking call throws Abort).
void unwind(BlockRun& run) {
  for (ThreadState* t : run.threads) {
    if (std::holds_alternative<Done>(t->status)) continue;
    // A thread that has not started has no frames to unwind, and resuming it would run the kernel
    // body from its beginning.
    if (std::holds_alternative<NotStarted>(t->status)) {
      t->status = Done{};
      continue;
    }
    resume(run, *t);
  }
}

// What a thread of a deadlocked block does: every live thread is blocked.
std::string wait_text(const BlockRun& run, const ThreadState& t) {
  char buf[256];
  if (std::holds_alternative<Done>(t.status)) return "exited";
  if (const auto* bar = std::get_if<InBarrier>(&t.status)) {
    // The round is open whenever a thread has this status: bar_combine makes the waiting threads
    // runnable before it resets the round.
    const BarrierRound& round = *run.bar_rounds[bar->id];
    std::snprintf(buf, sizeof buf, "wait in bar.sync %d (round of %d threads, %d arrived)",
                  bar->id, round.count, round.arrived);
    return buf;
  }
  const auto& wait = std::get<InRendezvous>(t.status);
  const Slot& s = *wait.slot;
  // Recomputes the group's bounds as rendezvous does. In a block of 80 threads, thread 70 waiting
  // on its warp gives group 2, first 64 and min(32, 80 - 64) = 16 members.
  const int group = wait.group_size == kWarpSize ? t.pub.warp : t.pub.tid / kWarpgroupSize;
  const int first = group * wait.group_size;
  const int members = std::min(wait.group_size, run.pub.nthreads - first);
  if (is_bar(s.op))
    std::snprintf(buf, sizeof buf, "wait in %s %d, %d (%d of %d lanes of warp %d arrived)",
                  collective_name(s.op), s.a, s.b, s.arrived, members, group);
  else
    std::snprintf(buf, sizeof buf, "wait in %s (%d of %d threads of %s %d arrived)",
                  collective_name(s.op), s.arrived, members,
                  wait.group_size == kWarpSize ? "warp" : "warpgroup", group);
  return buf;
}

// Merges neighbouring threads whose wait_text is equal into one range, so that text must not
// contain anything specific to a thread. If threads 0 to 30 share a wait and 31 has exited, the
// message has one entry for "threads 0-30" and one for "thread 31".
void diagnose_deadlock(BlockRun& run) {
  std::string msg = "deadlock: every live thread is blocked:";
  const int n = run.pub.nthreads;
  int i = 0;
  while (i < n) {
    std::string text = wait_text(run, *run.threads[i]);
    int j = i + 1;
    while (j < n && wait_text(run, *run.threads[j]) == text) ++j;
    char range[64];
    if (j - i == 1)
      std::snprintf(range, sizeof range, " thread %d ", i);
    else
      std::snprintf(range, sizeof range, " threads %d-%d ", i, j - 1);
    msg += range + text + ";";
    i = j;
  }
  // Drops the last semicolon. At least one entry exists, since a deadlock needs a live thread.
  msg.pop_back();
  report(run, cudaErrorLaunchFailure, msg + where(run, nullptr));
}

// Resumes thread t; false when the block is to stop (aborted, or abandoned: a block past an
// earlier fault or in a cancelled launch stops at once, unreported).
bool step(BlockRun& run, ThreadState& t) {
  resume(run, t);
  if (run.tick && ++run.resumes % 64 == 0) run.tick->tick();
  if (run.abandoned()) run.aborted = true;
  return !run.aborted;
}

// The fixed schedule: round-robin in thread order, each thread running until it blocks or exits.
void run_fixed(BlockRun& run) {
  const int n = run.pub.nthreads;
  for (;;) {
    bool progressed = false, live = false;
    for (int t = 0; t < n && !run.aborted; ++t) {
      ThreadState& ts = *run.threads[t];
      if (std::holds_alternative<Done>(ts.status)) continue;
      live = true;
      if (blocked(ts.status)) continue;
      step(run, ts);
      progressed = true;
    }
    if (run.aborted || !live) return;
    if (!progressed) return diagnose_deadlock(run);
  }
}

// A random or lagging schedule: the picked warp's runnable threads run in thread order, each until
// it blocks or exits, until one completes a rendezvous (it yields, still runnable); then the next
// warp is picked.
void run_explored(BlockRun& run) {
  const int n = run.pub.nthreads;
  const int nwarps = (n + kWarpSize - 1) / kWarpSize;
  WarpPicker picker(run.launch->schedule, run.linear, nwarps);
  for (;;) {
    uint32_t ready = 0;
    bool live = false;
    for (int t = 0; t < n; ++t) {
      const Status& status = run.threads[t]->status;
      if (std::holds_alternative<Done>(status)) continue;
      live = true;
      if (!blocked(status)) ready |= 1u << (t / kWarpSize);
    }
    if (!live) return;
    if (ready == 0) return diagnose_deadlock(run);
    const int warp = picker.pick(ready);
    for (int t = warp * kWarpSize; t < std::min(n, (warp + 1) * kWarpSize); ++t) {
      ThreadState& ts = *run.threads[t];
      if (std::holds_alternative<Done>(ts.status) || blocked(ts.status)) continue;
      if (!step(run, ts)) return;
      if (std::holds_alternative<Runnable>(ts.status)) break;
    }
  }
}

}  // namespace

// Does not return: it throws Abort inside a block and ends the process outside one. Callers rely
// on this and carry on after a check as if it had passed.
void fail_msg(cudaError_t code, const std::string& msg) {
  BlockRun* run = g_run;
  if (!run) {
    std::fprintf(stderr, "emu: %s (outside a kernel)\n", msg.c_str());
    std::fflush(stderr);
    std::abort();
  }
  report(*run, code, msg + where(*run, tls_thread));
  throw Abort{};
}

void run_block(BlockRun& run) {
  // A host poll between switches may launch again on this thread (a Python signal handler).
  BlockRun* const outer = g_run;
  g_run = &run;
  if (run.explores) run_explored(run);
  else run_fixed(run);
  if (!run.aborted) {
    try {
      for (auto& [type, ext] : run.pub.extensions) ext->on_block_exit();
    } catch (const Abort&) {
    }
  }
  if (run.aborted) unwind(run);
  g_run = outer;
}

// Makes a pooled thread ready for a new block. Copy groups that the previous block committed but
// did not wait for are retired without being performed.
void ThreadState::reset(int tid, BlockRun& block) {
  pub = Thread{tid, tid / kWarpSize, tid % kWarpSize, &block.pub};
  status = NotStarted{};
  run = &block;
  write_seq = 0;
  fence_seq = 0;
  uncommitted.clear();
  while (!groups.empty()) retire_group();
}

BlockRun::BlockRun(const LaunchState& l, std::vector<std::unique_ptr<ThreadState>>& pool,
                   std::byte* window, Cell* chunks, Cell* granules)
    : launch(&l), explores(l.schedule.policy != SchedulePolicy::fixed) {
  const int n = l.nthreads;
  pub.dim = l.block;
  pub.grid = l.grid;
  pub.nthreads = n;
  pub.window = window;
  pub.smem = window + kDynamicWindowBase;
  pub.smem_size = l.dynamic_smem;
  pub.static_window_base = l.static_base;
  const int nwarps = (n + kWarpSize - 1) / kWarpSize;
  vc.resize(size_t(nwarps) * n);
  own.resize(n);
  warp_slots.resize(nwarps);
  group_slots.resize((n + kWarpgroupSize - 1) / kWarpgroupSize);
  lanes_in_group_op.assign(nwarps, 0);
  warp_epoch.assign(nwarps, 0);
  bar_vc = std::make_unique_for_overwrite<uint32_t[]>(std::size(bar_rounds) * n);
  while (pool.size() < size_t(n)) pool.push_back(std::make_unique<ThreadState>());
  for (int t = 0; t < n; ++t) threads.push_back(pool[t].get());
  shadow.chunks = chunks;
  shadow.granules = granules;
  shadow.read_pool_cap = std::max<size_t>(16, (size_t(64) << 20) / (sizeof(uint32_t) * n));
}

// index is the position in running order; the launch's order turns it into grid coordinates, so
// the two differ when blocks are shuffled.
void BlockRun::begin_block(uint64_t index) {
  linear = index;
  pub.idx = launch->order->block(index);
  // Static arrays are poisoned when placed.
  std::memset(pub.smem, 0xFF, pub.smem_size);
  static_arrays.clear();
  static_used = 0;
  record = BlockRecord{};
  aborted = false;
  std::fill(vc.begin(), vc.end(), 0u);
  for (int t = 0; t < pub.nthreads; ++t) {
    threads[t]->reset(t, *this);
    // Starts one above the zeroed warp clocks, so no warp counts as having seen this thread's
    // accesses before a synchronisation publishes them.
    own[t] = 1;
  }
  // An aborted block can leave rounds open and arrivals counted. Carried over, they would show up
  // in the next block as false divergence or double arrivals.
  for (auto& round : bar_rounds) round.reset();
  for (auto& s : warp_slots) s = Slot{};
  for (auto& s : group_slots) s = Slot{};
  std::fill(lanes_in_group_op.begin(), lanes_in_group_op.end(), 0);
}

// Call after run_block, which still needs the extensions for their on_block_exit.
void BlockRun::end_block() {
  shadow.clear();
  pub.extensions.clear();
}

}  // namespace emu::detail
