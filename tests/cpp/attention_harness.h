// Harness of the attention kernel tests: paged problems with NaN in every element no call may read,
// a double-precision reference written from the definition of the operation, and one run of a
// launcher through the emulator with the scheduler's metadata, sentinel outputs and guard rows.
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
  std::vector<float> q;       // (batch, s_q, h_q, 576), values exact in the element type
  std::vector<float> kcache;  // (pages, page, h_k, 576); NaN where no sequence has a key
  std::vector<int> block_table;
  int max_pages;
  std::vector<int> seqlens_k;
  float scale;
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
  const int page_rows = c.page;
  p.h_q = p.h_k * p.g;
  p.seqlens_k = c.seqlens_k;
  p.scale = 1.f / std::sqrt(float(kD));
  std::normal_distribution<float> normal(0.f, 1.f);
  auto rounded = [&] { return float(T(normal(rng))); };
  p.q.resize(size_t(p.batch) * p.s_q * p.h_q * kD);
  for (auto& x : p.q) x = rounded();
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

// out (batch, s_q, h_q, 512) and lse (batch, h_q, s_q); rows that see no key: zeros and +inf.
inline void reference(const Problem& p, bool causal, std::vector<double>& out, std::vector<double>& lse) {
  out.assign(size_t(p.batch) * p.s_q * p.h_q * kDv, 0.0);
  lse.assign(size_t(p.batch) * p.h_q * p.s_q, INFINITY);
  for (int b = 0; b < p.batch; ++b) {
    const int L = p.seqlens_k[b];
    for (int h = 0; h < p.h_q; ++h) {
      const int hk = h / p.g;
      for (int s = 0; s < p.s_q; ++s) {
        const int visible = causal ? std::min(L, std::max(0, L - p.s_q + s + 1)) : L;
        if (visible == 0) continue;
        const float* q = &p.q[((size_t(b) * p.s_q + s) * p.h_q + h) * kD];
        std::vector<double> score(visible);
        std::vector<const float*> key(visible);
        for (int j = 0; j < visible; ++j) {
          const int page = p.block_table[b * p.max_pages + j / p.page];
          key[j] = &p.kcache[((size_t(page) * p.page + j % p.page) * p.h_k + hk) * kD];
          double acc = 0;
          for (int c = 0; c < kD; ++c) acc += double(q[c]) * key[j][c];
          score[j] = acc * p.scale;
        }
        const double mx = *std::max_element(score.begin(), score.end());
        double sum = 0;
        for (double& x : score) sum += (x = std::exp(x - mx));
        lse[(size_t(b) * p.h_q + h) * p.s_q + s] = mx + std::log(sum);
        double* o = &out[((size_t(b) * p.s_q + s) * p.h_q + h) * kDv];
        for (int j = 0; j < visible; ++j) {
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

// Runs the problem through `launch` (given the attention record, on the default stream) and checks
// it against the reference; with read_bytes, also returns the bytes the kernels read from the query
// and the key cache. T is the query's element type.
template <class T, class Launch>
void check_attention(const Case& c, const Problem& p, const KeyCache& kcache, Launch&& launch,
                     uint64_t* read_bytes = nullptr) {
  const int sq_f = p.s_q * p.g;  // folded rows per key head

  // Folded query (batch, s_q * g, h_k, 576): row r of key head k is position r / g, head k g + r % g.
  // Unread rows separate the batches; the last batch ends the buffer, where a sanitizer sees a read
  // past it.
  constexpr int kGapRows = 3;
  const size_t q_batch_elems = size_t(sq_f + kGapRows) * p.h_k * kD;
  std::vector<float> qf(p.batch * q_batch_elems - size_t(kGapRows) * p.h_k * kD);
  for (int b = 0; b < p.batch; ++b) {
    for (int r = 0; r < sq_f; ++r)
      for (int k = 0; k < p.h_k; ++k)
        std::copy_n(&p.q[((size_t(b) * p.s_q + r / p.g) * p.h_q + k * p.g + r % p.g) * kD], kD,
                    &qf[b * q_batch_elems + (size_t(r) * p.h_k + k) * kD]);
    if (b + 1 < p.batch) fill_unread(qf, b * q_batch_elems + size_t(sq_f) * p.h_k * kD, size_t(kGapRows) * p.h_k * kD);
  }
  std::vector<T> q = to_element<T>(qf);
  std::vector<int> seqlens = p.seqlens_k;
  std::vector<int> block_table = p.block_table;

  std::vector<int> metadata(size_t(c.num_partitions) * TileSchedulerMetaDataSize, -1);
  std::vector<int> num_splits(p.batch + 1, -1);
  Mla_metadata_params mp{};
  mp.seqlens_k_ptr = seqlens.data();
  mp.tile_scheduler_metadata_ptr = metadata.data();
  mp.num_splits_ptr = num_splits.data();
  mp.batch_size = p.batch;
  mp.key_block_len = kPage;
  mp.per_seq_overhead_blocks = kPerSeqOverheadBlocks;
  mp.num_partitions = c.num_partitions;
  {
    platform::LaunchBuffers buffers;
    buffers.add("seqlens_k", seqlens.data(), bytes_of(seqlens), platform::BufferAccess::read_only)
        .add("tile_scheduler_metadata", metadata.data(), bytes_of(metadata), platform::BufferAccess::writable)
        .add("num_splits", num_splits.data(), bytes_of(num_splits), platform::BufferAccess::writable);
    get_mla_metadata_func(mp, nullptr);
  }

  // Outputs start as a sentinel far from any result (exact in both element types) so rows the
  // kernels fail to write show up; each buffer is followed by a guard of 64 rows that catches
  // stores past the row extent of the last head or slot (such rows may hold NaN, so not NaN).
  constexpr float kSentinel = -1000.f;
  constexpr size_t kGuardRows = 64;
  const size_t out_size = size_t(p.batch) * sq_f * p.h_k * kDv;
  const size_t lse_size = size_t(p.batch) * p.h_k * sq_f;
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
  params.o_batch_stride = int64_t(sq_f) * p.h_k * kDv;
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
  params.num_blocks = int(p.kcache.size() / (size_t(p.page) * p.h_k * kD));
  params.block_table_cols = p.max_pages;
  DeviceFaultState fault_state{};
  DeviceFaultRecord fault_record{};
  params.fault = DeviceFaultSink{&fault_state, &fault_record};

  // The guard rows are outside the buffers: a store into one is an illegal address.
  constexpr auto kRead = platform::BufferAccess::read_only;
  constexpr auto kWrite = platform::BufferAccess::writable;
  platform::LaunchBuffers buffers;
  buffers.add("q", q.data(), bytes_of(q), kRead)
      .add("kcache", kcache.data, kcache.bytes, kRead)
      .add("seqlens_k", seqlens.data(), bytes_of(seqlens), kRead)
      .add("block_table", block_table.data(), bytes_of(block_table), kRead)
      .add("tile_scheduler_metadata", metadata.data(), bytes_of(metadata), kRead)
      .add("num_splits", num_splits.data(), bytes_of(num_splits), kRead)
      .add("out", out.data(), out_size * sizeof(T), kWrite)
      .add("softmax_lse", lse.data(), lse_size * sizeof(float), kWrite)
      .add("softmax_lse_accum", lse_accum.data(), lse_accum_size * sizeof(float), kWrite)
      .add("o_accum", o_accum.data(), lse_accum_size * kDv * sizeof(float), kWrite)
      .add("fault_state", &fault_state, sizeof fault_state, kWrite)
      .add("fault_record", &fault_record, sizeof fault_record, kWrite);
  emu::clear();
  emu::reset_traffic();
  launch(params);
  ASSERT_EQ(emu::synchronize(), cudaSuccess) << emu::last_diagnostic();
  if (read_bytes) {
    auto by_buffer = emu::traffic_by_buffer();
    *read_bytes = by_buffer["q"].read_bytes + by_buffer["kcache"].read_bytes;
  }
  ASSERT_EQ(emu::last_diagnostic(), "");
  ASSERT_EQ(fault_record.kind, 0) << "a fault of kind " << fault_record.kind << " recorded, value " << fault_record.values[0];
  for (size_t i = out_size; i < out.size(); ++i) ASSERT_EQ(float(out[i]), kSentinel) << "out guard " << i;
  for (size_t i = lse_size; i < lse.size(); ++i) ASSERT_EQ(lse[i], kSentinel) << "lse guard " << i;
  for (size_t i = lse_accum_size; i < lse_accum.size(); ++i) ASSERT_EQ(lse_accum[i], kSentinel) << "slot guard " << i;
  for (size_t i = lse_accum_size * kDv; i < o_accum.size(); ++i) ASSERT_EQ(o_accum[i], kSentinel) << "slot guard " << i;

  std::vector<double> ref_out, ref_lse;
  reference(p, params.is_causal, ref_out, ref_lse);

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
  for (int b = 0; b < p.batch; ++b)
    for (int r = 0; r < sq_f; ++r)
      for (int k = 0; k < p.h_k; ++k) {
        const int s = r / p.g, h = k * p.g + r % p.g;
        const double rl = ref_lse[(size_t(b) * p.h_q + h) * p.s_q + s];
        const float gl = lse[(size_t(b) * p.h_k + k) * sq_f + r];
        if (std::isinf(rl)) {
          ASSERT_TRUE(std::isinf(gl) && gl > 0) << c.name << " b" << b << " r" << r << " lse " << gl;
        } else {
          ASSERT_NEAR(gl, rl, 2e-5) << c.name << " b" << b << " r" << r << " k" << k;
        }
        for (int col = 0; col < kDv; ++col) {
          const double want = ref_out[((size_t(b) * p.s_q + s) * p.h_q + h) * kDv + col];
          const double got = float(out[((size_t(b) * sq_f + r) * p.h_k + k) * kDv + col]);
          ASSERT_NEAR(got, want, out_atol + out_rtol * std::abs(want))
              << c.name << " b" << b << " r" << r << " k" << k << " col" << col;
        }
      }
}

inline void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

}  // namespace kernel_test
