// The library's operators, as registered with the dispatcher: the two raw operators of the
// published namespace, and the package's operators of the project's own namespace, which the
// Python functions call (schemas that write only their output buffers, messages in the Python
// argument names, every cache format). Each is registered for the library's device and for Meta,
// where it runs the same checks and returns results of the same shapes without launching.
#pragma once

#include <cstdint>
#include <optional>
#include <tuple>
#include <vector>

#include <ATen/ATen.h>

#include "common/build.h"

DAPPLE_NAMESPACE_BEGIN
namespace dapple {

// Plans the split-KV work of a batch: [tile_scheduler_metadata (num_partitions, 8) int32,
// num_splits (batch_size + 1) int32].
std::vector<at::Tensor> get_mla_metadata(at::Tensor& seqlens_k, const int64_t num_heads_per_head_k,
                                         const int64_t num_heads_k);

// One decoding step of latent attention over the paged cache: [out (batch_size, seqlen_q,
// num_heads, head_size_v), softmax_lse (batch_size, num_heads, seqlen_q)]. Rebinds `q` to the
// folded query.
std::vector<at::Tensor> mha_fwd_kvcache_mla(at::Tensor& q, const at::Tensor& kcache,
                                            const std::optional<at::Tensor>& vcache_,
                                            const int64_t head_size_v, const at::Tensor& seqlens_k,
                                            const at::Tensor& block_table,
                                            const double softmax_scale, const bool is_causal_,
                                            const at::Tensor& tile_scheduler_metadata,
                                            const at::Tensor& num_splits);

// The package's plan: get_mla_metadata's results, with the spare row elements of
// tile_scheduler_metadata zero so that a plan is a deterministic value.
std::tuple<at::Tensor, at::Tensor> plan_attention(const at::Tensor& cache_seqlens,
                                                  const int64_t num_heads_per_head_k,
                                                  const int64_t num_heads_k);

// The package's decoding step over a key cache of any format: bf16/fp16 (the dtype of q), packed
// FP8 (uint8, last extent 656; k_scale None) or per-tensor FP8 (float8_e4m3fn, last extent 576;
// k_scale a float32 tensor of one element) with bf16 queries. A batch of no sequence gives empty
// results without a launch. Returns (out, lse).
std::tuple<at::Tensor, at::Tensor> mla_decode_with_kvcache(
    const at::Tensor& q, const at::Tensor& k_cache, const at::Tensor& block_table,
    const at::Tensor& cache_seqlens, const int64_t head_dim_v, const at::Tensor& tile_scheduler_metadata,
    const at::Tensor& num_splits, const double softmax_scale, const bool causal,
    const std::optional<at::Tensor>& k_scale);

// The same, writing its results into out (batch_size, seqlen_q, num_heads_q, head_dim_v) of the
// dtype of q and lse float32 (batch_size, num_heads_q, seqlen_q), of any strides.
void mla_decode_with_kvcache_out(const at::Tensor& q, const at::Tensor& k_cache,
                                 const at::Tensor& block_table, const at::Tensor& cache_seqlens,
                                 const int64_t head_dim_v, const at::Tensor& tile_scheduler_metadata,
                                 const at::Tensor& num_splits, const double softmax_scale,
                                 const bool causal, const std::optional<at::Tensor>& k_scale,
                                 at::Tensor& out, at::Tensor& lse);

// The plan of a batch with per-sequence query rows: sequence b has cu_seqlens_q[b + 1] -
// cu_seqlens_q[b] query rows of num_heads_q heads; costs balance query rows times keys.
std::tuple<at::Tensor, at::Tensor> plan_attention_varlen(const at::Tensor& cache_seqlens,
                                                         const at::Tensor& cu_seqlens_q, const int64_t num_heads_q,
                                                         const int64_t num_heads_k);

// The decoding step of a batch with per-sequence query rows: q (total_q, num_heads_q, 576),
// sequence b's rows at cu_seqlens_q[b] .. cu_seqlens_q[b + 1], none more than max_seqlen_q.
// Returns out (total_q, num_heads_q, head_dim_v) and lse (num_heads_q, total_q).
std::tuple<at::Tensor, at::Tensor> mla_decode_varlen(
    const at::Tensor& q, const at::Tensor& k_cache, const at::Tensor& block_table, const at::Tensor& cache_seqlens,
    const at::Tensor& cu_seqlens_q, const int64_t max_seqlen_q, const int64_t head_dim_v,
    const at::Tensor& tile_scheduler_metadata, const at::Tensor& num_splits, const double softmax_scale,
    const bool causal, const std::optional<at::Tensor>& k_scale);

// The same, writing its results into out and lse of those shapes, of any strides.
void mla_decode_varlen_out(const at::Tensor& q, const at::Tensor& k_cache, const at::Tensor& block_table,
                           const at::Tensor& cache_seqlens, const at::Tensor& cu_seqlens_q,
                           const int64_t max_seqlen_q, const int64_t head_dim_v,
                           const at::Tensor& tile_scheduler_metadata, const at::Tensor& num_splits,
                           const double softmax_scale, const bool causal, const std::optional<at::Tensor>& k_scale,
                           at::Tensor& out, at::Tensor& lse);

// Fresh (out, lse) buffers of a decoding step of q, as mla_decode_with_kvcache allocates them.
std::tuple<at::Tensor, at::Tensor> mla_decode_outputs(const at::Tensor& q, const at::Tensor& k_cache,
                                                      const int64_t head_dim_v);

// mla_decode_with_kvcache restricted to the two FP8 formats.
std::tuple<at::Tensor, at::Tensor> mla_decode_fp8(const at::Tensor& q, const at::Tensor& k_cache,
                                                  const std::optional<at::Tensor>& k_scale,
                                                  const at::Tensor& block_table,
                                                  const at::Tensor& cache_seqlens,
                                                  const int64_t head_dim_v,
                                                  const at::Tensor& tile_scheduler_metadata,
                                                  const at::Tensor& num_splits,
                                                  const double softmax_scale, const bool causal);

// Sparse decoding: query position (b, s) attends to the cache slots indices[b, s, :] names
// (page * page_size + row, -1 for none; a slot named twice counts twice), without a causal mask,
// over a cache of one key head in any format and any power-of-two page size up to 256. With
// `validate`, an index outside the cache raises before any launch (one host synchronisation).
// Returns (out (batch_size, seqlen_q, num_heads_q, head_dim_v), lse (batch_size, num_heads_q,
// seqlen_q)); a position of no valid index gets a zero row and lse +inf.
std::tuple<at::Tensor, at::Tensor> mla_decode_sparse(const at::Tensor& q, const at::Tensor& k_cache,
                                                     const at::Tensor& indices, const int64_t head_dim_v,
                                                     const double softmax_scale,
                                                     const std::optional<at::Tensor>& k_scale, const bool validate);

// The same, writing its results into out and lse of any strides.
void mla_decode_sparse_out(const at::Tensor& q, const at::Tensor& k_cache, const at::Tensor& indices,
                           const int64_t head_dim_v, const double softmax_scale,
                           const std::optional<at::Tensor>& k_scale, const bool validate, at::Tensor& out,
                           at::Tensor& lse);

}  // namespace dapple
DAPPLE_NAMESPACE_END
