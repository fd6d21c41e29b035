// Block execution: fibers scheduled round-robin, deadlock and fault diagnostics, and the per-block
// reset of the block's and its threads' state.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>

#include "internal.h"

namespace emu::detail {

constinit thread_local ThreadState* tls_thread = nullptr;

namespace {

thread_local BlockRun* g_run = nullptr;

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
  t->status = Done{};
  t->fiber.yield(true);
}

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
    report(cudaErrorLaunchFailure, what + where(run, &t));
    run.aborted = true;
    t.status = Done{};  // abandoned: its frames are never unwound
  }
}

// Unwinds every started fiber of an aborted block (its blocking call throws Abort).
void unwind(BlockRun& run) {
  for (ThreadState* t : run.threads) {
    if (std::holds_alternative<Done>(t->status)) continue;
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
    const BarrierRound& round = *run.bar_rounds[bar->id];
    std::snprintf(buf, sizeof buf, "wait in bar.sync %d (round of %d threads, %d arrived)",
                  bar->id, round.count, round.arrived);
    return buf;
  }
  const auto& wait = std::get<InRendezvous>(t.status);
  const Slot& s = *wait.slot;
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

void fail_msg(cudaError_t code, const std::string& msg) {
  BlockRun* run = g_run;
  if (!run) {
    std::fprintf(stderr, "emu: %s (outside a kernel)\n", msg.c_str());
    std::fflush(stderr);
    std::abort();
  }
  report(code, msg + where(*run, tls_thread));
  run->aborted = true;
  throw Abort{};
}

void run_block(BlockRun& run) {
  g_run = &run;
  const int n = run.pub.nthreads;
  for (;;) {
    bool progressed = false, live = false;
    for (int t = 0; t < n && !run.aborted; ++t) {
      ThreadState& ts = *run.threads[t];
      if (std::holds_alternative<Done>(ts.status)) continue;
      live = true;
      if (blocked(ts.status)) continue;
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

void BlockRun::begin_block(dim3 idx) {
  pub.idx = idx;
  std::memset(pub.window + kDynamicWindowBase, 0xFF, launch->window_size - kDynamicWindowBase);
  std::fill(vc.begin(), vc.end(), 0u);
  for (int t = 0; t < pub.nthreads; ++t) {
    threads[t]->reset(t, *this);
    own[t] = 1;
  }
  for (auto& round : bar_rounds) round.reset();
  for (auto& s : warp_slots) s = Slot{};
  for (auto& s : group_slots) s = Slot{};
  std::fill(lanes_in_group_op.begin(), lanes_in_group_op.end(), 0);
}

void BlockRun::end_block() {
  shadow.clear();
  pub.extensions.clear();
}

}  // namespace emu::detail
