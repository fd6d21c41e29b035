// Host side of the cache writer: argument checks in the API's names, the optional validation of
// slots and values, the parameter record and the hand-over to the launcher.
#include "kv_cache_write_api.h"

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

#include <torch/types.h>

#include "dapple_fwd_mla.h"
#include "kv_cache_write.h"
#include "platform/platform.h"

DAPPLE_NAMESPACE_BEGIN
namespace dapple {

namespace {

constexpr int64_t kElement16RowChannels = kWriterLatentChannels + kWriterRopeChannels;

std::string dtype_name(const at::Tensor& t) {
  switch (t.scalar_type()) {
    case at::kBFloat16: return "torch.bfloat16";
    case at::kHalf: return "torch.float16";
    case at::kFloat: return "torch.float32";
    case at::kByte: return "torch.uint8";
    case at::kFloat8_e4m3fn: return "torch.float8_e4m3fn";
    case at::kInt: return "torch.int32";
    case at::kLong: return "torch.int64";
    default: return std::string("torch.") + c10::toString(t.scalar_type());
  }
}

// The format of k_cache from its dtype and last extent; refuses every other combination.
KvCacheFormat cache_format(const at::Tensor& k_cache) {
  const int64_t width = k_cache.size(-1);
  const auto dtype = k_cache.scalar_type();
  if (dtype == at::kByte && width == Fp8PackedCache::kRowBytes) return KvCacheFormat::kFp8Packed;
  if (dtype == at::kFloat8_e4m3fn && width == Fp8PerTensorCache::kRowBytes) return KvCacheFormat::kFp8PerTensor;
  TORCH_CHECK((dtype == at::kBFloat16 || dtype == at::kHalf) && width == kElement16RowChannels,
              "k_cache must be torch.bfloat16 or torch.float16 with last extent 576 (the dtype of latent), "
              "torch.uint8 with last extent 656 (packed FP8) or torch.float8_e4m3fn with last extent 576 "
              "(per-tensor FP8, with k_scale); got dtype ", dtype_name(k_cache), " and last extent ", width);
  return KvCacheFormat::kElement16;
}

// The kernel moves 16-byte pieces: the data start and every stride stepped through (all but the
// last, over extents above 1) must be multiples of 16 bytes, the last dimension contiguous.
void check_rows(const at::Tensor& t, const char* name) {
  TORCH_CHECK(t.stride(-1) == 1, name, " must have a contiguous last dimension, got strides ", t.strides());
  const auto misalignment = reinterpret_cast<std::uintptr_t>(t.data_ptr()) % 16;
  bool aligned = misalignment == 0;
  for (int64_t d = 0; d + 1 < t.dim(); ++d) {
    aligned = aligned && (t.size(d) <= 1 || t.stride(d) * t.element_size() % 16 == 0);
  }
  TORCH_CHECK(aligned, name, " must be 16-byte aligned (data start and every stride but the last, over "
              "extents above 1, a multiple of 16 bytes), got data start address % 16 = ", misalignment,
              " and strides ", t.strides());
}

void check_device(const at::Tensor& t, const char* name, const at::Tensor& k_cache) {
  TORCH_CHECK(t.device() == k_cache.device(), name, " must be on the device of k_cache (", k_cache.device(),
              "), got ", t.device());
}

// What the kernel trusts, checked with one host synchronisation: every slot inside the cache and
// used once, FP8 inputs finite, a per-tensor scale positive and finite.
void validate_inputs(const at::Tensor& slot_mapping, const at::Tensor& latent, const at::Tensor& rope,
                     const std::optional<at::Tensor>& k_scale, KvCacheFormat format, int64_t num_pages,
                     int64_t page_size) {
  const int64_t n = slot_mapping.size(0);
  const int64_t num_slots = num_pages * page_size;
  const at::Tensor slots = slot_mapping.to(at::kLong);
  const auto options = slots.options();
  // The first index where `mask` holds, n if none.
  const auto first = [&](const at::Tensor& mask) {
    const at::Tensor indices = at::where(mask, at::arange(mask.size(0), options), n);
    return at::cat({indices, at::full({1}, n, options)}).min();
  };
  const auto [sorted, order] = at::sort(slots, /*stable=*/true, /*dim=*/0, /*descending=*/false);
  const at::Tensor later = sorted.narrow(0, 1, n - 1);
  const at::Tensor repeated = first((later == sorted.narrow(0, 0, n - 1)) & (later >= 0));
  const at::Tensor past = first(slots >= num_slots);
  const at::Tensor not_finite =
      format == KvCacheFormat::kElement16
          ? at::full({}, n, options)
          : first(at::logical_not(at::isfinite(latent).all(1) & at::isfinite(rope).all(1)));
  const at::Tensor scale_bits = format == KvCacheFormat::kFp8PerTensor
                                    ? k_scale->reshape({}).view(at::kInt).to(at::kLong)
                                    : at::zeros({}, options);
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
  if (format == KvCacheFormat::kFp8PerTensor) {
    const float scale = std::bit_cast<float>(static_cast<int32_t>(r[7]));
    TORCH_CHECK(std::isfinite(scale) && scale > 0.f, "k_scale must be positive and finite, got ", scale);
  }
}

}  // namespace

void write_kv_cache(at::Tensor& k_cache, const at::Tensor& slot_mapping, const at::Tensor& latent,
                    const at::Tensor& rope, const std::optional<at::Tensor>& k_scale, bool validate) {
  TORCH_CHECK(platform::is_on_device(k_cache), "k_cache must be on the library's device, got ", k_cache.device());
  TORCH_CHECK(k_cache.dim() == 4, "k_cache must have 4 dimensions (num_pages, page_size, num_heads_k, width), got shape ",
              k_cache.sizes());
  const KvCacheFormat format = cache_format(k_cache);
  TORCH_CHECK(k_cache.size(2) == 1, "write_kv_cache writes caches of one key head (num_heads_k = 1), got k_cache of shape ",
              k_cache.sizes());

  TORCH_CHECK(latent.dim() == 2 && latent.size(1) == kWriterLatentChannels,
              "latent must have shape (num_tokens, 512), got shape ", latent.sizes());
  const int64_t num_tokens = latent.size(0);
  TORCH_CHECK(rope.dim() == 2 && rope.size(0) == num_tokens && rope.size(1) == kWriterRopeChannels,
              "rope must have shape (num_tokens, 64) = (", num_tokens, ", 64) for latent of shape ", latent.sizes(),
              ", got shape ", rope.sizes());
  TORCH_CHECK(slot_mapping.dim() == 1 && slot_mapping.size(0) == num_tokens,
              "slot_mapping must have shape (num_tokens,) = (", num_tokens, ",) for latent of shape ",
              latent.sizes(), ", got shape ", slot_mapping.sizes());
  TORCH_CHECK(latent.scalar_type() == at::kBFloat16 || latent.scalar_type() == at::kHalf,
              "latent must be torch.bfloat16 or torch.float16, got ", dtype_name(latent));
  TORCH_CHECK(rope.scalar_type() == latent.scalar_type(), "rope must have the dtype of latent (", dtype_name(latent),
              "), got ", dtype_name(rope));
  TORCH_CHECK(format != KvCacheFormat::kElement16 || latent.scalar_type() == k_cache.scalar_type(),
              "a ", dtype_name(k_cache), " k_cache takes latent and rope of its dtype, got ", dtype_name(latent));
  TORCH_CHECK(slot_mapping.scalar_type() == at::kInt || slot_mapping.scalar_type() == at::kLong,
              "slot_mapping must have dtype torch.int32 or torch.int64, got ", dtype_name(slot_mapping));
  TORCH_CHECK(slot_mapping.is_contiguous(), "slot_mapping must be contiguous, got strides ", slot_mapping.strides());
  check_device(slot_mapping, "slot_mapping", k_cache);
  check_device(latent, "latent", k_cache);
  check_device(rope, "rope", k_cache);
  check_rows(k_cache, "k_cache");
  check_rows(latent, "latent");
  check_rows(rope, "rope");
  if (format == KvCacheFormat::kFp8PerTensor) {
    TORCH_CHECK(k_scale.has_value(), "a per-tensor FP8 k_cache (torch.float8_e4m3fn) needs k_scale, a float32 "
                "tensor of one element");
    TORCH_CHECK(k_scale->scalar_type() == at::kFloat && k_scale->numel() == 1,
                "k_scale must be a float32 tensor of one element, got dtype ", dtype_name(*k_scale), " and shape ",
                k_scale->sizes());
    check_device(*k_scale, "k_scale", k_cache);
  } else {
    TORCH_CHECK(!k_scale.has_value(), "k_scale belongs to a per-tensor FP8 k_cache (torch.float8_e4m3fn); a ",
                dtype_name(k_cache), " k_cache takes none");
  }
  TORCH_CHECK(num_tokens <= std::numeric_limits<int32_t>::max(), "write_kv_cache writes at most ",
              std::numeric_limits<int32_t>::max(), " tokens per call, got ", num_tokens);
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
  params.page_stride = k_cache.stride(0) * k_cache.element_size();
  params.row_stride = k_cache.stride(1) * k_cache.element_size();
  params.num_pages = num_pages;
  params.page_size = page_size;
  params.num_slots = num_pages * page_size;
  params.num_tokens = static_cast<int>(num_tokens);
  params.format = format;
  params.fp16_input = latent.scalar_type() == at::kHalf;
  params.slot_is_int64 = slot_mapping.scalar_type() == at::kLong;

  platform::DeviceGuard device_guard(k_cache.device());
  constexpr auto kRead = platform::BufferAccess::read_only;
  platform::LaunchBuffers buffers;
  platform::add_tensor(buffers, "k_cache", k_cache, platform::BufferAccess::writable);
  platform::add_tensor(buffers, "slot_mapping", slot_mapping, kRead);
  platform::add_tensor(buffers, "latent", latent, kRead);
  platform::add_tensor(buffers, "rope", rope, kRead);
  if (k_scale.has_value()) platform::add_tensor(buffers, "k_scale", *k_scale, kRead);
  run_kv_cache_write(params, platform::current_stream());
}

}  // namespace dapple
DAPPLE_NAMESPACE_END
