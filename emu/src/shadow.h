// The checked shared window of the emulated block: range and alignment checks, and the shadow of
// every 2-byte granule (last writer, readers, copies in flight) with its pending-copy, proxy-fence
// and race checks. Every shared access runs these, so the common paths are inline here; the rare
// ones (diagnostics, a second concurrent reader) are in shadow.cpp.
#pragma once

#include <algorithm>
#include <cstring>

#include "internal.h"

namespace emu::detail {

// The calling thread of a shared-memory operation.
inline ThreadState& smem_thread() {
  if (!tls_thread) fail("shared memory accessed outside a kernel");
  return *tls_thread;
}

inline bool inside(uint64_t a, uint64_t bytes, uint64_t lo, uint64_t hi) {
  return a >= lo && a + bytes <= hi && (bytes > 0 || a <= hi);
}

[[noreturn]] void out_of_range(const BlockRun& run, uint64_t addr, size_t bytes);

// Checks [addr, addr + bytes) against the dynamic and the static region.
inline void check_range(BlockRun& run, uint64_t addr, size_t bytes) {
  const uint64_t dyn_end = kDynamicWindowBase + run.pub.smem_size;
  const uint64_t st = run.pub.static_window_base;
  if (inside(addr, bytes, kDynamicWindowBase, dyn_end) ||
      (run.launch->static_used > 0 && inside(addr, bytes, st, st + run.launch->static_used))) {
    run.shadow.touch(uint32_t(addr), uint32_t(addr + bytes));
    return;
  }
  out_of_range(run, addr, bytes);
}

// Window address of a host pointer into the block's shared memory, range checked.
inline uint32_t window_offset(BlockRun& run, const void* p, size_t bytes) {
  const auto d = reinterpret_cast<uintptr_t>(p) - reinterpret_cast<uintptr_t>(run.pub.window);
  check_range(run, d, bytes);
  return uint32_t(d);
}

inline void check_align(uint64_t addr, size_t align, const char* what) {
  if (align > 1 && addr % align != 0)
    fail_code(cudaErrorMisalignedAddress, "%s of shared 0x%llx is not %zu-byte aligned", what,
              static_cast<unsigned long long>(addr), align);
}

inline uint32_t granule(uint32_t addr) { return (addr - kDynamicWindowBase) / kGranule; }
inline uint32_t granule_addr(uint32_t g) { return kDynamicWindowBase + g * kGranule; }

inline uint16_t writer(const Cell& c) { return c.w_tid & ~kPendingBit; }
inline bool pending(const Cell& c) { return (c.w_tid & kPendingBit) != 0; }
inline Access write_kind(const Cell& c) { return Access(c.w_seq >> 30); }
inline uint32_t write_seq(const Cell& c) { return c.w_seq & 0x3FFFFFFFu; }

// The thread whose copy in flight covers `addr` (for messages).
int pending_issuer(const BlockRun& run, uint32_t addr);

[[noreturn]] void race(uint32_t addr, const char* first, int first_tid, const char* second,
                       int second_tid);

inline uint32_t* read_vc(BlockRun& run, uint32_t handle) {
  return run.shadow.read_pool.data() + size_t(handle) * run.pub.nthreads;
}

// A second reader `tid` unordered with the cell's reader: both go into a read vector clock.
void add_unordered_reader(BlockRun& run, Cell& c, int tid, uint32_t clk);

inline void record_read(BlockRun& run, ThreadState& me, uint32_t addr, Cell& c,
                        const ClockView& row) {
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
  add_unordered_reader(run, c, tid, clk);
}

inline void record_write(BlockRun& run, ThreadState& me, uint32_t addr, Cell& c,
                         const ClockView& row, Access kind, uint32_t seq) {
  const int tid = me.pub.tid;
  const uint16_t w = writer(c);
  if (w != kNoThread && w != tid && row[w] < c.w_clk) race(addr, "write", w, "write", tid);
  if (c.r_tid == kSharedReaders) {
    const uint32_t* v = read_vc(run, c.r_clk);
    for (int u = 0; u < run.pub.nthreads; ++u)
      if (u != tid && v[u] > row[u]) race(addr, "read", u, "write", tid);
    run.shadow.read_free.push_back(c.r_clk);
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
inline bool all_equal(const Cell* cells, size_t n) {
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
  Cell* cells = run.shadow.cells + g0;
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

// A read of [addr, addr + bytes) by `me`: range, alignment, pending copies, proxy fences, races.
inline void check_read(ThreadState& me, uint32_t addr, size_t bytes, Access kind, size_t align) {
  BlockRun& run = *me.run;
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

// A write of [addr, addr + bytes) by `me`: range, alignment, pending copies, races.
inline void check_write(ThreadState& me, uint32_t addr, size_t bytes, Access kind, size_t align) {
  BlockRun& run = *me.run;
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

// A cp.async of 16 bytes to addr issued by `me`: its bytes are written and pending until it lands.
inline void note_copy_issued(ThreadState& me, uint32_t addr) {
  BlockRun& run = *me.run;
  const ClockView row = run.clock(me.pub.tid);
  for_each_cell(run, addr, 16, [&](uint32_t a, Cell& c) {
    if (pending(c))
      fail("cp.async to shared 0x%x while an earlier copy of thread %d to it is pending", a,
           pending_issuer(run, a));
    record_write(run, me, a, c, row, Access::cp_async_landed, 0);
    c.w_tid |= kPendingBit;
  });
}

// The copy of `me` to addr landed: written by its issuer, no longer pending.
inline void note_copy_landed(ThreadState& me, uint32_t addr) {
  BlockRun& run = *me.run;
  const ClockView row = run.clock(me.pub.tid);
  for_each_cell(run, addr, 16, [&](uint32_t a, Cell& c) {
    c.w_tid &= ~kPendingBit;
    record_write(run, me, a, c, row, Access::cp_async_landed, 0);
  });
}

}  // namespace emu::detail
