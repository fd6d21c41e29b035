// Emulator core: the calling thread and block, diagnostics, and the warp / warpgroup rendezvous
// that collectives and the named barriers (barrier.cpp) are built on.
#include "emu/core.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <iterator>

#include "internal.h"

namespace emu::detail {

namespace {

// Output is cut to 1023 characters plus the terminator, so a long diagnostic loses its tail rather
// than overrunning the buffer.
std::string vformat(const char* fmt, va_list ap) {
  char buf[1024];
  std::vsnprintf(buf, sizeof buf, fmt, ap);
  return buf;
}

}  // namespace

ThreadState& current_state() {
  if (!tls_thread) fail("emulated device function called outside a kernel");
  return *tls_thread;
}

// Each member stores its payload pointer in the shared slot and blocks; the last to arrive runs
// `fn` over all payloads, releases the others and alone returns true. `mine` must therefore stay
// valid until the combine has run.
bool rendezvous(ThreadState& me, int group_size, CollectiveOp op, int a, int b, void* mine,
                CombineFn fn, void* ctx, Ordering ordering) {
  BlockRun& run = *me.run;
  const int n = run.pub.nthreads;
  const int warp = me.pub.warp;
  int first, members, index;
  Slot* slot;
  if (group_size == kWarpSize) {
    first = warp * kWarpSize;
    // The block's last warp may be partial: with 32-lane warps and 40 threads, warp 1 starts at 32
    // and has min(32, 8) = 8 members.
    members = std::min(kWarpSize, n - first);
    index = me.pub.lane;
    slot = &run.warp_slots[warp];
    // A warp's lanes may not be split between a warp and a warpgroup operation, as neither could
    // then complete. This branch and the other each check for the opposite kind.
    if (run.lanes_in_group_op[warp] > 0)
      fail("divergence: %s in warp %d while other lanes of the warp wait in %s",
           collective_name(op), warp,
           collective_name(run.group_slots[me.pub.tid / kWarpgroupSize].op));
  } else {
    const int group = me.pub.tid / kWarpgroupSize;
    first = group * kWarpgroupSize;
    if (first + kWarpgroupSize > n)
      fail("%s needs a whole warpgroup but the block has %d threads", collective_name(op), n);
    members = kWarpgroupSize;
    index = me.pub.tid - first;
    slot = &run.group_slots[group];
    if (run.warp_slots[warp].arrived > 0)
      fail("divergence: %s in warp %d while other lanes of the warp wait in %s",
           collective_name(op), warp, collective_name(run.warp_slots[warp].op));
  }
  // The first arrival fixes the operation and its operands; later arrivals must match all three.
  if (slot->arrived == 0) {
    slot->op = op;
    slot->a = a;
    slot->b = b;
  } else if (slot->op != op || slot->a != a || slot->b != b) {
    if (is_bar(op) && is_bar(slot->op))
      fail("divergence: %s %d, %d while other lanes of warp %d wait in %s %d, %d",
           collective_name(op), a, b, warp, collective_name(slot->op), slot->a, slot->b);
    fail("divergence: %s while other threads of the %s wait in %s", collective_name(op),
         group_size == kWarpSize ? "warp" : "warpgroup", collective_name(slot->op));
  }
  slot->payloads[index] = mine;
  ++slot->arrived;
  if (group_size == kWarpgroupSize) ++run.lanes_in_group_op[warp];
  // Whoever is not last waits here and returns false once released, with the combine already done.
  if (slot->arrived < members) {
    block_current(InRendezvous{slot, group_size});
    return false;
  }
  const int first_warp = first / kWarpSize, last_warp = (first + members - 1) / kWarpSize;
  const int me_tid = me.pub.tid;
  uint32_t* mine_vc = run.warp_clock(warp);
  if (ordering != Ordering::none) {
    // The joined clock is needed only while `fn` runs, so the warp's own clock is kept aside to be
    // put back.
    if (ordering == Ordering::combine)  // the combining warp's clocks come back after the combine
      run.saved_clock.assign(mine_vc, mine_vc + n);
    for (int w = first_warp; w <= last_warp; ++w)
      if (w != warp) vc_join(run, mine_vc, run.warp_clock(w));
    // Adds each member's own current count, so what the members did before arriving is ordered
    // before the combine.
    for (int t = first; t < first + members; ++t) mine_vc[t] = std::max(mine_vc[t], run.own[t]);
    // With group ordering every warp leaves with the same joined clock, which orders each member
    // after all the others.
    if (ordering == Ordering::group)
      for (int w = first_warp; w <= last_warp; ++w)
        if (w != warp) std::memcpy(run.warp_clock(w), mine_vc, sizeof(uint32_t) * n);
  }
  fn(ctx, slot->payloads);
  for (int w = first_warp; w <= last_warp; ++w) ++run.warp_epoch[w];
  if (ordering == Ordering::combine) {
    std::memcpy(mine_vc, run.saved_clock.data(), sizeof(uint32_t) * n);
    // The members learn only of the combining thread's count, so they are ordered after the
    // combine but not after one another.
    for (int w = first_warp; w <= last_warp; ++w)
      run.warp_clock(w)[me_tid] = std::max(run.warp_clock(w)[me_tid], run.own[me_tid]);
    // Advancing the count keeps this thread's later accesses from looking covered by the clocks
    // just handed out.
    ++run.own[me_tid];
  }
  slot->arrived = 0;
  if (group_size == kWarpgroupSize)
    for (int w = first_warp; w <= last_warp; ++w) run.lanes_in_group_op[w] = 0;
  // Members the combine moved on to another wait (a bar.sync round still open) stay blocked.
  for (int t = first; t < first + members; ++t) {
    if (ordering == Ordering::group) ++run.own[t];
    ThreadState& member = *run.threads[t];
    // The combining thread never blocked, so its own status is left alone.
    if (t != me_tid && std::holds_alternative<InRendezvous>(member.status))
      member.status = Runnable{};
  }
  return true;
}

}  // namespace emu::detail

namespace emu {

using namespace detail;

Thread& current() { return current_state().pub; }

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

const char* collective_name(CollectiveOp op) {
  static constexpr const char* kNames[] = {
      "bar.sync",       "bar.arrive",  "bar.warp.sync",    "shfl.sync.bfly",
      "shfl.sync.idx",  "stmatrix.x4", "wgmma.wait_group", "vote.sync.all",
  };
  // This checks only the number of names; their order must be kept in step with the enum by hand.
  static_assert(std::size(kNames) == size_t(CollectiveOp::vote_all) + 1,
                "a name for every CollectiveOp, in its order");
  return kNames[size_t(op)];
}

void collective(int group_size, CollectiveOp op, void* mine, CombineFn fn, void* ctx,
                Ordering ordering) {
  ThreadState& me = current_state();
  if (group_size != kWarpSize && group_size != kWarpgroupSize)
    fail("collective %s: group size %d is neither a warp nor a warpgroup", collective_name(op),
         group_size);
  // Only the last arrival yields here, since the others already gave up control while waiting.
  if (rendezvous(me, group_size, op, 0, 0, mine, fn, ctx, ordering)) yield_if_exploring();
}

}  // namespace emu
