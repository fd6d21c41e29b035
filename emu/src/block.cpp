// Block execution: fibers scheduled round-robin, rendezvous, barriers, shuffles, diagnostics.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <exception>
#include <string>

#include "emu/device.h"
#include "internal.h"

namespace emu::detail {
namespace {

thread_local BlockRun* g_run = nullptr;
thread_local ThreadState* g_thread = nullptr;

std::string where(const BlockRun& run, const ThreadState* t) {
  char buf[128];
  const dim3& b = run.pub.idx;
  if (t)
    std::snprintf(buf, sizeof buf, " (block (%u,%u,%u), thread %d)", b.x, b.y, b.z, t->pub.tid);
  else
    std::snprintf(buf, sizeof buf, " (block (%u,%u,%u))", b.x, b.y, b.z);
  return buf;
}

void thread_entry(void* arg) {
  auto* t = static_cast<ThreadState*>(arg);
  t->fiber.entered();
  try {
    (*t->run->launch->body)();
  } catch (const Abort&) {
  } catch (const std::exception& e) {
    report(cudaErrorLaunchFailure, std::string("uncaught exception in kernel: ") + e.what() +
                                       where(*t->run, t));
    t->run->aborted = true;
  } catch (...) {
    report(cudaErrorLaunchFailure, "uncaught exception in kernel" + where(*t->run, t));
    t->run->aborted = true;
  }
  t->status = Status::done;
  t->fiber.yield(true);
}

void resume(BlockRun& run, ThreadState& t) {
  if (t.status == Status::not_started) t.fiber.start(&thread_entry, &t);
  t.status = Status::runnable;
  g_thread = &t;
  t.fiber.resume();
  g_thread = nullptr;
  if (t.fiber.overflowed()) {
    char what[96];
    std::snprintf(what, sizeof what, "stack overflow of an emulated thread (stacks hold %zu KiB)",
                  fiber_stack_size() >> 10);
    report(cudaErrorLaunchFailure, what + where(run, &t));
    run.aborted = true;
    t.status = Status::done;  // abandoned: its frames are never unwound
  }
}

// Unwinds every started fiber of an aborted block (its blocking call throws Abort).
void unwind(BlockRun& run) {
  for (ThreadState* t : run.threads) {
    if (t->status == Status::done) continue;
    if (t->status == Status::not_started) {
      t->status = Status::done;
      continue;
    }
    resume(run, *t);
  }
}

std::string wait_text(const BlockRun& run, const ThreadState& t) {
  char buf[256];
  if (t.status == Status::done) return "exited";
  if (t.wait_barrier >= 0) {
    const Barrier& b = run.bars[t.wait_barrier];
    std::snprintf(buf, sizeof buf, "wait in bar.sync %d (round of %d threads, %d arrived)",
                  t.wait_barrier, b.count, b.arrived);
    return buf;
  }
  if (t.wait_slot) {
    const Slot& s = *t.wait_slot;
    int group = t.wait_group == kWarpSize ? t.pub.warp : t.pub.tid / kWarpgroupSize;
    int first = group * t.wait_group;
    int members = std::min(t.wait_group, run.pub.nthreads - first);
    if (std::strncmp(s.what, "bar.", 4) == 0)
      std::snprintf(buf, sizeof buf, "wait in %s %d, %d (%d of %d lanes of warp %d arrived)", s.what,
                    s.a, s.b, s.arrived, members, group);
    else
      std::snprintf(buf, sizeof buf, "wait in %s (%d of %d threads of %s %d arrived)", s.what,
                    s.arrived, members, t.wait_group == kWarpSize ? "warp" : "warpgroup", group);
    return buf;
  }
  return "blocked";
}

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
  msg.pop_back();
  report(cudaErrorLaunchFailure, msg + where(run, nullptr));
  run.aborted = true;
}

}  // namespace

BlockRun* current_run() { return g_run; }
ThreadState* current_thread_state() { return g_thread; }

std::string vformat(const char* fmt, va_list ap) {
  char buf[1024];
  std::vsnprintf(buf, sizeof buf, fmt, ap);
  return buf;
}

void fail_msg(cudaError_t code, const std::string& msg) {
  BlockRun* run = g_run;
  if (!run) {
    std::fprintf(stderr, "emu: %s (outside a kernel)\n", msg.c_str());
    std::fflush(stderr);
    std::abort();
  }
  report(code, msg + where(*run, g_thread));
  run->aborted = true;
  throw Abort{};
}

void block_current() {
  ThreadState* t = g_thread;
  t->status = Status::blocked;
  t->fiber.yield();
  if (t->run->aborted) throw Abort{};
}

void wake(ThreadState& t) {
  if (t.status == Status::blocked) t.status = Status::runnable;
}

// Clocks stay far below 2^31, so a signed compare orders them; the branch-free select vectorises
// with SSE2 (which has no unsigned 32-bit max), no per-CPU dispatch needed.
void vc_join(BlockRun& run, uint32_t* __restrict into, const uint32_t* __restrict from) {
  const int n = run.pub.nthreads;
  for (int i = 0; i < n; ++i) {
    const int32_t a = int32_t(into[i]), b = int32_t(from[i]);
    into[i] = uint32_t(a ^ ((a ^ b) & -int32_t(a < b)));
  }
}

// Runs one block to completion, abort or deadlock.
void run_block(BlockRun& run) {
  g_run = &run;
  const int n = run.pub.nthreads;
  for (;;) {
    bool progressed = false, live = false;
    for (int t = 0; t < n && !run.aborted; ++t) {
      ThreadState& ts = *run.threads[t];
      if (ts.status == Status::done) continue;
      live = true;
      if (ts.status == Status::blocked) continue;
      resume(run, ts);
      progressed = true;
    }
    if (run.aborted) break;
    if (!live) break;
    if (!progressed) {
      diagnose_deadlock(run);
      break;
    }
  }
  if (!run.aborted) {
    try {
      for (auto& [type, ext] : run.pub.extensions) ext->on_block_exit();
    } catch (const Abort&) {
    }
  }
  if (run.aborted) unwind(run);
  g_run = nullptr;
}

namespace {

void rendezvous(int group_size, const char* what, int a, int b, void* mine, CombineFn fn,
                void* ctx, Ordering ordering) {
  ThreadState& me = *g_thread;
  BlockRun& run = *me.run;
  const int n = run.pub.nthreads;
  const int warp = me.pub.warp;
  int first, members, index;
  Slot* slot;
  if (group_size == kWarpSize) {
    first = warp * kWarpSize;
    members = std::min(kWarpSize, n - first);
    index = me.pub.lane;
    slot = &run.warp_slots[warp];
    if (run.lanes_in_group_op[warp] > 0)
      fail("divergence: %s in warp %d while other lanes of the warp wait in %s", what, warp,
           run.group_slots[me.pub.tid / kWarpgroupSize].what);
  } else {
    const int group = me.pub.tid / kWarpgroupSize;
    first = group * kWarpgroupSize;
    if (first + kWarpgroupSize > n)
      fail("%s needs a whole warpgroup but the block has %d threads", what, n);
    members = kWarpgroupSize;
    index = me.pub.tid - first;
    slot = &run.group_slots[group];
    if (run.warp_slots[warp].arrived > 0)
      fail("divergence: %s in warp %d while other lanes of the warp wait in %s", what, warp,
           run.warp_slots[warp].what);
  }
  if (slot->arrived == 0) {
    slot->what = what;
    slot->a = a;
    slot->b = b;
  } else if ((slot->what != what && std::strcmp(slot->what, what) != 0) || slot->a != a ||
             slot->b != b) {
    if (std::strncmp(what, "bar.", 4) == 0 && std::strncmp(slot->what, "bar.", 4) == 0)
      fail("divergence: %s %d, %d while other lanes of warp %d wait in %s %d, %d", what, a, b,
           warp, slot->what, slot->a, slot->b);
    fail("divergence: %s while other threads of the %s wait in %s", what,
         group_size == kWarpSize ? "warp" : "warpgroup", slot->what);
  }
  slot->payloads[index] = mine;
  ++slot->arrived;
  if (group_size == kWarpgroupSize) ++run.lanes_in_group_op[warp];
  if (slot->arrived < members) {
    me.wait_slot = slot;
    me.wait_group = group_size;
    block_current();
    me.wait_slot = nullptr;
    return;
  }
  const int first_warp = first / kWarpSize, last_warp = (first + members - 1) / kWarpSize;
  const int me_tid = me.pub.tid;
  uint32_t* mine_vc = run.warp_clock(warp);
  if (ordering != Ordering::none) {
    if (ordering == Ordering::combine)  // the combining warp's clocks come back after the combine
      run.saved_clock.assign(mine_vc, mine_vc + n);
    for (int w = first_warp; w <= last_warp; ++w)
      if (w != warp) vc_join(run, mine_vc, run.warp_clock(w));
    for (int t = first; t < first + members; ++t) mine_vc[t] = std::max(mine_vc[t], run.own[t]);
    if (ordering == Ordering::group)
      for (int w = first_warp; w <= last_warp; ++w)
        if (w != warp) std::memcpy(run.warp_clock(w), mine_vc, sizeof(uint32_t) * n);
  }
  fn(ctx, slot->payloads);
  if (ordering == Ordering::combine) {
    std::memcpy(mine_vc, run.saved_clock.data(), sizeof(uint32_t) * n);
    for (int w = first_warp; w <= last_warp; ++w)
      run.warp_clock(w)[me_tid] = std::max(run.warp_clock(w)[me_tid], run.own[me_tid]);
    ++run.own[me_tid];
  }
  const bool hold = run.hold_group;
  run.hold_group = false;
  slot->arrived = 0;
  slot->what = nullptr;
  if (group_size == kWarpgroupSize)
    for (int w = first_warp; w <= last_warp; ++w) run.lanes_in_group_op[w] = 0;
  for (int t = first; t < first + members; ++t) {
    if (ordering == Ordering::group) ++run.own[t];
    ThreadState& member = *run.threads[t];
    if (hold) {
      member.wait_slot = nullptr;  // now waiting on the barrier round
    } else if (t != me_tid) {
      wake(member);
    }
  }
}

struct BarCtx {
  BlockRun* run;
  int id, count, warp, members;
  bool sync;
};

void bar_combine(void* c, void* const*) {
  auto& x = *static_cast<BarCtx*>(c);
  BlockRun& run = *x.run;
  Barrier& bar = run.bars[x.id];
  const int n = run.pub.nthreads;
  if (bar.arrived == 0) {
    bar.count = x.count;
    bar.vc.assign(n, 0);
    bar.warp_arrived.assign((n + kWarpSize - 1) / kWarpSize, 0);
  } else if (bar.count != x.count) {
    fail("barrier %d: warp %d arrives with thread count %d but the open round counts %d", x.id,
         x.warp, x.count, bar.count);
  }
  if (bar.warp_arrived[x.warp])
    fail("barrier %d: warp %d arrived twice in one round (%d of %d threads arrived)", x.id, x.warp,
         bar.arrived, bar.count);
  bar.warp_arrived[x.warp] = 1;
  const int first = x.warp * kWarpSize;
  vc_join(run, bar.vc.data(), run.warp_clock(x.warp));
  for (int t = first; t < first + x.members; ++t) {
    bar.vc[t] = std::max(bar.vc[t], run.own[t]);
    ++run.own[t];
    if (x.sync) {
      run.threads[t]->bar_released = false;
      run.threads[t]->wait_barrier = x.id;
    }
  }
  if (x.sync) bar.waiters.push_back(x.warp);
  bar.arrived += kWarpSize;
  if (bar.arrived < bar.count) {
    // The warp's lanes go on waiting for the round instead of resuming only to block again.
    run.hold_group = x.sync;
    return;
  }
  for (int w : bar.waiters) {
    vc_join(run, run.warp_clock(w), bar.vc.data());
    for (int t = w * kWarpSize; t < std::min(n, (w + 1) * kWarpSize); ++t) {
      run.threads[t]->bar_released = true;
      run.threads[t]->wait_barrier = -1;
      wake(*run.threads[t]);
    }
  }
  bar.waiters.clear();
  bar.arrived = 0;
  bar.count = 0;
}

void bar_op(int id, int count, bool sync) {
  ThreadState& me = *g_thread;
  BlockRun& run = *me.run;
  const char* what = sync ? "bar.sync" : "bar.arrive";
  const int n = run.pub.nthreads;
  const int all = (n + kWarpSize - 1) / kWarpSize * kWarpSize;
  if (id < 0 || id > 15) fail("%s %d: barrier id outside 0-15", what, id);
  if (count == kAllThreads) count = all;
  if (count <= 0 || count % kWarpSize != 0)
    fail("%s %d: thread count %d is not a positive multiple of 32", what, id, count);
  if (count > all)
    fail("%s %d: thread count %d exceeds the block's %d threads", what, id, count, all);
  BarCtx ctx{&run, id, count, me.pub.warp, std::min(kWarpSize, n - me.pub.warp * kWarpSize),
             sync};
  rendezvous(kWarpSize, what, id, count, nullptr, &bar_combine, &ctx, Ordering::none);
  if (sync && !me.bar_released) block_current();  // the combining lane of a held warp
}

}  // namespace
}  // namespace emu::detail

namespace emu {

using namespace detail;

bool in_kernel() { return g_thread != nullptr; }

Thread& current() {
  if (!g_thread) fail("emulated device function called outside a kernel");
  return g_thread->pub;
}

Block& current_block() { return *current().block; }

void fail(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::string msg = vformat(fmt, ap);
  va_end(ap);
  fail_msg(cudaErrorLaunchFailure, msg);
}

void fail_code(cudaError_t code, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::string msg = vformat(fmt, ap);
  va_end(ap);
  fail_msg(code, msg);
}

void collective(int group_size, const char* what, void* mine, CombineFn fn, void* ctx,
                Ordering ordering) {
  current();
  if (group_size != kWarpSize && group_size != kWarpgroupSize)
    fail("collective %s: group size %d is neither a warp nor a warpgroup", what, group_size);
  rendezvous(group_size, what, 0, 0, mine, fn, ctx, ordering);
}

int thread_idx() {
  const Thread& t = current();
  return t.tid % int(t.block->dim.x);
}
int block_idx_x() { return int(current_block().idx.x); }
int block_idx_y() { return int(current_block().idx.y); }
int block_idx_z() { return int(current_block().idx.z); }
int block_dim_x() { return int(current_block().dim.x); }
int grid_dim_x() { return int(current_block().grid.x); }
int grid_dim_y() { return int(current_block().grid.y); }
int grid_dim_z() { return int(current_block().grid.z); }
char* dynamic_smem() { return reinterpret_cast<char*>(current_block().smem); }

void bar_sync(int id, int count) {
  current();
  bar_op(id, count, true);
}

void bar_arrive(int id, int count) {
  current();
  bar_op(id, count, false);
}

void syncwarp() {
  current();
  rendezvous(kWarpSize, "bar.warp.sync", 0, 0, nullptr, [](void*, void* const*) {}, nullptr,
             Ordering::group);
}

namespace {

// A full-warp shuffle: lane l receives v of lane (butterfly ? l ^ operand : operand) mod 32.
uint32_t shuffle_u32(const char* what, bool butterfly, uint32_t v, int operand) {
  Thread& me = current();
  struct P {
    uint32_t v;
    int operand;
    uint32_t out;
  } p{v, operand, 0};
  const int members = std::min(kWarpSize, me.block->nthreads - me.warp * kWarpSize);
  auto combine = [what, butterfly, members](P* const* ps) {
    for (int l = 0; l < members; ++l) {
      const int src = (butterfly ? l ^ ps[l]->operand : ps[l]->operand) & (kWarpSize - 1);
      if (src >= members)
        fail("%s: lane %d reads lane %d, outside the warp's %d threads", what, l, src, members);
      ps[l]->out = ps[src]->v;
    }
  };
  warp_collective(what, p, combine);
  return p.out;
}

}  // namespace

uint32_t shfl_xor_u32(uint32_t v, int lane_mask) {
  return shuffle_u32("shfl.sync.bfly", true, v, lane_mask);
}

uint32_t shfl_idx_u32(uint32_t v, int src_lane) {
  return shuffle_u32("shfl.sync.idx", false, v, src_lane);
}

void trap() {
  current();
  fail("trap");
}

void device_printf(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::vprintf(fmt, ap);
  va_end(ap);
  std::fflush(stdout);
}

}  // namespace emu
