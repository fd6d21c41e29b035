// The attention kernels over the FP8 key caches, driven through the emulator like the 16-bit ones,
// against keys dequantised here from the bits of the e4m3 codes and the scales. The inputs make
// each dequantisation fault visible: every group of a packed row has its own scale (a factor of
// more than 4/3 from the others'), codes are random (a swapped pair moves two channels), every
// scale sits at least a quarter of a bf16 step away from a bf16 value (a scale rounded to bf16
// moves whole groups of keys the same way, which the scores' LSE shows), and k_scale is far from 1.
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

#include "attention_harness.h"
#include "dapple_fwd_mla.h"
#include "platform/launch.h"

namespace {

using namespace dapple;
using namespace kernel_test;
using Bf16 = cutlass::bfloat16_t;

enum class Fp8Format { packed, per_tensor };

struct Fp8Case {
  Fp8Format format;
  Case shape;  // bf16 queries
};

void PrintTo(const Fp8Case& c, std::ostream* os) { *os << c.shape.name; }

// The value of an e4m3 code without NaN (S.EEEE.MMM, bias 7; exponent 0 is subnormal).
float e4m3_value(uint8_t code) {
  const int exponent = (code >> 3) & 15, mantissa = code & 7;
  const float magnitude =
      exponent == 0 ? std::ldexp(float(mantissa), -9) : std::ldexp(float(8 + mantissa), exponent - 10);
  return code & 0x80 ? -magnitude : magnitude;
}

// A key channel as the kernels see it: code times scale rounded to float32, then to bf16.
float dequantised(uint8_t code, float scale) { return float(Bf16(e4m3_value(code) * scale)); }

// 2^exponent times a mantissa in [1, 1.5) whose bits below bf16's lie between a quarter and
// three quarters of a bf16 step.
float off_bf16_scale(int exponent, std::mt19937& rng) {
  const uint32_t bits = uint32_t(127 + exponent) << 23 | uint32_t(rng() % 64) << 16 | (0x4000 + rng() % 0x8000);
  float scale;
  std::memcpy(&scale, &bits, sizeof scale);
  return scale;
}

struct Fp8Cache {
  std::vector<uint8_t> bytes;  // (pages, page, h_k, row bytes); 0xFF (NaN) in every row no call reads
  float k_scale = 0;           // per-tensor format
};

// Quantises the problem's cache in place: its kcache becomes the dequantised keys the kernels must
// see, NaN where it was NaN. The packed format keeps the problem's bf16 rotary channels.
Fp8Cache quantise(Fp8Format format, Problem& p, std::mt19937& rng) {
  const bool packed = format == Fp8Format::packed;
  const int row_bytes = packed ? Fp8PackedCache::kRowBytes : Fp8PerTensorCache::kRowBytes;
  const int code_channels = packed ? kDv : kD;
  const size_t rows = p.kcache.size() / kD;
  Fp8Cache cache;
  cache.bytes.assign(rows * row_bytes, 0xFF);
  cache.k_scale = off_bf16_scale(-5, rng);
  // Random codes of magnitudes 2^-9 .. 30, without NaN (exponent 15).
  auto code = [&] { return uint8_t((rng() % 2) << 7 | (rng() % 12) << 3 | rng() % 8); };
  for (size_t r = 0; r < rows; ++r) {
    float* key = &p.kcache[r * kD];
    if (std::isnan(key[0])) continue;
    uint8_t* row = &cache.bytes[r * row_bytes];
    float scales[4];
    if (packed) {
      // Exponents -3 .. -6 in an order of the row's own.
      int exponents[4] = {-3, -4, -5, -6};
      std::shuffle(exponents, exponents + 4, rng);
      for (int j = 0; j < 4; ++j) scales[j] = off_bf16_scale(exponents[j], rng);
      std::memcpy(row + Fp8PackedCache::kScaleOffset, scales, sizeof scales);
      std::memcpy(row + Fp8PackedCache::kRopeOffset, std::vector<Bf16>(key + kDv, key + kD).data(), 2 * (kD - kDv));
    }
    for (int ch = 0; ch < code_channels; ++ch) {
      row[ch] = code();
      key[ch] = dequantised(row[ch], packed ? scales[ch / 128] : cache.k_scale);
    }
  }
  return cache;
}

class KernelFp8Attention : public ::testing::TestWithParam<Fp8Case> {};

TEST_P(KernelFp8Attention, MatchesDequantisedReference) {
  const Fp8Case& c = GetParam();
  std::mt19937 rng(1234);
  Problem p = make_problem<Bf16>(c.shape, rng);
  Fp8Cache cache = quantise(c.format, p, rng);
  const bool packed = c.format == Fp8Format::packed;
  platform::LaunchBuffers scale_buffer;
  if (!packed) scale_buffer.add("k_scale", &cache.k_scale, sizeof(float), platform::BufferAccess::read_only);
  const KeyCache kcache{cache.bytes.data(), cache.bytes.size(),
                        packed ? Fp8PackedCache::kRowBytes : Fp8PerTensorCache::kRowBytes};
  check_attention<Bf16>(c.shape, p, kcache, [&](Dapple_fwd_mla_params& params) {
    Dapple_fwd_mla_fp8_params fp8{params, packed ? nullptr : &cache.k_scale};
    if (packed) {
      run_mha_fwd_splitkv_mla_fp8<Fp8PackedCache>(fp8, nullptr);
    } else {
      run_mha_fwd_splitkv_mla_fp8<Fp8PerTensorCache>(fp8, nullptr);
    }
  });
}

// Each format unsplit and split over partitions, causal and not: partial pages, an empty
// sequence, two key heads (rows of a head stride that is not a power of two), pages of one token
// and of four key blocks.
INSTANTIATE_TEST_SUITE_P(
    Shapes, KernelFp8Attention,
    ::testing::Values(
        Fp8Case{Fp8Format::packed, {"packed_edges", {65, 1, 0, 130}, 1, 16, 1, false, 1, false}},
        Fp8Case{Fp8Format::packed, {"packed_causal_split", {300, 40}, 2, 2, 2, true, 6, false}},
        Fp8Case{Fp8Format::per_tensor, {"per_tensor_edges", {64, 129}, 1, 8, 1, false, 1, false}},
        Fp8Case{Fp8Format::per_tensor, {"per_tensor_causal_split", {130, 70}, 2, 4, 2, true, 3, false}},
        Fp8Case{Fp8Format::packed, {"packed_page_1_causal_split", {130, 1, 0, 77}, 2, 2, 1, true, 3, false, 1}},
        Fp8Case{Fp8Format::per_tensor, {"per_tensor_page_256", {300, 70}, 1, 8, 2, false, 4, false, 256}}),
    [](const auto& info) { return info.param.shape.name; });

}  // namespace
