// Warpgroup MMA model: descriptors, operand addressing, fragments and step arithmetic, checked
// against the hardware's published facts and against CuTe's own layouts.
#include <gtest/gtest.h>

#include <bit>
#include <cfloat>
#include <cmath>
#include <functional>
#include <set>
#include <utility>

#include <cute/atom/mma_traits_sm90_gmma.hpp>
#include <cute/tensor.hpp>

#include "emu/gmma.h"
#include "primitives/gmma_desc.h"

namespace {

using emu::gmma::Major;
namespace GMMA = cute::SM90::GMMA;

TEST(GmmaDescriptor, KnownExamples) {
  struct Case {
    uint32_t start, lbo, sbo;
    uint64_t desc;
    Major major;
    int mn, k;
    uint32_t physical;
  };
  const Case cases[] = {
      {0x8020, 16, 1024, 0x4000004000010802ull, Major::K, 10, 5, 0x850A},
      {0x12000, 1024, 4096, 0x4000010000401200ull, Major::MN, 130, 3, 0x129B4},
  };
  for (const Case& c : cases) {
    const uint64_t desc = dapple::prim::make_smem_desc_sw128(c.start, c.lbo, c.sbo);
    EXPECT_EQ(desc, c.desc);
    const emu::gmma::SmemDesc d = emu::gmma::decode_desc(desc);
    EXPECT_EQ(d.start, c.start);
    EXPECT_EQ(d.lbo, c.lbo);
    EXPECT_EQ(d.sbo, c.sbo);
    EXPECT_EQ(d.base_offset, 0u);
    EXPECT_EQ(d.swizzle, emu::gmma::Swizzle::b128);
    EXPECT_EQ(emu::gmma::check_operand(d, c.major, c.major == Major::K ? 64 : 256), "");
    EXPECT_EQ(emu::gmma::element_address(d, c.major, c.mn, c.k), c.physical);
  }
}

TEST(GmmaDescriptor, RefusedOperands) {
  const uint64_t good = dapple::prim::make_smem_desc_sw128(0x8000, 16, 1024);
  struct Case {
    uint64_t desc;
    Major major;
    int extent;
    const char* why;
  };
  const Case cases[] = {
      {good | (1ull << 49), Major::K, 64, "base offset"},
      {(good & ~(3ull << 62)) | (2ull << 62), Major::K, 64, "layout type 2"},
      {good & ~(3ull << 62), Major::K, 64, "layout type 0"},
      {dapple::prim::make_smem_desc_sw128(0x8070, 16, 1024), Major::K, 64, "crosses"},
      {dapple::prim::make_smem_desc_sw128(0x8020, 1024, 1024), Major::MN, 256, "128-byte aligned"},
      {dapple::prim::make_smem_desc_sw128(0x8000, 0, 1024), Major::MN, 256, "leading byte offset"},
  };
  for (const Case& c : cases) {
    const std::string why = emu::gmma::check_operand(emu::gmma::decode_desc(c.desc), c.major,
                                                     c.extent);
    EXPECT_NE(why.find(c.why), std::string::npos) << why;
  }
  EXPECT_EQ(emu::gmma::check_operand(emu::gmma::decode_desc(
                dapple::prim::make_smem_desc_sw128(0x8060, 16, 1024)), Major::K, 64), "");
}

// Shared-window address of element (mn, k) of a CuTe-tiled SW128 layout placed at `base`: CuTe
// applies these swizzles to the absolute address through its shared-memory pointer.
template <class Element, class Layout>
uint32_t cute_address(uint32_t base, const Layout& layout, int mn, int k) {
  auto tile = cute::make_tensor(
      cute::make_smem_ptr(reinterpret_cast<Element*>(uintptr_t(base))), layout);
  return uint32_t(reinterpret_cast<uintptr_t>(&tile(mn, k)));
}

// Every element of every K step of the operand tiles, addressed through descriptors as the
// kernels advance them, lands where CuTe's layout puts it.
TEST(GmmaDescriptor, AddressesMatchCuteLayouts) {
  using namespace cute;
  using KAtom = GMMA::Layout_K_SW128_Atom<cutlass::bfloat16_t>;
  using MNAtom = GMMA::Layout_MN_SW128_Atom<cutlass::half_t>;
  const auto k_tile = tile_to_shape(KAtom{}, Shape<_64, Int<576>>{});
  const auto n_first = tile_to_shape(MNAtom{}, Shape<_256, _64>{}, Step<_1, _2>{});
  const auto k_first = tile_to_shape(MNAtom{}, Shape<_256, _64>{}, Step<_2, _1>{});
  struct Case {
    const char* name;
    Major major;
    int extent, steps;
    uint32_t lbo, sbo;
    std::function<uint32_t(int s)> start;                  // descriptor start of K step s
    std::function<uint32_t(int mn, int k)> cute_address;  // element (mn, k) of the tile
  };
  const uint32_t key_base = 0x400 + 73728;  // key buffer 0 of the attention kernel's layout
  const uint32_t mn_base = 0x10000;
  const Case cases[] = {
      // The query and key tiles, 64 x 576: the start advances 32 bytes per step inside a 64-wide
      // column block and 8192 bytes per column block.
      {"K-major 64 x 576", Major::K, 64, 36, 16, 1024,
       [&](int s) { return key_base + 8192 * (s / 4) + 32 * (s % 4); },
       [&](int mn, int k) { return cute_address<cutlass::bfloat16_t>(key_base, k_tile, mn, k); }},
      // N = 256 with atoms along N first (LBO 1024, SBO 4096) ...
      {"MN-major, atoms along N first", Major::MN, 256, 4, 1024, 4096,
       [&](int s) { return mn_base + 2 * 4096 * s; },
       [&](int mn, int k) { return cute_address<cutlass::half_t>(mn_base, n_first, mn, k); }},
      // ... and along K first (LBO 8192, SBO 1024: the key tile read as the value operand).
      {"MN-major, atoms along K first", Major::MN, 256, 4, 8192, 1024,
       [&](int s) { return mn_base + 2 * 1024 * s; },
       [&](int mn, int k) { return cute_address<cutlass::half_t>(mn_base, k_first, mn, k); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (int s = 0; s < c.steps; ++s) {
      const auto d =
          emu::gmma::decode_desc(dapple::prim::make_smem_desc_sw128(c.start(s), c.lbo, c.sbo));
      ASSERT_EQ(emu::gmma::check_operand(d, c.major, c.extent), "");
      for (int mn = 0; mn < c.extent; ++mn)
        for (int k = 0; k < 16; ++k)
          ASSERT_EQ(emu::gmma::element_address(d, c.major, mn, k), c.cute_address(mn, 16 * s + k))
              << "step " << s << " mn " << mn << " k " << k;
    }
  }
}

// CuTe's own descriptor construction for the operand slice of each K step agrees with ours in
// every field but the start address (which CuTe only computes on the device; on the host it
// prints a complaint, captured here).
TEST(GmmaDescriptor, OffsetFieldsMatchCuteDescriptors) {
  using namespace cute;
  using Element = cutlass::bfloat16_t;
  const uint64_t offsets = ~uint64_t(0x3FFF);
  auto smem = make_smem_ptr(reinterpret_cast<Element*>(uintptr_t(0x400)));
  const auto k_tile = make_tensor(
      smem, tile_to_shape(GMMA::Layout_K_SW128_Atom<Element>{}, Shape<_64, Int<576>>{}));
  const auto v_tile = make_tensor(smem, tile_to_shape(GMMA::Layout_MN_SW128_Atom<Element>{},
                                                      Shape<_256, _64>{}, Step<_2, _1>{}));
  const auto b_tile = make_tensor(smem, tile_to_shape(GMMA::Layout_MN_SW128_Atom<Element>{},
                                                      Shape<_256, _64>{}, Step<_1, _2>{}));
  const auto k_steps = flat_divide(k_tile, Shape<_64, _16>{});
  const auto v_steps = flat_divide(v_tile, Shape<_256, _16>{});
  const auto b_steps = flat_divide(b_tile, Shape<_256, _16>{});
  testing::internal::CaptureStdout();
  for (int s = 0; s < 36; ++s)
    EXPECT_EQ(uint64_t(GMMA::make_gmma_desc<GMMA::Major::K>(k_steps(_, _, 0, s))) & offsets,
              dapple::prim::make_smem_desc_sw128(0, 16, 1024) & offsets)
        << "K-major step " << s;
  for (int s = 0; s < 4; ++s) {
    EXPECT_EQ(uint64_t(GMMA::make_gmma_desc<GMMA::Major::MN>(v_steps(_, _, 0, s))) & offsets,
              dapple::prim::make_smem_desc_sw128(0, 8192, 1024) & offsets)
        << "MN-major, atoms along K first, step " << s;
    EXPECT_EQ(uint64_t(GMMA::make_gmma_desc<GMMA::Major::MN>(b_steps(_, _, 0, s))) & offsets,
              dapple::prim::make_smem_desc_sw128(0, 1024, 4096) & offsets)
        << "MN-major, atoms along N first, step " << s;
  }
  testing::internal::GetCapturedStdout();
}

TEST(GmmaFragments, KnownThreads) {
  struct Case {
    int t, i, row, col;
  };
  const Case accum[] = {
      {0, 0, 0, 0},     {0, 127, 8, 249}, {37, 0, 17, 2},  {37, 1, 17, 3},   {37, 2, 25, 2},
      {37, 3, 25, 3},   {37, 4, 17, 10},  {127, 0, 55, 6}, {127, 31, 63, 63}, {127, 127, 63, 255},
  };
  for (const Case& c : accum) {
    const auto [row, col] = emu::gmma::accum_coord(c.t, c.i);
    EXPECT_EQ(std::make_pair(row, col), std::make_pair(c.row, c.col)) << c.t << " d" << c.i;
  }
  const Case a[] = {{0, 0, 0, 0}, {37, 0, 17, 2}, {37, 3, 25, 3}, {37, 7, 25, 11}, {127, 7, 63, 15}};
  for (const Case& c : a) {
    const auto [row, k] = emu::gmma::a_coord(c.t, c.i);
    EXPECT_EQ(std::make_pair(row, k), std::make_pair(c.row, c.col)) << c.t << " a" << c.i;
  }
}

// CuTe's thread-value layouts map (thread, value) to m + 64 * (n or k).
TEST(GmmaFragments, MatchCuteLayouts) {
  const GMMA::CLayout_64x256 c_layout;
  const GMMA::ALayout_64x16 a_layout;
  for (int t = 0; t < 128; ++t) {
    for (int i = 0; i < 128; ++i) {
      const auto [row, col] = emu::gmma::accum_coord(t, i);
      ASSERT_EQ(row + 64 * col, int(c_layout(t, i))) << t << " d" << i;
    }
    for (int e = 0; e < 8; ++e) {
      const auto [row, k] = emu::gmma::a_coord(t, e);
      ASSERT_EQ(row + 64 * k, int(a_layout(t, e))) << t << " a" << e;
    }
  }
}

// A 64 x 64 tile in the accumulator layout of an N=64 product is, for K step s, the register A
// operand of the keys 16s..16s+15: element e of the A fragment is accumulator register 8s + e.
TEST(GmmaFragments, AccumulatorIsNextAOperand) {
  std::set<std::pair<int, int>> seen;
  for (int t = 0; t < 128; ++t)
    for (int s = 0; s < 4; ++s)
      for (int e = 0; e < 8; ++e) {
        const auto [arow, ak] = emu::gmma::a_coord(t, e);
        const auto [drow, dcol] = emu::gmma::accum_coord(t, 8 * s + e);
        ASSERT_EQ(drow, arow);
        ASSERT_EQ(dcol, 16 * s + ak);
        seen.insert({drow, dcol});
      }
  EXPECT_EQ(seen.size(), 64u * 64u);
}

uint32_t bits(float f) { return std::bit_cast<uint32_t>(f); }

// Operand elements widen exactly, subnormals, infinities and NaNs included: every bit pattern
// against CUTLASS's own conversions.
TEST(GmmaArithmetic, ElementsWidenExactly) {
  for (uint32_t h = 0; h < 0x10000; ++h) {
    const float f16 = float(cutlass::half_t::bitcast(uint16_t(h)));
    const float bf16 = float(cutlass::bfloat16_t::bitcast(uint16_t(h)));
    const float got16 = emu::gmma::to_float(emu::gmma::Elem::f16, uint16_t(h));
    const float gotb = emu::gmma::to_float(emu::gmma::Elem::bf16, uint16_t(h));
    if (std::isnan(f16))
      ASSERT_TRUE(std::isnan(got16)) << std::hex << h;
    else
      ASSERT_EQ(bits(got16), bits(f16)) << std::hex << h;
    if (std::isnan(bf16))
      ASSERT_TRUE(std::isnan(gotb)) << std::hex << h;
    else
      ASSERT_EQ(bits(gotb), bits(bf16)) << std::hex << h;
  }
}

TEST(GmmaArithmetic, RoundTowardZero) {
  struct Case {
    double x;
    float want;
  };
  const Case cases[] = {
      {1.0 + 0x1.8p-24, 1.0f},
      {-(1.0 + 0x1.8p-24), -1.0f},
      {1.0 + 0x1.fffffp-24 * 2, 1.0f + 0x1p-23f},
      {0x1.8p-149, 0x1p-149f},  // subnormal kept, truncated
      {1e39, FLT_MAX},
      {-1e39, -FLT_MAX},
      {INFINITY, INFINITY},
      {-0.0, -0.0f},
  };
  for (const Case& c : cases)
    EXPECT_EQ(bits(emu::gmma::round_to_f32_rz(c.x)), bits(c.want)) << c.x;
  EXPECT_EQ(bits(emu::gmma::round_to_f32_rz(NAN)), 0x7FFFFFFFu);
}

// One K step on a 64 x 64 tile: exact small-integer products, scale-d, and the per-step rounding.
TEST(GmmaArithmetic, Step) {
  std::vector<float> a(64 * 16), b(16 * 64), c(64 * 64), d(64 * 64);
  for (int m = 0; m < 64; ++m)
    for (int k = 0; k < 16; ++k) a[m * 16 + k] = float((m + 2 * k) % 7 - 3);
  for (int k = 0; k < 16; ++k)
    for (int n = 0; n < 64; ++n) b[k * 64 + n] = float((3 * n + k) % 5 - 2);
  for (int i = 0; i < 64 * 64; ++i) c[i] = float(i % 11);
  for (const bool with_c : {false, true}) {
    emu::gmma::mma_step(64, a.data(), b.data(), with_c ? c.data() : nullptr, d.data());
    for (int m = 0; m < 64; ++m)
      for (int n = 0; n < 64; ++n) {
        double want = with_c ? c[m * 64 + n] : 0.0;
        for (int k = 0; k < 16; ++k) want += double(a[m * 16 + k]) * b[k * 64 + n];
        ASSERT_EQ(d[m * 64 + n], float(want)) << m << "," << n;
      }
  }
  // c = 1, one product 1.5 * 2^-24: the exact sum rounds toward zero, to 1.
  std::fill(a.begin(), a.end(), 0.0f);
  std::fill(b.begin(), b.end(), 0.0f);
  std::fill(c.begin(), c.end(), 1.0f);
  a[0] = 0x1.8p-12f;
  b[0] = 0x1p-12f;
  a[1 * 16 + 1] = INFINITY;  // row 1 meets zeros only: inf * 0
  emu::gmma::mma_step(64, a.data(), b.data(), c.data(), d.data());
  EXPECT_EQ(d[0], 1.0f);
  EXPECT_EQ(d[1], 1.0f);
  EXPECT_EQ(bits(d[1 * 64 + 1]), 0x7FFFFFFFu);
}

}  // namespace
