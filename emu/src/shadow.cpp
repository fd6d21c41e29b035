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
            run.static_used);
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

namespace {

// A read vector clock from the block's pool (a freed one first); false when the pool is at its cap.
// Taking a new one may move the pool's storage.
bool take_read_clock(BlockRun& run, uint32_t& handle) {
  Shadow& shadow = run.shadow;
  const size_t n = size_t(run.pub.nthreads);
  if (!shadow.read_free.empty()) {
    handle = shadow.read_free.back();
    shadow.read_free.pop_back();
    return true;
  }
  if (shadow.read_pool.size() / n >= shadow.read_pool_cap) return false;
  handle = uint32_t(shadow.read_pool.size() / n);
  shadow.read_pool.resize(shadow.read_pool.size() + n);
  return true;
}

}  // namespace

void add_unordered_reader(BlockRun& run, Cell& c, int tid, uint32_t clk) {
  const size_t n = size_t(run.pub.nthreads);
  uint32_t handle;
  if (!take_read_clock(run, handle)) {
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

void split_chunk(BlockRun& run, uint32_t chunk) {
  Cell& whole = run.shadow.chunks[chunk];
  Cell* cells = run.shadow.granules + size_t(chunk) * kGranulesPerChunk;
  std::fill(cells, cells + kGranulesPerChunk, whole);
  if (whole.r_tid == kSharedReaders)
    for (uint32_t g = 1; g < kGranulesPerChunk; ++g) copy_read_clock(run, cells[g]);
  whole.r_tid = kSplitChunk;
}

void copy_read_clock(BlockRun& run, Cell& c) {
  const size_t n = size_t(run.pub.nthreads);
  uint32_t handle;
  if (!take_read_clock(run, handle)) {
    // Pool exhausted: one of the readers stands for all (a race with the others may be missed).
    const uint32_t* from = read_vc(run, c.r_clk);
    int u = int(n) - 1;
    while (u > 0 && from[u] == 0) --u;
    c.r_tid = uint16_t(u);
    c.r_clk = from[u];
    return;
  }
  const uint32_t* from = read_vc(run, c.r_clk);
  std::copy(from, from + n, read_vc(run, handle));
  c.r_clk = handle;
}

void Shadow::clear() {
  if (touched_lo < touched_hi)
    std::fill(chunks + (touched_lo - kDynamicWindowBase) / kChunk,
              chunks + (touched_hi - 1 - kDynamicWindowBase) / kChunk + 1, kEmptyCell);
  touched_lo = UINT32_MAX;
  touched_hi = 0;
  read_pool.clear();
  read_free.clear();
}

}  // namespace emu::detail
