// The attention and combine kernels driven through the emulator, with the scheduler's metadata,
// against a double-precision reference written from the definition of the operation.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include <sys/mman.h>

#include <cutlass/numeric_types.h>
#include <emu/runtime.h>

#include "attention_harness.h"
#include "dapple_fwd_mla.h"
#include "launch/splitkv_mla.h"

namespace {

using namespace dapple;
using namespace kernel_test;

// The two launchers of a 16-bit cache: the raw operator's (serial schedule, pages of 64 tokens)
// and the decode entries' (overlapped schedule, every page size).
enum class Launcher { kRaw, kDecode };

// The case over a cache of the element type T.
template <class T>
void run_case(const Case& c, Launcher launcher, uint64_t* read_bytes = nullptr) {
  std::mt19937 rng(1234);
  const Problem p = make_problem<T>(c, rng);
  std::vector<T> kcache = to_element<T>(p.kcache);
  check_attention<T>(c, p, KeyCache{kcache.data(), bytes_of(kcache), kD},
                     [launcher](Dapple_fwd_mla_params& params) {
                       if (launcher == Launcher::kRaw) run_mha_fwd_splitkv_mla<T, kD>(params, nullptr);
                       else run_mla_decode_splitkv<T>(params, nullptr);
                     },
                     read_bytes);
}

class KernelAttention : public ::testing::TestWithParam<Case> {};

TEST_P(KernelAttention, MatchesReference) {
  for (const Launcher launcher : {Launcher::kRaw, Launcher::kDecode}) {
    if (launcher == Launcher::kRaw && GetParam().page != kPage) continue;
    SCOPED_TRACE(launcher == Launcher::kRaw ? "raw operator's launcher" : "decode entries' launcher");
    if (GetParam().half) {
      run_case<cutlass::half_t>(GetParam(), launcher);
    } else {
      run_case<cutlass::bfloat16_t>(GetParam(), launcher);
    }
  }
}

// Lengths around the page size, an empty sequence, splits and multi-item partitions (one of more
// than 16 folded rows, where the next item's copies land on staging rows the previous item's
// epilogue reads), causal windows within and beyond two key blocks, a partial last row tile, and
// pages of one token (a page per row), of a quarter key block and of four key blocks.
INSTANTIATE_TEST_SUITE_P(
    Shapes, KernelAttention,
    ::testing::Values(
        Case{"single_page_bf16", {64}, 1, 1, 1, false, 1, false},
        Case{"edges_fp16", {65, 1, 0, 127}, 1, 1, 1, false, 1, true},
        Case{"several_items_per_partition", {70, 1, 130, 0, 65}, 2, 16, 1, false, 1, false},
        Case{"split_across_partitions", {300, 40}, 2, 2, 1, false, 6, false},
        Case{"causal_two_heads_k", {130, 70}, 2, 4, 2, true, 3, false},
        Case{"causal_long_window", {200}, 100, 1, 1, true, 1, true},
        Case{"causal_long_window_split", {90, 400}, 130, 1, 1, true, 4, false},
        Case{"page_1_causal_split", {130, 1, 0, 77}, 2, 4, 1, true, 3, false, 1},
        Case{"page_16_causal_split", {130, 17, 0, 64}, 2, 4, 1, true, 3, false, 16},
        Case{"page_256_edges_fp16", {300, 65, 1, 513}, 1, 16, 1, false, 3, true, 256}),
    [](const auto& info) { return info.param.name; });

uint64_t reads_of(std::vector<int> seqlens_k, int seqlen_q) {
  uint64_t bytes = 0;
  run_case<cutlass::bfloat16_t>(Case{"reads", std::move(seqlens_k), seqlen_q, 1, 1, false, 1, false},
                                Launcher::kDecode, &bytes);
  return bytes;
}

// Each key up to the end of a sequence's last page, and each folded row up to the end of a query
// tile, adds the same reads: a copy that reads one row past the sequence or the folded query adds
// none for the last row of the page or tile, where no row is left to read.
TEST(KernelTraffic, EachRowUpToAFullPageOrTileAddsTheSameReads) {
  const int64_t keys_128 = reads_of({128}, 1), keys_127 = reads_of({127}, 1), keys_126 = reads_of({126}, 1);
  EXPECT_EQ(keys_128 - keys_127, keys_127 - keys_126);
  const int64_t rows_64 = reads_of({100}, 64), rows_63 = reads_of({100}, 63), rows_62 = reads_of({100}, 62);
  EXPECT_EQ(rows_64 - rows_63, rows_63 - rows_62);
}

// A combine launch of one folded row (batch 1, one head, one position) over the given split slots.
struct CombineRow {
  std::vector<int> num_splits;
  Dapple_fwd_mla_params params{};
  float lse = 0.f;
  std::vector<cutlass::bfloat16_t> out = std::vector<cutlass::bfloat16_t>(kDv);
  FaultMemory fault;

  CombineRow(int first_slot, int splits, float* lse_accum, float* o_accum) : num_splits{first_slot, first_slot + splits} {
    params.batch_size = 1;
    params.seqlen_q = 1;
    params.num_heads = 1;
    params.d_v = kDv;
    params.num_partitions = 1;
    params.num_splits_ptr = num_splits.data();
    params.softmax_lse_accum_ptr = lse_accum;
    params.o_accum_ptr = o_accum;
    params.softmax_lse_ptr = &lse;
    params.o_ptr = out.data();
    params.o_row_stride = params.o_head_stride = params.o_batch_stride = kDv;
    params.fault = fault.sink();
  }

  // The slot buffers hold slots [0, first_slot + splits) and are read-only to the kernel.
  void run(size_t slots) {
    constexpr auto kRead = platform::BufferAccess::read_only;
    constexpr auto kWrite = platform::BufferAccess::writable;
    platform::LaunchBuffers buffers;
    buffers.add("num_splits", num_splits.data(), bytes_of(num_splits), kRead)
        .add("softmax_lse_accum", params.softmax_lse_accum_ptr, slots * sizeof(float), kRead)
        .add("o_accum", params.o_accum_ptr, slots * kDv * sizeof(float), kRead)
        .add("softmax_lse", &lse, sizeof(float), kWrite)
        .add("out", out.data(), bytes_of(out), kWrite);
    platform::add_fault_sink(buffers, params.fault);
    launch_combine_kernel<MlaTraits<cutlass::bfloat16_t>>(params, nullptr);
  }
};

// More splits in a row than the combine instance holds: the kernel records the fault and writes
// the row as NaN instead of reading past its weight table; the device stays usable.
TEST(KernelCombine, TooManySplitsRecordsAFaultAndANanRow) {
  std::vector<float> lse_accum(33, 0.f), o_accum(33 * kDv, 0.f);
  CombineRow row(0, 33, lse_accum.data(), o_accum.data());
  emu::clear();
  row.run(33);
  EXPECT_EQ(emu::synchronize(), cudaSuccess) << emu::last_diagnostic();
  EXPECT_EQ(row.fault.record.kind, int(FaultKind::kNumSplits));
  EXPECT_EQ(row.fault.record.kernel, int(FaultSource::kCombine));
  EXPECT_EQ(row.fault.record.values[2], 33);
  EXPECT_TRUE(std::isnan(row.lse));
  for (int c = 0; c < kDv; ++c) ASSERT_TRUE(std::isnan(float(row.out[c]))) << c;
}

// The walk's consistency check cannot fail for a partition count the operator computes (at least
// one); a direct caller's 0 makes it fail, and its condition reaches the diagnostic.
TEST(KernelMetadata, FailedConsistencyCheckNamesItsCondition) {
  std::vector<int> seqlens = {100}, metadata(8, 0), num_splits(2, 0);
  Mla_metadata_params mp{};
  mp.seqlens_k_ptr = seqlens.data();
  mp.tile_scheduler_metadata_ptr = metadata.data();
  mp.num_splits_ptr = num_splits.data();
  mp.batch_size = 1;
  mp.key_block_len = kPage;
  mp.per_seq_overhead_blocks = kPerSeqOverheadBlocks;
  platform::LaunchBuffers buffers;
  buffers.add("seqlens_k", seqlens.data(), bytes_of(seqlens), platform::BufferAccess::read_only)
      .add("tile_scheduler_metadata", metadata.data(), bytes_of(metadata), platform::BufferAccess::writable)
      .add("num_splits", num_splits.data(), bytes_of(num_splits), platform::BufferAccess::writable);
  emu::clear();
  ::testing::internal::CaptureStdout();
  get_mla_metadata_func(mp, nullptr);
  const std::string printed = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(emu::synchronize(), cudaErrorLaunchFailure);
  const std::string condition = "): now_idx == batch_size && now_block == 0 && now_n_split_idx == 0";
  EXPECT_EQ(printed.find("Assertion failed ("), 0u) << printed;
  EXPECT_NE(printed.find("kernel/metadata_kernel.h:"), std::string::npos) << printed;
  EXPECT_NE(printed.find(condition + "\n"), std::string::npos) << printed;
  const std::string diagnostic = emu::last_diagnostic();
  EXPECT_EQ(diagnostic.find("Assertion failed ("), 0u) << diagnostic;
  EXPECT_NE(diagnostic.find(condition + " (block (0,0,0), thread 0)"), std::string::npos) << diagnostic;
  emu::clear();
}

// Splits whose output slots start past 2^31 floats: offsets taken in 32 bits would read outside
// the slot buffer, or other rows. The buffer is reserved, not committed; only the two rows read are
// touched.
TEST(KernelCombine, ReadsSplitSlotsPastTwoToThe31Floats) {
  constexpr int kFirstSlot = (1 << 22) + 3;  // its first float is at 2^31 + 1536
  constexpr size_t kSlots = size_t(kFirstSlot) + 2;
  const size_t o_bytes = kSlots * kDv * sizeof(float);
  void* map = mmap(nullptr, o_bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  ASSERT_NE(map, MAP_FAILED);
  float* o_accum = static_cast<float*>(map);
  std::vector<float> lse_accum(kSlots, std::numeric_limits<float>::quiet_NaN());
  // Weights 1/4 and 3/4; the rows c and -c combine to -c / 2.
  lse_accum[kFirstSlot] = 0.f;
  lse_accum[kFirstSlot + 1] = std::log(3.f);
  for (int c = 0; c < kDv; ++c) {
    o_accum[size_t(kFirstSlot) * kDv + c] = float(c);
    o_accum[size_t(kFirstSlot + 1) * kDv + c] = -float(c);
  }
  CombineRow row(kFirstSlot, 2, lse_accum.data(), o_accum);
  emu::clear();
  row.run(kSlots);
  const cudaError_t status = emu::synchronize();
  const std::string diagnostic = emu::last_diagnostic();
  munmap(map, o_bytes);
  ASSERT_EQ(status, cudaSuccess) << diagnostic;
  EXPECT_NEAR(row.lse, std::log(4.0), 1e-6);
  for (int c = 0; c < kDv; ++c) ASSERT_NEAR(float(row.out[c]), -0.5 * c, 0.5 * c / 256 + 1e-6) << c;
}

}  // namespace
