// Warpgroup MMA model: shared-memory matrix descriptors, operand addressing, register fragments
// and the arithmetic of one K=16 step. Pure functions; the asynchronous instruction semantics
// (issue, commit, wait, diagnostics) live in emu/wgmma.h on top of these.
#pragma once

#include <bit>
#include <cstdint>
#include <string>

namespace emu::gmma {

enum class Elem : uint8_t { bf16, f16 };

// Transpose immediate of the instruction: 0 = K-major, 1 = MN-major.
enum class Major : uint8_t { K = 0, MN = 1 };

// Layout-type field (bits 62-63).
enum class Swizzle : uint8_t { none = 0, b128 = 1, b64 = 2, b32 = 3 };

struct SmemDesc {
  uint32_t start;        // shared-window byte address
  uint32_t lbo;          // leading byte offset, bytes
  uint32_t sbo;          // stride byte offset, bytes
  uint32_t base_offset;  // 3-bit field, must be 0
  Swizzle swizzle;
};

SmemDesc decode_desc(uint64_t desc);

// Empty when the descriptor describes an operand of mn_extent (M or N) x 16 elements of 2 bytes
// that the emulator can address, else what is wrong. Only the 128-byte swizzle is emulated (the one
// form our tiles use); other layout types are refused rather than guessed.
std::string check_operand(const SmemDesc& d, Major major, int mn_extent);

// Shared-window address of element (mn, k), k in [0, 16), before the swizzle.
inline uint32_t linear_address(const SmemDesc& d, Major major, int mn, int k) {
  if (major == Major::K)
    return d.start + uint32_t(mn / 8) * d.sbo + uint32_t(mn % 8) * 128u + 2u * uint32_t(k);
  return d.start + uint32_t(mn / 64) * d.lbo + 2u * uint32_t(mn % 64) + uint32_t(k / 8) * d.sbo +
         uint32_t(k % 8) * 128u;
}

// 128-byte swizzle on absolute address bits: bits 7-9 XOR into bits 4-6.
inline uint32_t swizzle128(uint32_t lin) { return lin ^ (((lin >> 7) & 7u) << 4); }

inline uint32_t element_address(const SmemDesc& d, Major major, int mn, int k) {
  return swizzle128(linear_address(d, major, mn, k));
}

// Register fragments; t = thread in warpgroup (0-127).
struct Coord {
  int row;
  int col;  // column of D, or k of A
};

// Accumulator register i of thread t (any N).
inline Coord accum_coord(int t, int i) {
  const int w = t / 32, l = t % 32, g = l / 4, q = l % 4;
  return {16 * w + g + 8 * ((i >> 1) & 1), 8 * (i >> 2) + 2 * q + (i & 1)};
}

// Element e (0-7) of the register A operand: a0 = low half of register 0, a1 = its high half, ...
inline Coord a_coord(int t, int e) {
  const int w = t / 32, l = t % 32, g = l / 4, q = l % 4;
  return {16 * w + g + 8 * ((e >> 1) & 1), 8 * (e >> 2) + 2 * q + (e & 1)};
}

// The value of an operand element, exactly (subnormals, infinities and NaN payloads kept).
inline float to_float(Elem e, uint16_t h) {
  if (e == Elem::bf16) return std::bit_cast<float>(uint32_t(h) << 16);
  const uint32_t sign = uint32_t(h & 0x8000) << 16;
  const uint32_t exp = (h >> 10) & 0x1F, man = h & 0x3FF;
  if (exp == 0) {  // zero or subnormal: man * 2^-24, exact in float
    const float v = float(man) * 0x1p-24f;
    return sign ? -v : v;
  }
  if (exp == 31) return std::bit_cast<float>(sign | 0x7F800000u | (man << 13));
  return std::bit_cast<float>(sign | ((exp + 112) << 23) | (man << 13));
}

// Arithmetic of one K=16 step, d = a * b + c over a 64 x n tile, n = 64 or 256 (a: 64 x 16
// row-major, b: 16 x n row-major, c and d: 64 x n row-major, c may equal d; c == nullptr means
// scale-d = 0). The hardware leaves
// order and rounding open; this model sums the 16 exact products and c in double precision and
// rounds the sum toward zero to f32 once per step. Subnormals are kept, NaN results become the
// canonical 0x7FFFFFFF, finite sums beyond the f32 range truncate to the largest finite value.
void mma_step(int n, const float* a, const float* b, const float* c, float* d);

// The vector instructions mma_step can use: it takes the widest the CPU runs. All give the same
// bits (every sum is formed in the same order; the products are exact).
enum class StepIsa : uint8_t { sse2, avx2, avx512 };
bool cpu_runs(StepIsa isa);
void mma_step(StepIsa isa, int n, const float* a, const float* b, const float* c, float* d);

float round_to_f32_rz(double x);

}  // namespace emu::gmma
