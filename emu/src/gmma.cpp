#include "emu/gmma.h"

#include <bit>
#include <cmath>
#include <cstdio>

namespace emu::gmma {

SmemDesc decode_desc(uint64_t desc) {
  SmemDesc d;
  d.start = uint32_t(desc & 0x3FFF) << 4;
  d.lbo = uint32_t((desc >> 16) & 0x3FFF) << 4;
  d.sbo = uint32_t((desc >> 32) & 0x3FFF) << 4;
  d.base_offset = uint32_t((desc >> 49) & 0x7);
  d.swizzle = Swizzle((desc >> 62) & 0x3);
  return d;
}

std::string check_operand(const SmemDesc& d, Major major, int mn_extent) {
  char buf[160];
  if (d.base_offset != 0) {
    std::snprintf(buf, sizeof buf, "matrix descriptor base offset %u is not 0", d.base_offset);
    return buf;
  }
  if (d.swizzle != Swizzle::b128) {
    std::snprintf(buf, sizeof buf,
                  "matrix descriptor layout type %u is not emulated (only the 128-byte swizzle)",
                  unsigned(d.swizzle));
    return buf;
  }
  // A K=16 slice of a K-major row is 32 bytes and must stay inside its 128-byte swizzle row; an
  // MN-major row is a full 128-byte row (64 elements).
  if (major == Major::K && (d.start & 0x7F) > 0x60) {
    std::snprintf(buf, sizeof buf,
                  "K-major operand at 0x%x crosses a 128-byte swizzle row", d.start);
    return buf;
  }
  if (major == Major::MN && (d.start & 0x7F) != 0) {
    std::snprintf(buf, sizeof buf, "MN-major operand at 0x%x is not 128-byte aligned", d.start);
    return buf;
  }
  if (major == Major::MN && mn_extent > 64 && d.lbo == 0) {
    std::snprintf(buf, sizeof buf, "MN-major operand of extent %d with leading byte offset 0",
                  mn_extent);
    return buf;
  }
  return {};
}

float to_float(Elem e, uint16_t h) {
  if (e == Elem::bf16) return std::bit_cast<float>(uint32_t(h) << 16);
  const uint32_t sign = uint32_t(h & 0x8000) << 16;
  const uint32_t exp = (h >> 10) & 0x1F, man = h & 0x3FF;
  if (exp == 0) {
    const float v = std::ldexp(float(man), -24);
    return sign ? -v : v;
  }
  if (exp == 31) return std::bit_cast<float>(sign | 0x7F800000u | (man << 13));
  return std::bit_cast<float>(sign | ((exp + 112) << 23) | (man << 13));
}

namespace {

inline float rz(double x) {
  const float f = float(x);
  const double back = double(f);
  if (back == x) return f;
  if (x != x) return std::bit_cast<float>(0x7FFFFFFFu);
  // Rounded away from zero (overflow to infinity included): one step back toward zero.
  if (std::fabs(back) > std::fabs(x)) return std::bit_cast<float>(std::bit_cast<uint32_t>(f) - 1);
  return f;
}

using Pair = double __attribute__((vector_size(16)));

// Sixteen output columns at a time, their sums held in eight two-lane registers across the 16
// products (the same order of additions for every element: c, then k = 0..15).
template <int N>
void step(const float* a, const float* b, const float* c, float* d) {
  constexpr int kPairs = 8;
  alignas(16) double bd[16 * N];
  for (int i = 0; i < 16 * N; ++i) bd[i] = b[i];
  for (int m = 0; m < 64; ++m) {
    double ad[16];
    for (int k = 0; k < 16; ++k) ad[k] = a[m * 16 + k];
    for (int j0 = 0; j0 < N; j0 += 2 * kPairs) {
      Pair acc[kPairs];
      for (int p = 0; p < kPairs; ++p)
        acc[p] = c ? Pair{c[m * N + j0 + 2 * p], c[m * N + j0 + 2 * p + 1]} : Pair{0.0, 0.0};
      for (int k = 0; k < 16; ++k) {
        const Pair av = {ad[k], ad[k]};
        const Pair* bk = reinterpret_cast<const Pair*>(bd + k * N + j0);
#pragma GCC unroll 8
        for (int p = 0; p < kPairs; ++p) acc[p] += av * bk[p];
      }
      for (int p = 0; p < kPairs; ++p) {
        d[m * N + j0 + 2 * p] = rz(acc[p][0]);
        d[m * N + j0 + 2 * p + 1] = rz(acc[p][1]);
      }
    }
  }
}

}  // namespace

float round_to_f32_rz(double x) { return rz(x); }

void mma_step(int n, const float* a, const float* b, const float* c, float* d) {
  if (n == 64)
    step<64>(a, b, c, d);
  else
    step<256>(a, b, c, d);
}

}  // namespace emu::gmma
