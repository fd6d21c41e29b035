#include "emu/wgmma.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <memory>
#include <utility>
#include <vector>

#include "emu/core.h"

namespace emu {
namespace {

using gmma::Elem;
using gmma::Major;

using Ranges = std::vector<std::pair<uint32_t, uint32_t>>;  // [begin, end) window addresses

const char* elem_name(Elem e) { return e == Elem::bf16 ? "bf16" : "f16"; }

struct Op {
  int n = 0;  // 64 (SS) or 256 (RS)
  bool rs = false;
  Elem elem = Elem::bf16;
  uint64_t desc_a = 0, desc_b = 0;
  bool scale_d = false;
  int first_thread = 0;  // block thread index of the first issuer
  // Operand element bits snapshot at issue, indexed [mn * 16 + k].
  std::vector<uint16_t> a_bits, b_bits;
  // Per thread in the warpgroup.
  float* d[kWarpgroupSize] = {};
  const uint32_t* a_ptr[kWarpgroupSize] = {};
  uint32_t a_val[kWarpgroupSize][4] = {};
  int chain_from[kWarpgroupSize];        // op whose result is this thread's C, or -1
  bool superseded[kWarpgroupSize] = {};  // a later pending wgmma targets the same registers
  std::vector<float> c;                  // captured C, [t * nregs + i]
  std::vector<float> result;             // 64 x n, once retired

  int nregs() const { return n / 2; }
  const char* name() const { return rs ? "m64n256k16 (RS)" : "m64n64k16 (SS)"; }
};

// accum_index(n)[t * n / 2 + i]: element row * n + col of accumulator register i of thread t.
const std::vector<int>& accum_index(int n) {
  auto make = [](int n) {
    std::vector<int> index(size_t(kWarpgroupSize * n / 2));
    for (int t = 0; t < kWarpgroupSize; ++t)
      for (int i = 0; i < n / 2; ++i) {
        const auto [row, col] = gmma::accum_coord(t, i);
        index[size_t(t * n / 2 + i)] = row * n + col;
      }
    return index;
  };
  static const std::vector<int> n64 = make(64), n256 = make(256);
  return n == 64 ? n64 : n256;
}

struct ThreadMma {
  bool fenced = false;
  int issued = 0;               // wgmmas issued, counted from the block start
  std::vector<int> group_ends;  // issue count at each commit, for groups not yet retired
};

struct Warpgroup {
  std::vector<std::unique_ptr<Op>> ops;  // ops[i] is wgmma number base + i
  int base = 0;                          // wgmmas retired
  // Shared bytes read by wgmmas issued but not yet committed by any thread. The first commit of a
  // group checks them: a point inside every one of its wgmmas' windows, and their snapshots
  // catch later changes up to the wait.
  Ranges unchecked_reads;
  int checked = 0;  // wgmmas whose reads were checked
  ThreadMma th[kWarpgroupSize];
  Op& op(int k) { return *ops[size_t(k - base)]; }
};

struct MmaState : BlockExtension {
  std::vector<Warpgroup> wg;

  void on_block_exit() override {
    for (size_t w = 0; w < wg.size(); ++w)
      for (int t = 0; t < kWarpgroupSize; ++t)
        if (wg[w].th[t].issued > wg[w].base)
          fail("thread %d ended with %d wgmma(s) pending (no wgmma.wait_group retired them)",
               int(w) * kWarpgroupSize + t, wg[w].th[t].issued - wg[w].base);
  }
};

struct Caller {
  int tid;  // block thread index
  int t;    // thread in warpgroup
  Warpgroup* wg;
};

Caller caller(const char* what) {
  Thread& th = current();
  const int full = th.block->nthreads / kWarpgroupSize;
  if (th.tid / kWarpgroupSize >= full)
    fail("%s by thread %d outside a complete warpgroup (block of %d threads)", what, th.tid,
         th.block->nthreads);
  auto& st = block_state<MmaState>();
  if (st.wg.empty()) st.wg.resize(size_t(full));
  return {th.tid, th.tid % kWarpgroupSize, &st.wg[size_t(th.tid / kWarpgroupSize)]};
}

// Snapshot of the elements of one operand, [mn * 16 + k]. With `read` the byte ranges it reads are
// appended, in the largest pieces the swizzle keeps contiguous (the two chunks of a K-major row
// slice usually pair up; an MN-major row is a whole 128-byte row).
void gather(const gmma::SmemDesc& d, Major major, int extent, Ranges* read, uint16_t* out) {
  auto copy = [&](uint32_t addr, uint16_t* dst, int step) {
    const std::byte* p = window_ptr(addr, 16);
    uint16_t v[8];
    std::memcpy(v, p, 16);
    for (int e = 0; e < 8; ++e) dst[e * step] = v[e];
  };
  if (major == Major::K) {
    for (int mn = 0; mn < extent; ++mn) {
      const uint32_t lo = gmma::element_address(d, major, mn, 0);
      const uint32_t hi = gmma::element_address(d, major, mn, 8);
      if (read) {
        if ((lo ^ hi) == 16) {
          read->push_back({lo & ~16u, (lo & ~16u) + 32});
        } else {
          read->push_back({lo, lo + 16});
          read->push_back({hi, hi + 16});
        }
      }
      copy(lo, out + mn * 16, 1);
      copy(hi, out + mn * 16 + 8, 1);
    }
  } else {
    for (int k = 0; k < 16; ++k)
      for (int mn = 0; mn < extent; mn += 8) {
        const uint32_t addr = gmma::element_address(d, major, mn, k);
        if (read && mn % 64 == 0) read->push_back({addr & ~0x7Fu, (addr & ~0x7Fu) + 128});
        copy(addr, out + mn * 16 + k, 16);
      }
  }
}

// Reads the bytes of `ranges` through the shadow state as async-proxy reads, merged into maximal
// contiguous pieces (the K steps of one commit group together usually cover whole tiles).
void check_reads(Ranges& ranges) {
  std::sort(ranges.begin(), ranges.end());
  size_t i = 0;
  while (i < ranges.size()) {
    const uint32_t begin = ranges[i].first;
    uint32_t end = ranges[i].second;
    for (++i; i < ranges.size() && ranges[i].first <= end; ++i)
      end = std::max(end, ranges[i].second);
    smem_check_read(begin, end - begin, Access::async_proxy, 16);
  }
}

gmma::SmemDesc checked_desc(uint64_t desc, Major major, int extent, const char* operand) {
  const gmma::SmemDesc d = gmma::decode_desc(desc);
  const std::string why = gmma::check_operand(d, major, extent);
  if (!why.empty()) fail("wgmma operand %s (descriptor 0x%016llx): %s", operand,
                         static_cast<unsigned long long>(desc), why.c_str());
  return d;
}

void snapshot(Op& op, Ranges* read) {
  if (!op.rs) {
    op.a_bits.resize(64 * 16);
    gather(checked_desc(op.desc_a, Major::K, 64, "A"), Major::K, 64, read, op.a_bits.data());
  }
  const Major bm = op.rs ? Major::MN : Major::K;
  op.b_bits.resize(size_t(op.n) * 16);
  gather(checked_desc(op.desc_b, bm, op.n, "B"), bm, op.n, read, op.b_bits.data());
}

bool holds_poison(const float* d, int nregs, int* bad) {
  for (int i = 0; i < nregs; ++i)
    if (std::bit_cast<uint32_t>(d[i]) != kAccumulatorPoison) {
      *bad = i;
      return false;
    }
  return true;
}

void issue(int n, bool rs, Elem elem, uint64_t desc_a, uint64_t desc_b, const uint32_t* a,
           float* d, bool accumulate) {
  const Caller me = caller("wgmma.mma_async");
  Warpgroup& wg = *me.wg;
  ThreadMma& th = wg.th[me.t];
  if (!th.fenced)
    fail("wgmma.mma_async %s by thread %d without a wgmma.fence since its last wgmma wait",
         rs ? "m64n256k16" : "m64n64k16", me.tid);
  const int k = th.issued++;
  if (size_t(k - wg.base) == wg.ops.size()) {
    auto op = std::make_unique<Op>();
    op->n = n;
    op->rs = rs;
    op->elem = elem;
    op->desc_a = desc_a;
    op->desc_b = desc_b;
    op->scale_d = accumulate;
    op->first_thread = me.tid;
    snapshot(*op, &wg.unchecked_reads);
    wg.ops.push_back(std::move(op));
  } else {
    const Op& o = wg.op(k);
    if (o.n != n || o.rs != rs || o.elem != elem || o.desc_b != desc_b ||
        (!rs && o.desc_a != desc_a) || o.scale_d != accumulate)
      fail("wgmma number %d differs within the warpgroup: thread %d issues %s %s desc_a 0x%llx "
           "desc_b 0x%llx scale-d %d, thread %d issued %s %s desc_a 0x%llx desc_b 0x%llx "
           "scale-d %d",
           k, me.tid, rs ? "m64n256k16 (RS)" : "m64n64k16 (SS)", elem_name(elem),
           static_cast<unsigned long long>(rs ? 0 : desc_a), static_cast<unsigned long long>(desc_b),
           int(accumulate), o.first_thread, o.name(), elem_name(o.elem),
           static_cast<unsigned long long>(o.rs ? 0 : o.desc_a),
           static_cast<unsigned long long>(o.desc_b), int(o.scale_d));
  }
  Op& op = wg.op(k);
  const int nregs = op.nregs();

  int prev = -1;
  for (int j = k - 1; j >= wg.base; --j)
    if (wg.op(j).d[me.t] == d) {
      prev = j;
      break;
    }
  if (prev >= 0) {
    Op& p = wg.op(prev);
    if (p.n != n)
      fail("thread %d issues a %s wgmma into the accumulators of a pending %s wgmma", me.tid,
           op.name(), p.name());
    int bad;
    if (!holds_poison(d, nregs, &bad))
      fail("thread %d wrote accumulator register %d of a pending wgmma (before wgmma.wait_group)",
           me.tid, bad);
    p.superseded[me.t] = true;
  }
  op.d[me.t] = d;
  op.chain_from[me.t] = -1;
  if (accumulate) {
    if (prev >= 0) {
      op.chain_from[me.t] = prev;
    } else {
      if (op.c.empty()) op.c.resize(size_t(kWarpgroupSize) * size_t(nregs));
      std::memcpy(&op.c[size_t(me.t) * size_t(nregs)], d, sizeof(float) * size_t(nregs));
    }
  }
  const float poison = std::bit_cast<float>(kAccumulatorPoison);
  for (int i = 0; i < nregs; ++i) d[i] = poison;
  if (rs) {
    op.a_ptr[me.t] = a;
    std::memcpy(op.a_val[me.t], a, sizeof op.a_val[me.t]);
  }
}

// Runs the math of wgmmas [wg.base, end) and writes their results.
void retire(Warpgroup& wg, int end, int wg_first_tid) {
  std::vector<float> A(64 * 16), B, C, D;
  for (int k = wg.base; k < end; ++k) {
    Op& op = wg.op(k);
    const int n = op.n, nregs = op.nregs();

    Op now;
    now.n = n;
    now.rs = op.rs;
    now.desc_a = op.desc_a;
    now.desc_b = op.desc_b;
    snapshot(now, nullptr);
    if ((!op.rs && now.a_bits != op.a_bits) || now.b_bits != op.b_bits)
      fail("shared-memory operand of a pending %s wgmma changed between issue and "
           "wgmma.wait_group (issued by thread %d)",
           op.name(), op.first_thread);

    if (op.rs) {
      for (int t = 0; t < kWarpgroupSize; ++t) {
        if (std::memcmp(op.a_ptr[t], op.a_val[t], sizeof op.a_val[t]) != 0)
          fail("thread %d changed the A registers of a pending m64n256k16 (RS) wgmma",
               wg_first_tid + t);
        for (int e = 0; e < 8; ++e) {
          const auto [row, kk] = gmma::a_coord(t, e);
          const uint16_t bits = uint16_t(op.a_val[t][e / 2] >> (16 * (e % 2)));
          A[size_t(row * 16 + kk)] = gmma::to_float(op.elem, bits);
        }
      }
    } else {
      for (int i = 0; i < 64 * 16; ++i) A[size_t(i)] = gmma::to_float(op.elem, op.a_bits[size_t(i)]);
    }
    B.resize(size_t(16 * n));
    for (int j = 0; j < n; ++j)
      for (int kk = 0; kk < 16; ++kk)
        B[size_t(kk * n + j)] = gmma::to_float(op.elem, op.b_bits[size_t(j * 16 + kk)]);

    const std::vector<int>& index = accum_index(n);
    if (op.scale_d) {
      C.resize(size_t(64 * n));
      for (int t = 0; t < kWarpgroupSize; ++t) {
        const int* at = &index[size_t(t * nregs)];
        if (op.chain_from[t] >= 0) {
          const std::vector<float>& prev = wg.op(op.chain_from[t]).result;
          for (int i = 0; i < nregs; ++i) C[size_t(at[i])] = prev[size_t(at[i])];
        } else {
          const float* c = &op.c[size_t(t * nregs)];
          for (int i = 0; i < nregs; ++i) C[size_t(at[i])] = c[i];
        }
      }
    }
    op.result.resize(size_t(64 * n));
    gmma::mma_step(n, A.data(), B.data(), op.scale_d ? C.data() : nullptr, op.result.data());

    // A superseded wgmma's registers were checked when the next one into them was issued; that one
    // checks them again when it retires.
    for (int t = 0; t < kWarpgroupSize; ++t) {
      if (op.superseded[t]) continue;
      float* d = op.d[t];
      int bad;
      if (!holds_poison(d, nregs, &bad))
        fail("thread %d wrote accumulator register %d of a pending %s wgmma (before "
             "wgmma.wait_group)",
             wg_first_tid + t, bad, op.name());
      const int* at = &index[size_t(t * nregs)];
      for (int i = 0; i < nregs; ++i) d[i] = op.result[size_t(at[i])];
    }
  }
  // Wgmmas still pending that chain from a retired one take its result as their captured C.
  for (int k = end; k < wg.base + int(wg.ops.size()); ++k) {
    Op& op = wg.op(k);
    for (int t = 0; t < kWarpgroupSize; ++t) {
      const int from = op.chain_from[t];
      if (from < 0 || from >= end) continue;
      const int nregs = op.nregs();
      if (op.c.empty()) op.c.resize(size_t(kWarpgroupSize) * size_t(nregs));
      const int* at = &accum_index(op.n)[size_t(t * nregs)];
      for (int i = 0; i < nregs; ++i) op.c[size_t(t * nregs + i)] = wg.op(from).result[size_t(at[i])];
      op.chain_from[t] = -1;
    }
  }
  wg.ops.erase(wg.ops.begin(), wg.ops.begin() + (end - wg.base));
  wg.base = end;
}

struct WaitPayload {
  int n;
  int issued;
  const std::vector<int>* groups;
};

}  // namespace

void wgmma_fence() {
  const Caller me = caller("wgmma.fence");
  me.wg->th[me.t].fenced = true;
}

void wgmma_commit() {
  const Caller me = caller("wgmma.commit_group");
  ThreadMma& th = me.wg->th[me.t];
  th.group_ends.push_back(th.issued);
  if (th.issued > me.wg->checked) {
    check_reads(me.wg->unchecked_reads);
    me.wg->unchecked_reads.clear();
    me.wg->checked = int(me.wg->base + me.wg->ops.size());
  }
}

void wgmma_wait(int n) {
  const Caller me = caller("wgmma.wait_group");
  if (n < 0 || n > 7) fail("wgmma.wait_group %d: N must be 0-7", n);
  Warpgroup& wg = *me.wg;
  WaitPayload mine{n, wg.th[me.t].issued, &wg.th[me.t].group_ends};
  const int first_tid = me.tid - me.t;
  warpgroup_collective(CollectiveOp::wgmma_wait_group, mine, [&](WaitPayload* const* p) {
    for (int t = 1; t < kWarpgroupSize; ++t) {
      if (p[t]->n != p[0]->n)
        fail("wgmma.wait_group with different N in one warpgroup (thread %d: %d, thread %d: %d)",
             first_tid, p[0]->n, first_tid + t, p[t]->n);
      if (p[t]->issued != p[0]->issued || *p[t]->groups != *p[0]->groups)
        fail("threads of a warpgroup reach wgmma.wait_group with different wgmmas issued or "
             "committed (thread %d: %d issued, %zu groups; thread %d: %d issued, %zu groups)",
             first_tid, p[0]->issued, p[0]->groups->size(), first_tid + t, p[t]->issued,
             p[t]->groups->size());
    }
    const std::vector<int>& groups = *p[0]->groups;
    const int pending = int(groups.size());
    if (pending > p[0]->n) {
      const int keep = p[0]->n;
      const int end = groups[size_t(pending - 1 - keep)];
      retire(wg, end, first_tid);
      for (ThreadMma& th : wg.th)
        th.group_ends.erase(th.group_ends.begin(), th.group_ends.end() - keep);
    }
  });
  wg.th[me.t].fenced = false;
}

void wgmma_m64n64k16_ss(Elem elem, uint64_t desc_a, uint64_t desc_b, float* d, bool accumulate) {
  issue(64, false, elem, desc_a, desc_b, nullptr, d, accumulate);
}

void wgmma_m64n256k16_rs(Elem elem, const uint32_t* a, uint64_t desc_b, float* d,
                         bool accumulate) {
  issue(256, true, elem, 0, desc_b, a, d, accumulate);
}

}  // namespace emu
