// Schedules of a block's warps: the random and lagging interleavings, their determinism, and the
// barrier hand-offs that only some interleaving breaks.
#include <string>
#include <vector>

#include "core_harness.h"

namespace emu_test {
namespace {

class Schedules : public EmuTest {
 protected:
  void TearDown() override {
    emu::set_threads(0);
    EmuTest::TearDown();
  }
};

// Stands for a stretch of work between hand-offs: a few shuffles, each a rendezvous of the warp.
void work(int rounds) {
  float v = float(prim::thread_idx());
  for (int i = 0; i < rounds; ++i) v += prim::shfl_xor(v, 1 << (i % 5));
  if (v < 0) prim::trap();
}

// The ring of the overlapped attention schedule over two key blocks, in 8 warps: warpgroup 0
// publishes on barrier 10 (scores issued) and waits on 11 (P read), warpgroup 1 the other way
// round, both sync on 9 per block; after the loop warpgroup 0 arrives once more on `last_id` for
// the last block's P. With last_id 10 nothing keeps warpgroup 0's two last arrivals apart but
// warpgroup 1's pace.
std::function<void()> overlapped_ring(int last_id) {
  return [last_id] {
    const bool scores = prim::thread_idx() < 128;
    for (int block = 0; block < 2; ++block) {
      prim::bar_sync(9, 256);
      if (scores) {
        work(2);
        prim::bar_arrive(10, 256);
        prim::bar_sync(11, 256);
        work(6);
      } else {
        prim::bar_arrive(11, 256);
        work(3);
        prim::bar_sync(10, 256);
        work(4);
      }
    }
    if (scores) prim::bar_arrive(last_id, 256);
    else prim::bar_sync(last_id, 256);
  };
}

cudaError_t run_ring(int last_id) { return run({{1, 1, 1}, {256, 1, 1}, 0, 1024}, overlapped_ring(last_id)); }

TEST_F(Schedules, LastRoundOnTheRingsBarrierIsDiagnosedWhereWarpgroup1Lags) {
  ASSERT_EQ(run_ring(10), cudaSuccess) << "the fixed order hides it: " << emu::last_diagnostic();
  // A lagging warp of warpgroup 1 arrives on 11 last and releases warpgroup 0, whose second
  // arrival on 10 completes the round the lagging warp has not reached.
  for (int warp = 4; warp < 8; ++warp) {
    SCOPED_TRACE(warp);
    emu::set_schedule(emu::SchedulePolicy::lagging, uint64_t(warp) + 8);
    EXPECT_TRUE(diagnosed_as(cudaErrorLaunchFailure,
                             "barrier 10: warp 0 arrived twice in one round, completing it with the "
                             "arrivals of 7 warps where its count of 256 threads needs 8 (224 of 256 "
                             "threads arrived)",
                             [] { return run_ring(10); }));
  }
  // A lagging warp of warpgroup 0 only delays its own arrivals.
  for (int warp = 0; warp < 4; ++warp) {
    emu::set_schedule(emu::SchedulePolicy::lagging, uint64_t(warp));
    emu::clear();
    EXPECT_EQ(run_ring(10), cudaSuccess) << warp << ": " << emu::last_diagnostic();
  }
  int diagnosed = 0;
  for (uint64_t seed = 1; seed <= 16; ++seed) {
    emu::set_schedule(emu::SchedulePolicy::random, seed);
    emu::clear();
    testing::internal::CaptureStderr();
    const cudaError_t error = run_ring(10);
    testing::internal::GetCapturedStderr();
    if (error == cudaSuccess) continue;
    ++diagnosed;
    EXPECT_EQ(error, cudaErrorLaunchFailure);
    EXPECT_NE(emu::last_diagnostic().find("barrier 10: warp "), std::string::npos) << emu::last_diagnostic();
    EXPECT_NE(emu::last_diagnostic().find(" arrived twice in one round"), std::string::npos)
        << emu::last_diagnostic();
  }
  EXPECT_GT(diagnosed, 0) << "no random seed of 1-16 lets warpgroup 0 arrive twice on barrier 10";
}

// Its own barrier for the last round: no interleaving completes a round without warpgroup 1.
TEST_F(Schedules, LastRoundOnItsOwnBarrierPassesEverySchedule) {
  EXPECT_EQ(run_ring(13), cudaSuccess) << emu::last_diagnostic();
  for (uint64_t warp = 0; warp < 8; ++warp) {
    emu::set_schedule(emu::SchedulePolicy::lagging, warp);
    EXPECT_EQ(run_ring(13), cudaSuccess) << "lagging " << warp << ": " << emu::last_diagnostic();
  }
  for (uint64_t seed = 1; seed <= 16; ++seed) {
    emu::set_schedule(emu::SchedulePolicy::random, seed);
    EXPECT_EQ(run_ring(13), cudaSuccess) << "random " << seed << ": " << emu::last_diagnostic();
  }
}

// The order in which the warps of each block pass their rendezvous: lane 0 of a warp notes its
// warp after each of six shuffles and a barrier between the third and the fourth.
using Traces = std::vector<std::vector<int>>;

Traces traces(int blocks, int threads) {
  Traces order(blocks);
  EXPECT_EQ(run({{unsigned(blocks), 1, 1}, {unsigned(threads), 1, 1}, 0, 1024},
                [&] {
                  std::vector<int>& mine = order[prim::block_idx_x()];
                  for (int i = 0; i < 6; ++i) {
                    if (i == 3) prim::syncthreads();
                    work(1);
                    if (prim::thread_idx() % 32 == 0) mine.push_back(prim::thread_idx() / 32);
                  }
                }),
            cudaSuccess)
      << emu::last_diagnostic();
  return order;
}

TEST_F(Schedules, RandomInterleavingIsFixedBySeedAndBlockOnAnyThreadCount) {
  emu::set_schedule(emu::SchedulePolicy::random, 7);
  emu::set_threads(1);
  const Traces one = traces(6, 256);
  emu::set_threads(4);
  EXPECT_EQ(traces(6, 256), one);
  // Every warp passes each point once, in an order of its block's own.
  std::vector<int> counts(8, 0);
  for (int w : one[0]) ++counts[size_t(w)];
  EXPECT_EQ(counts, std::vector<int>(8, 6));
  EXPECT_NE(one[0], one[1]);
  emu::set_schedule(emu::SchedulePolicy::random, 8);
  EXPECT_NE(traces(6, 256), one);
  emu::set_schedule(emu::SchedulePolicy::fixed);
  std::vector<int> fixed;
  for (int i = 0; i < 6; ++i)
    for (int w = 0; w < 8; ++w) fixed.push_back(w);
  EXPECT_EQ(traces(1, 256)[0], fixed);
}

// The lagging warp runs only when every other warp is blocked or done: before the barrier, and
// after it, it passes its points after all the others, which take turns in warp order. A block of
// fewer than 8 warps lags warp seed % warps.
TEST_F(Schedules, LaggingWarpRunsOnlyWhenNoOtherCan) {
  struct Case {
    int threads;
    uint64_t seed;
    int lagging;
  } cases[] = {{256, 13, 5}, {96, 7, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.threads);
    std::vector<int> order;
    for (int half = 0; half < 2; ++half) {
      for (int i = 0; i < 3; ++i)
        for (int w = 0; w < c.threads / 32; ++w)
          if (w != c.lagging) order.push_back(w);
      order.insert(order.end(), 3, c.lagging);
    }
    emu::set_schedule(emu::SchedulePolicy::lagging, c.seed);
    EXPECT_EQ(traces(1, c.threads)[0], order);
  }
}

}  // namespace
}  // namespace emu_test
