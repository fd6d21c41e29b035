// The rare paths of the shared-memory shadow: its diagnostics, read vector clocks for unordered
// readers, and the reset after a block.
#include "shadow.h"

namespace emu::detail {

void out_of_range(const BlockRun& run, uint64_t addr, size_t bytes) {
  fail_code(cudaErrorIllegalAddress,
            "shared access of %zu bytes at 0x%llx outside the launched shared memory "
            "(dynamic 0x%x-0x%llx, static %zu bytes)",
            bytes, static_cast<unsigned long long>(addr), kDynamicWindowBase,
            static_cast<unsigned long long>(kDynamicWindowBase + run.pub.smem_size),
            run.launch->static_used);
}

int pending_issuer(const BlockRun& run, uint32_t addr) {
  auto covers = [addr](const Copy& c) { return addr >= c.dst && addr < c.dst + 16; };
  for (const ThreadState* t : run.threads) {
    for (const Copy& c : t->uncommitted)
      if (covers(c)) return t->pub.tid;
    for (const auto& group : t->groups)
      for (const Copy& c : group)
        if (covers(c)) return t->pub.tid;
  }
  return -1;
}

void race(uint32_t addr, const char* first, int first_tid, const char* second, int second_tid) {
  fail("data race on shared 0x%x: %s by thread %d and %s by thread %d are not ordered by a "
       "barrier",
       addr, first, first_tid, second, second_tid);
}

void add_unordered_reader(BlockRun& run, Cell& c, int tid, uint32_t clk) {
  Shadow& shadow = run.shadow;
  const size_t n = size_t(run.pub.nthreads);
  uint32_t handle;
  if (!shadow.read_free.empty()) {
    handle = shadow.read_free.back();
    shadow.read_free.pop_back();
  } else if (shadow.read_pool.size() / n < shadow.read_pool_cap) {
    handle = uint32_t(shadow.read_pool.size() / n);
    shadow.read_pool.resize(shadow.read_pool.size() + n);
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

void Shadow::clear() {
  if (touched_lo < touched_hi)
    std::fill(cells + granule(touched_lo), cells + granule(touched_hi - 1) + 1, kEmptyCell);
  touched_lo = UINT32_MAX;
  touched_hi = 0;
  read_pool.clear();
  read_free.clear();
}

}  // namespace emu::detail
