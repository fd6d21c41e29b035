// The library's operators, as registered with the dispatcher: the two of its specified namespace
// and the FP8 one of the project's own.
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

// The same over an FP8 key cache, packed (uint8, last extent 656; k_scale None) or per tensor
// (float8_e4m3fn, last extent 576; k_scale a float32 tensor of one element), with bf16 queries:
// (out, softmax_lse). The values are the leading head_dim_v channels of the decoded cache.
std::tuple<at::Tensor, at::Tensor> mla_decode_fp8(const at::Tensor& q, const at::Tensor& k_cache,
                                                  const std::optional<at::Tensor>& k_scale,
                                                  const at::Tensor& block_table,
                                                  const at::Tensor& cache_seqlens,
                                                  const int64_t head_dim_v,
                                                  const at::Tensor& tile_scheduler_metadata,
                                                  const at::Tensor& num_splits,
                                                  const double softmax_scale, const bool causal);

}  // namespace dapple
DAPPLE_NAMESPACE_END
