// Barrier rounds, warp collectives and the diagnostics of their misuse.
#include <vector>

#include "core_harness.h"

namespace emu_test {
namespace {

using Sync = EmuTest;

// Warps 0-1 produce into shared memory and arrive on barrier 1; warps 2-3 sync on it and consume,
// then hand the buffer back through barrier 2 the other way round, for several rounds.
TEST_F(Sync, ProducerArriveConsumerSyncRounds) {
  // Two slots per round for four rounds. The -1 fill shows up in the final comparison if a slot is
  // never written.
  std::vector<int> consumed(8, -1);
  ASSERT_EQ(run({{1, 1, 1}, {128, 1, 1}, 64 * 4, 1024},
                [&] {
                  int* buf = reinterpret_cast<int*>(prim::dynamic_smem());
                  const int t = prim::thread_idx();
                  for (int round = 0; round < 4; ++round) {
                    if (t < 64) {
                      // The producers wait until the consumers have read the previous round,
                      // otherwise they would overwrite values still in use. Round 0 has nothing to
                      // wait for, and a sync there would hang because no consumer arrives on
                      // barrier 2 before its first read.
                      if (round > 0) prim::bar_sync(2, 128);
                      prim::st_shared(&buf[t], 100 * round + t);
                      // Arriving counts these 64 threads toward the 128 without blocking them. The
                      // store must come first, since this arrival is what lets the consumers read.
                      prim::bar_arrive(1, 128);
                    } else {
                      prim::bar_sync(1, 128);
                      const int v = prim::ld_shared(&buf[t - 64]);
                      // Only the first and last consumer record, into the even and odd slot of the
                      // round. In round 2 thread 127 reads buf[63], which is 263, into
                      // consumed[5].
                      if (t == 64 || t == 127) consumed[2 * round + (t == 127)] = v;
                      // No producer syncs on barrier 2 after the last round, so an arrival here
                      // would leave a round open that nobody completes.
                      if (round < 3) prim::bar_arrive(2, 128);
                    }
                  }
                }),
            cudaSuccess)
      << emu::last_diagnostic();
  EXPECT_EQ(consumed, (std::vector<int>{0, 63, 100, 163, 200, 263, 300, 363}));
}

TEST_F(Sync, BarrierMisuseIsDiagnosed) {
  struct Case {
    const char* name;
    int threads;
    std::function<void()> body;
    const char* message;
  } cases[] = {
      {"count mismatch within a round", 96,
       [] { prim::bar_sync(1, prim::thread_idx() < 32 ? 64 : 96); },
       "barrier 1: warp 1 arrives with thread count 96 but the open round counts 64"},
      {"warp arrives twice in one round", 96,
       [] {
         if (prim::thread_idx() < 32) {
           prim::bar_arrive(3, 96);
           prim::bar_arrive(3, 96);
           prim::bar_sync(4, 96);
         } else {
           // Barrier 4 holds the other warps back until warp 0 has made both arrivals on barrier
           // 3, so the repeat falls into the same open round whatever order the warps run in.
           prim::bar_sync(4, 96);
           prim::bar_sync(3, 96);
         }
       },
       "barrier 3: warp 0 arrived twice in one round (32 of 96 threads arrived)"},
      {"a warp's second arrival completes the round", 64,
       [] {
         // Here two arrivals of 32 threads add up to the count of 64, so a plain thread count
         // would take the round as complete although warp 1 never arrived. This needs a different
         // message from the 96-thread case, where the round would stay open.
         if (prim::thread_idx() < 32) {
           prim::bar_arrive(3, 64);
           prim::bar_arrive(3, 64);
           prim::bar_sync(4, 64);
         } else {
           prim::bar_sync(4, 64);
           prim::bar_sync(3, 64);
         }
       },
       "barrier 3: warp 0 arrived twice in one round, completing it with the arrivals of 1 warp "
       "where its count of 64 threads needs 2 (32 of 64 threads arrived)"},
      {"count not a multiple of 32", 64, [] { prim::bar_sync(1, 48); },
       "bar.sync 1: thread count 48 is not a positive multiple of 32"},
      {"count 0", 64, [] { prim::bar_arrive(2, 0); },
       "bar.arrive 2: thread count 0 is not a positive multiple of 32"},
      {"count above the block", 64, [] { prim::bar_arrive(1, 96); },
       "bar.arrive 1: thread count 96 exceeds the block's 64 threads"},
      {"id above 15", 32, [] { prim::bar_sync(16, 32); }, "bar.sync 16: barrier id outside 0-15"},
      {"lanes of a warp at different barriers", 64,
       [] { prim::bar_sync(prim::thread_idx() == 5 ? 2 : 1, 64); },
       "divergence: bar.sync 2, 64 while other lanes of warp 0 wait in bar.sync 1, 64"},
      {"arrive and sync mixed in a warp", 64,
       [] {
         // Lane 0 is already waiting in the arrive when the next lane comes with a sync, so the
         // message names the sync as the diverging operation.
         if (prim::thread_idx() == 0) prim::bar_arrive(1, 64);
         else prim::bar_sync(1, 64);
       },
       "divergence: bar.sync 1, 64 while other lanes of warp 0 wait in bar.arrive 1, 64"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(diagnosed_as(cudaErrorLaunchFailure, c.message,
                             {{1, 1, 1}, {unsigned(c.threads), 1, 1}, 0, 1024}, c.body));
    // The text stops before the thread number because the reporting thread differs from case to
    // case.
    EXPECT_TRUE(diagnosed("(block (0,0,0), thread")) << emu::last_diagnostic();
  }
}

TEST_F(Sync, DeadlockNamesTheBlockedThreadsAndWhatTheyWaitOn) {
  struct Case {
    const char* name;
    std::function<void()> body;
    const char* message;
  } cases[] = {
      {"a warp never arrives",
       [] {
         // Two warps bring 64 of the 96 threads and the third returns at once, so the round can
         // never fill.
         if (prim::thread_idx() < 64) prim::bar_sync(7, 96);
       },
       "deadlock: every live thread is blocked: threads 0-63 wait in bar.sync 7 (round of 96 "
       "threads, 64 arrived); threads 64-95 exited (block (2,0,0))"},
      {"exited threads never reach syncthreads",
       [] {
         // Threads that exit do not lower the expected count: the round still wants 96 after warp
         // 0 has left.
         if (prim::thread_idx() >= 32) prim::syncthreads();
       },
       "threads 0-31 exited; threads 32-95 wait in bar.sync 0 (round of 96 threads, 64 arrived)"},
      {"a lane leaves its warp's barrier",
       [] {
         if (prim::thread_idx() != 33) prim::bar_sync(1, 96);
       },
       "thread 32 wait in bar.sync 1, 96 (31 of 32 lanes of warp 1 arrived); thread 33 exited; "
       "threads 34-63 wait in bar.sync 1, 96"},
      {"a lane skips a shuffle",
       [] {
         // Warps 1 and 2 complete their shuffles and exit normally, so thread 31 merges with them
         // into the single range 31-95.
         if (prim::thread_idx() != 31) prim::shfl_xor(1.0f, 1);
       },
       "threads 0-30 wait in shfl.sync.bfly (31 of 32 threads of warp 0 arrived); threads 31-95 "
       "exited"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(diagnosed_as(cudaErrorLaunchFailure, c.message, {{3, 1, 1}, {96, 1, 1}, 0, 1024},
                             [&] {
                               // Blocks 0 and 1 return immediately, so the block index in the
                               // first case's message must come from the block that is really
                               // stuck.
                               if (prim::block_idx_x() == 2) c.body();
                             }));
  }
}

TEST_F(Sync, ShufflesExchangeWithinTheWarp) {
  std::vector<float> sums(64);
  std::vector<int> xors(64), bcast(64);
  ASSERT_EQ(run({{1, 1, 1}, {64, 1, 1}, 0, 1024},
                [&] {
                  const int t = prim::thread_idx();
                  float v = float(t);
                  // Each step adds the partner's partial sum, doubling the number of lanes
                  // covered, so after masks 16, 8, 4, 2 and 1 every lane holds the sum of its
                  // whole warp.
                  for (int m = 16; m >= 1; m /= 2) v += prim::shfl_xor(v, m);
                  sums[t] = v;
                  xors[t] = prim::shfl_xor(t * 10, 5);
                  // The source is a lane within the caller's own warp, not a thread of the block:
                  // warp 1 asks for lane 4 and gets 36, from thread 32 + 4.
                  bcast[t] = prim::shfl(t, 3 + t / 32);
                }),
            cudaSuccess);
  for (int t = 0; t < 64; ++t) {
    // 0 through 31 add up to 496; the second warp adds 32 to each of its 32 terms, giving 1520.
    EXPECT_EQ(sums[t], t < 32 ? 496.0f : 1520.0f);
    EXPECT_EQ(xors[t], 10 * (t ^ 5));
    EXPECT_EQ(bcast[t], t < 32 ? 3 : 36);
  }
}

// A warpgroup operation for the rendezvous tests (its combine is the test's own).
constexpr emu::CollectiveOp kGroupOp = emu::CollectiveOp::wgmma_wait_group;

// The rendezvous H-hopper's wgmma and stmatrix build on: one combine with every member's payload.
TEST_F(Sync, WarpgroupCollectiveGathersItsFourWarps) {
  std::vector<int> combined(256, -1);
  std::vector<int> combiner;
  ASSERT_EQ(run({{1, 1, 1}, {256, 1, 1}, 0, 1024},
                [&] {
                  int mine = prim::thread_idx();
                  emu::warpgroup_collective(kGroupOp, mine, [&](int* const* all) {
                    combiner.push_back(emu::current().tid);
                    // The payloads are thread indices, so *all[0] is 0 or 128, the base of the
                    // group. combined[t] equals t only if the pointers come in thread order and
                    // belong to the right warpgroup.
                    for (int i = 0; i < 128; ++i) combined[*all[0] + i] = *all[i];
                  });
                }),
            cudaSuccess)
      << emu::last_diagnostic();
  for (int t = 0; t < 256; ++t) EXPECT_EQ(combined[t], t);
  // One entry per warpgroup shows that the combine runs once per group, on its highest-numbered
  // thread, with group 0 first.
  EXPECT_EQ(combiner, (std::vector<int>{127, 255}));
}

TEST_F(Sync, WarpgroupCollectiveMisuse) {
  struct Case {
    const char* name;
    int threads;
    std::function<void()> body;
    const char* message;
  } cases[] = {
      {"block without a whole warpgroup", 96,
       [] {
         int v = 0;
         emu::warpgroup_collective(kGroupOp, v, [](int* const*) {});
       },
       "wgmma.wait_group needs a whole warpgroup but the block has 96 threads"},
      {"a lane takes a warp operation meanwhile", 128,
       [] {
         int v = 0;
         // Lanes 0-2 already wait in the collective when lane 3 reaches the warp barrier, so the
         // barrier is reported as the diverging operation.
         if (prim::thread_idx() == 3) prim::syncwarp();
         else emu::warpgroup_collective(kGroupOp, v, [](int* const*) {});
       },
       "divergence: bar.warp.sync in warp 0 while other lanes of the warp wait in "
       "wgmma.wait_group"},
      {"a warp leaves", 128,
       [] {
         int v = 0;
         if (prim::thread_idx() < 96) emu::warpgroup_collective(kGroupOp, v, [](int* const*) {});
       },
       "threads 0-95 wait in wgmma.wait_group (96 of 128 threads of warpgroup 0 arrived); threads "
       "96-127 exited"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(diagnosed_as(cudaErrorLaunchFailure, c.message,
                             {{1, 1, 1}, {unsigned(c.threads), 1, 1}, 0, 1024}, c.body));
  }
}

// A warp of 16 threads has no lane 16-31 to read from.
TEST_F(Sync, ShuffleFromAMissingLaneOfAPartialWarp) {
  // Warp 1 holds only threads 32-47. Its lane 0 computes 0 ^ 16 = 16, a lane that exists in the
  // full warp 0 but not here.
  EXPECT_TRUE(diagnosed_as(cudaErrorLaunchFailure,
                           "shfl.sync.bfly: lane 0 reads lane 16, outside the warp's 16 threads",
                           {{1, 1, 1}, {48, 1, 1}, 0, 1024}, [] { prim::shfl_xor(1, 16); }));
}

}  // namespace
}  // namespace emu_test
