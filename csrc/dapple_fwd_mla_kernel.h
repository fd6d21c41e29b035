// Split-KV attention over the paged latent cache: the launch functions, then the main and the
// combine kernel. Included only by the per-element-type instantiation units.
#pragma once

#include <cstddef>

#include <cutlass/numeric_types.h>

#include "dapple_fwd_mla.h"
#include "kernel/splitkv_mla.h"
#include "platform/build.h"
#include "platform/check.h"
#include "platform/launch.h"
#include "primitives/device.h"

// Runs one attention call as two kernels queued in order on one stream. Each block of the main
// kernel takes one query tile, one head and one scheduler partition, and walks the key blocks of
// that partition, which may cross several sequences. The combine kernel then takes one output row
// per block and merges the partial results of a sequence split over partitions, weighting each by
// its log-sum-exp. Both read the scheduler's output, so it must be written before they run, and
// the combine kernel needs the main kernel's accumulators.
DAPPLE_NAMESPACE_BEGIN

namespace dapple {

// Threads per block of the combine kernel: one block per folded output row, 4 columns per thread.
constexpr int kCombineThreads = 128;

// Declared early because run_mha_fwd_splitkv_mla names it above its definition.
template <class Kernel_traits>
struct SharedStorageMLA;

template <typename Kernel_traits, bool Is_causal, typename SharedStorage>
__global__ void dapple_fwd_splitkv_mla_kernel(__grid_constant__ const Dapple_fwd_mla_params params);

template <typename Element, typename ElementAccum, typename index_t, int kHeadDimV, int kMaxSplits>
__global__ void dapple_fwd_splitkv_mla_combine_kernel(
    __grid_constant__ const Dapple_fwd_mla_params params);

}  // namespace dapple

template <typename Kernel_traits, int kMaxSplits>
void launch_dapple_splitkv_combine(const Dapple_fwd_mla_params& params, dim3 grid,
                                   cudaStream_t stream) {
  using Element = typename Kernel_traits::Element;
  // The kernel's address is a template argument of launch, so it has to be a constant expression.
  constexpr auto kernel =
      &dapple::dapple_fwd_splitkv_mla_combine_kernel<Element, float, int64_t,
                                                     Kernel_traits::kHeadDimV, kMaxSplits>;
  constexpr int kThreads = dapple::kCombineThreads;
  // Zero dynamic shared memory: the combine kernel's only shared array is static.
  dapple::platform::launch<kernel, kThreads>(grid, dim3(kThreads, 1, 1), 0, stream, params);
}

template <typename Kernel_traits, bool Is_causal, typename SharedStorage>
void launch_dapple_splitkv_main(const Dapple_fwd_mla_params& params, int num_q_blocks,
                                cudaStream_t stream) {
  constexpr auto kernel =
      &dapple::dapple_fwd_splitkv_mla_kernel<Kernel_traits, Is_causal, SharedStorage>;
  constexpr int kThreads = Kernel_traits::kNThreads;
  constexpr size_t smem_size = sizeof(SharedStorage);
  static_assert(smem_size == 230400);
  // Set on every call: the attribute is per function and process-wide, and always this value.
  DAPPLE_CHECK_CUDA(dapple::platform::set_max_dynamic_smem<kernel>(static_cast<int>(smem_size)));
  // The grid axes must match how the kernel reads its block index: x is the query tile, y the
  // head, z the partition.
  dapple::platform::launch<kernel, kThreads>(
      dim3(num_q_blocks, params.num_heads, params.num_partitions), dim3(kThreads, 1, 1), smem_size,
      stream, params);
}

template <typename Kernel_traits, typename SharedStorage>
void run_dapple_splitkv_fwd_mla(Dapple_fwd_mla_params& params, cudaStream_t stream) {
  // The kernel turns token positions into key blocks by dividing by kBlockN, so one block must be
  // exactly one cache page.
  DAPPLE_ASSERT(params.page_block_size == Kernel_traits::kBlockN);
  // Rounds up so that a partial last tile gets its own block: with kBlockM 64, 65 query rows need
  // 2 blocks.
  const int num_q_blocks = (params.seqlen_q + Kernel_traits::kBlockM - 1) / Kernel_traits::kBlockM;
  // Turns the runtime flag into a template argument, giving a separate kernel for each case.
  if (params.is_causal) {
    launch_dapple_splitkv_main<Kernel_traits, true, SharedStorage>(params, num_q_blocks, stream);
  } else {
    launch_dapple_splitkv_main<Kernel_traits, false, SharedStorage>(params, num_q_blocks, stream);
  }
  DAPPLE_CHECK_CUDA(dapple::platform::get_last_error());

  const dim3 combine_grid(params.batch_size * params.num_heads * params.seqlen_q, 1, 1);
  // Picks the smallest compiled bound that holds num_partitions, for example 64 for 40 partitions.
  // A partition adds at most one piece to a sequence, so no sequence has more splits than
  // partitions. The bound sizes the kernel's weight array and its per-lane loops.
  if (params.num_partitions <= 32) {
    launch_dapple_splitkv_combine<Kernel_traits, 32>(params, combine_grid, stream);
  } else if (params.num_partitions <= 64) {
    launch_dapple_splitkv_combine<Kernel_traits, 64>(params, combine_grid, stream);
  } else if (params.num_partitions <= 96) {
    launch_dapple_splitkv_combine<Kernel_traits, 96>(params, combine_grid, stream);
  } else if (params.num_partitions <= 128) {
    launch_dapple_splitkv_combine<Kernel_traits, 128>(params, combine_grid, stream);
  } else if (params.num_partitions <= 160) {
    launch_dapple_splitkv_combine<Kernel_traits, 160>(params, combine_grid, stream);
  } else {
    DAPPLE_ASSERT(false);
  }
  DAPPLE_CHECK_CUDA(dapple::platform::get_last_error());
}

template <typename Element, int kHeadDim>
void run_mha_fwd_splitkv_mla(Dapple_fwd_mla_params& params, cudaStream_t stream) {
  static_assert(kHeadDim == 576);
  DAPPLE_ASSERT(params.d_v == 512);
  // Keys and values come from the same cache rows, and the main loop's shared memory has no
  // separate value buffer.
  DAPPLE_ASSERT(params.k_ptr == params.v_ptr);
  using Kernel_traits = Dapple_fwd_kernel_traits_mla<576, 64, 64, 8, Element, 512>;
  run_dapple_splitkv_fwd_mla<Kernel_traits, dapple::SharedStorageMLA<Kernel_traits>>(params,
                                                                                    stream);
}

// ===================================== Kernels ==============================================

namespace dapple {

// Shared memory of the main kernel: the key-block loop and the epilogue overlay the same bytes.
template <class Kernel_traits>
struct SharedStorageMLA {
  using Config = mla::MlaConfig<Kernel_traits>;
  using Element = typename Config::Element;
  struct MainLoop {
    cute::array_aligned<Element, Config::kTileElems, 1024> smem_q;      // query tile (64, 576)
    cute::array_aligned<Element, 2 * Config::kTileElems, 1024> smem_k;  // key buffers 0 and 1 (64, 576)
    // P exchange: chunk j (1024 bytes) holds, for thread t' of warpgroup 0, the words
    // (P[r0][c], P[r0][c+1]) and (P[r1][c], P[r1][c+1]), c = 8j + 2 (lane mod 4).
    cute::array_aligned<uint32_t, Config::kPWords * Config::kWarpgroupThreads, 1024> smem_p;
    // Rescale factors of rows r0 and r1, two floats per thread of warpgroup 0.
    cute::array_aligned<float, 2 * Config::kWarpgroupThreads, 1024> smem_scale;
  };
  struct Epilogue {
    cute::array_aligned<float, 2 * Config::kWarpgroupThreads, 1024> smem_max;  // row maxima
    cute::array_aligned<float, 2 * Config::kWarpgroupThreads, 1024> smem_sum;  // partial row sums
    // The same 64 by 512 output tile, either in the 16-bit Element (65536 bytes) or in float
    // (131072 bytes); only one of them can be live.
    union {
      cute::array_aligned<Element, int(cute::cosize_v<typename Config::SmemLayoutO>), 1024> smem_o;
      cute::array_aligned<float, int(cute::cosize_v<typename Config::SmemLayoutOaccum>), 1024> smem_o_accum;
    };
  };
  // The query tile covers bytes 0 to 73727, and so the row maxima, the row sums and all of smem_o.
  // Data of one phase is lost once the other phase writes.
  union {
    MainLoop mainloop;
    Epilogue epilogue;
  };

  // The offsets add up without padding: 64 * 576 * 2 = 73728 bytes of query, twice that for the
  // keys, 8192 for the P exchange and 1024 for the factors make 230400.
  static_assert(offsetof(MainLoop, smem_q) == 0);
  static_assert(offsetof(MainLoop, smem_k) == 73728);
  static_assert(offsetof(MainLoop, smem_p) == 221184);
  static_assert(offsetof(MainLoop, smem_scale) == 229376);
  static_assert(sizeof(MainLoop) == 230400);
  static_assert(offsetof(Epilogue, smem_max) == 0);
  static_assert(offsetof(Epilogue, smem_sum) == 1024);
  static_assert(offsetof(Epilogue, smem_o) == 2048);
  static_assert(offsetof(Epilogue, smem_o_accum) == 2048);
  static_assert(sizeof(Epilogue::smem_o) == 65536 && sizeof(Epilogue::smem_o_accum) == 131072);
  static_assert(sizeof(Epilogue) <= sizeof(MainLoop));
};

template <typename Kernel_traits, bool Is_causal, typename SharedStorage>
__global__ void __launch_bounds__(Kernel_traits::kNThreads, 1)
    dapple_fwd_splitkv_mla_kernel(__grid_constant__ const Dapple_fwd_mla_params params) {
  static_assert(sizeof(SharedStorage) == 230400);
  static_assert(offsetof(SharedStorage, mainloop) == 0 && offsetof(SharedStorage, epilogue) == 0);
  constexpr int kBlockN = Kernel_traits::kBlockN;
  const int m_block = prim::block_idx_x();
  const int bidh = prim::block_idx_y();
  const int partition_idx = prim::block_idx_z();
  const int tidx = prim::thread_idx();
  SharedStorage& shared_storage = *reinterpret_cast<SharedStorage*>(prim::dynamic_smem());

  const int* meta = params.tile_scheduler_metadata_ptr + partition_idx * TileSchedulerMetaDataSize;
  const int4 range = prim::ldg(reinterpret_cast<const int4*>(meta));
  const int begin_idx = range.x;
  const int begin_seqlen = range.y;
  const int end_idx = range.z;
  const int end_seqlen = range.w;
  const int begin_n_split_idx = prim::ldg(meta + 4);
  // A partition without work has a begin past the batch or past its own end; its blocks leave
  // before touching shared memory.
  if (begin_idx >= params.batch_size || begin_idx > end_idx) return;

  // All 32 lanes of a warp already hold the same value; the broadcast from lane 0 makes that
  // explicit to the compiler.
  const int warp_group_idx = prim::shfl(tidx / 128, 0);

  for (int batch = begin_idx; batch <= end_idx; ++batch) {
    mla::WorkItem item;
    item.batch = batch;
    item.seqlen_k = prim::ldg(params.seqlens_k_ptr + batch);
    // Only the first and last sequences can be partial. With 64-token blocks, a range from token
    // 128 of sequence 2 to token 100 of sequence 4 gives sequence 2 a minimum of 128 / 64 = 2,
    // sequence 3 all its blocks, and sequence 4 a maximum of 2, since 100 / 64 rounds up.
    item.n_block_min = batch == begin_idx ? begin_seqlen / kBlockN : 0;
    item.n_block_max = mla::ceil_quotient(batch == end_idx ? end_seqlen : item.seqlen_k, kBlockN);
    // A sequence that starts inside this partition is at its split 0; only the first one may
    // continue earlier partitions' splits.
    item.n_split_idx = batch == begin_idx ? begin_n_split_idx : 0;
    item.is_no_split = item.n_block_min == 0 && item.n_block_max == mla::ceil_quotient(item.seqlen_k, kBlockN);
    // The previous work item's epilogue reads the staging tile these copies overwrite.
    if (batch > begin_idx) prim::syncthreads();
    mla::compute_attn_splitkv_mla<Kernel_traits, Is_causal>(params, shared_storage, item, m_block, bidh, tidx,
                                                            warp_group_idx);
  }
}

struct CombineLseScaleTag;

template <typename Element, typename ElementAccum, typename index_t, int kHeadDimV, int kMaxSplits>
__global__ void __launch_bounds__(kCombineThreads)
    dapple_fwd_splitkv_mla_combine_kernel(__grid_constant__ const Dapple_fwd_mla_params params) {
  static_assert(kHeadDimV == 4 * kCombineThreads, "four output columns per thread");
  static_assert(kMaxSplits % 32 == 0 && kMaxSplits <= 160);
  static_assert(std::is_same_v<ElementAccum, float> && std::is_same_v<index_t, int64_t>);
  const int tidx = prim::thread_idx();
  const int hs = params.num_heads * params.seqlen_q;
  const int block = prim::block_idx_x();
  // Undoes the folding batch, head, query row. With 2 heads and 3 rows, hs is 6 and block 10 is
  // batch 1, row 4, so head 1 and m 1.
  const int batch = block / hs;
  const int row = block - batch * hs;
  const int head = row / params.seqlen_q;
  const int m = row - head * params.seqlen_q;

  // num_splits holds running offsets, one more than the batch size: 0, 1, 3 gives sequence 1 two
  // splits starting at slot 1.
  const int split_offset = prim::ldg(params.num_splits_ptr + batch);
  const int actual_num_splits = prim::ldg(params.num_splits_ptr + batch + 1) - split_offset;
  if (!(actual_num_splits <= kMaxSplits)) {
    DAPPLE_DEVICE_PRINTF("Assertion failed (%s:%d): %s\n", __FILE__, __LINE__, "actual_num_splits <= kMaxSplits");
    prim::trap();
  }
  // Leaves o_ptr and softmax_lse_ptr untouched, so the main kernel must already have written the
  // final result of an unsplit sequence.
  if (actual_num_splits == 1) return;

  ElementAccum* sLseScale = prim::static_smem<ElementAccum, kMaxSplits, CombineLseScaleTag>();
  const ElementAccum* lse_accum = static_cast<const ElementAccum*>(params.softmax_lse_accum_ptr);
  const ElementAccum* o_accum = static_cast<const ElementAccum*>(params.o_accum_ptr);

  // Slot offsets in 64 bits: slots x rows x 512 exceeds 2^31 for large batches and windows.
  if (tidx < 32) {
    constexpr int kPerLane = kMaxSplits / 32;
    ElementAccum local_lse[kPerLane];
    ElementAccum lse_max = -INFINITY;
    CUTE_UNROLL
    for (int e = 0; e < kPerLane; ++e) {
      // Warp 0 shares the splits among its lanes: with a bound of 96, lane 5 takes splits 5, 37
      // and 69. Unused places hold -INFINITY and add nothing.
      const int s = tidx + 32 * e;
      local_lse[e] = s < actual_num_splits ? prim::ld_global(lse_accum + (index_t(split_offset) + s) * hs + row)
                                           : -INFINITY;
      lse_max = fmaxf(lse_max, local_lse[e]);
    }
    CUTE_UNROLL
    for (int d = 16; d >= 1; d /= 2) lse_max = fmaxf(lse_max, prim::shfl_xor(lse_max, d));
    // If every split is -INFINITY, subtracting it from itself would give NaN; with 0 the
    // exponentials are plain zeros.
    if (lse_max == -INFINITY) lse_max = 0.f;
    ElementAccum exp_sum = 0.f;
    // Subtracting the maximum keeps expf from overflowing. Splits of ln 3 and 0 sum to 1 + 1/3, so
    // the combined value is ln(4/3) + ln 3 = ln 4 and the weights are 3/4 and 1/4.
    CUTE_UNROLL
    for (int e = 0; e < kPerLane; ++e) exp_sum += expf(local_lse[e] - lse_max);
    CUTE_UNROLL
    for (int d = 16; d >= 1; d /= 2) exp_sum += prim::shfl_xor(exp_sum, d);
    // A row with no key to attend to reports +INFINITY, which also turns its weights into
    // expf(-INFINITY) = 0 and its output into zeros.
    const ElementAccum combined_lse =
        (exp_sum == 0.f || exp_sum != exp_sum) ? INFINITY : logf(exp_sum) + lse_max;
    if (tidx == 0) prim::st_global(static_cast<ElementAccum*>(params.softmax_lse_ptr) + block, combined_lse);
    CUTE_UNROLL
    for (int e = 0; e < kPerLane; ++e) {
      const int s = tidx + 32 * e;
      if (s < actual_num_splits) prim::st_shared(sLseScale + s, expf(local_lse[e] - combined_lse));
    }
  }
  // Only warp 0 wrote the weights; all 128 threads read them next.
  prim::syncthreads();

  float4 acc = make_float4(0.f, 0.f, 0.f, 0.f);
  for (int s = 0; s < actual_num_splits; ++s) {
    const ElementAccum w = prim::ld_shared(sLseScale + s);
    // Each thread reads its own four columns of the 512, so thread 5 sums columns 20 to 23. The
    // sum stays in float until the final store.
    const float4 o = prim::ld_global(
        reinterpret_cast<const float4*>(o_accum + ((index_t(split_offset) + s) * hs + row) * kHeadDimV) + tidx);
    acc.x = prim::fma_rn(w, o.x, acc.x);
    acc.y = prim::fma_rn(w, o.y, acc.y);
    acc.z = prim::fma_rn(w, o.z, acc.z);
    acc.w = prim::fma_rn(w, o.w, acc.w);
  }
  Element* out = static_cast<Element*>(params.o_ptr) + batch * params.o_batch_stride + head * params.o_head_stride +
                 m * params.o_row_stride + 4 * tidx;
  prim::st_global(reinterpret_cast<uint2*>(out),
                  make_uint2(prim::pack2<Element>(acc.x, acc.y), prim::pack2<Element>(acc.z, acc.w)));
}

}  // namespace dapple

DAPPLE_NAMESPACE_END
