// Split-KV attention over the paged latent cache: the launch functions, then the main and the
// combine kernel. Included only by the per-element-type instantiation units.
#pragma once

#include <cstddef>

#include <cutlass/numeric_types.h>

#include "dapple_fwd_mla.h"
#include "kernel/splitkv_mla.h"
#include "platform/build.h"
#include "platform/check.h"
#include "platform/launch.h"
#include "primitives/device.h"

DAPPLE_NAMESPACE_BEGIN

namespace dapple {

// Threads per block of the combine kernel: one block per folded output row, 4 columns per thread.
constexpr int kCombineThreads = 128;

template <class Kernel_traits>
struct SharedStorageMLA;

template <typename Kernel_traits, bool Is_causal, typename SharedStorage>
__global__ void dapple_fwd_splitkv_mla_kernel(__grid_constant__ const Dapple_fwd_mla_params params);

template <typename Element, typename ElementAccum, typename index_t, int kHeadDimV, int kMaxSplits>
__global__ void dapple_fwd_splitkv_mla_combine_kernel(
    __grid_constant__ const Dapple_fwd_mla_params params);

}  // namespace dapple

template <typename Kernel_traits, int kMaxSplits>
void launch_dapple_splitkv_combine(const Dapple_fwd_mla_params& params, dim3 grid,
                                   cudaStream_t stream) {
  using Element = typename Kernel_traits::Element;
  constexpr auto kernel =
      &dapple::dapple_fwd_splitkv_mla_combine_kernel<Element, float, int64_t,
                                                     Kernel_traits::kHeadDimV, kMaxSplits>;
  dapple::platform::launch<kernel, dapple::kCombineThreads>(grid, dim3(dapple::kCombineThreads, 1, 1),
                                                            0, stream, params);
}

template <typename Kernel_traits, bool Is_causal, typename SharedStorage>
void launch_dapple_splitkv_main(const Dapple_fwd_mla_params& params, int num_q_blocks,
                                cudaStream_t stream) {
  constexpr auto kernel =
      &dapple::dapple_fwd_splitkv_mla_kernel<Kernel_traits, Is_causal, SharedStorage>;
  constexpr int kThreads = Kernel_traits::kNThreads;
  constexpr size_t smem_size = sizeof(SharedStorage);
  static_assert(smem_size == 230400);
  // Set on every call: the attribute is per function and process-wide, and always this value.
  DAPPLE_CHECK_CUDA(dapple::platform::set_max_dynamic_smem<kernel>(static_cast<int>(smem_size)));
  dapple::platform::launch<kernel, kThreads>(
      dim3(num_q_blocks, params.num_heads, params.num_partitions), dim3(kThreads, 1, 1), smem_size,
      stream, params);
}

template <typename Kernel_traits, typename SharedStorage>
void run_dapple_splitkv_fwd_mla(Dapple_fwd_mla_params& params, cudaStream_t stream) {
  DAPPLE_ASSERT(params.page_block_size == Kernel_traits::kBlockN);
  const int num_q_blocks = (params.seqlen_q + Kernel_traits::kBlockM - 1) / Kernel_traits::kBlockM;
  if (params.is_causal) {
    launch_dapple_splitkv_main<Kernel_traits, true, SharedStorage>(params, num_q_blocks, stream);
  } else {
    launch_dapple_splitkv_main<Kernel_traits, false, SharedStorage>(params, num_q_blocks, stream);
  }
  DAPPLE_CHECK_CUDA(dapple::platform::get_last_error());

  const dim3 combine_grid(params.batch_size * params.num_heads * params.seqlen_q, 1, 1);
  if (params.num_partitions <= 32) {
    launch_dapple_splitkv_combine<Kernel_traits, 32>(params, combine_grid, stream);
  } else if (params.num_partitions <= 64) {
    launch_dapple_splitkv_combine<Kernel_traits, 64>(params, combine_grid, stream);
  } else if (params.num_partitions <= 96) {
    launch_dapple_splitkv_combine<Kernel_traits, 96>(params, combine_grid, stream);
  } else if (params.num_partitions <= 128) {
    launch_dapple_splitkv_combine<Kernel_traits, 128>(params, combine_grid, stream);
  } else if (params.num_partitions <= 160) {
    launch_dapple_splitkv_combine<Kernel_traits, 160>(params, combine_grid, stream);
  } else {
    DAPPLE_ASSERT(false);
  }
  DAPPLE_CHECK_CUDA(dapple::platform::get_last_error());
}

template <typename Element, int kHeadDim>
void run_mha_fwd_splitkv_mla(Dapple_fwd_mla_params& params, cudaStream_t stream) {
  static_assert(kHeadDim == 576);
  DAPPLE_ASSERT(params.d_v == 512);
  DAPPLE_ASSERT(params.k_ptr == params.v_ptr);
  using Kernel_traits = Dapple_fwd_kernel_traits_mla<576, 64, 64, 8, Element, 512>;
  run_dapple_splitkv_fwd_mla<Kernel_traits, dapple::SharedStorageMLA<Kernel_traits>>(params,
                                                                                    stream);
}

// ===================================== Kernels ==============================================

namespace dapple {

template <class Kernel_traits>
struct SharedStorageMLA {
  alignas(1024) unsigned char bytes[230400];
};

template <typename Kernel_traits, bool Is_causal, typename SharedStorage>
__global__ void __launch_bounds__(Kernel_traits::kNThreads, 1)
    dapple_fwd_splitkv_mla_kernel(__grid_constant__ const Dapple_fwd_mla_params params) {}

template <typename Element, typename ElementAccum, typename index_t, int kHeadDimV, int kMaxSplits>
__global__ void __launch_bounds__(kCombineThreads)
    dapple_fwd_splitkv_mla_combine_kernel(__grid_constant__ const Dapple_fwd_mla_params params) {}

}  // namespace dapple

DAPPLE_NAMESPACE_END
