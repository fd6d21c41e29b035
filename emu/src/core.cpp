// Emulator core: the calling thread and block, diagnostics, the warp / warpgroup rendezvous and the
// named barriers built on it, the checked shared window (range, alignment, shadow) with its static
// arrays, and the global traffic counters.
#include "emu/core.h"

#include <algorithm>
#include <bit>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <iterator>

#include "emu/device.h"
#include "emu/runtime.h"
#include "shadow.h"

namespace emu::detail {

std::atomic<uint64_t> global_read_bytes{0}, global_write_bytes{0};

namespace {

constexpr size_t align_up(size_t v, size_t a) { return (v + a - 1) / a * a; }

std::string vformat(const char* fmt, va_list ap) {
  char buf[1024];
  std::vsnprintf(buf, sizeof buf, fmt, ap);
  return buf;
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

ThreadState& current_state() {
  if (!tls_thread) fail("emulated device function called outside a kernel");
  return *tls_thread;
}

// The rendezvous behind collective() and the barriers; a and b are operands every member must
// pass alike.
void rendezvous(ThreadState& me, int group_size, CollectiveOp op, int a, int b, void* mine,
                CombineFn fn, void* ctx, Ordering ordering) {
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
  if (slot->arrived < members) {
    block_current(InRendezvous{slot, group_size});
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
  for (int w = first_warp; w <= last_warp; ++w) ++run.warp_epoch[w];
  if (ordering == Ordering::combine) {
    std::memcpy(mine_vc, run.saved_clock.data(), sizeof(uint32_t) * n);
    for (int w = first_warp; w <= last_warp; ++w)
      run.warp_clock(w)[me_tid] = std::max(run.warp_clock(w)[me_tid], run.own[me_tid]);
    ++run.own[me_tid];
  }
  slot->arrived = 0;
  if (group_size == kWarpgroupSize)
    for (int w = first_warp; w <= last_warp; ++w) run.lanes_in_group_op[w] = 0;
  // Members the combine moved on to another wait (a bar.sync round still open) stay blocked.
  for (int t = first; t < first + members; ++t) {
    if (ordering == Ordering::group) ++run.own[t];
    ThreadState& member = *run.threads[t];
    if (t != me_tid && std::holds_alternative<InRendezvous>(member.status))
      member.status = Runnable{};
  }
}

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
  const uint32_t bit = 1u << x.warp;
  if (round->warps_arrived & bit)
    fail("barrier %d: warp %d arrived twice in one round (%d of %d threads arrived)", x.id, x.warp,
         round->arrived, round->count);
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

}  // namespace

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
  rendezvous(me, kWarpSize, sync ? CollectiveOp::bar_sync : CollectiveOp::bar_arrive, id, count,
             nullptr, &bar_combine, &ctx, Ordering::none);
  if (ctx.held) block_current(InBarrier{id});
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
  rendezvous(me, group_size, op, 0, 0, mine, fn, ctx, ordering);
}

uint32_t window_addr(const void* p, size_t bytes) {
  return window_offset(*smem_thread().run, p, bytes);
}

std::byte* window_ptr(uint32_t addr, size_t bytes) {
  BlockRun& run = *smem_thread().run;
  check_range(run, addr, bytes);
  return run.pub.window + addr;
}

void smem_check_read(uint32_t addr, size_t bytes, Access kind, size_t align) {
  check_read(smem_thread(), addr, bytes, kind, align);
}

void smem_note_write(uint32_t addr, size_t bytes, Access kind, size_t align) {
  check_write(smem_thread(), addr, bytes, kind, align);
}

std::byte* static_smem(const void* key, size_t bytes, size_t align) {
  BlockRun& run = *smem_thread().run;
  LaunchState& L = *run.launch;
  auto it = L.static_arrays.find(key);
  if (it == L.static_arrays.end()) {
    const size_t off = align_up(L.static_used, std::max<size_t>(align, 16));
    if (off + bytes > size_t(kMaxStaticSmem))
      fail("static shared arrays need %zu bytes, more than the %d allowed", off + bytes,
           kMaxStaticSmem);
    if (L.dynamic_smem + off + bytes > size_t(kMaxDynamicSmemPerBlock))
      fail("static (%zu) plus dynamic (%zu) shared memory exceed %d bytes", off + bytes,
           L.dynamic_smem, kMaxDynamicSmemPerBlock);
    it = L.static_arrays.emplace(key, std::make_pair(uint32_t(off), bytes)).first;
    L.static_used = off + bytes;
  }
  return run.pub.window + run.pub.static_window_base + it->second.first;
}

void note_global_read(size_t bytes) {
  global_read_bytes.fetch_add(bytes, std::memory_order_relaxed);
}

void note_global_write(size_t bytes) {
  global_write_bytes.fetch_add(bytes, std::memory_order_relaxed);
}

}  // namespace emu
