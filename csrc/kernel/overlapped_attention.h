// The overlapped schedule of a work item (Schedule::kOverlapped in kernel/handoff.h): warpgroup 1
// runs its half of P V one key block behind warpgroup 0, so the tensor cores run it while
// warpgroup 0 runs the next block's masking and softmax.
//
// Key block n sits in buffer n mod 2, as in the serial schedule, but its buffer is now freed in two
// parts: the score product and warpgroup 0's half of P V (column blocks 0-3 and the rotary block 8,
// the early columns) are done when warpgroup 0 reaches barrier 9 of block n - 1, warpgroup 1's
// columns (4-7, the late ones) when its own half of P V of block n waits, under the softmax of
// block n - 1. Warpgroup 1 copies block n - 2 into that buffer in the same two parts, each as soon
// as it is free, and the score product of block n - 2 steps over the late columns last, behind
// barrier 12: their copies have its first 20 steps to land in. A loader that converts its copies
// (the FP8 one) completes each part before the barrier that publishes it (land_part); it stages the
// late part in registers instead (LateRefill::kRegisters): loaded under the score product, it is
// stored a row pass at a time, the first once warpgroup 1's half of P V has freed its columns, the
// second before barrier 12. The steps, products and rescales are the serial schedule's, in its
// order: the same bits.
#pragma once

#include <cmath>
#include <cstdint>

#include <cute/tensor.hpp>

#include "common/build.h"
#include "dapple_fwd_mla.h"
#include "kernel/config.h"
#include "kernel/epilogue.h"
#include "kernel/handoff.h"
#include "kernel/key_pages.h"
#include "kernel/steps.h"
#include "primitives/barrier.h"
#include "primitives/cp_async.h"

DAPPLE_NAMESPACE_BEGIN
namespace dapple::mla {

// Commit groups of a loader's copies of the column blocks kColumns (the caller's closing commit
// included): the FP8 loader's kCommitGroups, one for a loader without them. A part staged in
// registers has none.
template <class KeyLoader, uint32_t kColumns>
constexpr int kCommitGroupsOf = [] {
  if constexpr (requires { KeyLoader::template kCommitGroups<kColumns>; }) return KeyLoader::template kCommitGroups<kColumns>;
  else return 1;
}();

// Waits for the copies of the column blocks kColumns of the block in smem_k, kPendingAfter commit
// groups committed after theirs, and completes them for the products: a loader that converts its
// copies in place (the FP8 loader's land) does so group by group as they land and fences its stores.
template <bool Check_bounds, uint32_t kColumns, int kPendingAfter, class KeyLoader, class Element>
__device__ __forceinline__ void land_part(const KeyLoader& loader, Element* smem_k, int rows_left) {
  if constexpr (requires { loader.template land<Check_bounds, kColumns, kPendingAfter>(smem_k, rows_left); }) {
    loader.template land<Check_bounds, kColumns, kPendingAfter>(smem_k, rows_left);
  } else {
    prim::cp_async_wait<kPendingAfter>();
  }
}

template <class Kernel_traits, bool Is_causal, class KeyLoader, class SharedStorage>
__device__ __forceinline__ void compute_attn_overlapped_mla(const Dapple_fwd_mla_params& params,
                                                            const typename KeyLoader::Args& loader_args,
                                                            SharedStorage& shared_storage, const WorkItem& item,
                                                            int m_block, int bidh, int tidx, int warp_group_idx) {
  constexpr int kThreads = Kernel_traits::kNThreads;
  constexpr uint32_t kLateColumns = Kernel_traits::kValueColumnsOfWarpgroup1;
  constexpr uint32_t kEarlyColumns = Kernel_traits::kAllColumns & ~kLateColumns;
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
  constexpr bool Is_gather = KeyLoader::kMode == PageMode::kGather;
  const int* block_table = params.block_table_ptr + item.batch * params.block_table_batch_stride;
  // An empty range reads no page-table entry, issues no copy and passes no barrier of the ring.
  const bool has_blocks = item.n_block_max > item.n_block_min;

  if (warp_group_idx == 0) {
    const ScoresToP<Kernel_traits, Is_causal, Is_gather> scores_to_p(params, item, m_block, tidx_in_wg);
    int step = 0;
    for (int n_block = item.n_block_max - 1; n_block >= item.n_block_min; --n_block, ++step) {
      // Read before the barrier, so the loads overlap the wait.
      const uint64_t holes = Is_gather ? hole_mask<Kernel_traits>(block_table, n_block, item.seqlen_k, tidx_in_wg % 32) : 0;
      prim::bar_sync(kBarrierKeysLanded, kThreads);
      const auto* sK = loop_smem.key_buffer(n_block);
      float acc_s[Kernel_traits::kScoreRegs];
      // Once the product is issued, warpgroup 1's half of the previous block's P V may queue
      // behind it on the tensor cores.
      score_product<Kernel_traits, kLateColumns>(
          loop_smem.smem_q.data(), sK, acc_s, [] { prim::bar_sync(kBarrierLateColumnsLanded, kThreads); },
          [] { prim::bar_arrive(kBarrierScoresIssued, kThreads); });
      // Warpgroup 1 has read the previous P long before.
      prim::bar_sync(kBarrierPRead, kThreads);
      scores_to_p(params, m_block, n_block, step, holes, acc_s, st, scale_o, p_words,
                  [&](const auto& p, const auto& s) { p_exchange.store(tidx_in_wg, p, s); });
      value_product<Kernel_traits>(sK, p_words, st.acc_o, 0, [] {});
    }
    // The last block's P.
    if (has_blocks) prim::bar_arrive(kBarrierLastPStored, kThreads);
    stats_exchange.publish(tidx_in_wg, st.row_max, st.row_sum);
  } else {
    if (has_blocks) {
      const int n_first = item.n_block_max - 1;
      KeyLoader loader(params, loader_args, loop_smem.key_buffer(0), bidh, tidx_in_wg);
      typename KeyLoader::Pages pages_next =
          start_key_copies<Kernel_traits>(params, loader, loop_smem, block_table, item, m_block, bidh, tidx_in_wg);
      // Every later block is copied in two parts, its early columns and then its late ones, each
      // landed (waited for, and converted by a loader that converts, or stored from registers)
      // before the barrier that publishes it: 9 the early part, 12 the late one.
      constexpr int kEarlyGroups = kCommitGroupsOf<KeyLoader, kEarlyColumns>;
      constexpr int kLateGroups = kCommitGroupsOf<KeyLoader, kLateColumns>;
      // With the late part in registers, nothing is copied after warpgroup 1's half of P V: the
      // early part lands under it (a loader that converts it, converts it there). Copies in row
      // halves land it before barrier 9, behind the late copies issued after that half.
      constexpr bool kLateInRegisters = KeyLoader::kLateRefill == LateRefill::kRegisters;
      static_assert(kLateInRegisters == (kLateGroups == 0));
      // The first block, the one that can pass the sequence end, as a whole.
      land_part<true, Kernel_traits::kAllColumns, 0>(loader, loop_smem.key_buffer(n_first),
                                                     item.seqlen_k - n_first * Kernel_traits::kBlockN);
      for (int n_block = n_first; n_block >= item.n_block_min; --n_block) {
        const bool has_next = n_block - 1 >= item.n_block_min;
        auto* buffer = loop_smem.key_buffer(n_block);
        auto* next_buffer = loop_smem.key_buffer(n_block - 1);
        if constexpr (!kLateInRegisters) {
          if (n_block != n_first) land_part<false, kEarlyColumns, kLateGroups>(loader, buffer, Kernel_traits::kBlockN);
        }
        prim::bar_sync(kBarrierKeysLanded, kThreads);
        if (has_next) {
          loader.template issue<false, kEarlyColumns>(next_buffer, pages_next, Kernel_traits::kBlockN);
          prim::cp_async_commit();
        }
        if constexpr (kLateInRegisters) {
          if (n_block != n_first) loader.template store_late<KeyRows::kSecondHalf>(buffer);
        } else if (n_block == n_first) {
          // The other buffer is free as a whole: the late columns of the next block go now too.
          if (has_next) {
            loader.template issue<false, kLateColumns>(next_buffer, pages_next, Kernel_traits::kBlockN);
            prim::cp_async_commit();
          }
        } else if (has_next) {
          // Not the next block's early columns.
          land_part<false, kLateColumns, kEarlyGroups>(loader, buffer, Kernel_traits::kBlockN);
        } else {
          land_part<false, kLateColumns, 0>(loader, buffer, Kernel_traits::kBlockN);
        }
        prim::bar_arrive(kBarrierLateColumnsLanded, kThreads);
        // Staged in registers, the next block's late part is loaded once this block's is stored.
        if constexpr (kLateInRegisters) {
          if (has_next) loader.load_late(pages_next);
        }
        // Block n + 1's P, stored before warpgroup 0 reached barrier 9, read under the score
        // product; its half of P V is issued after the product, which has the tensor cores first.
        if (n_block != n_first) p_exchange.load(tidx_in_wg, p_words, scale_o);
        prim::bar_arrive(kBarrierPRead, kThreads);
        if (n_block != n_first) rescale_o_if_changed<Kernel_traits>(st.acc_o, scale_o);
        prim::bar_sync(kBarrierScoresIssued, kThreads);
        if (n_block != n_first) {
          // Block n + 1 holds the late columns of the next block's buffer until this half of its
          // P V, which reads only those. Then the late columns are refilled: from registers, the
          // first row pass, the next block's early part having landed in the other columns under
          // that half (its early copies are the only ones in flight); by copies in row halves, the
          // rows of the first 32 keys once the product's first commit group is done and the others
          // after the second, as one commit group.
          if constexpr (kLateInRegisters) {
            value_product<Kernel_traits>(loop_smem.key_buffer(n_block + 1), p_words, st.acc_o, 1, [&] {
              if (has_next) land_part<false, kEarlyColumns, 0>(loader, next_buffer, Kernel_traits::kBlockN);
            });
            if (has_next) loader.template store_late<KeyRows::kFirstHalf>(next_buffer);
          } else {
            value_product<Kernel_traits>(loop_smem.key_buffer(n_block + 1), p_words, st.acc_o, 1, [] {}, [&] {
              if (has_next) {
                loader.template issue<false, kLateColumns, KeyRows::kFirstHalf>(next_buffer, pages_next,
                                                                                Kernel_traits::kBlockN);
              }
            });
            if (has_next) {
              loader.template issue<false, kLateColumns, KeyRows::kSecondHalf>(next_buffer, pages_next,
                                                                               Kernel_traits::kBlockN);
              prim::cp_async_commit();
            }
          }
        } else if constexpr (kLateInRegisters) {
          if (has_next) {
            land_part<false, kEarlyColumns, 0>(loader, next_buffer, Kernel_traits::kBlockN);
            loader.template store_late<KeyRows::kFirstHalf>(next_buffer);
          }
        }
        if (n_block - 2 >= item.n_block_min) {
          pages_next = loader.template pages<false>(block_table, n_block - 2, Kernel_traits::kBlockN);
        }
      }
      // The last block's half of P V.
      prim::bar_sync(kBarrierLastPStored, kThreads);
      p_exchange.load(tidx_in_wg, p_words, scale_o);
      rescale_o_if_changed<Kernel_traits>(st.acc_o, scale_o);
      value_product<Kernel_traits>(loop_smem.key_buffer(item.n_block_min), p_words, st.acc_o, 1, [] {});
    }
    stats_exchange.receive(tidx_in_wg, st.row_max, st.row_sum);
  }

  epilogue<Kernel_traits>(params, epi_smem, item, m_block, bidh, tidx, warp_group_idx, st);
}

}  // namespace dapple::mla
DAPPLE_NAMESPACE_END
