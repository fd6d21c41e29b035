// The split-KV attention kernel over the paged latent cache: one thread block per (query tile,
// key head, partition); each walks the work items its scheduler row assigns to the partition.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>

#include <cute/tensor.hpp>

#include "common/build.h"
#include "dapple_fwd_mla.h"
#include "kernel/caller_checks.h"
#include "kernel/config.h"
#include "kernel/epilogue.h"
#include "kernel/fault.h"
#include "kernel/fp8_key_loader.h"
#include "kernel/handoff.h"
#include "kernel/key_pages.h"
#include "kernel/overlapped_attention.h"
#include "kernel/plan.h"
#include "kernel/shared_storage.h"
#include "kernel/steps.h"
#include "primitives/barrier.h"
#include "primitives/cp_async.h"
#include "primitives/device.h"
#include "primitives/memory.h"
#include "primitives/warp.h"

DAPPLE_NAMESPACE_BEGIN
namespace dapple {

namespace mla {

// Warpgroup 0: score product, masking, softmax, publication of P and the first half of P V per key
// block, then the statistics hand-off. Warpgroup 1: all copies (the key blocks through KeyLoader),
// the second half of P V, then the hand-off. Both pass one barrier 0 per key block and the two of
// the epilogue. The raw operator's schedule: paged key blocks copied as they are.
template <class Kernel_traits, bool Is_causal, class KeyLoader, class SharedStorage>
__device__ __forceinline__ void compute_attn_splitkv_mla(const Dapple_fwd_mla_params& params,
                                                         const typename KeyLoader::Args& loader_args,
                                                         SharedStorage& shared_storage, const WorkItem& item,
                                                         int m_block, int bidh, int tidx, int warp_group_idx) {
  const int tidx_in_wg = tidx % Kernel_traits::kWarpgroupThreads;
  auto& loop_smem = shared_storage.mainloop;
  auto& epi_smem = shared_storage.epilogue;
  const PExchange<Kernel_traits> p_exchange(loop_smem.smem_p, loop_smem.smem_scale);
  // The statistics overlay the query tile, which warpgroup 0 no longer reads when it publishes them.
  const RowStatsExchange<Kernel_traits> stats_exchange(epi_smem.smem_max, epi_smem.smem_sum);

  // Work-item start.
  RowState<Kernel_traits> st;
  st.start();
  if (item.poisoned) st.poison();
  uint32_t p_words[Kernel_traits::kPWords];
  float scale_o[2];
  static_assert(KeyLoader::kMode != PageMode::kGather, "index lists run the overlapped schedule");
  const int* block_table = params.block_table_ptr + item.batch * params.block_table_batch_stride;

  if (warp_group_idx == 0) {
    const ScoresToP<Kernel_traits, Is_causal, false> scores_to_p(params, item, m_block, tidx_in_wg);
    int step = 0;
    for (int n_block = item.n_block_max - 1; n_block >= item.n_block_min; --n_block, ++step) {
      prim::syncthreads();
      const auto* sK = loop_smem.key_buffer(n_block);
      float acc_s[Kernel_traits::kScoreRegs];
      score_product<Kernel_traits, Kernel_traits::kValueColumnsOfWarpgroup1>(loop_smem.smem_q.data(), sK, acc_s, [] {},
                                                                           [] {});
      // Warpgroup 1 read the previous P before barrier 0.
      scores_to_p(params, m_block, n_block, step, 0, acc_s, st, scale_o, p_words,
                  [&](const auto& p, const auto& s) { p_exchange.store(tidx_in_wg, p, s); });
      p_exchange.arrive();
      value_product<Kernel_traits>(sK, p_words, st.acc_o, 0, [] {});
    }
    stats_exchange.publish(tidx_in_wg, st.row_max, st.row_sum);
  } else {
    // An empty range reads no page-table entry and issues no copy.
    if (item.n_block_max > item.n_block_min) {
      const int n_first = item.n_block_max - 1;
      KeyLoader loader(params, loader_args, loop_smem.key_buffer(0), bidh, tidx_in_wg);
      typename KeyLoader::Pages pages_next =
          start_key_copies<Kernel_traits>(params, loader, loop_smem, block_table, item, m_block, bidh, tidx_in_wg);
      for (int n_block = n_first; n_block >= item.n_block_min; --n_block) {
        prim::cp_async_wait_all();
        prim::syncthreads();
        const bool has_next = n_block - 1 >= item.n_block_min;
        if (has_next) {
          loader.template issue<false>(loop_smem.key_buffer(n_block - 1), pages_next, Kernel_traits::kBlockN);
          prim::cp_async_commit();
        }
        p_exchange.wait();
        if (n_block - 2 >= item.n_block_min) {
          pages_next = loader.template pages<false>(block_table, n_block - 2, Kernel_traits::kBlockN);
        }
        p_exchange.load(tidx_in_wg, p_words, scale_o);
        rescale_o_if_changed<Kernel_traits>(st.acc_o, scale_o);
        // The next block lands in the other key buffer while the products read this one.
        value_product<Kernel_traits>(loop_smem.key_buffer(n_block), p_words, st.acc_o, 1, [] {});
      }
    }
    stats_exchange.receive(tidx_in_wg, st.row_max, st.row_sum);
  }

  epilogue<Kernel_traits>(params, epi_smem, item, m_block, bidh, tidx, warp_group_idx, st);
}

}  // namespace mla

// One thread block: the work items the scheduler row of its partition assigns to it, each in the
// schedule of Sched.
template <typename Kernel_traits, mla::Schedule Sched, bool Is_causal, typename KeyLoader, typename SharedStorage>
__device__ __forceinline__ void splitkv_mla_partition(const Dapple_fwd_mla_params& params,
                                                      const typename KeyLoader::Args& loader_args) {
  static_assert(sizeof(SharedStorage) == SharedStorage::kBytes);
  static_assert(offsetof(SharedStorage, mainloop) == 0 && offsetof(SharedStorage, epilogue) == 0);
  constexpr int kBlockN = Kernel_traits::kBlockN;
  const int m_block = prim::block_idx_x();
  const int bidh = prim::block_idx_y();
  const int partition_idx = prim::block_idx_z();
  const int tidx = prim::thread_idx();
  SharedStorage& shared_storage = *reinterpret_cast<SharedStorage*>(prim::dynamic_smem());

  const int* meta = params.tile_scheduler_metadata_ptr + partition_idx * TileSchedulerMetaDataSize;
  const int4 range = prim::ldg(reinterpret_cast<const int4*>(meta));
  const int4 tail = prim::ldg(reinterpret_cast<const int4*>(meta + 4));  // start_split_idx, fingerprint
  const int begin_idx = range.x;
  const int begin_seqlen = range.y;
  const int end_idx = range.z;
  const int end_seqlen = range.w;
  const int begin_n_split_idx = tail.x;
  // Before any work item reads a page or writes a slot, in every block: a plan of other lengths
  // would send them outside the sequences' pages and split slots. A fault of the plan or the
  // offsets is call-wide: the combine kernel writes the call's rows as NaN.
  if (!plan::row_matches(params.seqlens_k_ptr, params.cu_seqlens_q_ptr, params.num_heads_per_head_k,
                         params.batch_size, partition_idx, params.num_partitions, range, tail)) {
    if (tidx == 0) {
      fault::record(params.fault, FaultSource::kAttention, FaultKind::kPlan, partition_idx, params.num_partitions,
                    params.batch_size, params.cu_seqlens_q_ptr != nullptr);
    }
    return;
  }
  if (begin_idx >= params.batch_size || begin_idx > end_idx) return;
  if (params.cu_seqlens_q_ptr != nullptr && !checks::query_rows_valid(params, begin_idx, end_idx)) return;

  const int warp_group_idx = prim::shfl(tidx / 128, 0);

  for (int batch = begin_idx; batch <= end_idx; ++batch) {
    mla::WorkItem item;
    item.batch = batch;
    // A negative length has no key, as the plan counts it.
    const int seqlen = prim::ldg(params.seqlens_k_ptr + batch);
    item.seqlen_k = seqlen > 0 ? seqlen : 0;
    item.n_block_min = batch == begin_idx ? begin_seqlen / kBlockN : 0;
    item.n_block_max = plan::key_blocks(batch == end_idx ? end_seqlen : item.seqlen_k, kBlockN);
    item.n_split_idx = batch == begin_idx ? begin_n_split_idx : 0;
    item.is_no_split = item.n_block_min == 0 && item.n_block_max == plan::key_blocks(item.seqlen_k, kBlockN);
    // A query tile past the sequence's rows (per-sequence query rows) runs the work item and
    // stores no row: every way of skipping it tried so far made the key-block loops longer.
    // The check ends with a barrier: the previous work item's epilogue reads the staging tile the
    // copies overwrite.
    const checks::ItemCheck check = checks::check_work_item<KeyLoader::kMode, kBlockN>(params, item);
    if (check == checks::ItemCheck::kBadSplits) return;
    // An item with a key entry outside the cache reads no key; its rows are NaN, split or not.
    item.poisoned = check == checks::ItemCheck::kBadKeys;
    if (item.poisoned) item.n_block_max = item.n_block_min;
    if constexpr (Sched == mla::Schedule::kOverlapped) {
      mla::compute_attn_overlapped_mla<Kernel_traits, Is_causal, KeyLoader>(params, loader_args, shared_storage, item,
                                                                            m_block, bidh, tidx, warp_group_idx);
    } else {
      mla::compute_attn_splitkv_mla<Kernel_traits, Is_causal, KeyLoader>(params, loader_args, shared_storage, item,
                                                                         m_block, bidh, tidx, warp_group_idx);
    }
  }
}

template <typename Kernel_traits, mla::Schedule Sched, mla::PageMode Page_mode, bool Is_causal, typename SharedStorage>
__global__ void __launch_bounds__(Kernel_traits::kNThreads, 1)
    dapple_fwd_splitkv_mla_kernel(__grid_constant__ const Dapple_fwd_mla_params params) {
  using Loader = mla::ElementKeyLoader<Kernel_traits, Page_mode>;
  splitkv_mla_partition<Kernel_traits, Sched, Is_causal, Loader, SharedStorage>(params, typename Loader::Args{});
}

// The same over an FP8 key cache of Format (bf16 queries): the loader dequantises each key block
// into the bf16 tile the products read.
template <typename Kernel_traits, typename Format, mla::PageMode Page_mode, bool Is_causal, typename SharedStorage>
__global__ void __launch_bounds__(Kernel_traits::kNThreads, 1)
    dapple_fwd_splitkv_mla_fp8_kernel(__grid_constant__ const Dapple_fwd_mla_fp8_params params) {
  using Loader = mla::Fp8KeyLoader<Kernel_traits, Format, Page_mode>;
  splitkv_mla_partition<Kernel_traits, mla::Schedule::kOverlapped, Is_causal, Loader, SharedStorage>(
      params.attn, typename Loader::Args{params.k_scale_ptr});
}

// Gather mode over a cache of the element type: every work item is one query position, its block
// table row the position's index list.
template <typename Kernel_traits, typename SharedStorage>
__global__ void __launch_bounds__(Kernel_traits::kNThreads, 1)
    dapple_fwd_sparse_mla_kernel(__grid_constant__ const Dapple_fwd_mla_params params) {
  using Loader = mla::ElementKeyLoader<Kernel_traits, mla::PageMode::kGather>;
  splitkv_mla_partition<Kernel_traits, mla::Schedule::kOverlapped, false, Loader, SharedStorage>(params,
                                                                                               typename Loader::Args{});
}

// Gather mode over an FP8 key cache of Format.
template <typename Kernel_traits, typename Format, typename SharedStorage>
__global__ void __launch_bounds__(Kernel_traits::kNThreads, 1)
    dapple_fwd_sparse_mla_fp8_kernel(__grid_constant__ const Dapple_fwd_mla_fp8_params params) {
  using Loader = mla::Fp8KeyLoader<Kernel_traits, Format, mla::PageMode::kGather>;
  splitkv_mla_partition<Kernel_traits, mla::Schedule::kOverlapped, false, Loader, SharedStorage>(
      params.attn, typename Loader::Args{params.k_scale_ptr});
}

}  // namespace dapple
DAPPLE_NAMESPACE_END
