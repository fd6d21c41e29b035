// Launchers of the split-KV attention: the attention kernel over the partitions, then the combine
// kernel with the smallest split bound that holds the partitions. Included only by the
// instantiation units of the element types and of the FP8 caches (and the C++ tests).
#pragma once

#include <cstddef>
#include <type_traits>

#include <cute/int_tuple.hpp>

#include "common/build.h"
#include "dapple_fwd_mla.h"
#include "kernel/combine_kernel.h"
#include "kernel/shared_storage.h"
#include "kernel/splitkv_kernel.h"
#include "platform/check.h"
#include "platform/launch.h"

DAPPLE_NAMESPACE_BEGIN
namespace dapple {

template <typename Kernel_traits, int kMaxSplits>
void launch_dapple_splitkv_combine(const Dapple_fwd_mla_params& params, dim3 grid,
                                   cudaStream_t stream) {
  using Element = typename Kernel_traits::Element;
  constexpr auto kernel =
      &dapple_fwd_splitkv_mla_combine_kernel<Element, float, int64_t, Kernel_traits::kHeadDimV, kMaxSplits>;
  constexpr int kThreads = kCombineThreads;
  platform::launch<kernel, kThreads>(grid, dim3(kThreads, 1, 1), 0, stream, params);
}

// The attention record inside a kernel's parameter record.
inline const Dapple_fwd_mla_params& attention_record(const Dapple_fwd_mla_params& params) { return params; }
inline const Dapple_fwd_mla_params& attention_record(const Dapple_fwd_mla_fp8_params& params) { return params.attn; }

// The attention kernel of a cache format: void for caches of the element type, else an FP8 format.
template <typename Kernel_traits, bool Is_causal, typename SharedStorage, typename Format>
constexpr auto splitkv_kernel() {
  if constexpr (std::is_void_v<Format>) {
    return &dapple_fwd_splitkv_mla_kernel<Kernel_traits, Is_causal, SharedStorage>;
  } else {
    return &dapple_fwd_splitkv_mla_fp8_kernel<Kernel_traits, Format, Is_causal, SharedStorage>;
  }
}

template <typename Kernel_traits, bool Is_causal, typename SharedStorage, typename Format = void, typename Params>
void launch_dapple_splitkv_main(const Params& record, int num_q_blocks, cudaStream_t stream) {
  constexpr auto kernel = splitkv_kernel<Kernel_traits, Is_causal, SharedStorage, Format>();
  constexpr int kThreads = Kernel_traits::kNThreads;
  constexpr size_t smem_size = SharedStorage::kBytes;
  const Dapple_fwd_mla_params& params = attention_record(record);
  // Set on every call: the attribute is per function and process-wide, and always this value.
  DAPPLE_CHECK_CUDA(platform::set_max_dynamic_smem<kernel>(static_cast<int>(smem_size)));
  platform::launch<kernel, kThreads>(dim3(num_q_blocks, params.num_heads, params.num_partitions),
                                     dim3(kThreads, 1, 1), smem_size, stream, record);
}

// The attention kernel of a call, causal or not. `record` is the attention record (Format void) or
// the FP8 record of a cache of Format.
template <typename Kernel_traits, typename SharedStorage, typename Format = void, typename Params>
void run_dapple_splitkv_main(const Params& record, cudaStream_t stream) {
  const Dapple_fwd_mla_params& params = attention_record(record);
  DAPPLE_ASSERT(params.page_block_size == Kernel_traits::kBlockN);
  const int num_q_blocks = cute::ceil_div(params.seqlen_q, Kernel_traits::kBlockM);
  if (params.is_causal) {
    launch_dapple_splitkv_main<Kernel_traits, true, SharedStorage, Format>(record, num_q_blocks, stream);
  } else {
    launch_dapple_splitkv_main<Kernel_traits, false, SharedStorage, Format>(record, num_q_blocks, stream);
  }
  DAPPLE_CHECK_CUDA(platform::get_last_error());
}

// The combine kernel with the smallest split bound that holds the partitions.
template <typename Kernel_traits>
void run_dapple_splitkv_combine(const Dapple_fwd_mla_params& params, cudaStream_t stream) {
  const dim3 combine_grid(params.batch_size * params.num_heads * params.seqlen_q, 1, 1);
  if (params.num_partitions <= 32) {
    launch_dapple_splitkv_combine<Kernel_traits, 32>(params, combine_grid, stream);
  } else if (params.num_partitions <= 64) {
    launch_dapple_splitkv_combine<Kernel_traits, 64>(params, combine_grid, stream);
  } else if (params.num_partitions <= 96) {
    launch_dapple_splitkv_combine<Kernel_traits, 96>(params, combine_grid, stream);
  } else if (params.num_partitions <= 128) {
    launch_dapple_splitkv_combine<Kernel_traits, 128>(params, combine_grid, stream);
  } else if (params.num_partitions <= kMaxPartitions) {
    launch_dapple_splitkv_combine<Kernel_traits, kMaxPartitions>(params, combine_grid, stream);
  } else {
    DAPPLE_ASSERT(false);
  }
  DAPPLE_CHECK_CUDA(platform::get_last_error());
}

template <typename Kernel_traits, typename SharedStorage>
void run_dapple_splitkv_fwd_mla(Dapple_fwd_mla_params& params, cudaStream_t stream) {
  run_dapple_splitkv_main<Kernel_traits, SharedStorage>(params, stream);
  run_dapple_splitkv_combine<Kernel_traits>(params, stream);
}

template <typename Element, int kHeadDim>
void run_mha_fwd_splitkv_mla(Dapple_fwd_mla_params& params, cudaStream_t stream) {
  static_assert(kHeadDim == 576);
  DAPPLE_ASSERT(params.d_v == 512);
  DAPPLE_ASSERT(params.k_ptr == params.v_ptr);
  using Kernel_traits = Dapple_fwd_kernel_traits_mla<576, 64, 64, 8, Element, 512>;
  run_dapple_splitkv_fwd_mla<Kernel_traits, SharedStorageMLA<Kernel_traits>>(params, stream);
}

template <typename Element>
void run_mha_fwd_splitkv_mla_combine(Dapple_fwd_mla_params& params, cudaStream_t stream) {
  run_dapple_splitkv_combine<Dapple_fwd_kernel_traits_mla<576, 64, 64, 8, Element, 512>>(params, stream);
}

template <typename Format>
void run_mha_fwd_splitkv_mla_fp8(Dapple_fwd_mla_fp8_params& params, cudaStream_t stream) {
  DAPPLE_ASSERT(params.attn.d == 576 && params.attn.d_v == 512);
  DAPPLE_ASSERT(params.attn.k_ptr == params.attn.v_ptr);
  DAPPLE_ASSERT(Format::kPerTensorScale == (params.k_scale_ptr != nullptr));
  using Kernel_traits = Dapple_fwd_kernel_traits_mla<576, 64, 64, 8, cutlass::bfloat16_t, 512>;
  run_dapple_splitkv_main<Kernel_traits, SharedStorageMLA<Kernel_traits>, Format>(params, stream);
  run_mha_fwd_splitkv_mla_combine<cutlass::bfloat16_t>(params.attn, stream);
}

}  // namespace dapple
DAPPLE_NAMESPACE_END
