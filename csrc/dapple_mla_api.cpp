// Host side of the two operators: argument checks, query folding, allocation of outputs and
// scratch, the parameter records, and the hand-over to the launchers.
#include "dapple_mla_api.h"

#include <cstdint>
#include <initializer_list>

#include <cutlass/numeric_types.h>
#include <torch/types.h>

#include "dapple_fwd_mla.h"
#include "kernel/split_slots.h"
#include "platform/platform.h"

DAPPLE_NAMESPACE_BEGIN
namespace dapple {

namespace {

bool has_shape(const at::Tensor& t, std::initializer_list<int64_t> shape) {
  return t.sizes() == at::IntArrayRef(shape);
}

// The kernels copy query and key rows in 16-byte pieces, which must be 16-byte aligned: the data
// start and every stride that is stepped through (all but the last, over extents above 1).
void check_16_byte_aligned(const at::Tensor& t, const char* name,
                           const char* unit = "8 bf16/fp16 elements") {
  const auto misalignment = reinterpret_cast<std::uintptr_t>(t.data_ptr()) % 16;
  bool aligned = misalignment == 0;
  for (int64_t d = 0; d + 1 < t.dim(); ++d) {
    aligned = aligned && (t.size(d) <= 1 || t.stride(d) * t.element_size() % 16 == 0);
  }
  TORCH_CHECK(aligned, name,
              " must be 16-byte aligned (data start and every stride but the last, over extents "
              "above 1, a multiple of 16 bytes: ", unit, "), got data start address "
              "% 16 = ", misalignment, " and strides ", t.strides());
}

}  // namespace

std::vector<at::Tensor> get_mla_metadata(at::Tensor& seqlens_k, const int64_t num_heads_per_head_k,
                                         const int64_t num_heads_k) {
  TORCH_CHECK(platform::is_on_device(seqlens_k), "seqlens_k must be on CUDA");
  TORCH_CHECK(seqlens_k.is_contiguous());
  TORCH_CHECK(seqlens_k.dtype() == torch::kInt32);
  TORCH_CHECK(seqlens_k.dim() == 1, "seqlens_k must have shape (batch_size), got shape ",
              seqlens_k.sizes());

  const int batch_size = seqlens_k.size(0);
  // The launcher would end the process here; callers get an error they can handle.
  TORCH_CHECK(batch_size < MaxBatchSize, "get_mla_metadata supports at most ", MaxBatchSize - 1,
              " sequences, got a batch of ", batch_size);
  int* seqlens_k_ptr = seqlens_k.data_ptr<int>();
  const auto options = seqlens_k.options();

  const int sm_count = platform::current_device_properties().multi_processor_count;
  TORCH_CHECK(num_heads_k > 0, "num_heads_k must be positive, got ", num_heads_k);
  const int query_blocks = (static_cast<int64_t>(static_cast<int32_t>(num_heads_per_head_k)) +
                            kPartitionQueryHeads - 1) /
                           kPartitionQueryHeads;
  TORCH_CHECK(query_blocks > 0, "num_heads_per_head_k must be positive, got ",
              num_heads_per_head_k);
  const int num_partitions = static_cast<int>((sm_count / num_heads_k) / query_blocks);
  TORCH_CHECK(num_partitions >= 1, "get_mla_metadata needs at least one partition, but ", sm_count,
              " multiprocessors / ", num_heads_k, " key heads / ", query_blocks,
              " query blocks of ", kPartitionQueryHeads, " heads give ", num_partitions);

  at::Tensor tile_scheduler_metadata =
      at::empty({num_partitions, TileSchedulerMetaDataSize}, options);
  at::Tensor num_splits = at::empty({batch_size + 1}, options);

  platform::DeviceGuard device_guard(seqlens_k.device());
  const cudaStream_t stream = platform::current_stream();

  Mla_metadata_params params = Mla_metadata_params();
  params.seqlens_k_ptr = seqlens_k_ptr;
  params.tile_scheduler_metadata_ptr = tile_scheduler_metadata.data_ptr<int>();
  params.num_splits_ptr = num_splits.data_ptr<int>();
  params.batch_size = batch_size;
  params.key_block_len = kMetadataKeyBlockLen;
  params.per_seq_overhead_blocks = kPerSeqOverheadBlocks;
  params.num_partitions = num_partitions;
  constexpr auto kWrite = platform::BufferAccess::writable;
  platform::LaunchBuffers buffers;
  platform::add_tensor(buffers, "seqlens_k", seqlens_k, platform::BufferAccess::read_only);
  platform::add_tensor(buffers, "tile_scheduler_metadata", tile_scheduler_metadata, kWrite);
  platform::add_tensor(buffers, "num_splits", num_splits, kWrite);
  get_mla_metadata_func(params, stream);

  return {tile_scheduler_metadata, num_splits};
}

namespace {

// How the key cache of an attention call stores its rows.
enum class KeyFormat { kElement16, kFp8Packed, kFp8PerTensor };

// Both attention operators after their checks of the key cache's format: the remaining checks,
// query folding, outputs, scratch, the parameter record, the launch and the unfolding.
std::vector<at::Tensor> run_attention(at::Tensor& q, const at::Tensor& kcache,
                                      const std::optional<at::Tensor>& vcache_,
                                      const int64_t head_size_v, const at::Tensor& seqlens_k,
                                      const at::Tensor& block_table, const double softmax_scale,
                                      const bool is_causal_,
                                      const at::Tensor& tile_scheduler_metadata,
                                      const at::Tensor& num_splits, const KeyFormat format,
                                      const std::optional<at::Tensor>& k_scale) {
  // Without a value cache the values are the leading head_size_v channels of the key cache.
  const at::Tensor& vcache = vcache_.has_value() ? *vcache_ : kcache;

  const auto q_dtype = q.dtype();

  TORCH_CHECK(platform::is_on_device(q), "q must be on CUDA");
  TORCH_CHECK(platform::is_on_device(kcache), "kcache must be on CUDA");
  TORCH_CHECK(platform::is_on_device(vcache), "vcache must be on CUDA");

  TORCH_CHECK(q.stride(-1) == 1, "Input tensor must have contiguous last dimension");
  TORCH_CHECK(kcache.stride(-1) == 1, "Input tensor must have contiguous last dimension");
  TORCH_CHECK(vcache.stride(-1) == 1, "Input tensor must have contiguous last dimension");

  TORCH_CHECK(platform::is_on_device(block_table), "block_table must be on CUDA");
  TORCH_CHECK(block_table.dtype() == torch::kInt32, "block_table must have dtype torch.int32");
  TORCH_CHECK(block_table.stride(-1) == 1, "block_table must have contiguous last dimension");

  TORCH_CHECK(q.dim() == 4,
              "q must have 4 dimensions (batch_size, seqlen_q, num_heads, head_size), got ",
              q.dim());
  const auto sizes = q.sizes();
  const int batch_size = sizes[0];
  int seqlen_q = sizes[1];
  int num_heads = sizes[2];
  const int head_size = sizes[3];
  TORCH_CHECK(head_size % 8 == 0, "head_size should be a multiple of 8");
  TORCH_CHECK(head_size_v % 32 == 0, "head_size_v should be a multiple of 32");

  const int max_num_blocks_per_seq = block_table.size(1);
  const int num_blocks = kcache.size(0);
  const int page_block_size = kcache.size(1);
  const int num_heads_k = kcache.size(2);
  TORCH_CHECK(batch_size > 0, "batch size must be postive");
  TORCH_CHECK(num_heads_k > 0,
              "kcache must have at least one key head, got num_heads_k = ", num_heads_k);
  const int group_size = num_heads / num_heads_k;
  TORCH_CHECK(num_heads % num_heads_k == 0,
              "Number of heads in key/value must divide number of heads in query");

  const bool is_causal = seqlen_q == 1 ? false : is_causal_;

  // The query heads of one key head become rows: (b, s, h_k, g, d) -> (b, s * g, h_k, d).
  const at::Tensor q_ori = q;
  const int seqlen_q_ori = seqlen_q;
  const int num_heads_ori = num_heads;
  q = q.view({batch_size, seqlen_q, num_heads_k, group_size, head_size})
          .transpose(2, 3)
          .reshape({batch_size, seqlen_q * group_size, num_heads_k, head_size});
  seqlen_q = seqlen_q * group_size;
  num_heads = num_heads_k;

  TORCH_CHECK(has_shape(q, {batch_size, seqlen_q, num_heads, head_size}),
              "q must have shape (batch_size, seqlen_q, num_heads, head_size)");
  if (format == KeyFormat::kFp8Packed) {
    TORCH_CHECK(has_shape(kcache, {num_blocks, page_block_size, num_heads_k, Fp8PackedCache::kRowBytes}),
                "kcache must have shape (num_blocks, page_block_size, num_heads_k, 656)");
  } else {
    TORCH_CHECK(has_shape(kcache, {num_blocks, page_block_size, num_heads_k, head_size}),
                "kcache must have shape (num_blocks, page_block_size, num_heads_k, head_size_k)");
  }
  // Standing in for an absent value cache, kcache is covered by the check above.
  if (vcache_.has_value()) {
    TORCH_CHECK(has_shape(vcache, {num_blocks, page_block_size, num_heads_k, head_size_v}),
                "vcache must have shape (num_blocks, page_block_size, num_heads_k, head_size_v)");
  }
  TORCH_CHECK(has_shape(block_table, {batch_size, max_num_blocks_per_seq}),
              "block_table must have shape (batch_size, max_num_blocks_per_seq)");

  TORCH_CHECK(seqlens_k.dtype() == torch::kInt32, "seqlens_k must have dtype int32");
  TORCH_CHECK(platform::is_on_device(seqlens_k), "seqlens_k must be on CUDA");
  TORCH_CHECK(seqlens_k.is_contiguous(), "seqlens_k must be contiguous");
  TORCH_CHECK(has_shape(seqlens_k, {batch_size}), "seqlens_k must have shape (batch_size)");

  platform::DeviceGuard device_guard(q.device());

  const auto options = q.options();
  at::Tensor out = at::empty({batch_size, seqlen_q, num_heads, head_size_v}, options);
  at::Tensor softmax_lse = at::empty({batch_size, num_heads, seqlen_q}, options.dtype(at::kFloat));

  // Value-initialised: every byte zero, padding included (the record is copied bytewise).
  Dapple_fwd_mla_params params = Dapple_fwd_mla_params();
  params.batch_size = batch_size;
  params.seqlen_q = seqlen_q;
  params.d = head_size;
  params.d_v = head_size_v;
  params.num_heads = num_heads;
  params.head_ratio = 1;
  params.num_heads_per_head_k = group_size;
  params.is_causal = is_causal;
  params.softmax_scale = softmax_scale;
  params.softmax_scale_log2 = softmax_scale * 1.4426950408889634;  // log2(e), in double
  params.seqlens_k_ptr = seqlens_k.data_ptr<int>();
  params.q_ptr = q.data_ptr();
  params.k_ptr = kcache.data_ptr();
  params.v_ptr = vcache.data_ptr();
  params.o_ptr = out.data_ptr();
  params.softmax_lse_ptr = softmax_lse.data_ptr();
  params.q_batch_stride = q.stride(0);
  params.k_batch_stride = kcache.stride(0);
  params.v_batch_stride = vcache.stride(0);
  params.o_batch_stride = out.stride(0);
  params.q_row_stride = q.stride(-3);
  params.k_row_stride = kcache.stride(-3);
  params.v_row_stride = vcache.stride(-3);
  params.o_row_stride = out.stride(-3);
  params.q_head_stride = q.stride(-2);
  params.k_head_stride = kcache.stride(-2);
  params.v_head_stride = vcache.stride(-2);
  params.o_head_stride = out.stride(-2);
  params.block_table_ptr = block_table.data_ptr<int>();
  params.block_table_batch_stride = block_table.stride(0);
  params.page_block_size = page_block_size;

  TORCH_CHECK(tile_scheduler_metadata.dtype() == torch::kInt32,
              "tile_scheduler_metadata must have dtype int32");
  TORCH_CHECK(tile_scheduler_metadata.size(1) == TileSchedulerMetaDataSize);
  TORCH_CHECK(platform::is_on_device(tile_scheduler_metadata),
              "tile_scheduler_metadata must be on CUDA");
  TORCH_CHECK(tile_scheduler_metadata.is_contiguous(),
              "tile_scheduler_metadata must be contiguous");
  params.tile_scheduler_metadata_ptr = tile_scheduler_metadata.data_ptr<int>();
  const int num_partitions = tile_scheduler_metadata.size(0);
  params.num_partitions = num_partitions;
  TORCH_CHECK(num_splits.dtype() == torch::kInt32, "num_splits must have dtype int32");
  TORCH_CHECK(platform::is_on_device(num_splits), "num_splits must be on CUDA");
  TORCH_CHECK(num_splits.is_contiguous(), "num_splits must be contiguous");
  // The kernels read entries 0 to batch_size: a plan of a smaller batch would be read past its end.
  TORCH_CHECK(num_splits.numel() == batch_size + 1, "num_splits must have batch_size + 1 = ",
              batch_size + 1, " elements (get_mla_metadata of this batch), got ",
              num_splits.numel());
  params.num_splits_ptr = num_splits.data_ptr<int>();

  // The split slots of the kernels' layout, 512 output columns per row.
  const int num_slots = batch_size + num_partitions;
  at::Tensor softmax_lse_accum =
      at::empty({cute::size(split_slot_layout<1>(num_slots, num_heads, seqlen_q))}, options.dtype(at::kFloat));
  at::Tensor o_accum =
      at::empty({cute::size(split_slot_layout<512>(num_slots, num_heads, seqlen_q))}, options.dtype(at::kFloat));
  params.softmax_lse_accum_ptr = softmax_lse_accum.data_ptr();
  params.o_accum_ptr = o_accum.data_ptr();
  const cudaStream_t stream = platform::current_stream();

  TORCH_CHECK(head_size == 576);

  // What the launchers would otherwise end the process for, raised while the caller can recover.
  TORCH_CHECK(head_size_v == 512, "head_size_v must be 512, got ", head_size_v);
  TORCH_CHECK(vcache.data_ptr() == kcache.data_ptr(),
              "vcache must be the leading head_size_v channels of kcache (the same data start)");
  TORCH_CHECK(page_block_size == 64, "page_block_size of kcache must be 64, got ", page_block_size);
  TORCH_CHECK(num_partitions >= 1 && num_partitions <= kMaxPartitions,
              "tile_scheduler_metadata must have between 1 and ", kMaxPartitions,
              " rows (num_partitions), got ", num_partitions);
  TORCH_CHECK(seqlen_q > 0,
              "the folded query length (seqlen_q * num_heads / num_heads_k) must be "
              "positive, got 0");
  check_16_byte_aligned(q_ori, "q");
  check_16_byte_aligned(kcache, "kcache", format == KeyFormat::kElement16 ? "8 bf16/fp16 elements" : "16 FP8 bytes");
  if (vcache_.has_value()) {
    check_16_byte_aligned(vcache, "vcache");
  }

  // What the kernels are given: the folded query and the key cache, which holds the values.
  constexpr auto kRead = platform::BufferAccess::read_only;
  constexpr auto kWrite = platform::BufferAccess::writable;
  platform::LaunchBuffers buffers;
  platform::add_tensor(buffers, "q", q, kRead);
  platform::add_tensor(buffers, "kcache", kcache, kRead);
  platform::add_tensor(buffers, "seqlens_k", seqlens_k, kRead);
  platform::add_tensor(buffers, "block_table", block_table, kRead);
  platform::add_tensor(buffers, "tile_scheduler_metadata", tile_scheduler_metadata, kRead);
  platform::add_tensor(buffers, "num_splits", num_splits, kRead);
  platform::add_tensor(buffers, "out", out, kWrite);
  platform::add_tensor(buffers, "softmax_lse", softmax_lse, kWrite);
  platform::add_tensor(buffers, "softmax_lse_accum", softmax_lse_accum, kWrite);
  platform::add_tensor(buffers, "o_accum", o_accum, kWrite);
  if (k_scale.has_value()) {
    platform::add_tensor(buffers, "k_scale", *k_scale, kRead);
  }
  if (format != KeyFormat::kElement16) {
    Dapple_fwd_mla_fp8_params fp8_params = Dapple_fwd_mla_fp8_params();
    fp8_params.attn = params;
    fp8_params.k_scale_ptr = k_scale.has_value() ? k_scale->data_ptr<float>() : nullptr;
    if (format == KeyFormat::kFp8Packed) {
      run_mha_fwd_splitkv_mla_fp8<Fp8PackedCache>(fp8_params, stream);
    } else {
      run_mha_fwd_splitkv_mla_fp8<Fp8PerTensorCache>(fp8_params, stream);
    }
  } else if (q_dtype == at::kBFloat16) {
    run_mha_fwd_splitkv_mla<cutlass::bfloat16_t, 576>(params, stream);
  } else if (q_dtype == at::kHalf) {
    run_mha_fwd_splitkv_mla<cutlass::half_t, 576>(params, stream);
  } else {
    TORCH_CHECK(false, "Unsupported tensor dtype for query");
  }

  out = out.view({batch_size, seqlen_q_ori, group_size, num_heads_k, head_size_v})
            .transpose(2, 3)
            .reshape({batch_size, seqlen_q_ori, num_heads_ori, head_size_v});
  softmax_lse = softmax_lse.view({batch_size, num_heads_k, seqlen_q_ori, group_size})
                    .transpose(2, 3)
                    .reshape({batch_size, num_heads_ori, seqlen_q_ori});
  return {out, softmax_lse};
}

}  // namespace

std::vector<at::Tensor> mha_fwd_kvcache_mla(at::Tensor& q, const at::Tensor& kcache,
                                            const std::optional<at::Tensor>& vcache_,
                                            const int64_t head_size_v, const at::Tensor& seqlens_k,
                                            const at::Tensor& block_table,
                                            const double softmax_scale, const bool is_causal_,
                                            const at::Tensor& tile_scheduler_metadata,
                                            const at::Tensor& num_splits) {
  const auto props = platform::current_device_properties();
  const bool is_sm90 = props.major == 9 && props.minor == 0;
  TORCH_CHECK(is_sm90);
  TORCH_CHECK(kcache.dtype() == q.dtype(), "query and key must have the same dtype");
  return run_attention(q, kcache, vcache_, head_size_v, seqlens_k, block_table, softmax_scale,
                       is_causal_, tile_scheduler_metadata, num_splits, KeyFormat::kElement16, std::nullopt);
}

std::tuple<at::Tensor, at::Tensor> mla_decode_fp8(const at::Tensor& q, const at::Tensor& k_cache,
                                                  const std::optional<at::Tensor>& k_scale,
                                                  const at::Tensor& block_table,
                                                  const at::Tensor& cache_seqlens,
                                                  const int64_t head_dim_v,
                                                  const at::Tensor& tile_scheduler_metadata,
                                                  const at::Tensor& num_splits,
                                                  const double softmax_scale, const bool causal) {
  const auto props = platform::current_device_properties();
  const bool is_sm90 = props.major == 9 && props.minor == 0;
  TORCH_CHECK(is_sm90);
  const bool has_rows = k_cache.dim() > 0;
  const bool packed = has_rows && k_cache.scalar_type() == at::kByte &&
                      k_cache.size(-1) == Fp8PackedCache::kRowBytes;
  const bool per_tensor = has_rows && k_cache.scalar_type() == at::kFloat8_e4m3fn &&
                          k_cache.size(-1) == Fp8PerTensorCache::kRowBytes;
  TORCH_CHECK(packed || per_tensor,
              "mla_decode_fp8 takes a packed FP8 cache (torch.uint8, last extent 656) or a "
              "per-tensor one (torch.float8_e4m3fn, last extent 576, with k_scale), got k_cache of "
              "dtype ", k_cache.scalar_type(), " and shape ", k_cache.sizes());
  TORCH_CHECK(q.scalar_type() == at::kBFloat16, "FP8 key caches take bf16 queries");
  if (packed) {
    TORCH_CHECK(!k_scale.has_value(), "a packed FP8 cache carries its scales: k_scale must be None");
  } else {
    TORCH_CHECK(k_scale.has_value(), "a per-tensor FP8 cache needs k_scale");
    TORCH_CHECK(k_scale->scalar_type() == at::kFloat && k_scale->numel() == 1,
                "k_scale must be a float32 tensor of one element, got dtype ", k_scale->scalar_type(),
                " and shape ", k_scale->sizes());
    TORCH_CHECK(platform::is_on_device(*k_scale) && k_scale->device() == q.device(),
                "k_scale must be on the device of q");
  }
  at::Tensor folded = q;
  auto results = run_attention(folded, k_cache, std::nullopt, head_dim_v, cache_seqlens, block_table,
                               softmax_scale, causal, tile_scheduler_metadata, num_splits,
                               packed ? KeyFormat::kFp8Packed : KeyFormat::kFp8PerTensor, k_scale);
  return {results[0], results[1]};
}

}  // namespace dapple
DAPPLE_NAMESPACE_END
