// Combine kernel of the split-KV attention: one block per folded output row merges the row's
// partial results (splits) with weights from their LSEs, and writes the output row and its LSE.
// Rows of one split leave both to the attention kernel. With per-sequence query rows the grid
// covers seqlen_q rows of every sequence (blocks past a sequence's rows have no row), then the
// padding blocks the rows of the query past the last sequence's.
#pragma once

#include <cmath>
#include <cstdint>
#include <type_traits>

#include <cute/tensor.hpp>

#include "common/build.h"
#include "dapple_fwd_mla.h"
#include "kernel/fault.h"
#include "kernel/global_tensors.h"
#include "primitives/barrier.h"
#include "primitives/device.h"
#include "primitives/math.h"
#include "primitives/memory.h"
#include "primitives/warp.h"

DAPPLE_NAMESPACE_BEGIN
namespace dapple {

// Threads per block of the combine kernel: one block per folded output row, 4 columns per thread.
constexpr int kCombineThreads = 128;

struct CombineLseScaleTag;

// Folded rows per padding block of a call with per-sequence query rows.
constexpr int kCombinePadRows = 64;

// Blocks of the combine grid past its row blocks: with per-sequence query rows, the rows of the
// folded query past the last sequence's, in chunks of kCombinePadRows per head.
CUTE_HOST_DEVICE int64_t combine_pad_blocks(const Dapple_fwd_mla_params& params) {
  if (params.cu_seqlens_q_ptr == nullptr) return 0;
  return int64_t(params.num_heads) * ((params.total_q_rows + kCombinePadRows - 1) / kCombinePadRows);
}

// One folded output row of `value` in every column and LSE `lse` (4 columns per thread; thread 0
// the LSE).
template <typename Element, int kHeadDimV>
__device__ __forceinline__ void store_constant_row(const Dapple_fwd_mla_params& params, int batch, int head, int row,
                                                   float value, float lse) {
  Element* out = cute::raw_pointer_cast(&make_output_tensor<Element, kHeadDimV>(params)(batch, row, head, 4 * prim::thread_idx()));
  const uint32_t word = prim::pack2<Element>(value, value);
  prim::st_global(reinterpret_cast<uint2*>(out), make_uint2(word, word));
  if (prim::thread_idx() == 0) prim::st_global(cute::raw_pointer_cast(&make_lse_tensor(params)(batch, head, row, 0)), lse);
}

template <typename Element, int kHeadDimV>
__device__ __forceinline__ void store_nan_row(const Dapple_fwd_mla_params& params, int batch, int head, int row) {
  store_constant_row<Element, kHeadDimV>(params, batch, head, row, NAN, NAN);
}

// A padding block: rows past the last sequence's are rows that see no key (zero output, LSE
// +inf); after a call-wide fault every row of the chunk is NaN, as no row of the call is known.
template <typename Element, int kHeadDimV>
__device__ __forceinline__ void combine_padding(const Dapple_fwd_mla_params& params, int pad_block) {
  const int chunks = (params.total_q_rows + kCombinePadRows - 1) / kCombinePadRows;
  const int head = pad_block / chunks;
  const int first = (pad_block - head * chunks) * kCombinePadRows;
  const int end = first + kCombinePadRows < params.total_q_rows ? first + kCombinePadRows : params.total_q_rows;
  if (fault::call_faulted(params.fault)) {
    for (int row = first; row < end; ++row) store_nan_row<Element, kHeadDimV>(params, 0, head, row);
    return;
  }
  const int64_t used = int64_t(prim::ldg(params.cu_seqlens_q_ptr + params.batch_size)) * params.num_heads_per_head_k;
  const int begin = used < first ? first : used > end ? end : int(used);
  for (int row = begin; row < end; ++row) store_constant_row<Element, kHeadDimV>(params, 0, head, row, 0.f, INFINITY);
}

template <typename Element, typename ElementAccum, typename index_t, int kHeadDimV, int kMaxSplits>
__global__ void __launch_bounds__(kCombineThreads)
    dapple_fwd_splitkv_mla_combine_kernel(__grid_constant__ const Dapple_fwd_mla_params params) {
  static_assert(kHeadDimV == 4 * kCombineThreads, "four output columns per thread");
  static_assert(kMaxSplits % 32 == 0 && kMaxSplits <= kMaxPartitions);
  static_assert(std::is_same_v<ElementAccum, float> && std::is_same_v<index_t, int64_t>);
  using namespace cute;
  const int tidx = prim::thread_idx();
  const int hs = params.num_heads * params.seqlen_q;
  const int block = prim::block_idx_x();
  if (block >= params.batch_size * hs) {
    combine_padding<Element, kHeadDimV>(params, block - params.batch_size * hs);
    return;
  }
  const int batch = block / hs;
  const int row = block - batch * hs;
  const int head = row / params.seqlen_q;
  const int m = row - head * params.seqlen_q;
  // After a call-wide fault (the plan, the split counts or the query offsets were wrong) the
  // call's rows are NaN: here for one query length, in the padding blocks for per-sequence rows.
  const bool call_fault = fault::call_faulted(params.fault);
  int row_begin = 0;
  if (params.cu_seqlens_q_ptr != nullptr) {
    if (call_fault) return;
    const int64_t group = params.num_heads_per_head_k;
    const int64_t q_begin = prim::ldg(params.cu_seqlens_q_ptr + batch);
    const int64_t begin = q_begin * group;
    const int64_t rows = (prim::ldg(params.cu_seqlens_q_ptr + batch + 1) - q_begin) * group;
    // Rows past the sequence's have no row; offsets the attention kernel faults on give none either.
    if (m >= rows || begin < 0 || begin + rows > params.total_q_rows) return;
    row_begin = int(begin);
  }
  if (call_fault) {
    store_nan_row<Element, kHeadDimV>(params, batch, head, m);
    return;
  }

  const int split_offset = prim::ldg(params.num_splits_ptr + batch);
  const int actual_num_splits = prim::ldg(params.num_splits_ptr + batch + 1) - split_offset;
  // The attention kernel compared every count with the plan and the slots; a count past the
  // weight table would read past it.
  if (split_offset < 0 || actual_num_splits < 1 || actual_num_splits > kMaxSplits) {
    if (tidx == 0) {
      fault::record(params.fault, FaultSource::kCombine, FaultKind::kNumSplits, batch, split_offset,
                    split_offset + actual_num_splits, params.batch_size);
    }
    store_nan_row<Element, kHeadDimV>(params, batch, head, row_begin + m);
    return;
  }
  if (actual_num_splits == 1) return;

  ElementAccum* sLseScale = prim::static_smem<ElementAccum, kMaxSplits, CombineLseScaleTag>();
  Tensor mLseAccum = make_lse_accum_tensor(params);          // (slot, head, row, 0)
  Tensor mOaccum = make_o_accum_tensor<kHeadDimV>(params);   // (slot, head, row, column)
  static_assert(std::is_same_v<remove_cvref_t<decltype(stride<0>(mOaccum))>, index_t>, "64-bit slot offsets");

  if (tidx < 32) {
    constexpr int kPerLane = kMaxSplits / 32;
    ElementAccum local_lse[kPerLane];
    ElementAccum lse_max = -INFINITY;
    CUTE_UNROLL
    for (int e = 0; e < kPerLane; ++e) {
      const int s = tidx + 32 * e;
      local_lse[e] = s < actual_num_splits
                         ? prim::ld_global(raw_pointer_cast(&mLseAccum(split_offset + s, head, m, 0)))
                         : -INFINITY;
      lse_max = fmaxf(lse_max, local_lse[e]);
    }
    CUTE_UNROLL
    for (int d = 16; d >= 1; d /= 2) lse_max = fmaxf(lse_max, prim::shfl_xor(lse_max, d));
    if (lse_max == -INFINITY) lse_max = 0.f;
    ElementAccum exp_sum = 0.f;
    CUTE_UNROLL
    for (int e = 0; e < kPerLane; ++e) exp_sum += expf(local_lse[e] - lse_max);
    CUTE_UNROLL
    for (int d = 16; d >= 1; d /= 2) exp_sum += prim::shfl_xor(exp_sum, d);
    // No weight at all: every split empty. A NaN split LSE makes a NaN sum, LSE and row.
    const ElementAccum combined_lse = exp_sum == 0.f ? INFINITY : logf(exp_sum) + lse_max;
    if (tidx == 0) prim::st_global(raw_pointer_cast(&make_lse_tensor(params)(batch, head, row_begin + m, 0)), combined_lse);
    CUTE_UNROLL
    for (int e = 0; e < kPerLane; ++e) {
      const int s = tidx + 32 * e;
      if (s < actual_num_splits) prim::st_shared(sLseScale + s, expf(local_lse[e] - combined_lse));
    }
  }
  prim::syncthreads();

  float4 acc = make_float4(0.f, 0.f, 0.f, 0.f);
  for (int s = 0; s < actual_num_splits; ++s) {
    const ElementAccum w = prim::ld_shared(sLseScale + s);
    const float4 o = prim::ld_global(reinterpret_cast<const float4*>(raw_pointer_cast(&mOaccum(split_offset + s, head, m, 4 * tidx))));
    acc.x = prim::fma_rn(w, o.x, acc.x);
    acc.y = prim::fma_rn(w, o.y, acc.y);
    acc.z = prim::fma_rn(w, o.z, acc.z);
    acc.w = prim::fma_rn(w, o.w, acc.w);
  }
  Element* out = cute::raw_pointer_cast(&make_output_tensor<Element, kHeadDimV>(params)(batch, row_begin + m, head, 4 * tidx));
  prim::st_global(reinterpret_cast<uint2*>(out),
                  make_uint2(prim::pack2<Element>(acc.x, acc.y), prim::pack2<Element>(acc.z, acc.w)));
}

}  // namespace dapple
DAPPLE_NAMESPACE_END
