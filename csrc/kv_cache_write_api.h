// The cache writer operator of the project's own namespace, as registered with the dispatcher.
#pragma once

#include <optional>

#include <ATen/ATen.h>

#include "common/build.h"

DAPPLE_NAMESPACE_BEGIN
namespace dapple {

// Writes token i's latent (N, 512) and rope (N, 64) channels, bf16 or fp16, into slot
// slot_mapping[i] of k_cache (num_pages, page_size, 1, width): copied into a cache of their dtype
// (width 576), quantised into a packed FP8 one (uint8, width 656) or a per-tensor one
// (float8_e4m3fn, width 576, with k_scale). Negative slots are skipped. With validate, refuses
// slots past the cache, repeated slots, values FP8 cannot hold and a k_scale that is not positive
// and finite, at the cost of one host synchronisation.
void write_kv_cache(at::Tensor& k_cache, const at::Tensor& slot_mapping, const at::Tensor& latent,
                    const at::Tensor& rope, const std::optional<at::Tensor>& k_scale, bool validate);

}  // namespace dapple
DAPPLE_NAMESPACE_END
