// The CuTe layouts the attention kernel addresses shared memory and fragments with, checked against
// the byte formulas of the tiles and the PTX register layouts they must reproduce; and the split-slot
// layout beyond 32 bits.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "dapple_fwd_mla.h"
#include "kernel/config.h"
#include "kernel/epilogue.h"
#include "kernel/fragments.h"
#include "kernel/split_slots.h"
#include "kernel/shared_storage.h"

namespace {

using namespace cute;
using Config = dapple::MlaTraits<cutlass::bfloat16_t>;
using Element = Config::Element;

// Stands for the kernel's shared memory.
alignas(1024) unsigned char g_tile[sizeof(dapple::SharedStorageMLA<Config>)];

int byte_offset(const void* p) { return int(static_cast<const unsigned char*>(p) - g_tile); }

// 64-channel column blocks of 8192 bytes, 128-byte rows, 16-byte chunk k of row r at k ^ (r % 8).
int key_tile_byte(int r, int c) { return 8192 * (c / 64) + 128 * r + 16 * (((c % 64) / 8) ^ (r % 8)) + 2 * (c % 8); }

TEST(KernelLayout, QueryKeyAndValueViewsAddressTheSwizzledTile) {
  Tensor sK = make_tensor(make_smem_ptr(reinterpret_cast<Element*>(g_tile)), Config::SmemLayoutK{});
  Tensor sQ = make_tensor(make_smem_ptr(reinterpret_cast<Element*>(g_tile)), Config::SmemLayoutQ{});
  Tensor sVt = make_tensor(make_smem_ptr(reinterpret_cast<Element*>(g_tile)), Config::SmemLayoutVt{});
  Tensor sO = make_tensor(make_smem_ptr(reinterpret_cast<Element*>(g_tile)), Config::SmemLayoutO{});
  for (int r = 0; r < 64; ++r) {
    for (int c = 0; c < 576; ++c) {
      ASSERT_EQ(byte_offset(raw_pointer_cast(&sK(r, c))), key_tile_byte(r, c)) << r << "," << c;
      ASSERT_EQ(byte_offset(raw_pointer_cast(&sQ(r, c))), key_tile_byte(r, c)) << r << "," << c;
      if (c < 512) {
        ASSERT_EQ(byte_offset(raw_pointer_cast(&sVt(c, r))), key_tile_byte(r, c)) << r << "," << c;
        ASSERT_EQ(byte_offset(raw_pointer_cast(&sO(r, c))), key_tile_byte(r, c)) << r << "," << c;
      }
    }
  }
}

TEST(KernelLayout, FloatStagingTileXorsChunksWithTwiceTheRow) {
  Tensor sOaccum = make_tensor(make_smem_ptr(reinterpret_cast<float*>(g_tile)), Config::SmemLayoutOaccum{});
  std::vector<int> hits(131072 / 4, 0);
  for (int r = 0; r < 64; ++r) {
    for (int c = 0; c < 512; ++c) {
      const int expected = 16384 * (c / 64) + 256 * r + 16 * (((c % 64) / 4) ^ (2 * (r % 8))) + 4 * (c % 4);
      const int got = byte_offset(raw_pointer_cast(&sOaccum(r, c)));
      ASSERT_EQ(got, expected) << r << "," << c;
      ++hits[got / 4];
    }
  }
  for (int h : hits) ASSERT_EQ(h, 1);
}

// Accumulator register i of thread t: row 16w + g + 8((i >> 1) & 1), column 8(i >> 2) + 2q + (i & 1).
template <class TiledMma, int N>
void expect_accumulator_coordinates() {
  Tensor c = make_identity_tensor(Shape<_64, Int<N>>{});
  for (int t = 0; t < 128; ++t) {
    auto thr = TiledMma{}.get_thread_slice(t);
    Tensor tc = thr.partition_C(c);
    ASSERT_EQ(int(size(tc)), 64 * N / 128);
    const int w = t / 32, g = (t % 32) / 4, q = t % 4;
    for (int i = 0; i < int(size(tc)); ++i) {
      ASSERT_EQ(int(get<0>(tc(i))), 16 * w + g + 8 * ((i >> 1) & 1)) << t << " " << i;
      ASSERT_EQ(int(get<1>(tc(i))), 8 * (i >> 2) + 2 * q + (i & 1)) << t << " " << i;
    }
    // The row/column view the softmax reduces in: row h is r0 + 8h, its columns ascending (the
    // order of the sums, which the results depend on bit for bit).
    Tensor rc = dapple::mla::rowcol_view(tc);
    ASSERT_EQ(int(size<0>(rc)), 2);
    for (int h = 0; h < 2; ++h) {
      for (int k = 0; k < int(size<1>(rc)); ++k) {
        ASSERT_EQ(int(get<0>(rc(h, k))), 16 * w + g + 8 * h) << t << " " << h << " " << k;
        if (k > 0) ASSERT_GT(int(get<1>(rc(h, k))), int(get<1>(rc(h, k - 1)))) << t << " " << h << " " << k;
      }
    }
  }
}

TEST(KernelLayout, FragmentCoordinatesFollowTheAccumulatorLayout) {
  expect_accumulator_coordinates<Config::TiledMmaS, 64>();
  expect_accumulator_coordinates<Config::TiledMmaO, 256>();
}

// P enters the value product from the score registers as they are: element e of a thread's A
// fragment of a key block sits at the (row, key) of element e of its score fragment.
TEST(KernelLayout, ScoreFragmentIsTheValueProductsRegisterOperand) {
  Tensor c = make_identity_tensor(Shape<_64, _64>{});
  static_assert(2 * size(Config::FragmentLayoutP{}) == size(Config::FragmentLayoutS{}));
  for (int t = 0; t < 128; ++t) {
    Tensor scores = Config::TiledMmaS{}.get_thread_slice(t).partition_C(c);
    Tensor operand = Config::TiledMmaO{}.get_thread_slice(t).partition_A(c);
    ASSERT_EQ(int(size(operand)), int(size(scores)));
    for (int e = 0; e < int(size(scores)); ++e) {
      ASSERT_EQ(int(get<0>(operand(e))), int(get<0>(scores(e)))) << t << " " << e;
      ASSERT_EQ(int(get<1>(operand(e))), int(get<1>(scores(e)))) << t << " " << e;
    }
  }
}

TEST(KernelLayout, CopyMapCoversEachTileChunkOnceWithRowSegmentsPerEightThreads) {
  Tensor sK = make_tensor(make_smem_ptr(reinterpret_cast<Element*>(g_tile)), Config::SmemLayoutK{});
  Tensor cK = make_identity_tensor(Shape<_64, Int<576>>{});
  std::vector<int> hits(73728 / 16, 0);
  for (int u = 0; u < 128; ++u) {
    auto thr = Config::GmemTiledCopy{}.get_thread_slice(u);
    Tensor tKsK = thr.partition_D(sK);
    Tensor tKcK = thr.partition_S(cK);
    for (int g = 0; g < 4; ++g) {
      for (int j = 0; j < 9; ++j) {
        ASSERT_EQ(int(get<0>(tKcK(0, g, j))), u / 8 + 16 * g);
        ASSERT_EQ(int(get<1>(tKcK(0, g, j))), 8 * (u % 8) + 64 * j);
        ++hits[byte_offset(raw_pointer_cast(&tKsK(0, g, j))) / 16];
      }
    }
  }
  for (int h : hits) ASSERT_EQ(h, 1);
}

// A row of the (slots, num_heads, seqlen_q) rows of the split slots.
struct SlotRow {
  int slot, num_heads, head, seqlen_q, row;
};

TEST(SplitSlots, LayoutAddressesRowsAndFloatsPastTwoToThe31) {
  const SlotRow rows[] = {
      {4200, 1, 0, 1024, 1000},      // 4.3 M rows: only the float offset passes 2^31
      {2100, 2, 1, 2048, 2047},      // 8.6 M rows over two heads: the float offset passes 2^32
      {8192, 2, 1, 131072, 131071},  // the row offset itself passes 2^31
      {4255, 128, 127, 8, 7},        // 128 key heads of 8 rows: each slot 2^19 floats
      {1, 128, 127, 32768, 32767},   // one slot of 2^31 floats: the slot stride itself passes int32
  };
  for (const SlotRow& r : rows) {
    SCOPED_TRACE(testing::Message() << r.slot + 1 << " slots x " << r.num_heads << " heads x " << r.seqlen_q << " rows");
    const int64_t row = (int64_t(r.slot) * r.num_heads + r.head) * r.seqlen_q + r.row;
    const auto lse = dapple::split_slot_layout<1>(r.slot + 1, r.num_heads, r.seqlen_q);
    const auto o = dapple::split_slot_layout<512>(r.slot + 1, r.num_heads, r.seqlen_q);
    EXPECT_EQ(int64_t(stride<0>(o)), int64_t(r.num_heads) * r.seqlen_q * 512);
    EXPECT_EQ(int64_t(stride<1>(o)), int64_t(r.seqlen_q) * 512);
    EXPECT_EQ(int64_t(stride<0>(lse)), int64_t(r.num_heads) * r.seqlen_q);
    EXPECT_EQ(lse(r.slot, r.head, r.row, 0), row);
    EXPECT_EQ(o(r.slot, r.head, r.row, 0), row * 512);
    EXPECT_EQ(o(r.slot, r.head, r.row, 511), row * 512 + 511);
    // The buffers the host allocates end with this row.
    EXPECT_EQ(int64_t(size(o)), int64_t(r.slot + 1) * r.num_heads * r.seqlen_q * 512);
    EXPECT_EQ(int64_t(size(lse)), int64_t(r.slot + 1) * r.num_heads * r.seqlen_q);
  }
}

}  // namespace
