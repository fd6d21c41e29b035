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
#include "kernel/fragments.h"
#include "kernel/global_tensors.h"
#include "kernel/steps.h"
#include "primitives/barrier.h"
#include "primitives/cp_async.h"
#include "primitives/math.h"
#include "primitives/memory.h"
#include "primitives/stmatrix.h"
#include "primitives/warp.h"

DAPPLE_NAMESPACE_BEGIN
namespace dapple::mla {

// Query rows past the work item's rows are not reloaded by the next work item, so the statistics and staging
// bytes left there are read by its score product through the async proxy: order this thread's
// ordinary shared stores before that, ahead of the barriers that separate the work items.
__device__ __forceinline__ void fence_staging_for_next_item() { prim::fence_proxy_async_shared(); }

// Float staging of a split result: each thread stores its accumulator pairs at their coordinates.
template <class Kernel_traits, class StagingTensor, class Coords>
__device__ __forceinline__ void stage_float(StagingTensor& sOaccum, const Coords& tOcO, int col_base,
                                            const float (&acc_o)[Kernel_traits::kOutRegs]) {
  using namespace cute;
  Tensor pairs = pair_view(fragment(acc_o, typename Kernel_traits::FragmentLayoutO{}));  // (2, 64)
  Tensor pair_coords = pair_view(tOcO);                                                  // (2, 64) -> (row, column)
  CUTE_UNROLL
  for (int w = 0; w < size<1>(pairs); ++w) {
    float* dst = raw_pointer_cast(&sOaccum(get<0>(pair_coords(0, w)), col_base + get<1>(pair_coords(0, w))));
    prim::st_shared(reinterpret_cast<float2*>(dst), make_float2(pairs(0, w), pairs(1, w)));
  }
}

// A final result in the element type: each word packs a pair of consecutive accumulator registers.
template <class Kernel_traits>
__device__ __forceinline__ void pack_output(const float (&acc_o)[Kernel_traits::kOutRegs],
                                            uint32_t (&words)[Kernel_traits::kOutRegs / 2]) {
  using namespace cute;
  using Element = typename Kernel_traits::Element;
  Tensor pairs = pair_view(fragment(acc_o, typename Kernel_traits::FragmentLayoutO{}));  // (2, 64)
  CUTE_UNROLL
  for (int w = 0; w < size<1>(pairs); ++w) words[w] = prim::pack2<Element>(pairs(0, w), pairs(1, w));
}

// Element staging of a final result through 8x8 matrix stores into the warpgroup's columns of the
// staging tile: the tiled copy of the output accumulator gives, per store, the row each lane
// addresses and the four words it passes.
template <class Kernel_traits, class StagingTensor>
__device__ __forceinline__ void stage_element(const StagingTensor& sO_wg, int tidx_in_wg,
                                              const uint32_t (&words)[Kernel_traits::kOutRegs / 2]) {
  using namespace cute;
  using Element = typename Kernel_traits::Element;
  auto smem_thr_copy = typename Kernel_traits::SmemTiledCopyO{}.get_thread_slice(tidx_in_wg);
  Tensor tOsO = smem_thr_copy.partition_D(sO_wg);  // ((8, 16), 1, 1): per store, the lane's row segment
  // The words seen as the packed output fragment in the element type, regrouped per store.
  Tensor rO = make_tensor(make_rmem_ptr(reinterpret_cast<const Element*>(words)), typename Kernel_traits::FragmentLayoutO{});
  Tensor tOrO = recast<const uint32_t>(smem_thr_copy.retile_S(rO));  // ((4, 16), 1, 1) words
  CUTE_UNROLL
  for (int s = 0; s < size<0, 1>(tOsO); ++s) {
    prim::stmatrix_x4(raw_pointer_cast(&tOsO(make_coord(0, s), 0, 0)), tOrO(make_coord(0, s), 0, 0),
                      tOrO(make_coord(1, s), 0, 0), tOrO(make_coord(2, s), 0, 0), tOrO(make_coord(3, s), 0, 0));
  }
}

// Warpgroup 0, after the staging tile is complete: the LSE of the thread's two rows of the tile's 64
// LSEs (tOcO_rows: the row/column view of its output coordinates), by one thread of each quad, for
// the rows below rows_left.
template <class LseTile, class RowCoords>
__device__ __forceinline__ void store_lse(const LseTile& gLse, const float (&lse)[2], const RowCoords& tOcO_rows,
                                          int rows_left, int lane) {
  using namespace cute;
  if (lane % 4 == 0) {
    CUTE_UNROLL
    for (int h = 0; h < 2; ++h) {
      const int row = get<0>(tOcO_rows(h, 0));
      if (row < rows_left) prim::st_global(raw_pointer_cast(&gLse(row)), lse[h]);
    }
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
                                         int warp_group_idx, RowState<Kernel_traits>& st) {
  using namespace cute;
  using Element = typename Kernel_traits::Element;
  const int tidx_in_wg = tidx % Kernel_traits::kWarpgroupThreads;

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
  rescale_o<Kernel_traits>(st.acc_o, inv);

  typename Kernel_traits::TiledMmaO tiled_mma_o;
  auto thr_mma_o = tiled_mma_o.get_thread_slice(tidx_in_wg);
  Tensor cO = make_identity_tensor(Shape<Int<Kernel_traits::kBlockM>, Int<Kernel_traits::kHeadDimVPerWarpgroup>>{});
  Tensor tOcO = thr_mma_o.partition_C(cO);  // ((2, 2, 32), 1, 1) -> (row, column in the warpgroup's half)
  const int col_base = warp_group_idx * Kernel_traits::kHeadDimVPerWarpgroup;
  const QueryRows q_rows = query_rows(params, item.batch);
  const int rows_left = q_rows.rows - m_block * Kernel_traits::kBlockM;
  const int lane = tidx % 32;
  Tensor tOcO_rows = rowcol_view(tOcO);  // (2, 128) -> (row, column)

  if (!item.is_no_split) {
    const int slot = prim::ldg(params.num_splits_ptr + item.batch) + item.n_split_idx;
    Tensor sOaccum = make_tensor(make_smem_ptr(smem.smem_o_accum.data()), typename Kernel_traits::SmemLayoutOaccum{});  // (64, 512)
    prim::syncthreads();
    stage_float<Kernel_traits>(sOaccum, tOcO, col_base, st.acc_o);
    fence_staging_for_next_item();
    prim::syncthreads();
    if (warp_group_idx == 1) return;

    Tensor gLseAccum = local_tile(make_lse_accum_tensor(params)(slot, bidh, _, 0), Shape<Int<Kernel_traits::kBlockM>>{},
                                  make_coord(m_block));  // (64)
    store_lse(gLseAccum, lse, tOcO_rows, rows_left, lane);
    Tensor gOaccum = local_tile(make_o_accum_tensor<Kernel_traits::kHeadDimV>(params)(slot, bidh, _, _),
                                Shape<Int<Kernel_traits::kBlockM>, Int<Kernel_traits::kHeadDimV>>{}, make_coord(m_block, 0));  // (64, 512)
    store_tile<typename Kernel_traits::GmemTiledCopyOaccum>(sOaccum, gOaccum, rows_left, tidx);
  } else {
    uint32_t words[Kernel_traits::kOutRegs / 2];
    pack_output<Kernel_traits>(st.acc_o, words);
    Tensor sO = make_tensor(make_smem_ptr(smem.smem_o.data()), typename Kernel_traits::SmemLayoutO{});  // (64, 512)
    Tensor sO_wg = local_tile(sO, Shape<Int<Kernel_traits::kBlockM>, Int<Kernel_traits::kHeadDimVPerWarpgroup>>{},
                              make_coord(0, warp_group_idx));  // (64, 256)
    prim::syncthreads();
    stage_element<Kernel_traits>(sO_wg, tidx_in_wg, words);
    fence_staging_for_next_item();
    prim::syncthreads();
    if (warp_group_idx == 1) return;

    Tensor gLse = local_tile(domain_offset(make_coord(q_rows.row_begin), make_lse_tensor(params)(item.batch, bidh, _, 0)),
                             Shape<Int<Kernel_traits::kBlockM>>{}, make_coord(m_block));  // (64)
    store_lse(gLse, lse, tOcO_rows, rows_left, lane);
    Tensor mO = make_output_tensor<Element, Kernel_traits::kHeadDimV>(params);  // (batch, row, head, 512)
    Tensor gO = local_tile(domain_offset(make_coord(q_rows.row_begin, 0), mO(item.batch, _, bidh, _)),
                           Shape<Int<Kernel_traits::kBlockM>, Int<Kernel_traits::kHeadDimV>>{}, make_coord(m_block, 0));  // (64, 512)
    store_tile<typename Kernel_traits::GmemTiledCopy>(sO, gO, rows_left, tidx);
  }
}

}  // namespace dapple::mla
DAPPLE_NAMESPACE_END
