// vote.sync.all: the warp's verdict on every lane, per warp, and the misuse a lane can make of it.
#include <vector>

#include "core_harness.h"

namespace emu_test {
namespace {

using Vote = EmuTest;

// Which threads vote false, and the verdict of each warp of a 80-thread block (warp 2 has 16).
TEST_F(Vote, AllIsTheVerdictOfEveryLaneOfTheWarp) {
  struct Case {
    const char* name;
    // Receives the thread index in the block, not the lane: 63 is lane 31 of warp 1 and 79 is lane
    // 15 of warp 2.
    bool (*vote)(int t);
    std::vector<bool> verdicts;
  } cases[] = {
      {"every lane true", [](int) { return true; }, {true, true, true}},
      {"every lane false", [](int) { return false; }, {false, false, false}},
      {"lane 0 false", [](int t) { return t != 0; }, {false, true, true}},
      {"lane 31 of warp 1 false", [](int t) { return t != 63; }, {true, false, true}},
      {"the partial warp's last lane false", [](int t) { return t != 79; }, {true, true, false}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Starts at -1 so that a thread that never stored its verdict cannot pass for a false one,
    // which stores 0.
    std::vector<int> seen(80, -1);
    ASSERT_EQ(run({{1, 1, 1}, {80, 1, 1}, 0, 1024},
                  [&] {
                    const int t = prim::thread_idx();
                    seen[t] = prim::vote_all(c.vote(t));
                  }),
              cudaSuccess);
    for (int t = 0; t < 80; ++t) EXPECT_EQ(seen[t], int(c.verdicts[t / 32])) << "thread " << t;
  }
}

TEST_F(Vote, EveryLaneMustTakePart) {
  struct Case {
    const char* name;
    std::function<void()> body;
    const char* message;
  } cases[] = {
      {"a lane skips the vote",
       [] {
         // Thread 5 exits without voting, so warp 0 stays at 31 of 32 and the launch fails; no
         // verdict is formed from the lanes present.
         if (prim::thread_idx() != 5) prim::vote_all(true);
       },
       "threads 0-4 wait in vote.sync.all (31 of 32 threads of warp 0 arrived); thread 5 exited; "
       "threads 6-31 wait in vote.sync.all"},
      {"a lane shuffles instead",
       [] {
         if (prim::thread_idx() == 7)
           prim::shfl_xor(1, 1);
         else
           prim::vote_all(true);
       },
       "divergence: shfl.sync.bfly while other threads of the warp wait in vote.sync.all"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    emu::clear();
    // GoogleTest allows one open stderr capture at a time, so this one must be closed before the
    // next case. An ASSERT on the launch would return with the capture still open.
    testing::internal::CaptureStderr();
    EXPECT_EQ(run({{1, 1, 1}, {32, 1, 1}, 0, 1024}, c.body), cudaErrorLaunchFailure);
    testing::internal::GetCapturedStderr();
    EXPECT_TRUE(diagnosed(c.message)) << emu::last_diagnostic();
  }
}

}  // namespace
}  // namespace emu_test
