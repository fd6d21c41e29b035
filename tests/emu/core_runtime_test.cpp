// Launch, indices, runtime errors, sticky faults, printf and bookkeeping of the emulated device.
#include <algorithm>
#include <atomic>
#include <cstring>
#include <vector>

#include "core_harness.h"

namespace emu_test {
namespace {

using Runtime = EmuTest;

TEST_F(Runtime, EveryThreadOfEveryBlockRunsWithItsIndices) {
  const dim3 grid(3, 2, 2), block(96, 1, 1);
  std::vector<int> seen(12 * 96, 0);
  struct Params { int a; double b; } params{7, 2.5};
  static const char key = 0;
  emu::launch("k<int>", 256, grid, block, 64, &key, &params, sizeof params, [&] {
    const int b = prim::block_idx_x() + 3 * (prim::block_idx_y() + 2 * prim::block_idx_z());
    if (prim::block_dim_x() == 96 && prim::grid_dim_x() == 3 && prim::grid_dim_y() == 2 &&
        prim::grid_dim_z() == 2)
      seen[b * 96 + prim::thread_idx()] += 1;
  });
  ASSERT_EQ(emu::get_last_error(), cudaSuccess);
  ASSERT_EQ(emu::synchronize(), cudaSuccess);
  EXPECT_TRUE(std::all_of(seen.begin(), seen.end(), [](int v) { return v == 1; }));
  const std::vector<emu::LaunchRecord> log = emu::launch_log();
  ASSERT_EQ(log.size(), 1u);
  const emu::LaunchRecord& r = log[0];
  EXPECT_EQ(r.kernel, "k<int>");
  EXPECT_EQ(r.grid.z, 2u);
  EXPECT_EQ(r.block.x, 96u);
  EXPECT_EQ(r.dynamic_smem, 64u);
  ASSERT_EQ(r.params.size(), sizeof params);
  EXPECT_EQ(std::memcmp(r.params.data(), &params, sizeof params), 0);
  EXPECT_EQ(emu::sync_count(), 1u);
}

TEST_F(Runtime, RefusedConfigurationsAreLastErrorsNotSticky) {
  struct Case {
    const char* name;
    Launch launch;
    cudaError_t expected;
  } cases[] = {
      {"empty grid", {{0, 1, 1}, {32, 1, 1}, 0, 1024}, cudaErrorInvalidConfiguration},
      {"empty grid z", {{4, 1, 0}, {32, 1, 1}, 0, 1024}, cudaErrorInvalidConfiguration},
      {"empty block", {{1, 1, 1}, {0, 1, 1}, 0, 1024}, cudaErrorInvalidConfiguration},
      {"1025 threads", {{1, 1, 1}, {1025, 1, 1}, 0, 1024}, cudaErrorInvalidConfiguration},
      {"block z 65", {{1, 1, 1}, {1, 1, 65}, 0, 1024}, cudaErrorInvalidConfiguration},
      {"grid y 65536", {{1, 65536, 1}, {32, 1, 1}, 0, 1024}, cudaErrorInvalidConfiguration},
      {"above launch bound", {{1, 1, 1}, {288, 1, 1}, 0, 256}, cudaErrorLaunchOutOfResources},
      {"smem above default", {{1, 1, 1}, {32, 1, 1}, 49153, 1024}, cudaErrorInvalidValue},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    bool ran = false;
    emu::launch("k", c.launch.bound, c.launch.grid, c.launch.block, c.launch.smem, kernel_key(),
                nullptr, 0, [&] { ran = true; });
    EXPECT_FALSE(ran);
    EXPECT_EQ(emu::peek_last_error(), c.expected);
    EXPECT_EQ(emu::get_last_error(), c.expected);
    EXPECT_EQ(emu::get_last_error(), cudaSuccess);  // cleared by the read
    EXPECT_EQ(emu::synchronize(), cudaSuccess);
  }
  EXPECT_TRUE(emu::launch_log().empty());
  EXPECT_EQ(run({{1, 1, 1}, {256, 1, 1}, 49152, 256}, [] {}), cudaSuccess);
}

TEST_F(Runtime, MaxDynamicSmemAttribute) {
  static const char key = 0;
  EXPECT_EQ(emu::func_max_dynamic_smem(&key), 49152);
  EXPECT_EQ(emu::func_set_attribute_max_dynamic_smem(&key, 232449), cudaErrorInvalidValue);
  EXPECT_EQ(emu::func_set_attribute_max_dynamic_smem(&key, -1), cudaErrorInvalidValue);
  EXPECT_EQ(emu::func_max_dynamic_smem(&key), 49152);
  ASSERT_EQ(emu::func_set_attribute_max_dynamic_smem(&key, 232448), cudaSuccess);
  size_t seen = 0;
  emu::launch("k", 128, dim3(1), dim3(128), 232448, &key, nullptr, 0,
              [&] { seen = emu::current_block().smem_size; });
  EXPECT_EQ(emu::get_last_error(), cudaSuccess);
  EXPECT_EQ(seen, 232448u);
  // The attribute belongs to its function only.
  EXPECT_EQ(run({{1, 1, 1}, {32, 1, 1}, 60000, 1024}, [] {}), cudaErrorInvalidValue);
}

TEST_F(Runtime, ErrorStringsAreTheRuntimeTexts) {
  const std::pair<cudaError_t, const char*> cases[] = {
      {cudaSuccess, "no error"},
      {cudaErrorInvalidValue, "invalid argument"},
      {cudaErrorInvalidConfiguration, "invalid configuration argument"},
      {cudaErrorLaunchOutOfResources, "too many resources requested for launch"},
      {cudaErrorLaunchFailure, "unspecified launch failure"},
      {cudaErrorIllegalAddress, "an illegal memory access was encountered"},
      {cudaErrorMisalignedAddress, "misaligned address"},
  };
  for (auto [code, text] : cases) EXPECT_STREQ(emu::error_string(code), text);
}

TEST_F(Runtime, TrapAbortsTheLaunchAndIsSticky) {
  std::vector<int> started(4, 0);
  std::atomic<int> after_trap{0};
  EXPECT_TRUE(diagnosed_as(cudaErrorLaunchFailure, "trap (block (1,0,0), thread 40)",
                           {{4, 1, 1}, {64, 1, 1}, 0, 1024}, [&] {
                             started[prim::block_idx_x()] = 1;
                             prim::syncthreads();
                             if (prim::block_idx_x() == 1 && prim::thread_idx() == 40) prim::trap();
                             prim::syncthreads();
                             ++after_trap;
                           }));
  EXPECT_EQ(started, (std::vector<int>{1, 1, 0, 0}));  // later blocks skipped
  EXPECT_EQ(after_trap.load(), 64);                    // only block 0 passed its second barrier
  // Sticky: every synchronisation reports it and later launches do not run. As on a GPU, whose
  // launch returns before the kernel runs, the last error holds only refused configurations.
  EXPECT_EQ(emu::get_last_error(), cudaSuccess);
  EXPECT_EQ(emu::device_error(), cudaErrorLaunchFailure);
  bool ran = false;
  EXPECT_EQ(run({}, [&] { ran = true; }), cudaErrorLaunchFailure);
  EXPECT_EQ(run({{0, 1, 1}, {32, 1, 1}, 0, 1024}, [&] { ran = true; }), cudaErrorInvalidConfiguration);
  EXPECT_EQ(emu::func_set_attribute_max_dynamic_smem(kernel_key(), 1024), cudaSuccess);
  EXPECT_FALSE(ran);
  EXPECT_EQ(emu::synchronize(), cudaErrorLaunchFailure);
  emu::clear();
  EXPECT_EQ(run({}, [&] { ran = true; }), cudaSuccess);
  EXPECT_TRUE(ran);
}

TEST_F(Runtime, DevicePrintfGoesToStdoutInThreadOrder) {
  testing::internal::CaptureStdout();
  ASSERT_EQ(run({{2, 1, 1}, {3, 1, 1}, 0, 1024},
                [] { DAPPLE_DEVICE_PRINTF("b%d t%d;", prim::block_idx_x(), prim::thread_idx()); }),
            cudaSuccess);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "b0 t0;b0 t1;b0 t2;b1 t0;b1 t1;b1 t2;");
}

TEST_F(Runtime, DeviceProperties) {
  const emu::DeviceProps d = emu::device_properties();
  EXPECT_EQ(d.major, 9);
  EXPECT_EQ(d.minor, 0);
  EXPECT_EQ(d.sm_count, 132);
  emu::set_device(8, 6, 7);
  EXPECT_EQ(emu::device_properties().sm_count, 7);
  EXPECT_EQ(emu::device_properties().major, 8);
  emu::set_device(9, 0, 132);
}

TEST_F(Runtime, GlobalTrafficCountsBytesMoved) {
  alignas(16) static float src[64];
  static float dst[64];
  emu::GlobalBuffers buffers;
  buffers.add("src", src, sizeof src, emu::BufferAccess::read_only);
  buffers.add("dst", dst, sizeof dst, emu::BufferAccess::writable);
  emu::reset_traffic();
  ASSERT_EQ(run({{1, 1, 1}, {32, 1, 1}, 512, 1024},
                [] {
                  const int t = prim::thread_idx();
                  float v = prim::ldg(&src[t]) + prim::ld_global(&src[32 + t]);
                  prim::st_global(&dst[t], v);
                  if (t < 4) prim::cp_async_16(prim::dynamic_smem() + 16 * t, &src[4 * t]);
                  if (t == 4) prim::cp_async_16_zfill(prim::dynamic_smem() + 64, &src[0], 6);
                  prim::cp_async_wait_all();
                }),
            cudaSuccess);
  const emu::Traffic t = emu::traffic();
  EXPECT_EQ(t.global_read_bytes, 2u * 32 * 4 + 4 * 16 + 6);
  EXPECT_EQ(t.global_write_bytes, 32u * 4);
  emu::reset_traffic();
  EXPECT_EQ(emu::traffic().global_read_bytes, 0u);
}

// Round-robin scheduling in thread order: the interleaving, and so every result, repeats exactly.
TEST_F(Runtime, SchedulingIsDeterministic) {
  auto trace = [] {
    std::vector<int> order;
    EXPECT_EQ(run({{2, 1, 1}, {96, 1, 1}, 0, 1024},
                  [&] {
                    const int t = prim::thread_idx();
                    for (int i = 0; i < 3; ++i) {
                      if ((t / 32 + i) % 2 == 0) prim::syncwarp();
                      if (t / 32 % 3 == i) order.push_back(prim::shfl_xor(t, 1));
                      order.push_back(t);
                      prim::syncthreads();
                    }
                  }),
              cudaSuccess);
    return order;
  };
  const std::vector<int> first = trace();
  EXPECT_GT(first.size(), 2u * 96 * 3);
  EXPECT_EQ(trace(), first);
}

extern "C" const char* dapple_emu_launch_log_json();
extern "C" int dapple_emu_synchronize();
extern "C" const char* dapple_emu_last_diagnostic();
extern "C" void dapple_emu_clear();

// The hooks the Python package reads: the log as JSON with the parameter bytes in hex.
TEST_F(Runtime, CHooksReportLogErrorsAndDiagnostics) {
  const unsigned char params[3] = {0x01, 0xab, 0xff};
  static const char key = 0;
  emu::launch("ns::k<\"q\">", 64, dim3(2, 1, 3), dim3(64), 128, &key, params, sizeof params, [] {});
  EXPECT_STREQ(dapple_emu_launch_log_json(),
               "[{\"kernel\": \"ns::k<\\\"q\\\">\", \"grid\": [2, 1, 3], \"block\": [64, 1, 1], "
               "\"dynamic_smem\": 128, \"params\": \"01abff\"}]");
  EXPECT_EQ(dapple_emu_synchronize(), 0);
  testing::internal::CaptureStderr();
  EXPECT_EQ(run({}, [] { prim::trap(); }), cudaErrorLaunchFailure);
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(dapple_emu_synchronize(), int(cudaErrorLaunchFailure));
  EXPECT_STREQ(dapple_emu_last_diagnostic(), "trap (block (0,0,0), thread 0)");
  dapple_emu_clear();
  EXPECT_EQ(dapple_emu_synchronize(), 0);
  EXPECT_STREQ(dapple_emu_last_diagnostic(), "");
  EXPECT_STREQ(dapple_emu_launch_log_json(), "[]");
}

__attribute__((noinline)) int deep(int n) {
  volatile char frame[8192];
  frame[0] = char(n);
  return n > 1000000 ? 0 : deep(n + 1) + frame[0];
}

TEST_F(Runtime, StackOverflowIsADiagnosedLaunchFailure) {
  if (!emu::detects_stack_overflow()) GTEST_SKIP() << "the sanitizer reports stack overflows";
  EXPECT_TRUE(diagnosed_as(cudaErrorLaunchFailure, "stack overflow of an emulated thread",
                           {{2, 1, 1}, {64, 1, 1}, 0, 1024}, [] {
                             if (prim::block_idx_x() == 0 && prim::thread_idx() == 33) deep(0);
                             prim::syncthreads();
                           }));
  EXPECT_TRUE(diagnosed("(block (0,0,0), thread 33)")) << emu::last_diagnostic();
  // The emulator stays usable.
  emu::clear();
  EXPECT_EQ(run({{1, 1, 1}, {64, 1, 1}, 0, 1024}, [] { prim::syncthreads(); }), cudaSuccess);
}

struct FailsAtExit : emu::BlockExtension {
  bool armed = false;
  void on_block_exit() override {
    if (armed) emu::fail("pending work at block exit");
  }
};

TEST_F(Runtime, BlockExitHookMayDiagnose) {
  EXPECT_TRUE(diagnosed_as(
      cudaErrorLaunchFailure, "pending work at block exit (block (1,0,0))",
      {{2, 1, 1}, {32, 1, 1}, 0, 1024},
      [] { emu::block_state<FailsAtExit>().armed = prim::block_idx_x() == 1; }));
}

}  // namespace
}  // namespace emu_test
