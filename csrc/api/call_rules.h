// Every rule a call of the operators must satisfy, each written once with its message. The raw
// operators of the published namespace and the package's operators share the rules; where their
// messages differ (the raw ones are fixed texts in the C++ argument names, the package's use the
// Python argument names and name the tensor at fault) a rule takes the caller's vocabulary.
//
// The rules read sizes and strides as symbolic integers, so the same checks run on meta tensors
// for torch.compile's fake tensors, and on data only where real tensors carry it.
#pragma once

#include <cstdint>
#include <optional>

#include <ATen/ATen.h>

#include "api/cache_format.h"
#include "common/build.h"

DAPPLE_NAMESPACE_BEGIN
namespace dapple::api {

// Whose messages a rule raises.
struct Vocabulary {
  bool raw;                // the raw operators' fixed messages
  const char* k_cache;     // the key cache
  const char* seqlens;     // the key lengths
  const char* head_dim_v;  // the value head size
};
inline constexpr Vocabulary kRawVocabulary{true, "kcache", "seqlens_k", "head_size_v"};
inline constexpr Vocabulary kPackageVocabulary{false, "k_cache", "cache_seqlens", "head_dim_v"};

// The format of a cache by its dtype and last extent; nullopt for any other cache.
std::optional<CacheFormat> cache_format_of(const at::Tensor& k_cache);

// get_mla_metadata's arguments; returns the number of partitions of the device of seqlens_k.
int64_t check_plan_call(const Vocabulary& v, const at::Tensor& seqlens_k, int64_t num_heads_per_head_k,
                        int64_t num_heads_k);

// The query layout of a call with per-sequence query lengths: q is (total_q, num_heads_q, 576),
// sequence b's rows are cu_seqlens_q[b] .. cu_seqlens_q[b + 1], none has more than max_seqlen_q.
struct VarlenQuery {
  const at::Tensor& cu_seqlens_q;
  int64_t max_seqlen_q;
};

// get_mla_metadata_varlen's arguments; returns the number of partitions of the device of
// cache_seqlens.
int64_t check_varlen_plan_call(const at::Tensor& cache_seqlens, const at::Tensor& cu_seqlens_q, int64_t num_heads_q,
                               int64_t num_heads_k);

// The arguments of one attention call. vcache is set only by the raw operator's caller, varlen
// only by the per-sequence entry.
struct AttentionCall {
  const at::Tensor& q;
  const at::Tensor& kcache;
  const at::Tensor* vcache;
  int64_t head_size_v;
  const at::Tensor& seqlens_k;
  const at::Tensor& block_table;
  const at::Tensor& tile_scheduler_metadata;
  const at::Tensor& num_splits;
  const std::optional<at::Tensor>& k_scale;
  const VarlenQuery* varlen = nullptr;
};

// Every rule of an attention call before its launch, the devices of its tensors first, then the
// capability of theirs: returns the format of its key cache. The raw operator accepts only the
// 16-bit formats (the dtype of q).
CacheFormat check_attention_call(const Vocabulary& v, const AttentionCall& call);

// out and lse given to a package call: the shapes and dtypes of its results, on the device of q,
// without overlapping memory, sharing none with the inputs (cu_seqlens_q too, for a varlen call:
// out (total_q, num_heads_q, head_dim_v), lse (num_heads_q, total_q)).
void check_output_buffers(const AttentionCall& call, const at::Tensor& out, const at::Tensor& lse);

// The arguments of one sparse decoding step (mla_decode_sparse): every query position attends to
// the cache slots its row of indices names.
struct SparseCall {
  const at::Tensor& q;        // (batch_size, seqlen_q, num_heads_q, 576)
  const at::Tensor& k_cache;  // (num_pages, page_size, 1, width)
  const at::Tensor& indices;  // int32 (batch_size, seqlen_q, topk)
  int64_t head_dim_v;
  const std::optional<at::Tensor>& k_scale;
};

// Every rule of a sparse call before its launch: returns the format of its key cache.
CacheFormat check_sparse_call(const SparseCall& call);

// out and lse given to a sparse call, under the rules of check_output_buffers.
void check_sparse_output_buffers(const SparseCall& call, const at::Tensor& out, const at::Tensor& lse);

// What the shapes of a call's results come from: the ranks of q and k_cache and their head counts.
void check_output_shape_operands(const at::Tensor& q, const at::Tensor& k_cache);

// Whether the kernels can write a (folded) output tensor in place: last dimension contiguous, 16
// bytes aligned (data start and every stride stepped through).
bool is_16_byte_aligned(const at::Tensor& t);

// The arguments of one cache write (write_kv_cache): returns the format of its cache.
CacheFormat check_kv_cache_write_call(const at::Tensor& k_cache, const at::Tensor& slot_mapping,
                                      const at::Tensor& latent, const at::Tensor& rope,
                                      const std::optional<at::Tensor>& k_scale);

}  // namespace dapple::api
DAPPLE_NAMESPACE_END
