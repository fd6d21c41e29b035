// The attention kernel's checks of the caller's values beyond the plan row: the query offsets of
// the row's sequences, and per work item its split counts and the page-table (or index-list)
// entries it will read. A GPU reads the bytes past a tensor without a fault, so every value that
// turns into an address is checked before it is used; what is wrong is recorded (kernel/fault.h).
#pragma once

#include <climits>
#include <cstdint>

#include "common/build.h"
#include "dapple_fwd_mla.h"
#include "kernel/fault.h"
#include "kernel/key_pages.h"
#include "kernel/plan.h"
#include "kernel/steps.h"
#include "primitives/barrier.h"
#include "primitives/device.h"
#include "primitives/memory.h"
#include "primitives/warp.h"

DAPPLE_NAMESPACE_BEGIN
namespace dapple::checks {

// Every thread of a block with per-sequence query rows, before its first work item: the offsets
// of the row's sequences must start at 0, not decrease, stay within the folded query and give no
// sequence more rows than the launch's seqlen_q (the grid has no tile for more). A warp-uniform
// answer; a fault of the offsets is recorded by lane 0 of warp 0.
__device__ __forceinline__ bool query_rows_valid(const Dapple_fwd_mla_params& params, int begin_idx, int end_idx) {
  const int64_t group = params.num_heads_per_head_k;
  int bad = INT_MAX;
  for (int b = begin_idx + prim::thread_idx() % 32; b <= end_idx && b < params.batch_size; b += 32) {
    const int64_t begin = prim::ldg(params.cu_seqlens_q_ptr + b);
    const int64_t end = prim::ldg(params.cu_seqlens_q_ptr + b + 1);
    const bool ok = (b != 0 || begin == 0) && begin >= 0 && end >= begin && end * group <= params.total_q_rows &&
                    (end - begin) * group <= params.seqlen_q;
    if (!ok && b < bad) bad = b;
  }
  const int first_bad = fault::warp_min(bad);
  const bool clean = first_bad == INT_MAX;
  if (!clean && prim::thread_idx() == 0) {
    const int b = first_bad;
    fault::record(params.fault, FaultSource::kAttention, FaultKind::kQueryOffsets, b,
                  prim::ldg(params.cu_seqlens_q_ptr + b), prim::ldg(params.cu_seqlens_q_ptr + b + 1),
                  int(params.total_q_rows / group), int(params.seqlen_q / group));
  }
  // Equal on every lane; the vote makes it visibly warp-uniform for the caller's branch.
  return prim::vote_all(clean);
}

struct ItemFlagsTag;

// What the work item may read, checked by every thread of the block together before it reads a
// key: its split slots (the item's count in num_splits against the plan row, which names its split
// and whether it ends the sequence) and each page-table entry of its keys (0 <= page < num_blocks,
// and within block_table's columns) or index-list entry (-1 or a slot of the cache). A block-uniform
// answer: kOk, a fault of the item's keys (the item reads none and writes NaN rows) or a fault of
// the split counts (call-wide). Ends with a barrier of the whole block.
enum class ItemCheck { kOk, kBadKeys, kBadSplits };

template <mla::PageMode Mode, int kBlockN>
__device__ __forceinline__ ItemCheck check_work_item(const Dapple_fwd_mla_params& params, const mla::WorkItem& item) {
  const int tidx = prim::thread_idx();
  const int lane = tidx % 32;
  const int warp = tidx / 32;
  const int nthreads = prim::block_dim_x();
  const int b = item.batch;
  bool splits_ok = true;
  if (warp == 0) {
    const int first = prim::ldg(params.num_splits_ptr + b);
    const int next = prim::ldg(params.num_splits_ptr + b + 1);
    const int count = next - first;
    const bool ends_sequence = item.n_block_max == plan::key_blocks(item.seqlen_k, kBlockN);
    splits_ok = first >= 0 && next <= params.batch_size + params.num_partitions && (b != 0 || first == 0) &&
                (ends_sequence ? count == item.n_split_idx + 1 : count > item.n_split_idx + 1);
    if (!splits_ok && lane == 0) {
      fault::record(params.fault, FaultSource::kAttention, FaultKind::kNumSplits, b, first, next, params.batch_size);
    }
  }
  // The entries of the item's keys: tokens (or list entries) from its first block to the sequence
  // end or its last block.
  const int64_t first_token = int64_t(item.n_block_min) * kBlockN;
  const int64_t end_token = item.n_block_max > item.n_block_min
                                ? (int64_t(item.n_block_max) * kBlockN < item.seqlen_k ? int64_t(item.n_block_max) * kBlockN
                                                                                       : int64_t(item.seqlen_k))
                                : first_token;
  const int* row = params.block_table_ptr + int64_t(b) * params.block_table_batch_stride;
  int bad = INT_MAX;       // the least bad entry the thread found
  bool columns_ok = true;  // gather lists have the keys' length by construction
  if constexpr (Mode == mla::PageMode::kGather) {
    const int64_t num_slots = int64_t(params.num_blocks) * params.page_block_size;
    for (int64_t e = first_token + tidx; e < end_token; e += nthreads) {
      const int slot = prim::ldg(row + e);
      if (slot != mla::kHoleSlot && (slot < 0 || slot >= num_slots) && e < bad) bad = int(e);
    }
  } else if (end_token > first_token) {
    const int64_t first_col = first_token >> params.log2_page_block_size;
    const int64_t end_col = ((end_token - 1) >> params.log2_page_block_size) + 1;
    columns_ok = end_col <= params.block_table_cols;
    const int64_t last_col = columns_ok ? end_col : params.block_table_cols;
    for (int64_t j = first_col + tidx; j < last_col; j += nthreads) {
      const int page = prim::ldg(row + j);
      if ((page < 0 || page >= params.num_blocks) && j < bad) bad = int(j);
    }
  }
  const int first_bad = fault::warp_min(bad);
  const bool entries_ok = first_bad == INT_MAX;
  if (!entries_ok && lane == 0) {
    const int value = prim::ldg(row + first_bad);
    if constexpr (Mode == mla::PageMode::kGather) {
      fault::record(params.fault, FaultSource::kAttention, FaultKind::kIndex, b, first_bad, value, params.num_blocks,
                    params.page_block_size);
    } else {
      fault::record(params.fault, FaultSource::kAttention, FaultKind::kPage, b, first_bad, value, params.num_blocks);
    }
  }
  if (!columns_ok && tidx == 0) {
    fault::record(params.fault, FaultSource::kAttention, FaultKind::kPageColumns, b, item.seqlen_k,
                  params.block_table_cols, params.page_block_size);
  }
  // Per warp: bit 0 keys clean, bit 1 splits right; the block's answer once every warp stored its own.
  uint32_t* flags = prim::static_smem<uint32_t, 32, ItemFlagsTag>();
  const bool keys_ok = prim::vote_all(entries_ok && columns_ok);
  const bool warp_splits_ok = prim::vote_all(splits_ok);
  if (lane == 0) prim::st_shared(flags + warp, uint32_t(keys_ok) | uint32_t(warp_splits_ok) << 1);
  prim::syncthreads();
  uint32_t all = 3;
  for (int w = 0; w < (nthreads + 31) / 32; ++w) all &= prim::ld_shared(flags + w);
  // Equal on every thread; the votes make it visibly warp-uniform: the work-item loop branches on
  // it, and a branch the compiler must take as divergent moves the key-block loops' addresses and
  // counters off the uniform datapath.
  if (!prim::vote_all(all & 2)) return ItemCheck::kBadSplits;
  return prim::vote_all(all & 1) ? ItemCheck::kOk : ItemCheck::kBadKeys;
}

}  // namespace dapple::checks
DAPPLE_NAMESPACE_END
