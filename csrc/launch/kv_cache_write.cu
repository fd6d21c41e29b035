// Launcher of the cache writer: one block of one warp per token, the kernel instance of the
// record's cache format, input element type and slot type.
#include <cstdint>

#include <cutlass/numeric_types.h>

#include "common/build.h"
#include "dapple_fwd_mla.h"
#include "kernel/kv_cache_write_kernel.h"
#include "kv_cache_write.h"
#include "platform/check.h"
#include "platform/launch.h"

DAPPLE_NAMESPACE_BEGIN
namespace dapple {

namespace {

template <class Element, class Format, class Slot>
void launch_writer(const Kv_cache_write_params& params, cudaStream_t stream) {
  DAPPLE_CHECK_CUDA((platform::launch<&kv_cache_write_kernel<Element, Format, Slot>, kv_cache_write::kWarpThreads>(
      dim3(params.num_tokens, 1, 1), dim3(kv_cache_write::kWarpThreads, 1, 1), 0, stream, params)));
}

template <class Element, class Format>
void launch_for_slots(const Kv_cache_write_params& params, cudaStream_t stream) {
  if (params.slot_is_int64) {
    launch_writer<Element, Format, int64_t>(params, stream);
  } else {
    launch_writer<Element, Format, int32_t>(params, stream);
  }
}

template <class Element>
void launch_for_format(const Kv_cache_write_params& params, cudaStream_t stream) {
  switch (params.format) {
    case api::CacheFormat::kBf16:
    case api::CacheFormat::kFp16:
      launch_for_slots<Element, Element16Cache>(params, stream);
      break;
    case api::CacheFormat::kPacked:
      launch_for_slots<Element, Fp8PackedCache>(params, stream);
      break;
    case api::CacheFormat::kPerTensor:
      launch_for_slots<Element, Fp8PerTensorCache>(params, stream);
      break;
  }
}

}  // namespace

void run_kv_cache_write(const Kv_cache_write_params& params, cudaStream_t stream) {
  DAPPLE_ASSERT(params.num_tokens > 0);
  DAPPLE_ASSERT(params.format != api::CacheFormat::kPerTensor || params.k_scale_ptr != nullptr);
  if (params.fp16_input) {
    launch_for_format<cutlass::half_t>(params, stream);
  } else {
    launch_for_format<cutlass::bfloat16_t>(params, stream);
  }
}

}  // namespace dapple
DAPPLE_NAMESPACE_END
