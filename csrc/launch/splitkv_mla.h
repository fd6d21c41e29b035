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
#include "kernel/config.h"
#include "kernel/key_pages.h"
#include "kernel/shared_storage.h"
#include "kernel/splitkv_kernel.h"
#include "platform/check.h"
#include "platform/launch.h"

DAPPLE_NAMESPACE_BEGIN
namespace dapple {

// The attention record of a launch record: the record itself (Format void: a cache of the element
// type) or the FP8 record's of a cache of Format.
template <typename Format, typename Record>
const Dapple_fwd_mla_params& attention_params(const Record& record) {
  if constexpr (std::is_void_v<Format>) return record;
  else return record.attn;
}

// The attention kernel of a cache format, schedule and page mode (gather: index lists of slots).
template <typename Kernel_traits, typename SharedStorage, typename Format, mla::Schedule Sched, mla::PageMode Page_mode,
          bool Is_causal>
constexpr auto attention_kernel() {
  if constexpr (Page_mode == mla::PageMode::kGather) {
    static_assert(Sched == mla::Schedule::kOverlapped && !Is_causal, "index lists run the overlapped schedule");
    if constexpr (std::is_void_v<Format>) return &dapple_fwd_sparse_mla_kernel<Kernel_traits, SharedStorage>;
    else return &dapple_fwd_sparse_mla_fp8_kernel<Kernel_traits, Format, SharedStorage>;
  } else if constexpr (std::is_void_v<Format>) {
    return &dapple_fwd_splitkv_mla_kernel<Kernel_traits, Sched, Page_mode, Is_causal, SharedStorage>;
  } else {
    return &dapple_fwd_splitkv_mla_fp8_kernel<Kernel_traits, Format, Page_mode, Is_causal, SharedStorage>;
  }
}

// The attention kernel over the record's partitions, after the page-size check: over index lists
// (Gather), or of the page mode of the record's page size, causal or not. `record` is the attention
// record (Format void: a cache of the element type) or the FP8 record of a cache of Format.
template <typename Kernel_traits, typename SharedStorage, typename Format, mla::Schedule Sched, bool Gather = false,
          typename Record>
void launch_attention_kernel(const Record& record, cudaStream_t stream) {
  const Dapple_fwd_mla_params& params = attention_params<Format>(record);
  DAPPLE_ASSERT(params.log2_page_block_size >= 0 && params.log2_page_block_size <= 8 &&
                params.page_block_size == 1 << params.log2_page_block_size);
  constexpr int kThreads = Kernel_traits::kNThreads;
  constexpr size_t smem_size = SharedStorage::kBytes;
  const dim3 grid(cute::ceil_div(params.seqlen_q, Kernel_traits::kBlockM), params.num_heads, params.num_partitions);
  const auto launch = [&]<mla::PageMode Page_mode, bool Is_causal>() {
    constexpr auto kernel = attention_kernel<Kernel_traits, SharedStorage, Format, Sched, Page_mode, Is_causal>();
    DAPPLE_CHECK_CUDA((platform::set_max_dynamic_smem<kernel, static_cast<int>(smem_size)>()));
    DAPPLE_CHECK_CUDA((platform::launch<kernel, kThreads>(grid, dim3(kThreads, 1, 1), smem_size, stream, record)));
  };
  const auto launch_mode = [&]<mla::PageMode Page_mode>() {
    if (params.is_causal) {
      launch.template operator()<Page_mode, true>();
    } else {
      launch.template operator()<Page_mode, false>();
    }
  };
  if constexpr (Gather) {
    DAPPLE_ASSERT(!params.is_causal);
    launch.template operator()<mla::PageMode::kGather, false>();
  } else if (mla::page_mode_of<Kernel_traits::kBlockN>(params.page_block_size) == mla::PageMode::kWholeBlocks) {
    launch_mode.template operator()<mla::PageMode::kWholeBlocks>();
  } else if constexpr (std::is_void_v<Format> && Sched == mla::Schedule::kSerial) {
    // The raw operator's pages hold 64 tokens.
    DAPPLE_ASSERT(params.page_block_size >= Kernel_traits::kBlockN);
  } else {
    launch_mode.template operator()<mla::PageMode::kRows>();
  }
}

// The combine kernel of the traits' element type, one block per folded output row, with the
// smallest split bound that holds the partitions. Instantiated once per element type, with the
// attention kernels of that type (the FP8 caches use the bf16 one).
template <typename Kernel_traits>
void launch_combine_kernel(const Dapple_fwd_mla_params& params, cudaStream_t stream) {
  using Element = typename Kernel_traits::Element;
  const dim3 grid(static_cast<unsigned>(int64_t(params.batch_size) * params.num_heads * params.seqlen_q +
                                        combine_pad_blocks(params)),
                  1, 1);
  const auto launch = [&]<int kMaxSplits>() {
    constexpr auto kernel = &dapple_fwd_splitkv_mla_combine_kernel<Element, float, int64_t, Kernel_traits::kHeadDimV, kMaxSplits>;
    DAPPLE_CHECK_CUDA((platform::launch<kernel, kCombineThreads>(grid, dim3(kCombineThreads, 1, 1), 0, stream, params)));
  };
  DAPPLE_ASSERT(params.num_partitions <= kMaxPartitions);
  if (params.num_partitions <= 32) {
    launch.template operator()<32>();
  } else if (params.num_partitions <= 64) {
    launch.template operator()<64>();
  } else if (params.num_partitions <= 96) {
    launch.template operator()<96>();
  } else if (params.num_partitions <= 128) {
    launch.template operator()<128>();
  } else {
    launch.template operator()<kMaxPartitions>();
  }
}

template <typename Kernel_traits, typename SharedStorage>
void run_dapple_splitkv_fwd_mla(Dapple_fwd_mla_params& params, cudaStream_t stream) {
  launch_attention_kernel<Kernel_traits, SharedStorage, void, mla::Schedule::kSerial>(params, stream);
  launch_combine_kernel<Kernel_traits>(params, stream);
}

template <typename Element, int kHeadDim>
void run_mha_fwd_splitkv_mla(Dapple_fwd_mla_params& params, cudaStream_t stream) {
  static_assert(kHeadDim == 576);
  DAPPLE_ASSERT(params.d_v == 512);
  DAPPLE_ASSERT(params.k_ptr == params.v_ptr);
  using Kernel_traits = MlaTraits<Element>;
  run_dapple_splitkv_fwd_mla<Kernel_traits, SharedStorageMLA<Kernel_traits>>(params, stream);
}

template <typename Element>
void run_mla_decode_splitkv(Dapple_fwd_mla_params& params, cudaStream_t stream) {
  DAPPLE_ASSERT(params.d == 576 && params.d_v == 512 && params.k_ptr == params.v_ptr);
  using Kernel_traits = MlaTraits<Element>;
  launch_attention_kernel<Kernel_traits, SharedStorageMLA<Kernel_traits>, void, mla::Schedule::kOverlapped>(params,
                                                                                                         stream);
  launch_combine_kernel<Kernel_traits>(params, stream);
}

template <typename Format>
void run_mha_fwd_splitkv_mla_fp8(Dapple_fwd_mla_fp8_params& params, cudaStream_t stream) {
  DAPPLE_ASSERT(params.attn.d == 576 && params.attn.d_v == 512);
  DAPPLE_ASSERT(params.attn.k_ptr == params.attn.v_ptr);
  DAPPLE_ASSERT(Format::kPerTensorScale == (params.k_scale_ptr != nullptr));
  using Kernel_traits = MlaTraits<cutlass::bfloat16_t>;
  launch_attention_kernel<Kernel_traits, SharedStorageMLA<Kernel_traits>, Format, mla::Schedule::kOverlapped>(
      params, stream);
  launch_combine_kernel<Kernel_traits>(params.attn, stream);
}

// Gather mode: the attention kernel of the cache (Format void: the element type) over index
// lists, then the combine kernel.
template <typename Element, typename Format, typename Record>
void run_sparse_mla(Record& record, cudaStream_t stream) {
  const Dapple_fwd_mla_params& params = attention_params<Format>(record);
  DAPPLE_ASSERT(params.d == 576 && params.d_v == 512 && params.k_ptr == params.v_ptr);
  using Kernel_traits = MlaTraits<Element>;
  launch_attention_kernel<Kernel_traits, SharedStorageMLA<Kernel_traits>, Format, mla::Schedule::kOverlapped,
                          /*Gather=*/true>(record, stream);
  launch_combine_kernel<Kernel_traits>(params, stream);
}

}  // namespace dapple
DAPPLE_NAMESPACE_END
