// Global memory of a launch: accesses checked against the registered buffers (or let pass by the
// hardware memory check), traffic counted as the warps' transactions, stores of two blocks to the
// same bytes, and the block order.
#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <numeric>
#include <vector>

#include "core_harness.h"

namespace emu_test {
namespace {

using Global = EmuTest;

std::string hex(const void* p) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%#" PRIxPTR, reinterpret_cast<uintptr_t>(p));
  return buf;
}

// Buffers with gaps between them: a (read-only, 60 bytes) at arena + 64, b (writable, 56 bytes) at
// arena + 256 and c (read-only, 31 bytes) at arena + 400.
TEST_F(Global, AccessesOutsideTheBuffersAreNotPerformedAndNameTheNearest) {
  alignas(64) static unsigned char arena[512];
  unsigned char* a = arena + 64;
  unsigned char* b = arena + 256;
  unsigned char* c = arena + 400;
  const std::string a_is = "(60 bytes at " + hex(a) + ")", b_is = "(56 bytes at " + hex(b) + ")",
                    c_is = "(31 bytes at " + hex(c) + ")";
  const std::string outside = " is outside every buffer of the launch: ";
  struct Case {
    const char* name;
    std::function<void()> body;
    cudaError_t code;
    std::string message;
  } cases[] = {
      {"read before the first", [&] { prim::ldg(reinterpret_cast<const int*>(a - 16)); }, cudaErrorIllegalAddress,
       "global read of 4 bytes at " + hex(a - 16) + outside + "16 bytes before the start of a " + a_is},
      {"read after the first", [&] { prim::ld_global(reinterpret_cast<const uint2*>(a + 72)); },
       cudaErrorIllegalAddress, "global read of 8 bytes at " + hex(a + 72) + outside + "12 bytes past the end of a " + a_is},
      {"read between, nearer the second", [&] { prim::ldg(reinterpret_cast<const uint4*>(b - 32)); },
       cudaErrorIllegalAddress,
       "global read of 16 bytes at " + hex(b - 32) + outside + "32 bytes before the start of b " + b_is},
      {"byte just past the end", [&] { prim::ld_global(a + 60); }, cudaErrorIllegalAddress,
       "global read of 1 bytes at " + hex(a + 60) + outside + "0 bytes past the end of a " + a_is},
      {"last byte one past the end", [&] { prim::ldg(reinterpret_cast<const uint4*>(c + 16)); },
       cudaErrorIllegalAddress,
       "global read of 16 bytes at " + hex(c + 16) + outside + "from offset 16 of c past its end " + c_is},
      {"read across the end", [&] { prim::ldg(reinterpret_cast<const uint2*>(a + 56)); }, cudaErrorIllegalAddress,
       "global read of 8 bytes at " + hex(a + 56) + outside + "from offset 56 of a past its end " + a_is},
      {"misaligned read", [&] { prim::ldg(reinterpret_cast<const uint4*>(a + 8)); }, cudaErrorMisalignedAddress,
       "global read of 16 bytes at " + hex(a + 8) + " is not 16-byte aligned"},
      {"copy source past the end", [&] { prim::cp_async_16(prim::dynamic_smem(), b + 64); }, cudaErrorIllegalAddress,
       "global read of 16 bytes at " + hex(b + 64) + outside + "8 bytes past the end of b " + b_is},
      {"zero-fill copy source across the end", [&] { prim::cp_async_16_zfill(prim::dynamic_smem(), b + 48, 16); },
       cudaErrorIllegalAddress,
       "global read of 16 bytes at " + hex(b + 48) + outside + "from offset 48 of b past its end " + b_is},
      {"store into the read-only one", [&] { prim::st_global(reinterpret_cast<int*>(a + 4), 7); }, cudaErrorIllegalAddress,
       "global write of 4 bytes at " + hex(a + 4) + " is a write to read-only buffer a at offset 4 " + a_is},
      {"store past the end", [&] { prim::st_global(reinterpret_cast<uint2*>(b + 56), uint2{1, 2}); },
       cudaErrorIllegalAddress, "global write of 8 bytes at " + hex(b + 56) + outside + "0 bytes past the end of b " + b_is},
      {"misaligned store", [&] { prim::st_global(reinterpret_cast<float*>(b + 2), 1.f); }, cudaErrorMisalignedAddress,
       "global write of 4 bytes at " + hex(b + 2) + " is not 4-byte aligned"},
  };
  emu::GlobalBuffers buffers;
  buffers.add("a", a, 60, emu::BufferAccess::read_only);
  buffers.add("b", b, 56, emu::BufferAccess::writable);
  buffers.add("c", c, 31, emu::BufferAccess::read_only);
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    std::fill(std::begin(arena), std::end(arena), 0x5A);
    EXPECT_TRUE(diagnosed_as(k.code, "test_kernel: " + k.message + " (block (0,0,0), thread 3)",
                             {{1, 1, 1}, {32, 1, 1}, 16, 1024}, [&] {
                               if (prim::thread_idx() == 3) k.body();
                             }));
    EXPECT_TRUE(std::all_of(std::begin(arena), std::end(arena), [](unsigned char x) { return x == 0x5A; }));
  }
  // The last bytes of a buffer are inside it; a zero-fill copy reads only its source bytes.
  emu::clear();
  EXPECT_EQ(run({{1, 1, 1}, {32, 1, 1}, 32, 1024},
                [&] {
                  if (prim::thread_idx() == 2) prim::ld_global(a + 59);
                  if (prim::thread_idx() == 3) prim::ld_global(c + 30);
                  if (prim::thread_idx() == 0) prim::cp_async_16_zfill(prim::dynamic_smem(), b + 48, 8);
                  if (prim::thread_idx() == 1) prim::cp_async_16_zfill(prim::dynamic_smem() + 16, b + 64, 0);
                  prim::cp_async_wait_all();
                }),
            cudaSuccess)
      << emu::last_diagnostic();
}

// The hardware memory check for the tests of a fixture, the full one restored after each.
class GlobalHardware : public EmuTest {
 protected:
  void SetUp() override {
    EmuTest::SetUp();
    emu::set_memory_check(emu::MemoryCheck::hardware);
  }
  void TearDown() override {
    emu::set_memory_check(emu::MemoryCheck::full);
    EmuTest::TearDown();
  }
};

// The buffers of the first test: every stray access, run by thread 3, returns kStrayByte in each
// byte (all of an access partly inside) or is dropped, leaving the host's bytes as they were, and
// counts once whatever its width; misaligned ones still fault.
TEST_F(GlobalHardware, StrayAccessesReadThePatternDropStoresAndCountOnce) {
  alignas(64) static unsigned char arena[512];
  alignas(16) static unsigned char out[16];
  unsigned char* a = arena + 64;
  unsigned char* b = arena + 256;
  auto keep = [](auto v) { std::memcpy(out, &v, sizeof v); };
  auto copy = [](const void* src, int bytes) {
    prim::cp_async_16_zfill(prim::dynamic_smem(), src, bytes);
    prim::cp_async_wait_all();
    const auto* landed = reinterpret_cast<const uint4*>(prim::dynamic_smem());
    prim::st_global(reinterpret_cast<uint4*>(out), prim::ld_shared(landed));
  };
  const std::vector<unsigned char> none, inside(4, 0x5A), stray4(4, emu::kStrayByte), stray8(8, emu::kStrayByte),
      stray16(16, emu::kStrayByte), zeros16(16, 0);
  std::vector<unsigned char> half_filled = stray8;
  half_filled.resize(16, 0);
  struct Case {
    const char* name;
    std::function<void()> body;
    std::vector<unsigned char> landed;  // in out
    uint64_t strays;
  } cases[] = {
      {"read inside", [&] { keep(prim::ldg(reinterpret_cast<const int*>(a))); }, inside, 0},
      {"read just before", [&] { keep(prim::ldg(reinterpret_cast<const int*>(a - 4))); }, stray4, 1},
      {"read of a byte just past the end", [&] { keep(prim::ld_global(a + 60)); }, {emu::kStrayByte}, 1},
      {"read of 8 bytes just past the end", [&] { keep(prim::ld_global(reinterpret_cast<const uint2*>(b + 56))); },
       stray8, 1},
      {"read of 16 bytes before", [&] { keep(prim::ldg(reinterpret_cast<const uint4*>(a - 16))); }, stray16, 1},
      {"read across the end", [&] { keep(prim::ldg(reinterpret_cast<const uint2*>(a + 56))); }, stray8, 1},
      {"store just past the end", [&] { prim::st_global(reinterpret_cast<uint2*>(b + 56), uint2{1, 2}); }, none, 1},
      {"store just before", [&] { prim::st_global(reinterpret_cast<int*>(b - 4), 7); }, none, 1},
      {"store into the read-only one", [&] { prim::st_global(reinterpret_cast<int*>(a + 4), 7); }, none, 1},
      {"copy source past the end", [&] { copy(b + 64, 16); }, stray16, 1},
      {"copy source across the end", [&] { copy(b + 48, 16); }, stray16, 1},
      {"zero-fill copy of 8 bytes past the end", [&] { copy(b + 64, 8); }, half_filled, 1},
      {"zero-fill copy of none", [&] { copy(b + 64, 0); }, zeros16, 0},
  };
  emu::GlobalBuffers buffers;
  buffers.add("a", a, 60, emu::BufferAccess::read_only);
  buffers.add("b", b, 56, emu::BufferAccess::writable);
  buffers.add("out", out, sizeof out, emu::BufferAccess::writable);
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    std::fill(std::begin(arena), std::end(arena), 0x5A);
    std::fill(std::begin(out), std::end(out), 0xA5);
    emu::clear();
    EXPECT_EQ(run({{1, 1, 1}, {32, 1, 1}, 16, 1024},
                  [&] {
                    if (prim::thread_idx() == 3) k.body();
                  }),
              cudaSuccess)
        << emu::last_diagnostic();
    EXPECT_EQ(emu::stray_accesses(), k.strays);
    EXPECT_TRUE(std::all_of(std::begin(arena), std::end(arena), [](unsigned char x) { return x == 0x5A; }));
    std::vector<unsigned char> landed(std::begin(out), std::end(out));
    landed.resize(size_t(std::find_if(landed.begin(), landed.end(), [](unsigned char x) { return x == 0xA5; }) -
                         landed.begin()));
    EXPECT_EQ(landed, k.landed);
  }
  EXPECT_TRUE(diagnosed_as(cudaErrorMisalignedAddress,
                           "global read of 16 bytes at " + hex(a - 8) + " is not 16-byte aligned", {},
                           [&] { prim::ldg(reinterpret_cast<const uint4*>(a - 8)); }));
  EXPECT_TRUE(diagnosed_as(cudaErrorMisalignedAddress, "cp.async source " + hex(b + 72) + " is not 16-byte aligned",
                           {{1, 1, 1}, {32, 1, 1}, 16, 1024},
                           [&] { prim::cp_async_16(prim::dynamic_smem(), b + 72); }));
  EXPECT_EQ(emu::memory_check(), emu::MemoryCheck::hardware);
  emu::set_memory_check(emu::MemoryCheck::full);
  EXPECT_TRUE(diagnosed_as(cudaErrorIllegalAddress,
                           "global read of 4 bytes at " + hex(a - 4) + " is outside every buffer", {},
                           [&] { prim::ldg(reinterpret_cast<const int*>(a - 4)); }));
  EXPECT_EQ(emu::stray_accesses(), 0u);
}

// Counts are merged with the blocks' records: the same on any number of workers, none from the
// blocks after a faulting one (which later blocks on other workers may have run meanwhile), added
// up over launches until clear().
TEST_F(GlobalHardware, StrayCountsAreTheSameOnAnyNumberOfWorkers) {
  alignas(16) static int word;
  emu::GlobalBuffers buffers;
  buffers.add("word", &word, sizeof word, emu::BufferAccess::read_only);
  const Launch l{{8, 1, 1}, {64, 1, 1}, 0, 1024};
  // Thread t of block b: (b + t) % 4 stray reads and a store into the read-only word; thread 0 of
  // block `faulting` first faults, before any thread of its block ran further.
  auto body = [](int faulting) {
    return [faulting] {
      const int b = prim::block_idx_x(), t = prim::thread_idx();
      if (b == faulting && t == 0) prim::ldg(reinterpret_cast<const int*>(reinterpret_cast<const char*>(&word) + 2));
      for (int i = 0; i < (b + t) % 4; ++i) prim::ldg(&word + 1 + i);
      prim::st_global(&word, t);
    };
  };
  auto strays = [](int blocks) {
    uint64_t n = 0;
    for (int b = 0; b < blocks; ++b)
      for (int t = 0; t < 64; ++t) n += uint64_t((b + t) % 4 + 1);
    return n;
  };
  for (int threads : {1, 3, 8}) {
    SCOPED_TRACE(threads);
    emu::set_threads(threads);
    emu::clear();
    EXPECT_EQ(run(l, body(-1)), cudaSuccess) << emu::last_diagnostic();
    EXPECT_EQ(run(l, body(-1)), cudaSuccess) << emu::last_diagnostic();
    EXPECT_EQ(emu::stray_accesses(), 2 * strays(8));
    EXPECT_TRUE(diagnosed_as(cudaErrorMisalignedAddress, "is not 4-byte aligned", l, body(2)));
    EXPECT_EQ(emu::stray_accesses(), strays(2));
    emu::clear();
    EXPECT_EQ(emu::stray_accesses(), 0u);
  }
  emu::set_threads(0);
}

TEST_F(Global, ALaunchSeesTheRegistrationsOfItsThreadWhileTheyLive) {
  alignas(16) static int word;
  {
    emu::GlobalBuffers buffers;
    buffers.add("word", &word, sizeof word, emu::BufferAccess::writable);
    ASSERT_EQ(run({}, [] { prim::st_global(&word, prim::thread_idx()); }), cudaSuccess) << emu::last_diagnostic();
  }
  EXPECT_TRUE(diagnosed_as(cudaErrorIllegalAddress,
                           "global read of 4 bytes at " + hex(&word) + " is outside every buffer of the launch: it has none",
                           {}, [] { prim::ldg(&word); }));
}

// A load instruction of a warp moves each distinct byte range of its lanes once: uniform words
// once per warp and instruction, lanes' own words each, a loop's loads once per iteration.
TEST_F(Global, LoadsCountOncePerDistinctRangeOfAWarpsInstruction) {
  alignas(16) static int uniform[4], own[64], halves[2];
  alignas(16) static char rows[64 * 16];
  emu::GlobalBuffers buffers;
  buffers.add("uniform", uniform, sizeof uniform, emu::BufferAccess::read_only);
  buffers.add("own", own, sizeof own, emu::BufferAccess::read_only);
  buffers.add("halves", halves, sizeof halves, emu::BufferAccess::read_only);
  buffers.add("rows", rows, sizeof rows, emu::BufferAccess::read_only);
  emu::reset_traffic();
  ASSERT_EQ(run({{2, 1, 1}, {64, 1, 1}, 2 * 64 * 16, 1024},
                [] {
                  const int t = prim::thread_idx();
                  int sum = prim::ldg(&uniform[0]) + prim::ld_global(&uniform[0]);  // two instructions
                  for (int i = 0; i < 3; ++i) sum += prim::ldg(&uniform[1 + i]);
                  sum += prim::ldg(&own[t]);
                  sum += prim::ldg(&halves[t % 32 / 16]);
                  if (t % 32 < 8) sum += prim::ldg(&uniform[0]);  // a part of the warp
                  prim::cp_async_16(prim::dynamic_smem() + 16 * t, rows + 16 * t);
                  prim::cp_async_16(prim::dynamic_smem() + 16 * (64 + t), rows);
                  prim::cp_async_wait_all();
                  prim::syncwarp();  // lane 31 arrives last and goes on first, past the next load
                  if (t % 32 < 8) sum += prim::ldg(&halves[0]);
                  sum += prim::ldg(&uniform[1]);
                  if (sum == -1) prim::trap();
                }),
            cudaSuccess)
      << emu::last_diagnostic();
  const auto by_buffer = emu::traffic_by_buffer();
  const uint64_t warps = 2 * 2;  // per block, times two blocks
  EXPECT_EQ(by_buffer.at("uniform").read_bytes, warps * (2 + 3 + 1 + 1) * 4);
  EXPECT_EQ(by_buffer.at("own").read_bytes, 2 * 64 * 4u);
  EXPECT_EQ(by_buffer.at("halves").read_bytes, warps * (2 + 1) * 4);
  EXPECT_EQ(by_buffer.at("rows").read_bytes, 2 * 64 * 16 + warps * 16);
  EXPECT_EQ(emu::traffic().global_read_bytes,
            by_buffer.at("uniform").read_bytes + by_buffer.at("own").read_bytes +
                by_buffer.at("halves").read_bytes + by_buffer.at("rows").read_bytes);
  emu::reset_traffic();
  EXPECT_TRUE(emu::traffic_by_buffer().empty());
}

// Each block owns its bytes of the output; a block storing into another's is reported after the
// launch, naming both, whatever order the blocks ran in.
TEST_F(Global, StoresOfTwoBlocksToTheSameBytesAreDiagnosed) {
  alignas(16) static int out[64];
  emu::GlobalBuffers buffers;
  buffers.add("out", out, sizeof out, emu::BufferAccess::writable);
  emu::set_threads(1);  // blocks on other workers would store to the same host bytes at once
  auto body = [](bool stray) {
    return [stray] {
      const int b = prim::block_idx_x(), t = prim::thread_idx();
      prim::st_global(&out[16 * b + t % 16], t);  // each word stored twice, by the same block
      if (stray && b == 1 && t == 0) prim::st_global(&out[16 * 3 + 5], -1);
    };
  };
  for (uint64_t seed : {0, 7}) {
    SCOPED_TRACE(seed);
    emu::clear();
    emu::set_block_order_seed(seed);
    EXPECT_EQ(run({{4, 1, 1}, {32, 1, 1}, 0, 1024}, body(false)), cudaSuccess) << emu::last_diagnostic();
    EXPECT_TRUE(diagnosed_as(cudaErrorLaunchFailure,
                             "test_kernel: blocks (1,0,0) and (3,0,0) both store to the 4 bytes at offset 212 of out "
                             "(256 bytes at " + hex(out) + ")",
                             {{4, 1, 1}, {32, 1, 1}, 0, 1024}, body(true)));
  }
  emu::set_block_order_seed(0);
  emu::set_threads(0);
}

// Overlaps to the byte: spans of two blocks that only meet are none, one shared byte is one, and
// so are bytes past a store that lies inside a longer span of the same block.
TEST_F(Global, OverlapsOfTwoBlocksAreFoundToTheByte) {
  alignas(16) static unsigned char out[64];
  emu::GlobalBuffers buffers;
  buffers.add("out", out, sizeof out, emu::BufferAccess::writable);
  emu::set_threads(1);  // blocks on other workers would store to the same host bytes at once
  auto store = []<class T>(int offset, T v) { prim::st_global(reinterpret_cast<T*>(out + offset), v); };
  struct Case {
    const char* name;
    std::function<void(int block)> stores;  // thread 0 of each block
    const char* overlap;                    // "" for none
  } cases[] = {
      {"spans that meet",
       [&](int b) {
         if (b == 0) {  // bytes 0-5
           store(0, uint32_t{1});
           store(4, uint16_t{2});
         } else {  // bytes 6-11
           store(6, uint16_t{3});
           store(8, uint32_t{4});
         }
       },
       ""},
      {"one byte",
       [&](int b) {
         if (b == 0) {  // bytes 0-5
           store(0, uint32_t{1});
           store(4, uint16_t{2});
         } else {  // bytes 5-7
           store(5, uint8_t{3});
           store(6, uint16_t{4});
         }
       },
       "the 1 bytes at offset 5"},
      {"past a contained store",
       [&](int b) {
         if (b == 0) {  // bytes 0-15, then 4-7
           store(0, uint4{1, 2, 3, 4});
           store(4, uint32_t{5});
         } else {
           store(12, uint32_t{6});
         }
       },
       "the 4 bytes at offset 12"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    emu::clear();
    const std::function<void()> body = [&] {
      if (prim::thread_idx() == 0) c.stores(prim::block_idx_x());
    };
    if (*c.overlap == 0)
      EXPECT_EQ(run({{2, 1, 1}, {32, 1, 1}, 0, 1024}, body), cudaSuccess) << emu::last_diagnostic();
    else
      EXPECT_TRUE(diagnosed_as(cudaErrorLaunchFailure,
                               std::string("test_kernel: blocks (0,0,0) and (1,0,0) both store to ") + c.overlap +
                                   " of out (64 bytes at " + hex(out) + ")",
                               {{2, 1, 1}, {32, 1, 1}, 0, 1024}, body));
  }
  emu::set_threads(0);
}

TEST_F(Global, ASeededOrderRunsEveryBlockOnceInAShuffledOrder) {
  emu::set_threads(1);  // blocks start in launch order only on one worker
  auto order = [](uint64_t seed) {
    emu::set_block_order_seed(seed);
    std::vector<int> seen;
    EXPECT_EQ(run({{5, 3, 2}, {32, 1, 1}, 0, 1024},
                  [&] {
                    if (prim::thread_idx() == 0)
                      seen.push_back(prim::block_idx_x() + 5 * (prim::block_idx_y() + 3 * prim::block_idx_z()));
                  }),
              cudaSuccess);
    return seen;
  };
  std::vector<int> ascending(30);
  std::iota(ascending.begin(), ascending.end(), 0);
  EXPECT_EQ(order(0), ascending);
  const std::vector<int> first = order(1), again = order(1), other = order(2);
  emu::set_block_order_seed(0);
  emu::set_threads(0);
  EXPECT_EQ(first, again);
  EXPECT_NE(first, ascending);
  EXPECT_NE(first, other);
  for (const auto& o : {first, other}) EXPECT_TRUE(std::is_permutation(o.begin(), o.end(), ascending.begin()));
}

}  // namespace
}  // namespace emu_test
