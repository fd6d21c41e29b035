// Epilogue of a work item: normalises the accumulator and writes the tile through a staging tile,
// as the final output and LSE of a whole-sequence work item, or as the float partial result and
// its LSE in the work item's split slot.
#pragma once

#include <cmath>
#include <cstdint>

#include <cute/tensor.hpp>

#include "common/build.h"
#include "dapple_fwd_mla.h"
#include "kernel/config.h"
#include "kernel/steps.h"
#include "primitives/barrier.h"
#include "primitives/cp_async.h"
#include "primitives/math.h"
#include "primitives/memory.h"
#include "primitives/stmatrix.h"
#include "primitives/warp.h"

DAPPLE_NAMESPACE_BEGIN
namespace dapple::mla {

// Query rows past seqlen_q are not reloaded by the next work item, so the statistics and staging
// bytes left there are read by its score product through the async proxy: order this thread's
// ordinary shared stores before that, ahead of the barriers that separate the work items.
__device__ __forceinline__ void fence_staging_for_next_item() { prim::fence_proxy_async_shared(); }

// Row `row` of head bidh of slot (a split slot, or a batch entry) in (slots, num_heads, seqlen_q)
// rows, and the first of its d_v floats: index_t, as the slots times their rows times 512 columns
// pass 2^31 for large batches.
template <class index_t>
__host__ __device__ constexpr index_t slot_row_offset(int slot, int num_heads, int bidh, int seqlen_q, int row) {
  return (index_t(slot) * num_heads + bidh) * seqlen_q + row;
}

template <class index_t>
__host__ __device__ constexpr index_t slot_row_element_offset(int slot, int num_heads, int bidh, int seqlen_q, int row,
                                                              int d_v) {
  return slot_row_offset<index_t>(slot, num_heads, bidh, seqlen_q, row) * d_v;
}

// Float staging of a split result: each thread stores its accumulator pairs at their coordinates.
template <class Config, class StagingTensor, class Coords>
__device__ __forceinline__ void stage_float(StagingTensor& sOaccum, const Coords& tOcO, int col_base,
                                            const float (&acc_o)[Config::kOutRegs]) {
  using namespace cute;
  CUTE_UNROLL
  for (int i = 0; i < Config::kOutRegs; i += 2) {
    float* dst = raw_pointer_cast(&sOaccum(get<0>(tOcO(i)), col_base + get<1>(tOcO(i))));
    prim::st_shared(reinterpret_cast<float2*>(dst), make_float2(acc_o[i], acc_o[i + 1]));
  }
}

// A final result as 16-bit words (row r0 or r1, 8-column group j): word(h, j) = columns 8j + 2q,
// + 1 of row h.
template <class Config>
__device__ __forceinline__ void pack_output(const float (&acc_o)[Config::kOutRegs],
                                            uint32_t (&words)[2][Config::kOutRegs / 4]) {
  using Element = typename Config::Element;
  CUTE_UNROLL
  for (int j = 0; j < Config::kOutRegs / 4; ++j) {
    words[0][j] = prim::pack2<Element>(acc_o[4 * j], acc_o[4 * j + 1]);
    words[1][j] = prim::pack2<Element>(acc_o[4 * j + 2], acc_o[4 * j + 3]);
  }
}

// Element staging of a final result through 8x8 matrix stores.
template <class Config, class StagingTensor>
__device__ __forceinline__ void stage_element(StagingTensor& sO, int tidx, int col_base,
                                              const uint32_t (&words)[2][Config::kOutRegs / 4]) {
  using namespace cute;
  using Element = typename Config::Element;
  // One 8x8 matrix store covers rows 16w .. 16w + 7 (or + 8 .. + 15) of an 8-column group; lane
  // 8k + r addresses row r of matrix k = (row half k mod 2, column group 2s + k / 2).
  const int lane = tidx % 32;
  const int warp = tidx % Config::kWarpgroupThreads / 32;
  const int mat = lane / 8;
  const int mat_row = 16 * warp + 8 * (mat & 1) + lane % 8;
  CUTE_UNROLL
  for (int s = 0; s < Config::kOutRegs / 8; ++s) {
    Element* row_ptr = raw_pointer_cast(&sO(mat_row, col_base + 8 * (2 * s + (mat >> 1))));
    prim::stmatrix_x4(row_ptr, words[0][2 * s], words[1][2 * s], words[0][2 * s + 1], words[1][2 * s + 1]);
  }
}

// Warpgroup 0, after the staging tile is complete: the LSE of the thread's rows r0 and r0 + 8, by
// one thread of each quad, for the rows below rows_left.
__device__ __forceinline__ void store_lse(float* lse_dst, const float (&lse)[2], int row0, int rows_left, int lane) {
  if (lane % 4 == 0) {
    if (row0 < rows_left) prim::st_global(lse_dst + row0, lse[0]);
    if (row0 + 8 < rows_left) prim::st_global(lse_dst + row0 + 8, lse[1]);
  }
}

// Warpgroup 0, after the staging tile is complete: the staged rows below rows_left, 16 bytes per
// copy.
template <class GmemTiledCopy, class StagingTensor, class GmemTensor>
__device__ __forceinline__ void store_tile(const StagingTensor& sTile, const GmemTensor& gTile, int rows_left,
                                           int tidx) {
  using namespace cute;
  Tensor cTile = make_identity_tensor(shape(gTile));
  auto gmem_thr_copy = GmemTiledCopy{}.get_thread_slice(tidx);
  Tensor tOsO = gmem_thr_copy.partition_S(sTile);  // (V, rows, columns) per thread
  Tensor tOgO = gmem_thr_copy.partition_D(gTile);
  Tensor tOcO = gmem_thr_copy.partition_D(cTile);  // -> (row, column)
  CUTE_UNROLL
  for (int i = 0; i < size<1>(tOgO); ++i) {
    if (get<0>(tOcO(0, i, 0)) < rows_left) {
      CUTE_UNROLL
      for (int k = 0; k < size<2>(tOgO); ++k) {
        const uint4 v = prim::ld_shared(reinterpret_cast<const uint4*>(raw_pointer_cast(&tOsO(0, i, k))));
        prim::st_global(reinterpret_cast<uint4*>(raw_pointer_cast(&tOgO(0, i, k))), v);
      }
    }
  }
}

// Threads 128-255 return after the staging tile is written; threads 0-127 do all global stores.
template <class Kernel_traits, class EpilogueStorage>
__device__ __forceinline__ void epilogue(const Dapple_fwd_mla_params& params, EpilogueStorage& smem,
                                         const WorkItem& item, int m_block, int bidh, int tidx,
                                         int warp_group_idx, RowState<MlaConfig<Kernel_traits>>& st) {
  using namespace cute;
  using Config = MlaConfig<Kernel_traits>;
  using Element = typename Config::Element;
  using index_t = typename Config::index_t;
  const int tidx_in_wg = tidx % Config::kWarpgroupThreads;

  float lse[2];
  float inv[2];
  CUTE_UNROLL
  for (int h = 0; h < 2; ++h) {
    const float s1 = st.row_sum[h] + prim::shfl_xor(st.row_sum[h], 2);
    const float partner = prim::shfl_xor(s1, 1);
    const float total = s1 + partner;
    // Only a zero total means no visible key: a NaN score makes a NaN total, which carries on.
    const bool valid = !(s1 == -partner);
    inv[h] = valid ? prim::rcp_rn(total) : 1.f;
    lse[h] = valid ? prim::fma_rn(st.row_max[h], params.softmax_scale, log_from_log2(total))
                   : (item.is_no_split ? INFINITY : -INFINITY);
  }
  rescale_o<Config>(st.acc_o, inv);

  typename Config::TiledMmaO tiled_mma_o;
  auto thr_mma_o = tiled_mma_o.get_thread_slice(tidx_in_wg);
  Tensor cO = make_identity_tensor(Shape<Int<Config::kBlockM>, Int<Config::kHeadDimVPerWarpgroup>>{});
  Tensor tOcO = thr_mma_o.partition_C(cO);  // ((2, 2, 32), 1, 1) -> (row, column in the warpgroup's half)
  const int col_base = warp_group_idx * Config::kHeadDimVPerWarpgroup;
  const int rows_left = params.seqlen_q - m_block * Config::kBlockM;
  const int lane = tidx % 32;
  const int row0 = get<0>(tOcO(0));

  if (!item.is_no_split) {
    const int slot = prim::ldg(params.num_splits_ptr + item.batch) + item.n_split_idx;
    Tensor sOaccum = make_tensor(make_smem_ptr(smem.smem_o_accum.data()), typename Config::SmemLayoutOaccum{});  // (64, 512)
    prim::syncthreads();
    stage_float<Config>(sOaccum, tOcO, col_base, st.acc_o);
    fence_staging_for_next_item();
    prim::syncthreads();
    if (warp_group_idx == 1) return;

    const index_t lse_offset =
        slot_row_offset<index_t>(slot, params.num_heads, bidh, params.seqlen_q, m_block * Config::kBlockM);
    store_lse(static_cast<float*>(params.softmax_lse_accum_ptr) + lse_offset, lse, row0, rows_left, lane);
    float* o_accum = static_cast<float*>(params.o_accum_ptr) +
                     slot_row_element_offset<index_t>(slot, params.num_heads, bidh, params.seqlen_q,
                                                      m_block * Config::kBlockM, params.d_v);
    Tensor gOaccum = make_tensor(make_gmem_ptr(o_accum), Shape<Int<Config::kBlockM>, Int<Config::kHeadDimV>>{},
                                 Stride<Int<Config::kHeadDimV>, _1>{});  // (64, 512)
    store_tile<typename Config::GmemTiledCopyOaccum>(sOaccum, gOaccum, rows_left, tidx);
  } else {
    uint32_t words[2][Config::kOutRegs / 4];
    pack_output<Config>(st.acc_o, words);
    Tensor sO = make_tensor(make_smem_ptr(smem.smem_o.data()), typename Config::SmemLayoutO{});  // (64, 512)
    prim::syncthreads();
    stage_element<Config>(sO, tidx, col_base, words);
    fence_staging_for_next_item();
    prim::syncthreads();
    if (warp_group_idx == 1) return;

    float* lse_out = static_cast<float*>(params.softmax_lse_ptr) +
                     slot_row_offset<index_t>(item.batch, params.num_heads, bidh, params.seqlen_q,
                                              m_block * Config::kBlockM);
    store_lse(lse_out, lse, row0, rows_left, lane);
    Element* o = static_cast<Element*>(params.o_ptr) + item.batch * params.o_batch_stride +
                 index_t(m_block) * Config::kBlockM * params.o_row_stride + bidh * params.o_head_stride;
    Tensor gO = make_tensor(make_gmem_ptr(o), Shape<Int<Config::kBlockM>, Int<Config::kHeadDimV>>{},
                            make_stride(params.o_row_stride, _1{}));  // (64, 512)
    store_tile<typename Config::GmemTiledCopy>(sO, gO, rows_left, tidx);
  }
}

}  // namespace dapple::mla
DAPPLE_NAMESPACE_END
