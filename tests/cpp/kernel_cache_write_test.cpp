// The cache writer kernel through the emulator: each token's row in its slot of the paged cache, in
// every cache format, checked against the format's definition (the 16-bit rows bit for bit, the
// FP8 codes by their decoded values against the inputs), every byte no token owns untouched, and a
// slot past the cache recorded as a fault without a write.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include <cutlass/numeric_types.h>
#include <emu/runtime.h>

#include "dapple_fwd_mla.h"
#include "fault_memory.h"
#include "kv_cache_write.h"
#include "platform/launch.h"

namespace {

using namespace dapple;
using Bf16 = cutlass::bfloat16_t;
using Fp16 = cutlass::half_t;

// A token's channels: the latent ones, then the rotary ones.
constexpr int kLatent = kLatentChannels;
constexpr int kChannels = kHeadSize;
constexpr uint8_t kUntouched = 0xA5;

struct WriterCase {
  std::string name;
  api::CacheFormat format;
  bool fp16_input;
  bool slot_is_int64;
  int page_size;
  int num_pages;
  int row_pad;   // bytes after each row (a multiple of 16)
  int page_pad;  // bytes after each page (a multiple of 16)
};

void PrintTo(const WriterCase& c, std::ostream* os) { *os << c.name; }

int row_bytes(api::CacheFormat format) {
  switch (format) {
    case api::CacheFormat::kPacked: return Fp8PackedCache::kRowBytes;
    case api::CacheFormat::kPerTensor: return Fp8PerTensorCache::kRowBytes;
    default: return 2 * kChannels;
  }
}

// The value of an e4m3 code (S.EEEE.MMM, bias 7; exponent 0 is subnormal; no NaN written).
double e4m3_value(uint8_t code) {
  const int exponent = (code >> 3) & 15, mantissa = code & 7;
  const double magnitude = exponent == 0 ? std::ldexp(mantissa, -9) : std::ldexp(8 + mantissa, exponent - 10);
  return code & 0x80 ? -magnitude : magnitude;
}

// The code must be x / scale rounded to e4m3: within half a step of e4m3's 3-bit mantissa (half a
// subnormal step below 2^-6), x / scale being at most 448.
void expect_code(uint8_t code, double x, double scale, int token, int channel) {
  const double tolerance = std::max(std::abs(x) / 16, std::ldexp(scale, -10)) * (1 + 1e-6);
  ASSERT_LE(std::abs(e4m3_value(code) * scale - x), tolerance)
      << "token " << token << " channel " << channel << " code " << int(code) << " scale " << scale;
}

template <class T>
uint16_t bits_of(T x) {
  uint16_t b;
  std::memcpy(&b, &x, 2);
  return b;
}

template <class T>
void run_case(const WriterCase& c) {
  const int64_t row_stride = row_bytes(c.format) + c.row_pad;
  const int64_t page_stride = c.page_size * row_stride + c.page_pad;
  const int64_t num_slots = int64_t(c.num_pages) * c.page_size;
  // The last slot, the first, padding, the rows around the second page boundary, a slot past the
  // cache; distinct, as the cases have at least three pages (four of one row).
  const std::vector<int64_t> slots = {num_slots - 1, 0, -1, 2 * c.page_size - 1, 2 * c.page_size, num_slots};
  const int tokens = int(slots.size());
  const int bad_token = tokens - 1;

  // Token rows of 576 channels (latent then rope, strided views of one buffer as the package's
  // kv input); each latent group of 128 channels of its own magnitude, so their scales differ.
  std::mt19937 rng(7);
  std::normal_distribution<float> normal(0.f, 1.f);
  std::vector<T> kv(size_t(tokens) * kChannels);
  for (int t = 0; t < tokens; ++t)
    for (int ch = 0; ch < kChannels; ++ch)
      kv[size_t(t) * kChannels + ch] = T(normal(rng) * std::ldexp(1.f, ch < kLatent ? ch / 128 - 2 : 0));
  std::vector<int32_t> slots32(slots.begin(), slots.end());
  std::vector<int64_t> slots64 = slots;
  float k_scale = 0.02f;

  struct alignas(16) Chunk {
    uint8_t b[16];
  };
  std::vector<Chunk> storage(size_t(c.num_pages) * page_stride / 16);
  uint8_t* cache = storage[0].b;
  const size_t cache_bytes = storage.size() * 16;
  std::fill_n(cache, cache_bytes, kUntouched);

  Kv_cache_write_params params{};
  params.latent_ptr = kv.data();
  params.rope_ptr = kv.data() + kLatent;
  params.slot_mapping_ptr = c.slot_is_int64 ? static_cast<const void*>(slots64.data()) : slots32.data();
  params.k_cache_ptr = cache;
  params.k_scale_ptr = c.format == api::CacheFormat::kPerTensor ? &k_scale : nullptr;
  params.latent_row_stride = params.rope_row_stride = kChannels;
  params.page_stride = page_stride;
  params.row_stride = row_stride;
  params.num_pages = c.num_pages;
  params.page_size = c.page_size;
  params.num_slots = num_slots;
  params.num_tokens = tokens;
  params.format = c.format;
  params.fp16_input = std::is_same_v<T, Fp16>;
  params.slot_is_int64 = c.slot_is_int64;
  kernel_test::FaultMemory fault;
  params.fault = fault.sink();

  constexpr auto kRead = platform::BufferAccess::read_only;
  constexpr auto kWrite = platform::BufferAccess::writable;
  platform::LaunchBuffers buffers;
  buffers.add("kv", kv.data(), kv.size() * sizeof(T), kRead)
      .add("slot_mapping", params.slot_mapping_ptr, tokens * (c.slot_is_int64 ? 8 : 4), kRead)
      .add("k_scale", &k_scale, sizeof k_scale, kRead)
      .add("k_cache", cache, cache_bytes, kWrite);
  platform::add_fault_sink(buffers, params.fault);
  emu::clear();
  run_kv_cache_write(params, nullptr);
  ASSERT_EQ(emu::synchronize(), cudaSuccess) << emu::last_diagnostic();

  ASSERT_EQ(fault.record.kind, int(FaultKind::kWriterSlot));
  EXPECT_EQ(fault.record.kernel, int(FaultSource::kWriter));
  EXPECT_EQ(fault.record.values[0], bad_token);
  EXPECT_EQ(fault.record.values[1], int(num_slots));
  EXPECT_EQ(fault.record.values[3], int(num_slots));

  std::vector<bool> owned(cache_bytes, false);
  for (int t = 0; t < tokens; ++t) {
    const int64_t slot = slots[t];
    if (slot < 0 || slot >= num_slots) continue;
    const uint8_t* row = cache + slot / c.page_size * page_stride + slot % c.page_size * row_stride;
    std::fill_n(owned.begin() + (row - cache), row_bytes(c.format), true);
    const T* x = &kv[size_t(t) * kChannels];
    switch (c.format) {
      case api::CacheFormat::kBf16:
      case api::CacheFormat::kFp16:
        for (int ch = 0; ch < kChannels; ++ch) {
          uint16_t got;
          std::memcpy(&got, row + 2 * ch, 2);
          ASSERT_EQ(got, bits_of(x[ch])) << "token " << t << " channel " << ch;
        }
        break;
      case api::CacheFormat::kPacked:
        for (int j = 0; j < kLatent / 128; ++j) {
          double amax = 0;
          for (int ch = 128 * j; ch < 128 * (j + 1); ++ch) amax = std::max(amax, std::abs(double(x[ch])));
          float scale;
          std::memcpy(&scale, row + Fp8PackedCache::kScaleOffset + 4 * j, 4);
          ASSERT_NEAR(scale, amax / 448, amax / 448 * 1e-7) << "token " << t << " group " << j;
          for (int ch = 128 * j; ch < 128 * (j + 1); ++ch)
            ASSERT_NO_FATAL_FAILURE(expect_code(row[ch], double(x[ch]), scale, t, ch));
        }
        for (int ch = kLatent; ch < kChannels; ++ch) {
          uint16_t got;
          std::memcpy(&got, row + Fp8PackedCache::kRopeOffset + 2 * (ch - kLatent), 2);
          ASSERT_EQ(got, bits_of(Bf16(float(x[ch])))) << "token " << t << " channel " << ch;
        }
        break;
      case api::CacheFormat::kPerTensor:
        for (int ch = 0; ch < kChannels; ++ch) ASSERT_NO_FATAL_FAILURE(expect_code(row[ch], double(x[ch]), k_scale, t, ch));
        break;
    }
  }
  for (size_t i = 0; i < cache_bytes; ++i)
    if (!owned[i]) ASSERT_EQ(cache[i], kUntouched) << "byte " << i << " of no token's row";
}

class KernelCacheWrite : public ::testing::TestWithParam<WriterCase> {};

TEST_P(KernelCacheWrite, WritesEachTokensRowAndNothingElse) {
  if (GetParam().fp16_input) run_case<Fp16>(GetParam());
  else run_case<Bf16>(GetParam());
}

// Each format from each input type, int32 and int64 slots, pages of one row and of several, rows
// and pages with padding after them.
INSTANTIATE_TEST_SUITE_P(
    Formats, KernelCacheWrite,
    ::testing::Values(WriterCase{"bf16", api::CacheFormat::kBf16, false, false, 4, 3, 0, 0},
                      WriterCase{"fp16_int64_padded", api::CacheFormat::kFp16, true, true, 2, 3, 16, 32},
                      WriterCase{"packed_bf16", api::CacheFormat::kPacked, false, true, 4, 3, 0, 0},
                      WriterCase{"packed_fp16_padded", api::CacheFormat::kPacked, true, false, 1, 4, 16, 16},
                      WriterCase{"per_tensor_bf16_padded", api::CacheFormat::kPerTensor, false, false, 4, 3, 16, 48},
                      WriterCase{"per_tensor_fp16", api::CacheFormat::kPerTensor, true, true, 2, 3, 0, 0}),
    [](const auto& info) { return info.param.name; });

}  // namespace
