// Parameter records shared by the host launch code and the kernels, the scheduler's constants and
// the launch entries. Host and
// device compile against this one declaration, so every field sits at the same offset on both
// sides; the static_asserts pin the layout.
#pragma once

#include <cstddef>
#include <cstdint>

#include <cuda_runtime_api.h>

#include "common/build.h"
#include "device_fault.h"

DAPPLE_NAMESPACE_BEGIN

namespace dapple {

// Largest batch the scheduler's shared arrays hold is MaxBatchSize - 1 sequences.
constexpr int MaxBatchSize = 4096;
// int32 elements per scheduler row; elements 0-4 carry the work, 5-7 its fingerprint (kernel/plan.h).
constexpr int TileSchedulerMetaDataSize = 8;

// Scheduler tuning: tokens per key block, fixed cost per sequence piece (in key blocks), and the
// number of query heads per key head that count as one query block in the partition formula.
constexpr int kMetadataKeyBlockLen = 64;
constexpr int kPerSeqOverheadBlocks = 5;
constexpr int kPartitionQueryHeads = 64;

// The largest combine split bound; the attention launch refuses more partitions than this.
constexpr int kMaxPartitions = 160;

// The channels of a latent cache row and of a query head: the latent ones, which are the values,
// then the rotary ones. The packed FP8 format scales the latent channels in groups.
constexpr int kLatentChannels = 512;
constexpr int kRopeChannels = 64;
constexpr int kHeadSize = kLatentChannels + kRopeChannels;
constexpr int kScaleGroupChannels = 128;
// Tokens per cache page: the raw operators' one size, and the package's largest power of two.
constexpr int kRawPageBlockSize = 64;
constexpr int kMaxPageBlockSize = 256;

struct Mla_metadata_params {
  int* seqlens_k_ptr;
  int* tile_scheduler_metadata_ptr;
  int* num_splits_ptr;
  int batch_size;
  int key_block_len;
  int per_seq_overhead_blocks;
  int num_partitions;
  // Per-sequence query rows: the query offsets (batch_size + 1 entries) and the query heads per
  // key head; null for a plan of one query length for the whole batch.
  int* cu_seqlens_q_ptr;
  int num_heads_per_head_k;
};

static_assert(sizeof(Mla_metadata_params) == 56);
static_assert(offsetof(Mla_metadata_params, seqlens_k_ptr) == 0);
static_assert(offsetof(Mla_metadata_params, tile_scheduler_metadata_ptr) == 8);
static_assert(offsetof(Mla_metadata_params, num_splits_ptr) == 16);
static_assert(offsetof(Mla_metadata_params, batch_size) == 24);
static_assert(offsetof(Mla_metadata_params, key_block_len) == 28);
static_assert(offsetof(Mla_metadata_params, per_seq_overhead_blocks) == 32);
static_assert(offsetof(Mla_metadata_params, num_partitions) == 36);
static_assert(offsetof(Mla_metadata_params, cu_seqlens_q_ptr) == 40);
static_assert(offsetof(Mla_metadata_params, num_heads_per_head_k) == 48);

// Strides are element counts of the (folded) tensors they describe. softmax_lse and the two
// accumulators carry no strides: the kernels address them as contiguous tensors.
//
// Per-sequence query rows (cu_seqlens_q_ptr set): sequence b's folded query rows are rows
// cu[b] * g .. cu[b + 1] * g of the one folded query of total_q_rows rows (batch strides 0),
// seqlen_q is the most folded rows a sequence may have, which sizes the grid's query tiles and
// the split slots, and softmax_lse is (num_heads, total_q_rows). Uniform calls leave the pointer
// null and total_q_rows 0.
struct Dapple_fwd_mla_params {
  int batch_size;
  int seqlen_q;
  int d;
  int d_v;
  int num_heads;
  int head_ratio;
  int num_heads_per_head_k;
  bool is_causal;
  float softmax_scale;
  float softmax_scale_log2;

  int* seqlens_k_ptr;

  void* q_ptr;
  void* k_ptr;
  void* v_ptr;
  void* o_ptr;
  void* softmax_lse_ptr;

  int64_t q_batch_stride;
  int64_t k_batch_stride;
  int64_t v_batch_stride;
  int64_t o_batch_stride;
  int64_t q_row_stride;
  int64_t k_row_stride;
  int64_t v_row_stride;
  int64_t o_row_stride;
  int64_t q_head_stride;
  int64_t k_head_stride;
  int64_t v_head_stride;
  int64_t o_head_stride;

  int* block_table_ptr;
  int64_t block_table_batch_stride;
  int page_block_size;       // tokens per cache page, a power of two from 1 to 256
  int log2_page_block_size;  // its log2

  int* tile_scheduler_metadata_ptr;
  int num_partitions;
  int* num_splits_ptr;

  void* softmax_lse_accum_ptr;
  void* o_accum_ptr;

  int* cu_seqlens_q_ptr;
  int total_q_rows;

  // What the kernels check the caller's values against: the pages of the cache (for an index
  // list, num_blocks * page_block_size slots) and the columns of block_table; and where they
  // record what they find wrong.
  int num_blocks;
  int block_table_cols;
  DeviceFaultSink fault;
};

static_assert(sizeof(Dapple_fwd_mla_params) == 288);
static_assert(offsetof(Dapple_fwd_mla_params, batch_size) == 0);
static_assert(offsetof(Dapple_fwd_mla_params, seqlen_q) == 4);
static_assert(offsetof(Dapple_fwd_mla_params, d) == 8);
static_assert(offsetof(Dapple_fwd_mla_params, d_v) == 12);
static_assert(offsetof(Dapple_fwd_mla_params, num_heads) == 16);
static_assert(offsetof(Dapple_fwd_mla_params, head_ratio) == 20);
static_assert(offsetof(Dapple_fwd_mla_params, num_heads_per_head_k) == 24);
static_assert(offsetof(Dapple_fwd_mla_params, is_causal) == 28);
static_assert(offsetof(Dapple_fwd_mla_params, softmax_scale) == 32);
static_assert(offsetof(Dapple_fwd_mla_params, softmax_scale_log2) == 36);
static_assert(offsetof(Dapple_fwd_mla_params, seqlens_k_ptr) == 40);
static_assert(offsetof(Dapple_fwd_mla_params, q_ptr) == 48);
static_assert(offsetof(Dapple_fwd_mla_params, k_ptr) == 56);
static_assert(offsetof(Dapple_fwd_mla_params, v_ptr) == 64);
static_assert(offsetof(Dapple_fwd_mla_params, o_ptr) == 72);
static_assert(offsetof(Dapple_fwd_mla_params, softmax_lse_ptr) == 80);
static_assert(offsetof(Dapple_fwd_mla_params, q_batch_stride) == 88);
static_assert(offsetof(Dapple_fwd_mla_params, k_batch_stride) == 96);
static_assert(offsetof(Dapple_fwd_mla_params, v_batch_stride) == 104);
static_assert(offsetof(Dapple_fwd_mla_params, o_batch_stride) == 112);
static_assert(offsetof(Dapple_fwd_mla_params, q_row_stride) == 120);
static_assert(offsetof(Dapple_fwd_mla_params, k_row_stride) == 128);
static_assert(offsetof(Dapple_fwd_mla_params, v_row_stride) == 136);
static_assert(offsetof(Dapple_fwd_mla_params, o_row_stride) == 144);
static_assert(offsetof(Dapple_fwd_mla_params, q_head_stride) == 152);
static_assert(offsetof(Dapple_fwd_mla_params, k_head_stride) == 160);
static_assert(offsetof(Dapple_fwd_mla_params, v_head_stride) == 168);
static_assert(offsetof(Dapple_fwd_mla_params, o_head_stride) == 176);
static_assert(offsetof(Dapple_fwd_mla_params, block_table_ptr) == 184);
static_assert(offsetof(Dapple_fwd_mla_params, block_table_batch_stride) == 192);
static_assert(offsetof(Dapple_fwd_mla_params, page_block_size) == 200);
static_assert(offsetof(Dapple_fwd_mla_params, log2_page_block_size) == 204);
static_assert(offsetof(Dapple_fwd_mla_params, tile_scheduler_metadata_ptr) == 208);
static_assert(offsetof(Dapple_fwd_mla_params, num_partitions) == 216);
static_assert(offsetof(Dapple_fwd_mla_params, num_splits_ptr) == 224);
static_assert(offsetof(Dapple_fwd_mla_params, softmax_lse_accum_ptr) == 232);
static_assert(offsetof(Dapple_fwd_mla_params, o_accum_ptr) == 240);
static_assert(offsetof(Dapple_fwd_mla_params, cu_seqlens_q_ptr) == 248);
static_assert(offsetof(Dapple_fwd_mla_params, total_q_rows) == 256);
static_assert(offsetof(Dapple_fwd_mla_params, num_blocks) == 260);
static_assert(offsetof(Dapple_fwd_mla_params, block_table_cols) == 264);
static_assert(offsetof(Dapple_fwd_mla_params, fault) == 272);

// The FP8 key caches the attention kernels read directly, with bf16 queries; per token and key
// head, as bytes. Packed: the float8 e4m3 (finite-only) codes of the 512 latent channels, four
// float32 scales (scale j for channels 128 j .. 128 j + 127), the 64 rotary channels in bf16.
struct Fp8PackedCache {
  static constexpr int kScaleOffset = kLatentChannels;
  static constexpr int kRopeOffset = kScaleOffset + 4 * (kLatentChannels / kScaleGroupChannels);
  static constexpr int kRowBytes = kRopeOffset + 2 * kRopeChannels;
  static constexpr bool kPerTensorScale = false;
};
static_assert(Fp8PackedCache::kRowBytes == 656 && Fp8PackedCache::kRopeOffset == 528, "the published byte layout");
// Per tensor: the codes of all 576 channels, each times the call's one float32 k_scale.
struct Fp8PerTensorCache {
  static constexpr int kRowBytes = kHeadSize;
  static constexpr int kRopeOffset = kLatentChannels;
  static constexpr bool kPerTensorScale = true;
};

// Record of the FP8 attention kernels: the attention record (k_ptr and the k strides in bytes)
// and the device address of k_scale (per-tensor format; null for the packed one).
struct Dapple_fwd_mla_fp8_params {
  Dapple_fwd_mla_params attn;
  const float* k_scale_ptr;
};

static_assert(sizeof(Dapple_fwd_mla_fp8_params) == 296);
static_assert(offsetof(Dapple_fwd_mla_fp8_params, k_scale_ptr) == 288);

// Launches the one-warp scheduler kernel on `stream`; does not synchronise. Throws
// platform::LaunchError (platform/check.h) when the batch does not fit the kernel's shared arrays
// or the launch is refused.
void get_mla_metadata_func(Mla_metadata_params& params, cudaStream_t stream);

// Launches the attention kernel and the combine kernel on `stream`; does not synchronise. Throws
// platform::LaunchError for a record the kernels do not support or a refused launch (every
// launcher of this header does). Instantiated per element type in launch/splitkv_mla_bf16.cu and
// launch/splitkv_mla_fp16.cu.
template <typename Element, int kHeadDim>
void run_mha_fwd_splitkv_mla(Dapple_fwd_mla_params& params, cudaStream_t stream);

// The same for the package's decode entries over a cache of Element (bf16 or fp16), every page
// size: the attention kernels of the overlapped schedule, then the combine kernel.
template <typename Element>
void run_mla_decode_splitkv(Dapple_fwd_mla_params& params, cudaStream_t stream);

// The attention kernel for an FP8 key cache of Format and bf16 queries, in
// launch/splitkv_mla_fp8.cu, then the bf16 combine kernel.
template <typename Format>
void run_mha_fwd_splitkv_mla_fp8(Dapple_fwd_mla_fp8_params& params, cudaStream_t stream);

// Gather mode (mla_decode_sparse): every work item is one query position, whose block table row
// is its index list of cache slots (page * page_block_size + row, -1 for none) and whose length
// is the list's. Format void: a cache of Element (the attention record); otherwise the FP8 record
// of a cache of Format, Element bf16. In launch/sparse_mla.cu.
template <typename Element, typename Format, typename Record>
void run_sparse_mla(Record& record, cudaStream_t stream);

}  // namespace dapple

DAPPLE_NAMESPACE_END
