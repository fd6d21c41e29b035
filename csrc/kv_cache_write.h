// Parameter record of the cache writer, shared by its host operator and its kernel, and the
// writer's launch entry. Host and device compile against this one declaration.
#pragma once

#include <cstddef>
#include <cstdint>

#include <cuda_runtime_api.h>

#include "api/cache_format.h"
#include "common/build.h"
#include "device_fault.h"

DAPPLE_NAMESPACE_BEGIN
namespace dapple {

// Rows of 576 channels of the writer's input element type (the bf16 and fp16 cache formats),
// copied as they are; the FP8 formats are written in the byte layouts the attention kernels read
// (Fp8PackedCache, Fp8PerTensorCache).
struct Element16Cache {};

// Strides of latent and rope are elements; those of the cache bytes. Slot s of the cache is row
// s % page_size of page s / page_size; num_slots = num_pages * page_size.
struct Kv_cache_write_params {
  const void* latent_ptr;
  const void* rope_ptr;
  const void* slot_mapping_ptr;  // int32 or int64 (slot_is_int64)
  void* k_cache_ptr;
  const float* k_scale_ptr;  // per-tensor format only, else null
  int64_t latent_row_stride;
  int64_t rope_row_stride;
  int64_t page_stride;
  int64_t row_stride;
  int64_t num_pages;
  int64_t page_size;
  int64_t num_slots;
  int num_tokens;
  api::CacheFormat format;
  bool fp16_input;  // latent and rope fp16, else bf16
  bool slot_is_int64;
  DeviceFaultSink fault;  // where a slot past the cache is recorded
};

static_assert(sizeof(Kv_cache_write_params) == 128);
static_assert(offsetof(Kv_cache_write_params, k_scale_ptr) == 32);
static_assert(offsetof(Kv_cache_write_params, num_slots) == 88);
static_assert(offsetof(Kv_cache_write_params, num_tokens) == 96);
static_assert(offsetof(Kv_cache_write_params, format) == 100);
static_assert(offsetof(Kv_cache_write_params, slot_is_int64) == 105);
static_assert(offsetof(Kv_cache_write_params, fault) == 112);

// Launches the writer on `stream`, one warp per token; does not synchronise. Throws
// platform::LaunchError for a record it does not support or a refused launch.
void run_kv_cache_write(const Kv_cache_write_params& params, cudaStream_t stream);

}  // namespace dapple
DAPPLE_NAMESPACE_END
