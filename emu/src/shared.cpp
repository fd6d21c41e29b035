// Shared memory of the emulated block: range and alignment checks, the per-granule shadow (pending
// copies, proxy fences, race detection with vector clocks), cp.async and static arrays.
#include <algorithm>
#include <cstring>

#include "emu/core.h"
#include "emu/device.h"
#include "emu/runtime.h"
#include "internal.h"

namespace emu::detail {
namespace {

constexpr size_t align_up(size_t v, size_t a) { return (v + a - 1) / a * a; }

struct Ctx {
  BlockRun& run;
  ThreadState& me;
};

Ctx ctx() {
  ThreadState* t = current_thread_state();
  if (!t) fail("shared memory accessed outside a kernel");
  return Ctx{*t->run, *t};
}

bool inside(uint64_t a, uint64_t bytes, uint64_t lo, uint64_t hi) {
  return a >= lo && a + bytes <= hi && (bytes > 0 || a <= hi);
}

// Checks [addr, addr + bytes) against the dynamic and the static region.
void check_range(BlockRun& run, uint64_t addr, size_t bytes) {
  const uint64_t dyn_end = kDynamicWindowBase + run.pub.smem_size;
  const uint64_t st = run.pub.static_window_base;
  if (inside(addr, bytes, kDynamicWindowBase, dyn_end) ||
      (run.launch->static_used > 0 && inside(addr, bytes, st, st + run.launch->static_used))) {
    run.touched_lo = std::min(run.touched_lo, uint32_t(addr));
    run.touched_hi = std::max(run.touched_hi, uint32_t(addr + bytes));
    return;
  }
  fail_code(cudaErrorIllegalAddress,
            "shared access of %zu bytes at 0x%llx outside the launched shared memory "
            "(dynamic 0x%x-0x%llx, static %zu bytes)",
            bytes, static_cast<unsigned long long>(addr), kDynamicWindowBase,
            static_cast<unsigned long long>(dyn_end), run.launch->static_used);
}

void check_align(uint64_t addr, size_t align, const char* what) {
  if (align > 1 && addr % align != 0)
    fail_code(cudaErrorMisalignedAddress, "%s of shared 0x%llx is not %zu-byte aligned", what,
              static_cast<unsigned long long>(addr), align);
}

uint32_t granule(uint32_t addr) { return (addr - kDynamicWindowBase) / kGranule; }
uint32_t granule_addr(uint32_t g) { return kDynamicWindowBase + g * kGranule; }

uint16_t writer(const Cell& c) { return c.w_tid & ~kPendingBit; }
bool pending(const Cell& c) { return (c.w_tid & kPendingBit) != 0; }
Access write_kind(const Cell& c) { return Access(c.w_seq >> 30); }
uint32_t write_seq(const Cell& c) { return c.w_seq & 0x3FFFFFFFu; }

// The thread whose copy in flight covers `addr` (for messages).
int pending_issuer(BlockRun& run, uint32_t addr) {
  auto covers = [addr](const Copy& c) { return addr >= c.dst && addr < c.dst + 16; };
  for (ThreadState* t : run.threads) {
    for (const Copy& c : t->uncommitted)
      if (covers(c)) return t->pub.tid;
    for (const auto& group : t->groups)
      for (const Copy& c : group)
        if (covers(c)) return t->pub.tid;
  }
  return -1;
}

[[noreturn]] void race(uint32_t addr, const char* first, int first_tid, const char* second,
                       int second_tid) {
  fail("data race on shared 0x%x: %s by thread %d and %s by thread %d are not ordered by a "
       "barrier",
       addr, first, first_tid, second, second_tid);
}

uint32_t* read_vc(BlockRun& run, uint32_t handle) {
  return run.read_pool.data() + size_t(handle) * run.pub.nthreads;
}

void record_read(BlockRun& run, ThreadState& me, uint32_t addr, Cell& c, const ClockView& row) {
  const int tid = me.pub.tid;
  const uint32_t clk = row[tid];
  const uint16_t w = writer(c);
  if (w != kNoThread && w != tid && row[w] < c.w_clk) race(addr, "write", w, "read", tid);
  if (c.r_tid == kSharedReaders) {
    read_vc(run, c.r_clk)[tid] = clk;
    return;
  }
  if (c.r_tid == kNoThread || c.r_tid == tid || row[c.r_tid] >= c.r_clk) {
    c.r_tid = uint16_t(tid);
    c.r_clk = clk;
    return;
  }
  // Two unordered readers: keep both in a read vector clock.
  const size_t n = size_t(run.pub.nthreads);
  uint32_t handle;
  if (!run.read_free.empty()) {
    handle = run.read_free.back();
    run.read_free.pop_back();
  } else if (run.read_pool.size() / n < run.read_pool_cap) {
    handle = uint32_t(run.read_pool.size() / n);
    run.read_pool.resize(run.read_pool.size() + n);
  } else {
    c.r_tid = uint16_t(tid);  // pool exhausted: keep the latest reader only
    c.r_clk = clk;
    return;
  }
  uint32_t* v = read_vc(run, handle);
  std::fill(v, v + n, 0u);
  v[c.r_tid] = c.r_clk;
  v[tid] = clk;
  c.r_tid = kSharedReaders;
  c.r_clk = handle;
}

void record_write(BlockRun& run, ThreadState& me, uint32_t addr, Cell& c, const ClockView& row,
                  Access kind, uint32_t seq) {
  const int tid = me.pub.tid;
  const uint16_t w = writer(c);
  if (w != kNoThread && w != tid && row[w] < c.w_clk) race(addr, "write", w, "write", tid);
  if (c.r_tid == kSharedReaders) {
    const uint32_t* v = read_vc(run, c.r_clk);
    for (int u = 0; u < run.pub.nthreads; ++u)
      if (u != tid && v[u] > row[u]) race(addr, "read", u, "write", tid);
    run.read_free.push_back(c.r_clk);
  } else if (c.r_tid != kNoThread && c.r_tid != tid && row[c.r_tid] < c.r_clk) {
    race(addr, "read", c.r_tid, "write", tid);
  }
  c.r_tid = kNoThread;
  c.r_clk = 0;
  c.w_tid = uint16_t(tid) | (c.w_tid & kPendingBit);
  c.w_clk = row[tid];
  c.w_seq = (uint32_t(kind) << 30) | (seq & 0x3FFFFFFFu);
}

// True if cells[1, n) hold the same shadow as cells[0] (branch-free, so it vectorises).
bool all_equal(const Cell* cells, size_t n) {
  uint64_t w[2];
  std::memcpy(w, &cells[0], sizeof w);
  uint64_t diff = 0;
  for (size_t i = 1; i < n; ++i) {
    uint64_t v[2];
    std::memcpy(v, &cells[i], sizeof v);
    diff |= (v[0] ^ w[0]) | (v[1] ^ w[1]);
  }
  return diff == 0;
}

// Applies `update` to the cells of the granules covering [addr, addr + bytes). A range whose
// granules share one shadow (the common case: written by one store or copy) is checked once and
// the result copied; a read vector clock is never shared between granules.
template <class F>
void for_each_cell(BlockRun& run, uint32_t addr, size_t bytes, F&& update) {
  if (bytes == 0) return;
  const uint32_t g0 = granule(addr), g1 = granule(uint32_t(addr + bytes - 1)) + 1;
  Cell* cells = run.shadow + g0;
  const uint32_t n = g1 - g0;
  if (cells[0].r_tid != kSharedReaders && all_equal(cells, n)) {
    const Cell before = cells[0];
    update(granule_addr(g0), cells[0]);
    if (cells[0].r_tid != kSharedReaders) {
      if (std::memcmp(&before, &cells[0], sizeof(Cell)) != 0)
        std::fill(cells + 1, cells + n, cells[0]);
      return;
    }
    for (uint32_t i = 1; i < n; ++i) update(granule_addr(g0 + i), cells[i]);
    return;
  }
  for (uint32_t i = 0; i < n; ++i) update(granule_addr(g0 + i), cells[i]);
}

void land(BlockRun& run, ThreadState& me, const Copy& copy) {
  std::byte* dst = run.pub.window + copy.dst;
  if (copy.src_bytes > 0) std::memcpy(dst, copy.src, size_t(copy.src_bytes));
  std::memset(dst + copy.src_bytes, 0, size_t(16 - copy.src_bytes));
  const ClockView row = run.clock(me.pub.tid);
  for_each_cell(run, copy.dst, 16, [&](uint32_t a, Cell& c) {
    c.w_tid &= ~kPendingBit;
    record_write(run, me, a, c, row, Access::cp_async_landed, 0);
  });
}

}  // namespace

Cell empty_cell() {
  Cell empty{};
  empty.w_tid = kNoThread;
  empty.r_tid = kNoThread;
  return empty;
}

void shadow_reset(BlockRun& run) {
  if (run.touched_lo < run.touched_hi)
    std::fill(run.shadow + granule(run.touched_lo), run.shadow + granule(run.touched_hi - 1) + 1,
              empty_cell());
  run.touched_lo = UINT32_MAX;
  run.touched_hi = 0;
  run.read_pool.clear();
  run.read_free.clear();
}

}  // namespace emu::detail

namespace emu {

using namespace detail;

uint32_t window_addr(const void* p, size_t bytes) {
  const Ctx x = ctx();
  BlockRun& run = x.run;
  const auto d = reinterpret_cast<uintptr_t>(p) - reinterpret_cast<uintptr_t>(run.pub.window);
  check_range(run, d, bytes);
  return uint32_t(d);
}

std::byte* window_ptr(uint32_t addr, size_t bytes) {
  const Ctx x = ctx();
  BlockRun& run = x.run;
  check_range(run, addr, bytes);
  return run.pub.window + addr;
}

void smem_check_read(uint32_t addr, size_t bytes, Access kind, size_t align) {
  const Ctx x = ctx();
  BlockRun& run = x.run;
  ThreadState& me = x.me;
  check_range(run, addr, bytes);
  check_align(addr, align, kind == Access::async_proxy ? "async-proxy read" : "read");
  const ClockView row = run.clock(me.pub.tid);
  for_each_cell(run, addr, bytes, [&](uint32_t a, Cell& c) {
    if (pending(c))
      fail("read of shared 0x%x covered by a pending cp.async of thread %d (not yet retired by "
           "its wait)",
           a, pending_issuer(run, a));
    const uint16_t w = writer(c);
    if (kind == Access::async_proxy && w != kNoThread &&
        (write_kind(c) == Access::generic || write_kind(c) == Access::stmatrix) &&
        write_seq(c) > (run.threads[w]->fence_seq & 0x3FFFFFFFu))
      fail("async-proxy read of shared 0x%x written by thread %d with an ordinary store not "
           "followed by fence.proxy.async.shared::cta",
           a, w);
    record_read(run, me, a, c, row);
  });
}

void smem_note_write(uint32_t addr, size_t bytes, Access kind, size_t align) {
  const Ctx x = ctx();
  BlockRun& run = x.run;
  ThreadState& me = x.me;
  check_range(run, addr, bytes);
  check_align(addr, align, "write");
  const ClockView row = run.clock(me.pub.tid);
  const uint32_t seq = ++me.write_seq;
  for_each_cell(run, addr, bytes, [&](uint32_t a, Cell& c) {
    if (pending(c))
      fail("store to shared 0x%x covered by a pending cp.async of thread %d", a,
           pending_issuer(run, a));
    record_write(run, me, a, c, row, kind, seq);
  });
}

void smem_poison(uint32_t addr, size_t bytes) {
  const Ctx x = ctx();
  BlockRun& run = x.run;
  check_range(run, addr, bytes);
  std::memset(run.pub.window + addr, 0xFF, bytes);
}

std::byte* static_smem(const void* key, size_t bytes, size_t align) {
  const Ctx x = ctx();
  BlockRun& run = x.run;
  LaunchState& L = *run.launch;
  auto it = L.static_arrays.find(key);
  if (it == L.static_arrays.end()) {
    const size_t off = align_up(L.static_used, std::max<size_t>(align, 16));
    if (off + bytes > size_t(kMaxStaticSmem))
      fail("static shared arrays need %zu bytes, more than the %d allowed", off + bytes,
           kMaxStaticSmem);
    if (L.dynamic_smem + off + bytes > size_t(232448))
      fail("static (%zu) plus dynamic (%zu) shared memory exceed 232448 bytes", off + bytes,
           L.dynamic_smem);
    it = L.static_arrays.emplace(key, std::make_pair(uint32_t(off), bytes)).first;
    L.static_used = off + bytes;
    run.pub.static_size = L.static_used;
  }
  return run.pub.window + L.static_base + it->second.first;
}

void ld_shared(const void* p, void* out, size_t bytes) {
  const uint32_t addr = window_addr(p, bytes);
  smem_check_read(addr, bytes, Access::generic, bytes);
  std::memcpy(out, current_block().window + addr, bytes);
}

void st_shared(void* p, const void* in, size_t bytes) {
  const uint32_t addr = window_addr(p, bytes);
  smem_note_write(addr, bytes, Access::generic, bytes);
  std::memcpy(current_block().window + addr, in, bytes);
}

void cp_async_16(void* smem_dst, const void* gmem_src, int src_bytes) {
  const Ctx x = ctx();
  BlockRun& run = x.run;
  ThreadState& me = x.me;
  const auto d =
      reinterpret_cast<uintptr_t>(smem_dst) - reinterpret_cast<uintptr_t>(run.pub.window);
  check_range(run, d, 16);
  const auto addr = uint32_t(d);
  check_align(addr, 16, "cp.async destination");
  if (reinterpret_cast<uintptr_t>(gmem_src) % 16 != 0)
    fail_code(cudaErrorMisalignedAddress, "cp.async source %p is not 16-byte aligned", gmem_src);
  if (src_bytes < 0 || src_bytes > 16)
    fail("cp.async source size %d outside 0-16", src_bytes);
  const ClockView row = run.clock(me.pub.tid);
  for_each_cell(run, addr, 16, [&](uint32_t a, Cell& c) {
    if (pending(c))
      fail("cp.async to shared 0x%x while an earlier copy of thread %d to it is pending", a,
           pending_issuer(run, a));
    record_write(run, me, a, c, row, Access::cp_async_landed, 0);
    c.w_tid |= kPendingBit;
  });
  std::memset(run.pub.window + addr, 0xFF, 16);  // destination undefined until the wait
  me.uncommitted.push_back(Copy{addr, static_cast<const std::byte*>(gmem_src), src_bytes});
  note_global_read(size_t(src_bytes));
}

void cp_async_commit() {
  const Ctx x = ctx();
  ThreadState& me = x.me;
  me.groups.push_back(std::move(me.uncommitted));
  me.uncommitted.clear();
}

void cp_async_wait(int n) {
  const Ctx x = ctx();
  BlockRun& run = x.run;
  ThreadState& me = x.me;
  if (n < 0) fail("cp.async.wait_group %d: negative group count", n);
  while (me.groups.size() > size_t(n)) {
    for (const Copy& copy : me.groups.front()) land(run, me, copy);
    me.groups.pop_front();
  }
}

void cp_async_wait_all() {
  cp_async_commit();
  cp_async_wait(0);
}

void fence_proxy_async_shared() {
  const Ctx x = ctx();
  ThreadState& me = x.me;
  me.fence_seq = me.write_seq;
}

}  // namespace emu
