// Harness of the attention kernel tests: paged problems (one query length, per-sequence query rows,
// or index lists of cache slots) with NaN in every element no call may read, a double-precision
// reference written from the definition of the operation, and one run of a launcher through the
// emulator with the scheduler's metadata, sentinel outputs and guard rows.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <numeric>
#include <ostream>
#include <random>
#include <string>
#include <type_traits>
#include <vector>

#include <cutlass/numeric_types.h>
#include <emu/global.h>
#include <emu/runtime.h>

#include "dapple_fwd_mla.h"
#include "fault_memory.h"
#include "platform/launch.h"

namespace kernel_test {

using namespace dapple;

constexpr int kD = 576;
constexpr int kDv = 512;
constexpr int kPage = 64;  // the page size of a case that names none; the plan's key block length

struct Case {
  std::string name;
  std::vector<int> seqlens_k;
  int seqlen_q;     // query positions
  int heads_per_k;  // query heads per key head
  int heads_k;
  bool causal;
  int num_partitions;
  bool half;        // fp16 instead of bf16 (queries and 16-bit caches)
  int page = kPage; // tokens per cache page
  // Per-sequence query positions (the varlen layout, seqlen_q their bound), with one unused
  // position after the last sequence's; empty for seqlen_q positions each.
  std::vector<int> seqlens_q = {};
};

// Index-list attention: every query position is one sequence of the kernels, its heads the folded
// rows of its one key head, its list of topk cache slots (-1 a hole) its keys.
struct SparseCase {
  std::string name;
  int positions;
  int heads;
  int topk;
  int pages;  // of the cache
  int page;   // tokens per page
  int num_partitions;
  bool half;
  bool empty_last;  // the last position's list all holes
};

// Marks elements a call must not read: cache rows past a sequence's length, pages no sequence
// uses, query rows between the batches. A value product that reads such a row under a zero
// probability still turns its output row into NaN, so a read that masking hides shows.
inline void fill_unread(std::vector<float>& v, size_t begin, size_t count) {
  std::fill_n(v.begin() + begin, count, std::numeric_limits<float>::quiet_NaN());
}

struct Problem {
  int batch, s_q, h_q, h_k, g;
  int page;                   // tokens per cache page
  // Query positions of sequence b: q_begin[b] .. q_begin[b + 1]; total_q counts every position of
  // q, the unused ones after the last sequence's too.
  std::vector<int> q_begin;
  int total_q;
  bool varlen;                // q_begin passed as the query offsets, not b * s_q
  bool gather;                // block_table rows are index lists of cache slots
  std::vector<float> q;       // (total_q, h_q, 576), values exact in the element type
  std::vector<float> kcache;  // (pages, page, h_k, 576); NaN where no sequence has a key
  std::vector<int> block_table;
  int max_pages;              // columns of block_table
  std::vector<int> seqlens_k;
  float scale;

  int positions(int b) const { return q_begin[b + 1] - q_begin[b]; }

  // Key j of sequence b for key head hk, null for a hole.
  const float* key(int b, int j, int hk) const {
    const int entry = block_table[size_t(b) * max_pages + (gather ? j : j / page)];
    if (gather && entry == -1) return nullptr;
    const size_t row = gather ? size_t(entry) : size_t(entry) * page + j % page;
    return &kcache[(row * h_k + hk) * kD];
  }
};

template <class T>
size_t bytes_of(const std::vector<T>& v) {
  return v.size() * sizeof(T);
}

template <class T>
std::vector<T> to_element(const std::vector<float>& v) {
  std::vector<T> out(v.size());
  for (size_t i = 0; i < v.size(); ++i) out[i] = T(v[i]);
  return out;
}

template <class T>
Problem make_problem(const Case& c, std::mt19937& rng) {
  Problem p;
  p.batch = int(c.seqlens_k.size());
  p.s_q = c.seqlen_q;
  p.h_k = c.heads_k;
  p.g = c.heads_per_k;
  p.page = c.page;
  p.gather = false;
  const int page_rows = c.page;
  p.h_q = p.h_k * p.g;
  p.seqlens_k = c.seqlens_k;
  p.scale = 1.f / std::sqrt(float(kD));
  p.varlen = !c.seqlens_q.empty();
  p.q_begin.assign(1, 0);
  for (int b = 0; b < p.batch; ++b) p.q_begin.push_back(p.q_begin.back() + (p.varlen ? c.seqlens_q[b] : p.s_q));
  p.total_q = p.q_begin.back() + (p.varlen ? 1 : 0);
  std::normal_distribution<float> normal(0.f, 1.f);
  auto rounded = [&] { return float(T(normal(rng))); };
  p.q.resize(size_t(p.total_q) * p.h_q * kD);
  for (auto& x : p.q) x = rounded();
  fill_unread(p.q, size_t(p.q_begin.back()) * p.h_q * kD, size_t(p.total_q - p.q_begin.back()) * p.h_q * kD);
  // Every sequence's row of the table has an entry past its pages.
  p.max_pages = 1;
  int total_pages = 0;
  for (int l : p.seqlens_k) {
    p.max_pages = std::max(p.max_pages, (l + page_rows - 1) / page_rows + 1);
    total_pages += (l + page_rows - 1) / page_rows;
  }
  // Pages of all sequences in a random order, plus a spare so the cache is never empty.
  std::vector<int> pages(total_pages + 1);
  std::iota(pages.begin(), pages.end(), 0);
  std::shuffle(pages.begin(), pages.end(), rng);
  p.kcache.resize(size_t(pages.size()) * page_rows * p.h_k * kD);
  for (auto& x : p.kcache) x = rounded();
  // Entries past a sequence's pages name a page far outside the cache, so a read of one (for
  // instance for an empty key range) followed by a copy faults instead of passing unnoticed.
  p.block_table.assign(size_t(p.batch) * p.max_pages, 1 << 28);
  const size_t page_elems = size_t(page_rows) * p.h_k * kD;
  int next = 0;
  for (int b = 0; b < p.batch; ++b) {
    for (int n = 0; n < (p.seqlens_k[b] + page_rows - 1) / page_rows; ++n) {
      p.block_table[b * p.max_pages + n] = pages[next++];
    }
    const int used = p.seqlens_k[b] % page_rows;
    if (used > 0) {
      const int last = pages[next - 1];
      fill_unread(p.kcache, last * page_elems + size_t(used) * p.h_k * kD, (page_rows - used) * size_t(p.h_k) * kD);
    }
  }
  fill_unread(p.kcache, pages[next] * page_elems, page_elems);
  return p;
}

// Index lists of distinct random slots, with slot 0 in the first list, a hole in every fifth
// entry and the last entry of each list a copy of its first (a key counted twice); the cache rows
// no list names are NaN.
template <class T>
Problem make_sparse_problem(const SparseCase& c, std::mt19937& rng) {
  Problem p;
  p.batch = c.positions;
  p.s_q = 1;
  p.h_k = 1;
  p.g = p.h_q = c.heads;
  p.page = c.page;
  p.gather = true;
  p.varlen = false;
  p.seqlens_k.assign(p.batch, c.topk);
  p.scale = 1.f / std::sqrt(float(kD));
  p.q_begin.resize(p.batch + 1);
  std::iota(p.q_begin.begin(), p.q_begin.end(), 0);
  p.total_q = p.batch;
  std::normal_distribution<float> normal(0.f, 1.f);
  auto rounded = [&] { return float(T(normal(rng))); };
  p.q.resize(size_t(p.total_q) * p.h_q * kD);
  for (auto& x : p.q) x = rounded();
  const int num_slots = c.pages * c.page;
  p.kcache.assign(size_t(num_slots) * kD, std::numeric_limits<float>::quiet_NaN());
  p.max_pages = c.topk;
  p.block_table.resize(size_t(p.batch) * c.topk);
  std::vector<int> slots(num_slots);
  std::iota(slots.begin(), slots.end(), 0);
  for (int b = 0; b < p.batch; ++b) {
    std::shuffle(slots.begin(), slots.end(), rng);
    if (b == 0) std::iter_swap(slots.begin(), std::find(slots.begin(), slots.end(), 0));
    int* list = &p.block_table[size_t(b) * c.topk];
    for (int e = 0; e < c.topk; ++e) {
      const bool hole = (b + 1 == p.batch && c.empty_last) || e % 5 == 4;
      list[e] = hole ? -1 : e + 1 == c.topk ? list[0] : slots[e];
    }
    for (int e = 0; e < c.topk; ++e) {
      if (list[e] == -1 || !std::isnan(p.kcache[size_t(list[e]) * kD])) continue;
      for (int ch = 0; ch < kD; ++ch) p.kcache[size_t(list[e]) * kD + ch] = rounded();
    }
  }
  return p;
}

// out (total_q, h_q, 512) and lse (total_q, h_q); rows that see no key: zeros and +inf.
inline void reference(const Problem& p, bool causal, std::vector<double>& out, std::vector<double>& lse) {
  out.assign(size_t(p.total_q) * p.h_q * kDv, 0.0);
  lse.assign(size_t(p.total_q) * p.h_q, INFINITY);
  for (int b = 0; b < p.batch; ++b) {
    const int L = p.seqlens_k[b];
    const int n = p.positions(b);
    for (int h = 0; h < p.h_q; ++h) {
      const int hk = h / p.g;
      for (int s = 0; s < n; ++s) {
        const int visible = causal ? std::min(L, std::max(0, L - n + s + 1)) : L;
        const size_t pos = size_t(p.q_begin[b]) + s;
        const float* q = &p.q[(pos * p.h_q + h) * kD];
        std::vector<double> score;
        std::vector<const float*> key;
        for (int j = 0; j < visible; ++j) {
          const float* k = p.key(b, j, hk);
          if (k == nullptr) continue;
          double acc = 0;
          for (int c = 0; c < kD; ++c) acc += double(q[c]) * k[c];
          score.push_back(acc * p.scale);
          key.push_back(k);
        }
        if (key.empty()) continue;
        const double mx = *std::max_element(score.begin(), score.end());
        double sum = 0;
        for (double& x : score) sum += (x = std::exp(x - mx));
        lse[pos * p.h_q + h] = mx + std::log(sum);
        double* o = &out[(pos * p.h_q + h) * kDv];
        for (size_t j = 0; j < key.size(); ++j) {
          for (int c = 0; c < kDv; ++c) o[c] += score[j] / sum * key[j][c];
        }
      }
    }
  }
}

// The key cache as the kernels read it, (pages, page, h_k, head_stride) in the unit of the k strides:
// elements of a 16-bit cache, bytes of an FP8 one. Its keys are the problem's kcache.
struct KeyCache {
  void* data;
  size_t bytes;
  int64_t head_stride;
};

// The lengths and query offsets a plan was made for, when not the call's.
struct PlanInputs {
  std::vector<int> seqlens_k;
  std::vector<int> q_begin;  // query offsets of a varlen problem
};

// Runs the problem through `launch` (given the attention record, on the default stream) and checks
// it against the reference; with read_bytes, also returns the bytes the kernels read from the query
// and the key cache. T is the query's element type. With `stale_plan` the plan is made for those
// inputs instead, and the call must record a plan fault and give every output row NaN.
template <class T, class Launch>
void check_attention(const Case& c, const Problem& p, const KeyCache& kcache, Launch&& launch,
                     uint64_t* read_bytes = nullptr, const PlanInputs* stale_plan = nullptr) {
  const int sq_f = p.s_q * p.g;  // folded rows per key head and sequence (their bound, varlen)
  const int total_rows = p.total_q * p.g;

  // Folded query (batch, s_q * g, h_k, 576): row r of key head k is position r / g, head k g + r % g.
  // Unread rows separate the batches; the last batch ends the buffer, where a sanitizer sees a read
  // past it. Varlen: the one (total_q * g, h_k, 576) query, sequence b's rows from q_begin[b] * g.
  constexpr int kGapRows = 3;
  const size_t q_batch_elems = p.varlen ? 0 : size_t(sq_f + kGapRows) * p.h_k * kD;
  std::vector<float> qf(p.varlen ? size_t(total_rows) * p.h_k * kD
                                 : p.batch * q_batch_elems - size_t(kGapRows) * p.h_k * kD);
  if (!p.varlen) fill_unread(qf, 0, qf.size());
  for (int b = 0; b < p.batch; ++b)
    for (int r = 0; r < p.positions(b) * p.g; ++r)
      for (int k = 0; k < p.h_k; ++k)
        std::copy_n(&p.q[((size_t(p.q_begin[b]) + r / p.g) * p.h_q + k * p.g + r % p.g) * kD], kD,
                    &qf[b * q_batch_elems + ((size_t(p.q_begin[b]) * p.g * p.varlen + r) * p.h_k + k) * kD]);
  if (p.varlen) {
    const size_t used = size_t(p.q_begin.back()) * p.g * p.h_k * kD;
    fill_unread(qf, used, qf.size() - used);
  }
  std::vector<T> q = to_element<T>(qf);
  std::vector<int> seqlens = p.seqlens_k;
  std::vector<int> block_table = p.block_table;
  std::vector<int> cu_seqlens_q = p.q_begin;
  std::vector<int> plan_seqlens = stale_plan ? stale_plan->seqlens_k : seqlens;
  std::vector<int> plan_cu = stale_plan && p.varlen ? stale_plan->q_begin : cu_seqlens_q;

  std::vector<int> metadata(size_t(c.num_partitions) * TileSchedulerMetaDataSize, -1);
  std::vector<int> num_splits(p.batch + 1, -1);
  Mla_metadata_params mp{};
  mp.seqlens_k_ptr = plan_seqlens.data();
  mp.tile_scheduler_metadata_ptr = metadata.data();
  mp.num_splits_ptr = num_splits.data();
  mp.batch_size = p.batch;
  mp.key_block_len = kPage;
  mp.per_seq_overhead_blocks = kPerSeqOverheadBlocks;
  mp.num_partitions = c.num_partitions;
  mp.cu_seqlens_q_ptr = p.varlen ? plan_cu.data() : nullptr;
  mp.num_heads_per_head_k = p.g;
  emu::clear();  // a failed case before this one leaves its error
  {
    platform::LaunchBuffers buffers;
    buffers.add("seqlens_k", plan_seqlens.data(), bytes_of(plan_seqlens), platform::BufferAccess::read_only)
        .add("cu_seqlens_q", plan_cu.data(), bytes_of(plan_cu), platform::BufferAccess::read_only)
        .add("tile_scheduler_metadata", metadata.data(), bytes_of(metadata), platform::BufferAccess::writable)
        .add("num_splits", num_splits.data(), bytes_of(num_splits), platform::BufferAccess::writable);
    get_mla_metadata_func(mp, nullptr);
  }

  // Outputs start as a sentinel far from any result (exact in both element types) so rows the
  // kernels fail to write show up; each buffer is followed by a guard of 64 rows that catches
  // stores past the row extent of the last head or slot (such rows may hold NaN, so not NaN).
  constexpr float kSentinel = -1000.f;
  constexpr size_t kGuardRows = 64;
  const size_t out_rows = p.varlen ? size_t(total_rows) : size_t(p.batch) * sq_f;
  const size_t out_size = out_rows * p.h_k * kDv;
  const size_t lse_size = out_rows * p.h_k;
  const size_t slots = size_t(p.batch) + c.num_partitions;
  const size_t lse_accum_size = slots * p.h_k * sq_f;
  std::vector<T> out(out_size + kGuardRows * p.h_k * kDv, T(kSentinel));
  std::vector<float> lse(lse_size + kGuardRows, kSentinel);
  std::vector<float> lse_accum(lse_accum_size + kGuardRows, kSentinel);
  std::vector<float> o_accum((lse_accum_size + kGuardRows) * kDv, kSentinel);

  Dapple_fwd_mla_params params{};
  params.batch_size = p.batch;
  params.seqlen_q = sq_f;
  params.d = kD;
  params.d_v = kDv;
  params.num_heads = p.h_k;
  params.head_ratio = 1;
  params.num_heads_per_head_k = p.g;
  params.is_causal = c.causal && p.s_q > 1;
  params.softmax_scale = p.scale;
  params.softmax_scale_log2 = float(double(p.scale) * 1.4426950408889634);
  params.seqlens_k_ptr = seqlens.data();
  params.q_ptr = q.data();
  params.k_ptr = params.v_ptr = kcache.data;
  params.o_ptr = out.data();
  params.softmax_lse_ptr = lse.data();
  params.q_batch_stride = int64_t(q_batch_elems);
  params.q_row_stride = int64_t(p.h_k) * kD;
  params.q_head_stride = kD;
  params.k_batch_stride = params.v_batch_stride = int64_t(p.page) * p.h_k * kcache.head_stride;
  params.k_row_stride = params.v_row_stride = int64_t(p.h_k) * kcache.head_stride;
  params.k_head_stride = params.v_head_stride = kcache.head_stride;
  params.o_batch_stride = p.varlen ? 0 : int64_t(sq_f) * p.h_k * kDv;
  params.o_row_stride = int64_t(p.h_k) * kDv;
  params.o_head_stride = kDv;
  params.block_table_ptr = block_table.data();
  params.block_table_batch_stride = p.max_pages;
  params.page_block_size = p.page;
  params.log2_page_block_size = std::countr_zero(unsigned(p.page));
  params.tile_scheduler_metadata_ptr = metadata.data();
  params.num_partitions = c.num_partitions;
  params.num_splits_ptr = num_splits.data();
  params.softmax_lse_accum_ptr = lse_accum.data();
  params.o_accum_ptr = o_accum.data();
  if (p.varlen) {
    params.cu_seqlens_q_ptr = cu_seqlens_q.data();
    params.total_q_rows = total_rows;
  }
  params.num_blocks = int(p.kcache.size() / (size_t(p.page) * p.h_k * kD));
  params.block_table_cols = p.max_pages;
  FaultMemory fault;
  params.fault = fault.sink();

  // The guard rows are outside the buffers: a store into one is an illegal address.
  constexpr auto kRead = platform::BufferAccess::read_only;
  constexpr auto kWrite = platform::BufferAccess::writable;
  platform::LaunchBuffers buffers;
  buffers.add("q", q.data(), bytes_of(q), kRead)
      .add("kcache", kcache.data, kcache.bytes, kRead)
      .add("seqlens_k", seqlens.data(), bytes_of(seqlens), kRead)
      .add("block_table", block_table.data(), bytes_of(block_table), kRead)
      .add("cu_seqlens_q", cu_seqlens_q.data(), bytes_of(cu_seqlens_q), kRead)
      .add("tile_scheduler_metadata", metadata.data(), bytes_of(metadata), kRead)
      .add("num_splits", num_splits.data(), bytes_of(num_splits), kRead)
      .add("out", out.data(), out_size * sizeof(T), kWrite)
      .add("softmax_lse", lse.data(), lse_size * sizeof(float), kWrite)
      .add("softmax_lse_accum", lse_accum.data(), lse_accum_size * sizeof(float), kWrite)
      .add("o_accum", o_accum.data(), lse_accum_size * kDv * sizeof(float), kWrite);
  platform::add_fault_sink(buffers, params.fault);
  emu::reset_traffic();
  launch(params);
  ASSERT_EQ(emu::synchronize(), cudaSuccess) << emu::last_diagnostic();
  if (read_bytes) {
    auto by_buffer = emu::traffic_by_buffer();
    *read_bytes = by_buffer["q"].read_bytes + by_buffer["kcache"].read_bytes;
  }
  ASSERT_EQ(emu::last_diagnostic(), "");
  const int want_fault = stale_plan ? int(FaultKind::kPlan) : 0;
  ASSERT_EQ(fault.record.kind, want_fault) << "a fault of kind " << fault.record.kind << " recorded, value "
                                           << fault.record.values[0];
  if (stale_plan) {
    EXPECT_EQ(fault.record.kernel, int(FaultSource::kAttention));
    EXPECT_EQ(fault.record.values[1], c.num_partitions);
    EXPECT_EQ(fault.record.values[2], p.batch);
  }
  for (size_t i = out_size; i < out.size(); ++i) ASSERT_EQ(float(out[i]), kSentinel) << "out guard " << i;
  for (size_t i = lse_size; i < lse.size(); ++i) ASSERT_EQ(lse[i], kSentinel) << "lse guard " << i;
  for (size_t i = lse_accum_size; i < lse_accum.size(); ++i) ASSERT_EQ(lse_accum[i], kSentinel) << "slot guard " << i;
  for (size_t i = lse_accum_size * kDv; i < o_accum.size(); ++i) ASSERT_EQ(o_accum[i], kSentinel) << "slot guard " << i;

  std::vector<double> ref_out, ref_lse;
  if (!stale_plan) reference(p, params.is_causal, ref_out, ref_lse);

  // P enters the value product rounded to the element type (unit roundoff u: 2^-8 bf16, 2^-11
  // fp16) while the row sums use the unrounded float probabilities, so the normalised output is off
  // by at most u * max|v|; rounding the output itself adds u relative. LSE is float32 arithmetic
  // over 576-channel scores with ~2-ulp exp2/log2: a few float32 ulps of values near 10.
  const double u = std::is_same_v<T, cutlass::half_t> ? 1.0 / 2048 : 1.0 / 256;
  double max_v = 0;
  for (float x : p.kcache)
    if (!std::isnan(x)) max_v = std::max(max_v, double(std::abs(x)));
  const double out_atol = u * max_v + 1e-5;
  const double out_rtol = u;
  // Every query position of q (a varlen problem's unused ones too) and head, at its folded row.
  for (int pos = 0; pos < p.total_q; ++pos)
    for (int h = 0; h < p.h_q; ++h) {
      const int k = h / p.g;
      const int b = p.varlen ? 0 : pos / p.s_q;
      const int r = (p.varlen ? pos : pos % p.s_q) * p.g + h % p.g;
      const size_t rows = p.varlen ? size_t(total_rows) : size_t(sq_f);
      const size_t out_row = (size_t(b) * rows + r) * p.h_k + k;
      const float gl = lse[(size_t(b) * p.h_k + k) * rows + r];
      if (stale_plan) {
        ASSERT_TRUE(std::isnan(gl)) << c.name << " position " << pos << " head " << h << " lse " << gl;
        for (int col = 0; col < kDv; ++col)
          ASSERT_TRUE(std::isnan(float(out[out_row * kDv + col]))) << c.name << " position " << pos << " head " << h;
        continue;
      }
      const double rl = ref_lse[size_t(pos) * p.h_q + h];
      if (std::isinf(rl)) {
        ASSERT_TRUE(std::isinf(gl) && gl > 0) << c.name << " position " << pos << " head " << h << " lse " << gl;
      } else {
        ASSERT_NEAR(gl, rl, 2e-5) << c.name << " position " << pos << " head " << h;
      }
      for (int col = 0; col < kDv; ++col) {
        const double want = ref_out[(size_t(pos) * p.h_q + h) * kDv + col];
        const double got = float(out[out_row * kDv + col]);
        ASSERT_NEAR(got, want, out_atol + out_rtol * std::abs(want))
            << c.name << " position " << pos << " head " << h << " col " << col;
      }
    }
}

inline void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }
inline void PrintTo(const SparseCase& c, std::ostream* os) { *os << c.name; }

}  // namespace kernel_test
