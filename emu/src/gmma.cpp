#include "emu/gmma.h"

#include <bit>
#include <cmath>
#include <cstdio>
#include <cstring>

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

// Vectors of W doubles and the floats and ints of as many lanes.
template <int W>
struct Lanes;
template <>
struct Lanes<2> {
  typedef double D __attribute__((vector_size(16)));
  typedef float F __attribute__((vector_size(8)));
  typedef int32_t I __attribute__((vector_size(8)));
  typedef int64_t L __attribute__((vector_size(16)));
};
template <>
struct Lanes<4> {
  typedef double D __attribute__((vector_size(32)));
  typedef float F __attribute__((vector_size(16)));
  typedef int32_t I __attribute__((vector_size(16)));
  typedef int64_t L __attribute__((vector_size(32)));
};
template <>
struct Lanes<8> {
  typedef double D __attribute__((vector_size(64)));
  typedef float F __attribute__((vector_size(32)));
  typedef int32_t I __attribute__((vector_size(32)));
  typedef int64_t L __attribute__((vector_size(64)));
};

// rz of every lane, branch-free: the nearest float, one step toward zero where that rounded away
// from zero, the canonical NaN for NaN.
template <int W>
[[gnu::always_inline]] inline void store_rz(typename Lanes<W>::D x, float* out) {
  using T = Lanes<W>;
  const typename T::F f = __builtin_convertvector(x, typename T::F);
  const typename T::D back = __builtin_convertvector(f, typename T::D);
  typename T::L xb, bb;
  std::memcpy(&xb, &x, sizeof x);
  std::memcpy(&bb, &back, sizeof back);
  constexpr int64_t kMagnitude = 0x7FFFFFFFFFFFFFFF;  // doubles order as their magnitude bits
  const typename T::I away = __builtin_convertvector((bb & kMagnitude) > (xb & kMagnitude), typename T::I);
  const typename T::I nan = __builtin_convertvector(x != x, typename T::I);
  typename T::I bits;
  std::memcpy(&bits, &f, sizeof f);
  bits = ((bits + away) & ~nan) | (nan & 0x7FFFFFFF);
  std::memcpy(out, &bits, sizeof bits);
}

// Blocks of R rows by 16 columns, their sums in R x 16/W registers of W lanes across the 16
// products. Every element's sum is formed in the same order (c, then k = 0..15) whatever W: the
// products of 16-bit floats are exact in double, so a fused multiply-add rounds as the separate
// multiply and add do, and the vector width changes no bit.
template <int N, int W, int R>
[[gnu::always_inline]] inline void step(const float* a, const float* b, const float* c, float* d) {
  using T = Lanes<W>;
  using D = typename T::D;
  constexpr int kVectors = 16 / W;
  alignas(64) double bd[16 * N];
  for (int i = 0; i < 16 * N; ++i) bd[i] = b[i];
  for (int m0 = 0; m0 < 64; m0 += R) {
    double ad[R][16];
    for (int r = 0; r < R; ++r)
      for (int k = 0; k < 16; ++k) ad[r][k] = a[(m0 + r) * 16 + k];
    for (int j0 = 0; j0 < N; j0 += 16) {
      D acc[R][kVectors];
      for (int r = 0; r < R; ++r)
        for (int v = 0; v < kVectors; ++v) {
          if (c) {
            typename T::F cv;
            std::memcpy(&cv, c + (m0 + r) * N + j0 + v * W, sizeof cv);
            acc[r][v] = __builtin_convertvector(cv, D);
          } else {
            acc[r][v] = D{};
          }
        }
#pragma GCC unroll 16
      for (int k = 0; k < 16; ++k) {
        D bk[kVectors];
        std::memcpy(bk, bd + k * N + j0, sizeof bk);
        for (int r = 0; r < R; ++r) {
          const D av = D{} + ad[r][k];
          for (int v = 0; v < kVectors; ++v) acc[r][v] += av * bk[v];
        }
      }
      for (int r = 0; r < R; ++r)
        for (int v = 0; v < kVectors; ++v) store_rz<W>(acc[r][v], d + (m0 + r) * N + j0 + v * W);
    }
  }
}

using StepFn = void (*)(const float*, const float*, const float*, float*);

template <int N>
[[gnu::target("avx512f")]] void step_avx512(const float* a, const float* b, const float* c,
                                            float* d) {
  step<N, 8, 8>(a, b, c, d);
}
template <int N>
[[gnu::target("avx2,fma")]] void step_avx2(const float* a, const float* b, const float* c,
                                           float* d) {
  step<N, 4, 2>(a, b, c, d);
}
template <int N>
void step_sse2(const float* a, const float* b, const float* c, float* d) {
  step<N, 2, 1>(a, b, c, d);
}

template <int N>
StepFn step_for(StepIsa isa) {
  switch (isa) {
    case StepIsa::avx512: return &step_avx512<N>;
    case StepIsa::avx2: return &step_avx2<N>;
    case StepIsa::sse2: break;
  }
  return &step_sse2<N>;
}

StepIsa widest_isa() {
  for (StepIsa isa : {StepIsa::avx512, StepIsa::avx2})
    if (cpu_runs(isa)) return isa;
  return StepIsa::sse2;
}

}  // namespace

float round_to_f32_rz(double x) { return rz(x); }

bool cpu_runs(StepIsa isa) {
  __builtin_cpu_init();
  switch (isa) {
    case StepIsa::avx512: return __builtin_cpu_supports("avx512f");
    case StepIsa::avx2: return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
    case StepIsa::sse2: break;
  }
  return true;
}

void mma_step(StepIsa isa, int n, const float* a, const float* b, const float* c, float* d) {
  (n == 64 ? step_for<64>(isa) : step_for<256>(isa))(a, b, c, d);
}

void mma_step(int n, const float* a, const float* b, const float* c, float* d) {
  static const StepFn n64 = step_for<64>(widest_isa()), n256 = step_for<256>(widest_isa());
  (n == 64 ? n64 : n256)(a, b, c, d);
}

}  // namespace emu::gmma
