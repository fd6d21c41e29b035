// Host side of the cache writer: argument checks in the API's names, the optional validation of
// slots and values, the parameter record and the hand-over to the launcher.
#include "kv_cache_write_api.h"

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

#include <torch/types.h>

#include "api/call_rules.h"
#include "api/device_faults.h"
#include "dapple_fwd_mla.h"
#include "kv_cache_write.h"
#include "platform/platform.h"

// Turns a batch of token rows into one queued write of cache slots. The call check yields the
// cache format, which steers both the optional validation and the parameter record. Validation
// computes its verdicts as tensors and reads them back in a single transfer, the only wait it
// adds. The record carries raw pointers and strides, so the tensors behind them are declared
// separately in a buffer list. Faults go through a per-device record: a pending one is raised
// before the launch, and this call does not look for its own afterwards.
DAPPLE_NAMESPACE_BEGIN
namespace dapple {

namespace {

using api::CacheFormat;

// What the kernel trusts, checked with one host synchronisation: every slot inside the cache and
// used once, FP8 inputs finite, a per-tensor scale positive and finite.
void validate_inputs(const at::Tensor& slot_mapping, const at::Tensor& latent, const at::Tensor& rope,
                     const std::optional<at::Tensor>& k_scale, CacheFormat format, int64_t num_pages,
                     int64_t page_size) {
  // At least 1, since the caller returns early on zero tokens; the n - 1 lengths below rely on it.
  // As an index, n means "none found".
  const int64_t n = slot_mapping.size(0);
  const int64_t num_slots = num_pages * page_size;
  const at::Tensor slots = slot_mapping.to(at::kLong);
  const auto options = slots.options();
  // The first index where `mask` holds, n if none.
  const auto first = [&](const at::Tensor& mask) {
    const at::Tensor indices = at::where(mask, at::arange(mask.size(0), options), n);
    // The appended n keeps min() defined for an empty mask, which the repeat test has when n is 1.
    return at::cat({indices, at::full({1}, n, options)}).min();
  };
  // Sorting puts equal slots side by side, and stability keeps their tokens in order. Slots {5,
  // -1, 5, -1} sort to {-1, -1, 5, 5} with order {1, 3, 0, 2}; the first non-negative repeat is at
  // 2, so tokens 0 and 2 are reported as both 5.
  const auto [sorted, order] = at::sort(slots, /*stable=*/true, /*dim=*/0, /*descending=*/false);
  const at::Tensor later = sorted.narrow(0, 1, n - 1);
  const at::Tensor repeated = first((later == sorted.narrow(0, 0, n - 1)) & (later >= 0));
  const at::Tensor past = first(slots >= num_slots);
  const at::Tensor not_finite =
      !api::is_fp8(format)
          ? at::full({}, n, options)
          : first(at::logical_not(at::isfinite(latent).all(1) & at::isfinite(rope).all(1)));
  // The float's bits travel in the int64 report and are cast back below; converting the value
  // instead would turn 0.5 into 0.
  const at::Tensor scale_bits = format == CacheFormat::kPerTensor
                                    ? k_scale->reshape({}).view(at::kInt).to(at::kLong)
                                    : at::zeros({}, options);
  // Keeps the lookups in range when nothing was found; the value fetched then is never reported.
  const auto at_most_last = [&](const at::Tensor& i) { return i.clamp_max(n - 1); };
  const at::Tensor report =
      at::stack({past, slots.index({at_most_last(past)}), repeated, order.index({at_most_last(repeated)}),
                 order.index({at_most_last(repeated + 1)}), sorted.index({at_most_last(repeated)}), not_finite,
                 scale_bits})
          .to(at::kCPU);  // the one synchronisation
  const int64_t* r = report.data_ptr<int64_t>();
  TORCH_CHECK(r[0] == n, "slot_mapping[", r[0], "] = ", r[1], " is past the cache: k_cache holds ", num_pages,
              " pages of ", page_size, " rows, slots 0 to ", num_slots - 1);
  TORCH_CHECK(r[2] == n, "slot_mapping[", r[3], "] and slot_mapping[", r[4], "] are both ", r[5],
              ": every token needs a slot of its own (only negative slots, padding, may repeat)");
  TORCH_CHECK(r[6] == n, "latent or rope of token ", r[6],
              " holds a value that is not finite, which FP8 codes cannot represent");
  // Other formats report zero bits here, which the positivity check would refuse.
  if (format == CacheFormat::kPerTensor) {
    const float scale = std::bit_cast<float>(static_cast<int32_t>(r[7]));
    TORCH_CHECK(std::isfinite(scale) && scale > 0.f, "k_scale must be positive and finite, got ", scale);
  }
}

}  // namespace

void write_kv_cache(at::Tensor& k_cache, const at::Tensor& slot_mapping, const at::Tensor& latent,
                    const at::Tensor& rope, const std::optional<at::Tensor>& k_scale, bool validate) {
  const CacheFormat format = api::check_kv_cache_write_call(k_cache, slot_mapping, latent, rope, k_scale);
  const int64_t num_tokens = latent.size(0);
  if (num_tokens == 0) return;

  const int64_t num_pages = k_cache.size(0);
  const int64_t page_size = k_cache.size(1);
  if (validate) validate_inputs(slot_mapping, latent, rope, k_scale, format, num_pages, page_size);

  // Value-initialised: every byte zero, padding included (the record is copied bytewise).
  Kv_cache_write_params params = Kv_cache_write_params();
  params.latent_ptr = latent.data_ptr();
  params.rope_ptr = rope.data_ptr();
  params.slot_mapping_ptr = slot_mapping.data_ptr();
  params.k_cache_ptr = k_cache.data_ptr();
  params.k_scale_ptr = k_scale.has_value() ? k_scale->data_ptr<float>() : nullptr;
  params.latent_row_stride = latent.stride(0);
  params.rope_row_stride = rope.stride(0);
  // Bytes, unlike the element strides above: a contiguous uint8 cache with 64 rows of 656 per page
  // gives 41984 here and 656 for the row.
  params.page_stride = k_cache.stride(0) * k_cache.element_size();
  params.row_stride = k_cache.stride(1) * k_cache.element_size();
  params.num_pages = num_pages;
  params.page_size = page_size;
  params.num_slots = num_pages * page_size;
  params.num_tokens = static_cast<int>(num_tokens);
  params.format = format;
  // Read from latent alone; the flag covers rope too, so both must share one dtype.
  params.fp16_input = latent.scalar_type() == at::kHalf;
  params.slot_is_int64 = slot_mapping.scalar_type() == at::kLong;
  params.fault = platform::fault_sink(k_cache.device());

  api::raise_device_fault(k_cache.device());
  // Must precede current_stream(), so that the stream belongs to the cache's device.
  platform::DeviceGuard device_guard(k_cache.device());
  constexpr auto kRead = platform::BufferAccess::read_only;
  // Names every buffer the record points to; a pointer added to the record needs an entry here
  // with its access.
  platform::LaunchBuffers buffers;
  platform::add_tensor(buffers, "k_cache", k_cache, platform::BufferAccess::writable);
  platform::add_tensor(buffers, "slot_mapping", slot_mapping, kRead);
  platform::add_tensor(buffers, "latent", latent, kRead);
  platform::add_tensor(buffers, "rope", rope, kRead);
  if (k_scale.has_value()) platform::add_tensor(buffers, "k_scale", *k_scale, kRead);
  platform::add_fault_sink(buffers, params.fault);
  const cudaStream_t stream = platform::current_stream();
  platform::run_launcher([&] { run_kv_cache_write(params, stream); });
}

}  // namespace dapple
DAPPLE_NAMESPACE_END
