// Tile scheduler kernel: splits the key blocks of a batch, plus a fixed cost per sequence, evenly
// over the partitions of the attention grid, and numbers the partial results (splits) per sequence.
// With per-sequence query rows a sequence's key blocks and fixed cost count once per query tile
// of its rows, so that the partitions balance query rows times keys.
#pragma once

#include <cstdint>

#include <cute/int_tuple.hpp>

#include "common/build.h"
#include "dapple_fwd_mla.h"
#include "kernel/plan.h"
#include "primitives/debug.h"
#include "primitives/device.h"
#include "primitives/memory.h"
#include "primitives/warp.h"

DAPPLE_NAMESPACE_BEGIN
namespace dapple {

struct SeqlensSharedTag;
struct NumSplitsSharedTag;

// Query tiles of the attention kernel (64 folded rows each) per key block of a sequence.
constexpr int kPlanQueryTileRows = 64;
// A bound on a sequence's weight that keeps the 64-bit costs of any offsets from overflowing; the
// attention kernel refuses rows that many anyway.
constexpr int64_t kMaxPlanWeight = int64_t(1) << 25;

// The cost weight of sequence b: 1 for one query length; the query tiles of its folded rows for
// per-sequence rows (0 for none, and for offsets that decrease).
__device__ __forceinline__ int plan_weight(const Mla_metadata_params& params, int b) {
  if (params.cu_seqlens_q_ptr == nullptr) return 1;
  const int64_t q_rows = int64_t(prim::ldg(params.cu_seqlens_q_ptr + b + 1)) - prim::ldg(params.cu_seqlens_q_ptr + b);
  const int64_t rows = q_rows > 0 ? q_rows * params.num_heads_per_head_k : 0;
  const int64_t tiles = (rows + kPlanQueryTileRows - 1) / kPlanQueryTileRows;
  return int(tiles < kMaxPlanWeight ? tiles : kMaxPlanWeight);
}

// The fingerprint term of sequence b.
__device__ __forceinline__ uint64_t plan_term(const Mla_metadata_params& params, int b, int seqlen) {
  return plan::sequence_term(b, seqlen, params.cu_seqlens_q_ptr, params.num_heads_per_head_k);
}

// One warp: lanes read the lengths in parallel, lane 0 walks the batch serially, lanes copy out.
// Total over every int32 length: a negative one plans as 0 keys, and the costs, which pass 2^31
// for long batches of long sequences, are summed and budgeted in 64 bits. A sequence of weight w
// costs w per key block and w times the fixed cost; a partition that splits it wastes less than w,
// and one that cannot fit its fixed cost less than w times it, so the budget's slack of
// max_w (overhead + 1) - 1 (the overhead itself for weight 1) lets the walk place every sequence.
__global__ void __launch_bounds__(32, 1)
    get_mla_metadata_kernel(__grid_constant__ const Mla_metadata_params params) {
  int* seqlens_shared = prim::static_smem<int, MaxBatchSize, SeqlensSharedTag>();
  int* num_splits_shared = prim::static_smem<int, MaxBatchSize, NumSplitsSharedTag>();
  const int batch_size = params.batch_size;
  const int key_block_len = params.key_block_len;
  const int overhead = params.per_seq_overhead_blocks;
  const int lane = prim::thread_idx();

  uint64_t total_cost = 0;
  int max_weight = 1;
  for (int b = lane; b < batch_size; b += 32) {
    const int seqlen = prim::ldg(params.seqlens_k_ptr + b);
    prim::st_shared(seqlens_shared + b, seqlen);
    const int weight = plan_weight(params, b);
    total_cost += uint64_t(weight) * uint64_t(plan::key_blocks(seqlen, key_block_len) + overhead);
    max_weight = weight > max_weight ? weight : max_weight;
  }
  total_cost = plan::warp_sum(total_cost);
  for (int offset = 16; offset >= 1; offset /= 2) {
    const int other = prim::shfl_xor(max_weight, offset);
    max_weight = other > max_weight ? other : max_weight;
  }
  // Shuffles do not order memory; the walk reads the lengths every lane stored.
  prim::syncwarp();

  if (lane == 0) {
    prim::st_shared(num_splits_shared, 0);
    // A direct caller's partition count below 1 plans no row (and fails the check below), without
    // dividing by it.
    const uint64_t divisor = params.num_partitions > 0 ? uint64_t(params.num_partitions) : 1;
    const int64_t budget = int64_t(cute::ceil_div(total_cost, divisor)) + int64_t(max_weight) * (overhead + 1) - 1;
    int now_idx = 0;
    int now_block = 0;
    int now_n_split_idx = 0;
    int split_count = 0;
    for (int p = 0; p < params.num_partitions; ++p) {
      const int start_seq = now_idx;
      const int start_token = now_block * key_block_len;
      const int start_split_idx = now_n_split_idx;
      int64_t budget_left = budget;
      uint64_t length_terms = plan::terms_origin(params.cu_seqlens_q_ptr != nullptr);
      while (now_idx < batch_size) {
        const int seqlen = prim::ld_shared(seqlens_shared + now_idx);
        const int weight = plan_weight(params, now_idx);
        const int64_t cost = int64_t(weight) * (plan::key_blocks(seqlen, key_block_len) + overhead - now_block);
        if (budget_left >= cost) {
          length_terms += plan_term(params, now_idx, seqlen);
          split_count += now_n_split_idx + 1;
          prim::st_shared(num_splits_shared + now_idx + 1, split_count);
          budget_left -= cost;
          ++now_idx;
          now_block = 0;
          now_n_split_idx = 0;
        } else {
          // Below the blocks left (budget_left < cost, so weight >= 1), so it fits an int.
          const int taken = int(budget_left / weight - overhead);
          if (taken > 0) {
            length_terms += plan_term(params, now_idx, seqlen);
            now_block += taken;
            ++now_n_split_idx;
          }
          break;
        }
      }
      int end_seq;
      int end_token;
      if (now_block > 0) {
        end_seq = now_idx;
        end_token = now_block * key_block_len;
      } else {
        end_seq = now_idx - 1;
        // An empty batch has no sequence before the first: its rows carry 0, as a negative length.
        const int seqlen = end_seq >= 0 ? prim::ld_shared(seqlens_shared + end_seq) : 0;
        end_token = seqlen > 0 ? seqlen : 0;
      }
      const int4 range{start_seq, start_token, end_seq, end_token};
      int* row = params.tile_scheduler_metadata_ptr + p * TileSchedulerMetaDataSize;
      prim::st_global(reinterpret_cast<int4*>(row), range);
      prim::st_global(reinterpret_cast<int4*>(row + 4), plan::fingerprint(p, params.num_partitions, batch_size, range,
                                                                          start_split_idx, length_terms));
    }
    DAPPLE_DEVICE_ASSERT(now_idx == batch_size && now_block == 0 && now_n_split_idx == 0);
  }
  prim::syncwarp();

  for (int i = lane; i <= batch_size; i += 32) {
    prim::st_global(params.num_splits_ptr + i, prim::ld_shared(num_splits_shared + i));
  }
}

}  // namespace dapple
DAPPLE_NAMESPACE_END
