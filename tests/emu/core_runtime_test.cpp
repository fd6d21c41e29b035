// Launch, indices, runtime errors, sticky faults, printf and bookkeeping of the emulated device.
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "core_harness.h"

namespace emu_test {
namespace {

using Runtime = EmuTest;

// Each thread adds 1 to a slot that belongs to its block and thread index alone. A slot left at 0
// means a thread that was not run or saw wrong indices, and a 2 means one that ran twice.
TEST_F(Runtime, EveryThreadOfEveryBlockRunsWithItsIndices) {
  const dim3 grid(3, 2, 2), block(96, 1, 1);
  std::vector<int> seen(12 * 96, 0);
  struct Params { int a; double b; } params{7, 2.5};
  // The address of this static is what identifies the kernel function; its value is not used.
  static const char key = 0;
  emu::launch("k<int>", 256, grid, block, 64, &key, &params, sizeof params, [&] {
    // Flattens the block index with x running fastest. The last block (2,1,1) gives 2 + 3 * (1 + 2
    // * 1) = 11, the highest of the 12 blocks.
    const int b = prim::block_idx_x() + 3 * (prim::block_idx_y() + 2 * prim::block_idx_z());
    // A wrong dimension is not reported here. It leaves the slot at 0, and the all_of check after
    // the launch then fails.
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
  // Compares the whole object including its padding, since the record keeps the raw bytes of the
  // parameters and not their fields.
  EXPECT_EQ(std::memcmp(r.params.data(), &params, sizeof params), 0);
  // Only the call to synchronize counts; get_last_error before it does not.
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
    // Returned by the launch, and recorded as the last error, as cudaLaunchKernel does.
    EXPECT_EQ(emu::launch("k", c.launch.bound, c.launch.grid, c.launch.block, c.launch.smem,
                          kernel_key(), nullptr, 0, [&] { ran = true; }),
              c.expected);
    EXPECT_FALSE(ran);
    EXPECT_EQ(emu::peek_last_error(), c.expected);
    EXPECT_EQ(emu::get_last_error(), c.expected);
    EXPECT_EQ(emu::get_last_error(), cudaSuccess);  // cleared by the read
    EXPECT_EQ(emu::synchronize(), cudaSuccess);
  }
  EXPECT_TRUE(emu::launch_log().empty());
  EXPECT_EQ(run({{1, 1, 1}, {256, 1, 1}, 49152, 256}, [] {}), cudaSuccess);
  // A launch returns its own refusal only: an accepted one after a refused one returns success,
  // the earlier refusal left as the last error for whoever reads it.
  emu::launch("k", 1024, dim3(0), dim3(32), 0, kernel_key(), nullptr, 0, [] {});
  EXPECT_EQ(emu::launch("k", 1024, dim3(1), dim3(32), 0, kernel_key(), nullptr, 0, [] {}), cudaSuccess);
  EXPECT_EQ(emu::get_last_error(), cudaErrorInvalidConfiguration);
}

// The limit starts at 49152 bytes and can be raised to 232448 for one function key. One byte more,
// or a negative size, is refused.
TEST_F(Runtime, MaxDynamicSmemAttribute) {
  static const char key = 0;
  EXPECT_EQ(emu::func_max_dynamic_smem(&key), 49152);
  EXPECT_EQ(emu::func_set_attribute_max_dynamic_smem(&key, 232449), cudaErrorInvalidValue);
  EXPECT_EQ(emu::func_set_attribute_max_dynamic_smem(&key, -1), cudaErrorInvalidValue);
  // A refused call must leave the earlier limit as it was.
  EXPECT_EQ(emu::func_max_dynamic_smem(&key), 49152);
  ASSERT_EQ(emu::func_set_attribute_max_dynamic_smem(&key, 232448), cudaSuccess);
  // All 128 threads write this variable, but with the same value, so the order of the writes has
  // no effect.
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
  // One worker runs the blocks in order. With more, blocks 2 and 3 could start before block 1
  // traps, and the exact contents of started would depend on timing.
  emu::set_threads(1);
  std::vector<int> started(4, 0);
  std::atomic<int> after_trap{0};
  EXPECT_TRUE(diagnosed_as(cudaErrorLaunchFailure, "trap (block (1,0,0), thread 40)",
                           {{4, 1, 1}, {64, 1, 1}, 0, 1024}, [&] {
                             started[prim::block_idx_x()] = 1;
                             prim::syncthreads();
                             if (prim::block_idx_x() == 1 && prim::thread_idx() == 40) prim::trap();
                             // Thread 40 of block 1 never reaches this barrier, so the other 63
                             // threads of its block cannot pass it. The counter below therefore
                             // gets 64 increments, all from block 0.
                             prim::syncthreads();
                             ++after_trap;
                           }));
  emu::set_threads(0);
  EXPECT_EQ(started, (std::vector<int>{1, 1, 0, 0}));  // later blocks skipped
  EXPECT_EQ(after_trap.load(), 64);                    // only block 0 passed its second barrier
  // Sticky: every synchronisation reports it and later launches do not run. As on a GPU, whose
  // launch returns before the kernel runs, the last error holds only refused configurations.
  EXPECT_EQ(emu::get_last_error(), cudaSuccess);
  EXPECT_EQ(emu::device_error(), cudaErrorLaunchFailure);
  bool ran = false;
  EXPECT_EQ(run({}, [&] { ran = true; }), cudaErrorLaunchFailure);
  // A bad configuration is still reported as such while a fault is pending, and it takes
  // precedence over the fault in the result of run.
  EXPECT_EQ(run({{0, 1, 1}, {32, 1, 1}, 0, 1024}, [&] { ran = true; }), cudaErrorInvalidConfiguration);
  // Setting an attribute is not a launch, so it succeeds in spite of the fault.
  EXPECT_EQ(emu::func_set_attribute_max_dynamic_smem(kernel_key(), 1024), cudaSuccess);
  EXPECT_FALSE(ran);
  // Synchronising again returns the same fault; reading it does not remove it, only clear does.
  EXPECT_EQ(emu::synchronize(), cudaErrorLaunchFailure);
  emu::clear();
  EXPECT_EQ(run({}, [&] { ran = true; }), cudaSuccess);
  EXPECT_TRUE(ran);
}

// Blocks 2 and 5 fault, block 5 long before block 2 in time: for any number of workers the launch
// reports block 2's fault alone, and the output and traffic of blocks 0-2 only (block 2's up to
// its fault), as one worker running the blocks in order does.
TEST_F(Runtime, LowestFaultingBlockDecidesForAnyThreadCount) {
  alignas(16) static const float src[64] = {};
  emu::GlobalBuffers buffers;
  buffers.add("src", src, sizeof src, emu::BufferAccess::read_only);
  // Everything a launch leaves behind that the caller can observe, gathered so that runs with
  // different worker counts can be compared.
  struct Outcome {
    cudaError_t error;
    std::string diagnostic, out, err;
    emu::Traffic traffic;
  };
  auto launch = [] {
    // The previous launch ended in a sticky fault, and without clear the next one would not run at
    // all. The traffic is reset so that each outcome counts its own launch alone.
    emu::clear();
    emu::reset_traffic();
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    const cudaError_t error = run({{8, 1, 1}, {64, 1, 1}, 0, 1024}, [] {
      const int b = prim::block_idx_x(), t = prim::thread_idx();
      if (t == 0) DAPPLE_DEVICE_PRINTF("b%d;", b);
      // These 200 barriers delay block 2, so that with several workers block 5 reaches its trap
      // first and the choice of the lowest block is really tested.
      if (b == 2)
        for (int i = 0; i < 200; ++i) prim::syncthreads();
      (void)prim::ld_global(&src[t]);
      // The trap follows thread 7's first read and precedes the barrier, so no thread of block 2
      // gets as far as the second read.
      if ((b == 2 || b == 5) && t == 7) prim::trap();
      prim::syncthreads();
      (void)prim::ld_global(&src[t]);
    });
    // The members of a braced initialiser are evaluated from left to right, so the captured
    // streams and the traffic are collected in the order written.
    Outcome o{error, emu::last_diagnostic(), testing::internal::GetCapturedStdout(),
              testing::internal::GetCapturedStderr(), emu::traffic()};
    return o;
  };
  emu::set_threads(1);
  const Outcome one = launch();
  EXPECT_EQ(one.error, cudaErrorLaunchFailure);
  EXPECT_EQ(one.diagnostic, "trap (block (2,0,0), thread 7)");
  EXPECT_EQ(one.err, "emu: trap (block (2,0,0), thread 7)\n");
  EXPECT_EQ(one.out, "b0;b1;b2;");
  // Blocks 0 and 1 read twice per thread, block 2 only part of its first read.
  EXPECT_GT(one.traffic.global_read_bytes, 2u * 2 * 64 * 4);
  // Blocks 0 and 1 read 2 * 2 * 64 * 4 = 1024 bytes. A complete first read by block 2 would add
  // 256, so the total must lie strictly between 1024 and 1280.
  EXPECT_LT(one.traffic.global_read_bytes, 2u * 2 * 64 * 4 + 64 * 4);
  // Three workers have to share the eight blocks, while eight allow one for each block, so block 5
  // may fault while block 2 is still in its barriers.
  for (int threads : {3, 8}) {
    SCOPED_TRACE(threads);
    emu::set_threads(threads);
    const Outcome o = launch();
    EXPECT_EQ(o.error, one.error);
    EXPECT_EQ(o.diagnostic, one.diagnostic);
    EXPECT_EQ(o.err, one.err);
    EXPECT_EQ(o.out, one.out);
    EXPECT_EQ(o.traffic.global_read_bytes, one.traffic.global_read_bytes);
    EXPECT_EQ(o.traffic.global_write_bytes, 0u);
  }
  emu::set_threads(0);
}

// The output of block 1 must follow all of block 0's, and within a block the threads print in
// index order.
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
  // Puts back the values checked at the top, because set_device changes state that outlives this
  // test body.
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
                  // Every thread reads two floats, src[t] and src[32 + t]. Together the 32 threads
                  // cover all 64 elements once, which makes 256 bytes.
                  float v = prim::ldg(&src[t]) + prim::ld_global(&src[32 + t]);
                  prim::st_global(&dst[t], v);
                  // Threads 0 to 3 copy 16 bytes each to separate offsets 0, 16, 32 and 48. Thread
                  // 4 writes 16 bytes at offset 64 but reads only 6 from global memory.
                  if (t < 4) prim::cp_async_16(prim::dynamic_smem() + 16 * t, &src[4 * t]);
                  if (t == 4) prim::cp_async_16_zfill(prim::dynamic_smem() + 64, &src[0], 6);
                  prim::cp_async_wait_all();
                }),
            cudaSuccess);
  const emu::Traffic t = emu::traffic();
  // The sum is 256 + 64 + 6 = 326 bytes.
  EXPECT_EQ(t.global_read_bytes, 2u * 32 * 4 + 4 * 16 + 6);
  // Only the 32 stores to dst count as global writes, 128 bytes; what the copies write goes to
  // shared memory.
  EXPECT_EQ(t.global_write_bytes, 32u * 4);
  emu::reset_traffic();
  EXPECT_EQ(emu::traffic().global_read_bytes, 0u);
}

// Round-robin scheduling in thread order: the interleaving, and so every result, repeats exactly.
TEST_F(Runtime, SchedulingIsDeterministic) {
  auto trace = [] {
    // One vector per block. Its threads append without a lock, and the order of the elements
    // records the order in which they ran.
    std::vector<int> order[2];
    EXPECT_EQ(run({{2, 1, 1}, {96, 1, 1}, 0, 1024},
                  [&] {
                    std::vector<int>& mine = order[prim::block_idx_x()];
                    const int t = prim::thread_idx();
                    for (int i = 0; i < 3; ++i) {
                      // The warps take different paths in each round, so their switch points
                      // differ. In round 0 warps 0 and 2 call syncwarp, in round 1 only warp 1
                      // does.
                      if ((t / 32 + i) % 2 == 0) prim::syncwarp();
                      // Warp i alone shuffles in round i and appends one more element per thread.
                      // Over three rounds that gives 3 * 96 + 96 = 384 elements, more than the 288
                      // tested below.
                      if (t / 32 % 3 == i) mine.push_back(prim::shfl_xor(t, 1));
                      mine.push_back(t);
                      prim::syncthreads();
                    }
                  }),
              cudaSuccess);
    // The two blocks may run on different workers, but their interleaving must be the same.
    EXPECT_EQ(order[0], order[1]);
    return order[0];
  };
  const std::vector<int> first = trace();
  EXPECT_GT(first.size(), 96u * 3);
  EXPECT_EQ(trace(), first);
}

// Launches of two host threads share the pool: each block waits for the other launch's block.
TEST_F(Runtime, LaunchesOfTwoHostThreadsRunTogether) {
  // Two workers are needed so that a block of each launch can be running at the same moment.
  emu::set_threads(2);
  std::atomic<int> inside{0}, met{0};
  auto meet = [&] {
    if (prim::thread_idx() != 0) return;
    ++inside;
    // The deadline turns a pool that runs launches one after the other into a failed check instead
    // of a test that hangs.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (inside.load() < 2 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    // Counts the blocks that saw both launches inside. Both have to, so the expected value is 2.
    if (inside.load() == 2) ++met;
  };
  std::thread other([&] { EXPECT_EQ(run({}, meet), cudaSuccess); });
  EXPECT_EQ(run({}, meet), cudaSuccess);
  other.join();
  EXPECT_EQ(met.load(), 2);
  emu::set_threads(0);
}

// The host cancels a long launch at its first poll: the running blocks are abandoned at their next
// switch, none starts after, nothing of theirs is reported, and the device stays usable; the
// thread's later launches wait for resume_launches().
TEST_F(Runtime, CancelledLaunchReportsNothing) {
  alignas(16) static const float src[32] = {};
  // This poll always asks for cancellation, so the first time it is called ends the launch. It has
  // to be removed before the later launches in this test.
  emu::set_interrupt_poll([]() noexcept { return true; });
  std::atomic<int> started{0};
  emu::reset_traffic();
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  const auto begin = std::chrono::steady_clock::now();
  // A cancelled launch returns cudaSuccess: the cancellation is the host's own wish and not a
  // device error.
  EXPECT_EQ(run({{1000, 1, 1}, {64, 1, 1}, 0, 1024},
                [&] {
                  if (prim::thread_idx() == 0) ++started;
                  for (int i = 0; i < 1000000; ++i) prim::syncthreads();  // ten seconds or more
                  (void)prim::ld_global(&src[prim::thread_idx() % 32]);
                  if (prim::thread_idx() == 0) DAPPLE_DEVICE_PRINTF("block %d\n", prim::block_idx_x());
                }),
            cudaSuccess);
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  emu::set_interrupt_poll(nullptr);
  // Far below the blocks' own time even on a loaded machine under the sanitizers.
  EXPECT_LT(seconds, 5.0);
  // Each worker can have at most one block in progress when the launch is cancelled, and no
  // further block may start.
  EXPECT_LE(started.load(), emu::threads());
  EXPECT_EQ(emu::last_diagnostic(), "");
  EXPECT_EQ(emu::traffic().global_read_bytes, 0u);
  bool ran = false;
  // The next launch is skipped quietly: it returns cudaSuccess, does not run its body and adds
  // nothing to the log whose length is kept here.
  const size_t logged = emu::launch_log().size();
  EXPECT_EQ(run({}, [&] { ran = true; }), cudaSuccess);
  EXPECT_FALSE(ran);
  EXPECT_EQ(emu::launch_log().size(), logged);
  emu::resume_launches();
  EXPECT_EQ(run({}, [&] { ran = true; }), cudaSuccess);
  EXPECT_TRUE(ran);
}

// These are at namespace scope because the poll lambda below captures nothing, as does the kernel
// it launches.
std::atomic<int> g_nested_blocks{0};
std::atomic<bool> g_nested_started{false};

// A host poll may launch on the thread it interrupts (as a Python signal handler may): the nested
// launch runs on resources of its own and the interrupted one goes on unharmed.
TEST_F(Runtime, AHostPollMayLaunch) {
  // Resets the globals so that the test also works when it is repeated in the same process.
  g_nested_blocks = 0;
  g_nested_started = false;
  emu::set_interrupt_poll([]() noexcept {
    // The exchange sets the flag before the nested launch begins. A poll made during that launch
    // then finds it set and does not launch again.
    if (!g_nested_started.exchange(true))  // the nested launch polls too
      run({{3, 1, 1}, {64, 1, 1}, 256, 1024}, [] {
        // The nested kernel writes the same shared offsets as the interrupted one. If the two used
        // the same memory, the sums checked at the end could be wrong.
        prim::st_shared(reinterpret_cast<int*>(prim::dynamic_smem()) + prim::thread_idx(), 1);
        prim::syncthreads();
        if (prim::thread_idx() == 0) ++g_nested_blocks;
      });
    // Returning false lets the interrupted launch carry on.
    return false;
  });
  std::vector<int> sums(64, 0);
  EXPECT_EQ(run({{64, 1, 1}, {64, 1, 1}, 256, 1024},
                [&] {
                  int* s = reinterpret_cast<int*>(prim::dynamic_smem());
                  for (int i = 0; i < 2000; ++i) {  // long enough for a poll
                    prim::st_shared(s + prim::thread_idx(), i);
                    prim::syncthreads();
                    // Reads the word of thread 63 after a barrier, so it sees the value i of this
                    // round. Over the 2000 rounds each block adds 0 + 1 + ... + 1999 = 1999000.
                    if (prim::thread_idx() == 0) sums[prim::block_idx_x()] += prim::ld_shared(s + 63);
                    // This second barrier orders the read by thread 0 before thread 63 stores
                    // again in the next round; without it the two would race.
                    prim::syncthreads();
                  }
                }),
            cudaSuccess)
      << emu::last_diagnostic();
  emu::set_interrupt_poll(nullptr);
  EXPECT_EQ(g_nested_blocks.load(), 3);
  EXPECT_EQ(sums, std::vector<int>(64, 1999 * 2000 / 2));
}

// A fork between launches leaves parent and child a working device: the pool's threads do not
// survive into the child, and both start them again.
TEST_F(Runtime, ForkedChildAndParentGoOnLaunching) {
#if defined(__has_feature)
#if __has_feature(thread_sanitizer)
  GTEST_SKIP() << "the thread sanitizer refuses threads started after a fork of a threaded process";
#endif
#endif
  // Returns how many blocks ran, or -1 if the launch failed, so an error cannot be mistaken for a
  // count.
  auto blocks_run = [] {
    std::atomic<int> ran{0};
    const cudaError_t e = run({{6, 1, 1}, {64, 1, 1}, 0, 1024}, [&] {
      prim::syncthreads();
      if (prim::thread_idx() == 0) ++ran;
    });
    return e == cudaSuccess ? ran.load() : -1;
  };
  // Launching before the fork makes sure that the parent has already used the pool when the child
  // is created.
  ASSERT_EQ(blocks_run(), 6);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  // The child reports its result through the exit status. _exit skips the exit handlers and the
  // stream flushing, so the child does not repeat output inherited from the parent or run the rest
  // of the tests.
  if (child == 0) _exit(blocks_run() == 6 ? 0 : 1);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(blocks_run(), 6);
}

// Declared here by hand. C linkage does not encode parameter types in the symbol, so a mismatch
// with the definitions would not be caught at link time.
extern "C" const char* dapple_emu_launch_log_json();
extern "C" int dapple_emu_synchronize();
extern "C" const char* dapple_emu_last_diagnostic();
extern "C" void dapple_emu_clear();

// The hooks the Python package reads: the log as JSON with the parameter bytes in hex.
TEST_F(Runtime, CHooksReportLogErrorsAndDiagnostics) {
  // The byte 0x01 checks that each one is written with two digits, giving 01abff. The quotes in
  // the kernel name check the escaping in the JSON text.
  const unsigned char params[3] = {0x01, 0xab, 0xff};
  static const char key = 0;
  emu::launch("ns::k<\"q\">", 64, dim3(2, 1, 3), dim3(64), 128, &key, params, sizeof params, [] {});
  EXPECT_STREQ(dapple_emu_launch_log_json(),
               "[{\"kernel\": \"ns::k<\\\"q\\\">\", \"grid\": [2, 1, 3], \"block\": [64, 1, 1], "
               "\"dynamic_smem\": 128, \"params\": \"01abff\"}]");
  EXPECT_EQ(dapple_emu_synchronize(), 0);
  // Captured only to keep the expected trap message out of the test output; the text is discarded.
  testing::internal::CaptureStderr();
  EXPECT_EQ(run({}, [] { prim::trap(); }), cudaErrorLaunchFailure);
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(dapple_emu_synchronize(), int(cudaErrorLaunchFailure));
  EXPECT_STREQ(dapple_emu_last_diagnostic(), "trap (block (0,0,0), thread 0)");
  // One call resets all three things checked next: the sticky fault, the diagnostic text and the
  // launch log.
  dapple_emu_clear();
  EXPECT_EQ(dapple_emu_synchronize(), 0);
  EXPECT_STREQ(dapple_emu_last_diagnostic(), "");
  EXPECT_STREQ(dapple_emu_launch_log_json(), "[]");
}

// The volatile array gives every call a frame of at least 8 KiB, and adding frame[0] after the
// recursive call prevents a tail call that would reuse the frame. The limit of 1000000 calls would
// need about 8 GB of stack.
__attribute__((noinline)) int deep(int n) {
  volatile char frame[8192];
  frame[0] = char(n);
  return n > 1000000 ? 0 : deep(n + 1) + frame[0];
}

TEST_F(Runtime, StackOverflowIsADiagnosedLaunchFailure) {
  if (!emu::detects_stack_overflow()) GTEST_SKIP() << "the sanitizer reports stack overflows";
  EXPECT_TRUE(diagnosed_as(cudaErrorLaunchFailure, "stack overflow of an emulated thread",
                           {{2, 1, 1}, {64, 1, 1}, 0, 1024}, [] {
                             // A single thread overflows while the other 63 of its block go on to
                             // the barrier, so the diagnostic must pick out thread 33.
                             if (prim::block_idx_x() == 0 && prim::thread_idx() == 33) deep(0);
                             prim::syncthreads();
                           }));
  EXPECT_TRUE(diagnosed("(block (0,0,0), thread 33)")) << emu::last_diagnostic();
  // The emulator stays usable.
  emu::clear();
  EXPECT_EQ(run({{1, 1, 1}, {64, 1, 1}, 0, 1024}, [] { prim::syncthreads(); }), cudaSuccess);
}

// State attached to a block whose exit hook can raise a diagnostic. It is unarmed by default, so a
// block that does not ask for the failure ends normally.
struct FailsAtExit : emu::BlockExtension {
  bool armed = false;
  void on_block_exit() override {
    if (armed) emu::fail("pending work at block exit");
  }
};

// Only block 1 arms its state, so block 0 must end without a fault. The expected location names
// the block but no thread, as the failure is raised at the exit of the block.
TEST_F(Runtime, BlockExitHookMayDiagnose) {
  EXPECT_TRUE(diagnosed_as(
      cudaErrorLaunchFailure, "pending work at block exit (block (1,0,0))",
      {{2, 1, 1}, {32, 1, 1}, 0, 1024},
      [] { emu::block_state<FailsAtExit>().armed = prim::block_idx_x() == 1; }));
}

}  // namespace
}  // namespace emu_test
