// The launchers' checks, as a direct C++ caller meets them: a LaunchError whose message names the
// launcher's source and the condition or the runtime's error, nothing on stderr, and the process
// and the emulated device usable after it.
#include <functional>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <cutlass/numeric_types.h>

#include "dapple_fwd_mla.h"
#include "emu/runtime.h"
#include "fault_memory.h"
#include "kernel/plan.h"
#include "platform/check.h"
#include "platform/launch.h"

namespace {

using namespace dapple;

// A record the launchers accept: one sequence of one folded row, and partition rows without work
// (start_seq = batch_size) with their fingerprints, so the kernels return at once.
struct Call {
  std::vector<int> metadata;
  std::vector<int> num_splits{0, 1};
  std::vector<int> seqlens_k{64};
  std::vector<int> block_table{0};
  std::vector<float> floats = std::vector<float>(4 * 512);
  Dapple_fwd_mla_params params{};
  kernel_test::FaultMemory fault;
  platform::LaunchBuffers buffers;

  explicit Call(int num_partitions) : metadata(8 * num_partitions, 0) {
    for (int p = 0; p < num_partitions; ++p) {
      const int4 tail = plan::fingerprint(p, num_partitions, 1, int4{1, 0, 0, 0}, 0, 0);
      metadata[8 * p] = 1;
      metadata[8 * p + 5] = tail.y;
      metadata[8 * p + 6] = tail.z;
      metadata[8 * p + 7] = tail.w;
    }
    constexpr auto kRead = platform::BufferAccess::read_only;
    buffers.add("tile_scheduler_metadata", metadata.data(), metadata.size() * sizeof(int), kRead)
        .add("num_splits", num_splits.data(), num_splits.size() * sizeof(int), kRead)
        .add("seqlens_k", seqlens_k.data(), seqlens_k.size() * sizeof(int), kRead)
        .add("block_table", block_table.data(), block_table.size() * sizeof(int), kRead)
        .add("floats", floats.data(), floats.size() * sizeof(float), platform::BufferAccess::writable);
    params.fault = fault.sink();
    platform::add_fault_sink(buffers, params.fault);
    params.batch_size = 1;
    params.seqlen_q = 1;
    params.d = 576;
    params.d_v = 512;
    params.num_heads = 1;
    params.head_ratio = 1;
    params.num_heads_per_head_k = 1;
    params.seqlens_k_ptr = seqlens_k.data();
    params.q_ptr = params.k_ptr = params.v_ptr = floats.data();
    params.o_ptr = params.softmax_lse_ptr = floats.data();
    params.softmax_lse_accum_ptr = params.o_accum_ptr = floats.data();
    params.block_table_ptr = block_table.data();
    params.page_block_size = 64;
    params.log2_page_block_size = 6;
    params.tile_scheduler_metadata_ptr = metadata.data();
    params.num_partitions = num_partitions;
    params.num_splits_ptr = num_splits.data();
  }
};

void run_bf16(Call& call) {
  run_mha_fwd_splitkv_mla<cutlass::bfloat16_t, 576>(call.params, nullptr);
}

// The line number is a pattern, so edits to the launcher that shift its checks do not break the
// tests.
const std::string kKernelLine = "\\(.*launch/splitkv_mla\\.h:[0-9]+\\): ";

// The message of the LaunchError `call` throws ("" if none), and what it printed to stderr.
std::pair<std::string, std::string> launch_error_of(const std::function<void()>& call) {
  std::string message;
  testing::internal::CaptureStderr();
  try {
    call();
  } catch (const platform::LaunchError& error) {
    message = error.what();
  }
  return {message, testing::internal::GetCapturedStderr()};
}

struct RefusedCase {
  const char* name;
  int num_partitions;
  std::function<void(Dapple_fwd_mla_params&)> change;
  std::string message;  // regular expression of the whole message
  size_t launches;      // launches the emulator saw before the launcher threw
};

class LauncherRefuses : public testing::TestWithParam<RefusedCase> {};

TEST_P(LauncherRefuses, ThrowsNamingTheSourceAndTheCause) {
  const RefusedCase& c = GetParam();
  Call call(c.num_partitions);
  c.change(call.params);
  emu::clear();
  const auto [message, printed] = launch_error_of([&] { run_bf16(call); });
  EXPECT_TRUE(std::regex_match(message, std::regex(c.message))) << message;
  EXPECT_EQ(printed, "");
  EXPECT_EQ(emu::launch_log().size(), c.launches);
  // A refused launch is raised, not left as the last error for another launch's check.
  EXPECT_EQ(emu::get_last_error(), cudaSuccess);
  EXPECT_EQ(emu::synchronize(), cudaSuccess) << emu::last_diagnostic();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LauncherRefuses,
    testing::Values(
        RefusedCase{"head_size_v", 1, [](auto& p) { p.d_v = 576; },
                    "Assertion failed " + kKernelLine + "params\\.d_v == 512", 0},
        RefusedCase{"value_pointer", 1, [](auto& p) { p.v_ptr = static_cast<char*>(p.k_ptr) + 2; },
                    "Assertion failed " + kKernelLine + "params\\.k_ptr == params\\.v_ptr", 0},
        RefusedCase{"page_size", 1, [](auto& p) { p.page_block_size = 48; },
                    "Assertion failed " + kKernelLine +
                        "params\\.log2_page_block_size >= 0 && params\\.log2_page_block_size <= 8 && "
                        "params\\.page_block_size == 1 << params\\.log2_page_block_size",
                    0},
        RefusedCase{"no_partitions", 0, [](auto&) {}, "CUDA error " + kKernelLine + "invalid configuration argument",
                    0},
        RefusedCase{"empty_query", 1, [](auto& p) { p.seqlen_q = 0; },
                    "CUDA error " + kKernelLine + "invalid configuration argument", 0},
        // The combine kernel's bound, after the main launch.
        RefusedCase{"partition_bound", 161, [](auto&) {},
                    "Assertion failed " + kKernelLine + "params\\.num_partitions <= kMaxPartitions", 1}),
    [](const testing::TestParamInfo<RefusedCase>& info) { return std::string(info.param.name); });

TEST(LauncherRefuses, AcceptedRecordReturns) {
  for (int num_partitions : {1, 32, 33, 160}) {
    Call call(num_partitions);
    emu::clear();
    run_bf16(call);
    ASSERT_EQ(emu::synchronize(), cudaSuccess) << emu::last_diagnostic();
    ASSERT_EQ(emu::launch_log().size(), 2u);
  }
}

// A launch's own refusal, not an earlier one's: a last error another launch left behind does not
// make an accepted record throw, and stays for its owner.
TEST(LauncherRefuses, AnEarlierLaunchesErrorIsNotThis) {
  static const char key = 0;
  emu::clear();
  emu::launch("another_library_kernel", 32, dim3(0, 1, 1), dim3(32, 1, 1), 0, &key, nullptr, 0, [] {});
  Call call(1);
  const auto [message, printed] = launch_error_of([&] { run_bf16(call); });
  EXPECT_EQ(message, "");
  EXPECT_EQ(emu::launch_log().size(), 2u);
  EXPECT_EQ(emu::get_last_error(), cudaErrorInvalidConfiguration);
}

TEST(MetadataLauncherRefuses, BatchOf4096) {
  Mla_metadata_params params{};
  params.batch_size = MaxBatchSize;
  params.key_block_len = 64;
  params.per_seq_overhead_blocks = 5;
  params.num_partitions = 1;
  const auto [message, printed] = launch_error_of([&] { get_mla_metadata_func(params, nullptr); });
  EXPECT_TRUE(std::regex_match(
      message, std::regex("Assertion failed \\(.*launch/metadata\\.cu:[0-9]+\\): params\\.batch_size < MaxBatchSize")))
      << message;
  EXPECT_EQ(printed, "");
}

}  // namespace
