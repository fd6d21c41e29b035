// Named barriers and the warp barrier (bar.sync, bar.arrive, bar.warp.sync): each warp's arrival is
// a warp rendezvous whose combine joins the barrier's open round; a complete round releases the
// warps waiting in bar.sync of it.
#include <algorithm>
#include <bit>
#include <optional>

#include "emu/core.h"
#include "emu/device.h"
#include "internal.h"

namespace emu {
namespace detail {
namespace {

struct BarCtx {
  BlockRun* run;
  int id, count, warp, members, tid;
  bool sync;
  bool held = false;  // set by the combine: the combining thread waits for the round
};

// The arrival of one warp, in its rendezvous: joins the open round of the barrier (or opens it)
// and, when the round is complete, releases every warp waiting in bar.sync of it.
void bar_combine(void* c, void* const*) {
  auto& x = *static_cast<BarCtx*>(c);
  BlockRun& run = *x.run;
  std::optional<BarrierRound>& round = run.bar_rounds[x.id];
  const int n = run.pub.nthreads;
  if (!round) {
    uint32_t* vc = run.bar_vc.get() + size_t(x.id) * n;
    std::fill(vc, vc + n, 0u);
    round = BarrierRound{x.count, 0, 0, 0, vc};
  } else if (round->count != x.count) {
    fail("barrier %d: warp %d arrives with thread count %d but the open round counts %d", x.id,
         x.warp, x.count, round->count);
  }
  // The hardware counts arrivals, not warps: a warp's second arrival would stand for a warp still
  // missing and, were it the last, complete the round without that warp.
  const uint32_t bit = 1u << x.warp;
  if (round->warps_arrived & bit) {
    if (round->arrived + kWarpSize >= round->count) {
      const int warps = std::popcount(round->warps_arrived);
      fail("barrier %d: warp %d arrived twice in one round, completing it with the arrivals of %d "
           "warp%s where its count of %d threads needs %d (%d of %d threads arrived)",
           x.id, x.warp, warps, warps == 1 ? "" : "s", round->count, round->count / kWarpSize,
           round->arrived, round->count);
    }
    fail("barrier %d: warp %d arrived twice in one round (%d of %d threads arrived)", x.id, x.warp,
         round->arrived, round->count);
  }
  round->warps_arrived |= bit;
  const int first = x.warp * kWarpSize;
  vc_join(run, round->vc, run.warp_clock(x.warp));
  for (int t = first; t < first + x.members; ++t) {
    round->vc[t] = std::max(round->vc[t], run.own[t]);
    ++run.own[t];
  }
  if (x.sync) round->warps_waiting |= bit;
  round->arrived += kWarpSize;
  if (round->arrived < round->count) {
    // The warp's lanes go on waiting for the round instead of resuming only to block again.
    if (x.sync) {
      for (int t = first; t < first + x.members; ++t)
        if (t != x.tid) run.threads[t]->status = InBarrier{x.id};
      x.held = true;
    }
    return;
  }
  for (uint32_t waiting = round->warps_waiting; waiting != 0; waiting &= waiting - 1) {
    const int w = std::countr_zero(waiting);
    vc_join(run, run.warp_clock(w), round->vc);
    for (int t = w * kWarpSize; t < std::min(n, (w + 1) * kWarpSize); ++t)
      make_runnable(*run.threads[t]);
  }
  round.reset();
}

// bar.sync (sync) or bar.arrive of the calling thread.
void bar_op(int id, int count, bool sync) {
  ThreadState& me = current_state();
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
  const int members = std::min(kWarpSize, n - me.pub.warp * kWarpSize);
  BarCtx ctx{&run, id, count, me.pub.warp, members, me.pub.tid, sync};
  const bool completed = rendezvous(me, kWarpSize, sync ? CollectiveOp::bar_sync : CollectiveOp::bar_arrive,
                                    id, count, nullptr, &bar_combine, &ctx, Ordering::none);
  if (ctx.held) block_current(InBarrier{id});
  else if (completed) yield_if_exploring();
}

}  // namespace
}  // namespace detail

void bar_sync(int id, int count) { detail::bar_op(id, count, true); }

void bar_arrive(int id, int count) { detail::bar_op(id, count, false); }

void syncwarp() {
  collective(kWarpSize, CollectiveOp::bar_warp_sync, nullptr, [](void*, void* const*) {},
             nullptr, Ordering::group);
}

}  // namespace emu
