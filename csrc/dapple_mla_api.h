// The library's two operators, as registered with the dispatcher.
#pragma once

#include <cstdint>
#include <optional>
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

}  // namespace dapple
DAPPLE_NAMESPACE_END
