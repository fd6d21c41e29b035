// Tile scheduler kernel: splits the key blocks of a batch, plus a fixed cost per sequence, evenly
// over the partitions of the attention grid, and numbers the partial results (splits) per sequence.
#pragma once

#include <cute/int_tuple.hpp>

#include "common/build.h"
#include "dapple_fwd_mla.h"
#include "primitives/debug.h"
#include "primitives/device.h"
#include "primitives/memory.h"
#include "primitives/warp.h"

DAPPLE_NAMESPACE_BEGIN
namespace dapple {

struct NumBlocksSharedTag;
struct NumSplitsSharedTag;

// One warp: lanes count blocks in parallel, lane 0 walks the batch serially, lanes copy out.
__global__ void __launch_bounds__(32, 1)
    get_mla_metadata_kernel(__grid_constant__ const Mla_metadata_params params) {
  int* num_blocks_shared = prim::static_smem<int, MaxBatchSize, NumBlocksSharedTag>();
  int* num_splits_shared = prim::static_smem<int, MaxBatchSize, NumSplitsSharedTag>();
  const int batch_size = params.batch_size;
  const int key_block_len = params.key_block_len;
  const int overhead = params.per_seq_overhead_blocks;
  const int lane = prim::thread_idx();

  int total_cost = 0;
  for (int b = lane; b < batch_size; b += 32) {
    const int num_blocks = cute::ceil_div(prim::ldg(params.seqlens_k_ptr + b), key_block_len);
    prim::st_shared(num_blocks_shared + b, num_blocks);
    total_cost += num_blocks + overhead;
  }
  for (int offset = 16; offset >= 1; offset /= 2) {
    total_cost += prim::shfl_xor(total_cost, offset);
  }
  // Shuffles do not order memory; the walk reads the counts every lane stored.
  prim::syncwarp();

  if (lane == 0) {
    prim::st_shared(num_splits_shared, 0);
    const int budget = cute::ceil_div(total_cost, params.num_partitions) + overhead;
    int now_idx = 0;
    int now_block = 0;
    int now_n_split_idx = 0;
    int split_count = 0;
    for (int p = 0; p < params.num_partitions; ++p) {
      const int start_seq = now_idx;
      const int start_token = now_block * key_block_len;
      const int start_split_idx = now_n_split_idx;
      int budget_left = budget;
      while (now_idx < batch_size) {
        const int cost = prim::ld_shared(num_blocks_shared + now_idx) + overhead - now_block;
        if (budget_left >= cost) {
          split_count += now_n_split_idx + 1;
          prim::st_shared(num_splits_shared + now_idx + 1, split_count);
          budget_left -= cost;
          ++now_idx;
          now_block = 0;
          now_n_split_idx = 0;
        } else {
          const int taken = budget_left - overhead;
          if (taken > 0) {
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
        // An empty batch has no sequence before the first: its rows carry 0.
        end_token = end_seq >= 0 ? prim::ldg(params.seqlens_k_ptr + end_seq) : 0;
      }
      int* row = params.tile_scheduler_metadata_ptr + p * TileSchedulerMetaDataSize;
      prim::st_global(reinterpret_cast<int4*>(row),
                      int4{start_seq, start_token, end_seq, end_token});
      prim::st_global(row + 4, start_split_idx);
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
