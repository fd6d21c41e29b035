// Shared memory of a block: size, poison, range and alignment checks, cp.async, the async-proxy
// fence rule and race detection.
#include <cstring>
#include <vector>

#include "core_harness.h"

namespace emu_test {
namespace {

using Memory = EmuTest;

// StaticTag is only declared: it serves as a template argument that names one static_smem
// allocation, and no object of it is made.
struct StaticTag;

// Thread 0 of each block reads before it writes, so block 1 must find poison even though block 0
// stored zeros and 1.0f at the same offsets. Each result vector has one slot per block.
TEST_F(Memory, BlocksGetExactlyTheLaunchedSizePoisoned) {
  std::vector<uint32_t> first(2), window(2), statics(2), raw_bytes(2);
  std::vector<uintptr_t> static_addr(2);
  ASSERT_EQ(run({{2, 1, 1}, {32, 1, 1}, 1000, 1024},
                [&] {
                  const int b = prim::block_idx_x();
                  char* smem = prim::dynamic_smem();
                  float* arr = prim::static_smem<float, 8, StaticTag>();
                  if (prim::thread_idx() == 0) {
                    // Offset 996 is the last aligned word of the 1000 bytes, since 996 + 4 = 1000,
                    // so this load has to pass the range check.
                    first[b] = prim::ld_shared(reinterpret_cast<uint32_t*>(smem + 996));
                    window[b] = prim::smem_addr(smem);
                    // Element 7 is the last of the 8 floats. It is read as uint32_t so that the
                    // poison is compared as a bit pattern; as a float, 0xFFFFFFFF is a NaN and
                    // equals nothing.
                    statics[b] = prim::ld_shared(reinterpret_cast<uint32_t*>(arr + 7));
                    static_addr[b] = prim::smem_addr(arr);
                    // These reads go through a plain pointer and not through prim::ld_shared, so
                    // they look at the storage itself, byte by byte. A count of 1000 means that no
                    // byte had another value.
                    const auto* bytes = reinterpret_cast<const unsigned char*>(smem);
                    raw_bytes[b] = 0;
                    for (int i = 0; i < 1000; ++i) raw_bytes[b] += bytes[i] == 0xFF;
                    // Written here, poison again in the next block.
                    for (int i = 0; i < 250; ++i)
                      prim::st_shared(reinterpret_cast<int*>(smem) + i, 0);
                    // This store comes after the poison was read above. Done earlier, it would
                    // make statics[b] hold 0x3F800000, the bits of 1.0f.
                    prim::st_shared(arr + 7, 1.0f);
                  }
                  // This tests the host pointer that the kernel receives, while window[b] holds
                  // the emulated address. The two are different numbers.
                  EXPECT_EQ(reinterpret_cast<uintptr_t>(smem) % 1024, 0u);
                  EXPECT_EQ(emu::current_block().smem_size, 1000u);
                }),
            cudaSuccess)
      << emu::last_diagnostic();
  for (int b = 0; b < 2; ++b) {
    EXPECT_EQ(first[b], 0xFFFFFFFFu);
    EXPECT_EQ(statics[b], 0xFFFFFFFFu);
    EXPECT_EQ(raw_bytes[b], 1000u);
    EXPECT_EQ(window[b], 0x400u);
    // The static array must lie behind the dynamic part: the window starts at 0x400 = 1024, so the
    // first address it may have is 1024 + 1000 = 2024.
    EXPECT_GE(static_addr[b], 0x400u + 1000);
  }
  EXPECT_EQ(static_addr[0], static_addr[1]);
}

// Each case launches with 256 bytes, so the valid emulated addresses run from 0x400 to 0x4ff. A
// 16-byte store at s + 248 starts inside at 0x4f8 but would end 8 bytes past the limit.
TEST_F(Memory, AccessesOutsideTheLaunchedSizeOrMisalignedAreDiagnosed) {
  struct Case {
    const char* name;
    std::function<void(char*)> body;
    cudaError_t code;
    // A fragment of the expected diagnostic. The same launch is matched a second time below for
    // its block and thread.
    const char* message;
  } cases[] = {
      {"load just past the end", [](char* s) { prim::ld_shared(reinterpret_cast<int*>(s + 256)); },
       cudaErrorIllegalAddress, "shared access of 4 bytes at 0x500 outside the launched shared"},
      {"16-byte store straddling the end",
       [](char* s) { prim::st_shared(reinterpret_cast<uint4*>(s + 248), uint4{}); },
       cudaErrorIllegalAddress, "shared access of 16 bytes at 0x4f8"},
      {"load before the start", [](char* s) { prim::ld_shared(reinterpret_cast<float*>(s - 4)); },
       cudaErrorIllegalAddress, "at 0x3fc outside"},
      {"cp.async past the end",
       [](char* s) {
         // The source is aligned, so the destination range is the one thing wrong with this copy.
         alignas(16) static const char src[16] = {};
         prim::cp_async_16(s + 256, src);
       },
       cudaErrorIllegalAddress, "shared access of 16 bytes at 0x500"},
      {"misaligned load", [](char* s) { prim::ld_shared(reinterpret_cast<int*>(s + 2)); },
       cudaErrorMisalignedAddress, "read of shared 0x402 is not 4-byte aligned"},
      {"misaligned cp.async destination",
       [](char* s) {
         // With an aligned source, the diagnostic can only come from the destination: 0x408 is in
         // range but leaves a remainder of 8 modulo 16.
         alignas(16) static const char src[16] = {};
         prim::cp_async_16(s + 8, src);
       },
       cudaErrorMisalignedAddress, "cp.async destination of shared 0x408 is not 16-byte aligned"},
      {"misaligned cp.async source",
       [](char* s) {
         // The array has 32 bytes so that the 16 bytes from src + 4 stay inside it, which leaves
         // alignment as the only error. The expected text omits the address because a static array
         // has no fixed one.
         alignas(16) static const char src[32] = {};
         prim::cp_async_16(s, src + 4);
       },
       cudaErrorMisalignedAddress, "is not 16-byte aligned"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(diagnosed_as(c.code, c.message, {{1, 1, 1}, {32, 1, 1}, 256, 1024}, [&] {
      // One thread alone runs the faulty access, so the diagnostic has to name thread 3 and not
      // merely the first thread of the block.
      if (prim::thread_idx() == 3) c.body(prim::dynamic_smem());
    }));
    EXPECT_TRUE(diagnosed("(block (0,0,0), thread 3)")) << emu::last_diagnostic();
  }
}

// Copies land only when the issuing thread's wait retires their group; until then the destination
// holds poison. Other threads read them after that wait and a barrier.
TEST_F(Memory, CpAsyncLandsAtTheIssuersWait) {
  // The first elements 1, 5 and 9 identify the groups in the checks below, where just one int per
  // 16-byte copy is compared.
  alignas(16) static int src[3][4] = {{1, 2, 3, 4}, {5, 6, 7, 8}, {9, 10, 11, 12}};
  std::vector<int> before(3), after_wait1(3), seen(3);
  emu::GlobalBuffers buffers;
  buffers.add("src", src, sizeof src, emu::BufferAccess::read_only);
  ASSERT_EQ(run({{1, 1, 1}, {64, 1, 1}, 48, 1024},
                [&] {
                  char* s = prim::dynamic_smem();
                  const int t = prim::thread_idx();
                  // Reads with memcpy because prim::ld_shared would diagnose bytes that a pending
                  // copy covers. This helper has to look at exactly those bytes.
                  auto raw = [&](int g) {
                    int v;
                    std::memcpy(&v, s + 16 * g, 4);
                    return v;
                  };
                  if (t == 0) {
                    // A commit after every copy makes three groups of one copy each, so that the
                    // waits below can retire them separately.
                    for (int g = 0; g < 3; ++g) {
                      std::memset(s + 16 * g, 0, 16);  // stale contents the copy must replace
                      prim::cp_async_16(s + 16 * g, src[g]);
                      prim::cp_async_commit();
                    }
                    // Every slot reads -1, which is 0xFFFFFFFF as an int: issuing the copy
                    // replaced the zeros from memset with poison, and the source values have not
                    // landed.
                    for (int g = 0; g < 3; ++g) before[g] = raw(g);
                    // Allows one group to remain pending. Of the three, the two oldest land and
                    // the newest stays, hence the expected 1, 5, -1.
                    prim::cp_async_wait<1>();
                    for (int g = 0; g < 3; ++g) after_wait1[g] = raw(g);
                    prim::cp_async_wait<0>();
                  }
                  // Thread 33 is in another warp than thread 0, so syncwarp would not be enough to
                  // order its loads after the landed copies.
                  prim::syncthreads();
                  if (t == 33)
                    for (int g = 0; g < 3; ++g)
                      seen[g] = prim::ld_shared(reinterpret_cast<int*>(s + 16 * g));
                }),
            cudaSuccess)
      << emu::last_diagnostic();
  EXPECT_EQ(before, (std::vector<int>{-1, -1, -1}));
  EXPECT_EQ(after_wait1, (std::vector<int>{1, 5, -1}));
  EXPECT_EQ(seen, (std::vector<int>{1, 5, 9}));
}

// A zero-filling copy always writes 16 bytes but takes just n of them from the source. With n = 5
// the destination becomes 1, 2, 3, 4, 5 followed by eleven zeros, and 5 bytes of global reads are
// counted.
TEST_F(Memory, CpAsyncZeroFillReadsOnlyTheSourceBytes) {
  alignas(16) static unsigned char src[16];
  // The source bytes are 1 to 16, none of them zero, so a copied byte cannot be mistaken for a
  // filled one.
  for (int i = 0; i < 16; ++i) src[i] = static_cast<unsigned char>(i + 1);
  emu::GlobalBuffers buffers;
  buffers.add("src", src, sizeof src, emu::BufferAccess::read_only);
  for (int n : {0, 5, 16}) {
    SCOPED_TRACE(n);
    emu::clear();
    // Without the reset, the traffic of the preceding n would be included in the comparison at the
    // end of the loop.
    emu::reset_traffic();
    unsigned char got[16];
    ASSERT_EQ(run({{1, 1, 1}, {32, 1, 1}, 16, 1024},
                  [&] {
                    char* s = prim::dynamic_smem();
                    if (prim::thread_idx() == 0) {
                      prim::cp_async_16_zfill(s, src, n);
                      // No commit precedes this wait: cp_async_wait_all also lands copies that
                      // were never put in a group.
                      prim::cp_async_wait_all();
                      for (int i = 0; i < 4; ++i) {
                        const int w = prim::ld_shared(reinterpret_cast<int*>(s) + i);
                        std::memcpy(got + 4 * i, &w, 4);
                      }
                    }
                  }),
              cudaSuccess);
    for (int i = 0; i < 16; ++i) EXPECT_EQ(got[i], i < n ? i + 1 : 0) << i;
    EXPECT_EQ(emu::traffic().global_read_bytes, uint64_t(n));
  }
}

// Thread 0 keeps a copy to bytes 16 to 31 pending, that is 0x410 to 0x41f, while the actor touches
// part of that range. Any overlap counts: the load at s + 20 is reported at 0x414, its own address
// and not the start of the copy.
TEST_F(Memory, TouchingBytesOfAPendingCopyIsDiagnosed) {
  alignas(16) static const int src[4] = {1, 2, 3, 4};
  emu::GlobalBuffers buffers;
  buffers.add("src", src, sizeof src, emu::BufferAccess::read_only);
  struct Case {
    const char* name;
    // The thread that performs the touch. It may be thread 0 itself, because the issuer has to
    // wait for its copy as well.
    int actor;
    std::function<void(char*)> touch;
    const char* message;
  } cases[] = {
      {"another thread reads after a barrier alone", 1,
       [](char* s) { prim::ld_shared(reinterpret_cast<const int*>(s + 20)); },
       "read of shared 0x414 covered by a pending cp.async of thread 0"},
      {"the issuer reads before its wait", 0,
       [](char* s) { prim::ld_shared(reinterpret_cast<const uint4*>(s + 16)); },
       "read of shared 0x410 covered by a pending cp.async of thread 0"},
      {"another thread stores into it", 2,
       [](char* s) { prim::st_shared(reinterpret_cast<int*>(s + 28), 5); },
       "store to shared 0x41c covered by a pending cp.async of thread 0"},
      {"a second copy into it", 3, [](char* s) { prim::cp_async_16(s + 16, src); },
       "cp.async to shared 0x410 while an earlier copy of thread 0 to it is pending"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(diagnosed_as(cudaErrorLaunchFailure, c.message, {{1, 1, 1}, {32, 1, 1}, 64, 1024},
                             [&] {
                               char* s = prim::dynamic_smem();
                               const int t = prim::thread_idx();
                               if (t == 0) {
                                 prim::cp_async_16(s + 16, src);
                                 prim::cp_async_commit();
                               }
                               // The first syncwarp makes sure that the copy has been issued
                               // before any actor runs. The second holds back thread 0's wait
                               // until the touch is done; otherwise the copy might have landed and
                               // there would be nothing to diagnose.
                               prim::syncwarp();
                               if (t == c.actor) c.touch(s);
                               prim::syncwarp();
                               if (t == 0) prim::cp_async_wait_all();
                             }));
  }
}

// wgmma reads its shared operands through the async proxy: ordinary stores must be fenced by the
// writer first, bytes landed by cp.async need no fence.
TEST_F(Memory, AsyncProxyReadsNeedFencedGenericStores) {
  alignas(16) static const int src[4] = {1, 2, 3, 4};
  emu::GlobalBuffers buffers;
  buffers.add("src", src, sizeof src, emu::BufferAccess::read_only);
  struct Case {
    const char* name;
    int how;  // 0 store, 1 store + fence, 2 cp.async, 3 store + fence + store
    bool ok;
  } cases[] = {
      {"unfenced store", 0, false},
      {"fenced store", 1, true},
      {"cp.async landed", 2, true},
      {"store after the fence", 3, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    emu::clear();
    const auto body = [&] {
      char* s = prim::dynamic_smem();
      const int t = prim::thread_idx();
      // The writer and the reader, threads 5 and 40, are in different warps and are ordered by
      // syncthreads. No data race is left, so the outcome depends on the proxy rule alone.
      if (t == 5) {
        if (c.how == 2) {
          prim::cp_async_16(s, src);
          prim::cp_async_wait_all();
        } else {
          prim::st_shared(reinterpret_cast<uint4*>(s), uint4{1, 2, 3, 4});
          // Runs for cases 1 and 3. The writer itself issues the fence, after its store and before
          // the barrier.
          if (c.how != 0) prim::fence_proxy_async_shared();
          // Writes bytes 8 to 11, inside the 16 bytes read later. The earlier fence does not cover
          // this store, so the read must fail again.
          if (c.how == 3) prim::st_shared(reinterpret_cast<int*>(s) + 2, 7);
        }
      }
      prim::syncthreads();
      // Calls the check directly as an async-proxy read, so that the rule is tested without
      // setting up a wgmma instruction. It takes the emulated address, not the host pointer.
      if (t == 40) emu::smem_check_read(prim::smem_addr(s), 16, emu::Access::async_proxy, 16);
    };
    const Launch launch{{1, 1, 1}, {64, 1, 1}, 64, 1024};
    if (c.ok) {
      EXPECT_EQ(run(launch, body), cudaSuccess) << emu::last_diagnostic();
    } else {
      // The address is cut to 0x40 so that it fits both 0x400, where the read starts, and 0x408,
      // the word stored after the fence.
      EXPECT_TRUE(
          diagnosed_as(cudaErrorLaunchFailure, "async-proxy read of shared 0x40", launch, body));
      EXPECT_TRUE(diagnosed("written by thread 5 with an ordinary store not followed by "
                            "fence.proxy.async.shared::cta"))
          << emu::last_diagnostic();
    }
  }
}

// Accesses of the same bytes by two threads, one of them a write, must be ordered by a barrier
// round (bar.sync acquires what every arrival released; bar.arrive acquires nothing) or syncwarp.
TEST_F(Memory, RacesAreDetectedAndOrderedExchangesAreNot) {
  struct Case {
    const char* name;
    std::function<void(int*, int)> body;
    const char* race;  // nullptr: no race
  } cases[] = {
      {"write then read, no barrier",
       [](int* s, int t) {
         if (t == 0) prim::st_shared(s, 1);
         if (t == 40) prim::ld_shared(s);
       },
       "write by thread 0 and read by thread 40"},
      {"write then read across syncthreads",
       [](int* s, int t) {
         if (t == 0) prim::st_shared(s, 1);
         prim::syncthreads();
         if (t == 40) prim::ld_shared(s);
       },
       nullptr},
      {"two writers",
       [](int* s, int t) {
         // Two writes conflict even without a reader. Both threads use word 2 and nothing orders
         // them.
         if (t == 1 || t == 63) prim::st_shared(s + 2, t);
       },
       "write by thread 1 and write by thread 63"},
      {"many readers then an unordered writer",
       [](int* s, int t) {
         prim::ld_shared(s + 3);
         // syncwarp orders thread 0 after the reads of threads 0 to 31 only. Thread 32 is the
         // first reader outside that warp, and it is the one the diagnostic names.
         prim::syncwarp();
         if (t == 0) prim::st_shared(s + 3, 1);
       },
       "read by thread 32 and write by thread 0"},
      {"many readers, barrier, writer",
       [](int* s, int t) {
         prim::ld_shared(s + 3);
         prim::syncthreads();
         if (t == 0) prim::st_shared(s + 3, 1);
       },
       nullptr},
      {"producer arrive, consumer sync",
       [](int* s, int t) {
         // Threads 32 to 63 each fill their own word and arrive without waiting; threads 0 to 31
         // wait and then read the word of thread 32 + t. The barrier expects 64 threads, 32 from
         // each side.
         if (t >= 32) {
           prim::st_shared(s + t, t);
           prim::bar_arrive(1, 64);
         } else {
           prim::bar_sync(1, 64);
           prim::ld_shared(s + 32 + t);
         }
       },
       nullptr},
      {"the arriving side acquires nothing",
       [](int* s, int t) {
         // The roles are swapped: the writers wait, and the readers only arrive. Thread 63 then
         // reads word 63 - 32 = 31, which thread 31 wrote, with nothing ordering the two.
         if (t < 32) {
           prim::st_shared(s + t, t);
           prim::bar_sync(1, 64);
         } else {
           prim::bar_arrive(1, 64);
           prim::ld_shared(s + t - 32);
         }
       },
       "write by thread 31 and read by thread 63"},
      {"syncwarp orders its warp",
       [](int* s, int t) {
         if (t == 0) prim::st_shared(s, 1);
         prim::syncwarp();
         if (t == 1) prim::ld_shared(s);
       },
       nullptr},
      {"a shuffle does not order memory",
       [](int* s, int t) {
         // The same pair of accesses as in the syncwarp case. The shuffle exchanges a register
         // value between threads 0 and 1 but does not make the store visible to the load.
         if (t == 0) prim::st_shared(s, 1);
         prim::shfl_xor(t, 1);
         if (t == 1) prim::ld_shared(s);
       },
       "write by thread 0 and read by thread 1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    emu::clear();
    const auto body = [&] {
      c.body(reinterpret_cast<int*>(prim::dynamic_smem()), prim::thread_idx());
    };
    // 256 bytes are 64 ints, one word for each of the 64 threads, which the bodies that index with
    // s + t need.
    const Launch launch{{1, 1, 1}, {64, 1, 1}, 256, 1024};
    if (!c.race) {
      EXPECT_EQ(run(launch, body), cudaSuccess) << emu::last_diagnostic();
    } else {
      EXPECT_TRUE(diagnosed_as(cudaErrorLaunchFailure, c.race, launch, body));
      // The prefix 0x4 matches every word of this window, from 0x400 to 0x4fc, so one check serves
      // all the racing cases.
      EXPECT_TRUE(diagnosed("data race on shared 0x4")) << emu::last_diagnostic();
    }
  }
}

// Ordering::combine: the warps of the group stay unordered with each other, but the combine's
// operand reads are ordered before writes that follow any member's return.
TEST_F(Memory, WarpgroupOperationsOrderOnlyTheirCombine) {
  constexpr emu::CollectiveOp kWait = emu::CollectiveOp::wgmma_wait_group;  // the combine is ours
  struct Case {
    const char* name;
    std::function<void(char*, int)> body;
    const char* race;
  } cases[] = {
      {"warps of the group stay unordered",
       [](char* s, int t) {
         // Threads 0 and 64 belong to warps 0 and 2 of the same warpgroup. Both pass through the
         // collective, yet the load must still be reported as a race with the store.
         if (t == 0) prim::st_shared(reinterpret_cast<int*>(s), 1);
         if (t < 128) {
           int v = 0;
           emu::warpgroup_collective(kWait, v, [](int* const*) {}, emu::Ordering::combine);
         }
         if (t == 64) prim::ld_shared(reinterpret_cast<int*>(s));
       },
       "write by thread 0 and read by thread 64"},
      {"operand reads, then a buffer handed over by one warp",
       [s_addr = 0u](char* s, int t) mutable {
         // Thread 200 is outside the group of threads 0 to 127. It fills and fences the operand,
         // so the async-proxy read in the combine is permitted.
         if (t == 200) {
           prim::st_shared(reinterpret_cast<uint4*>(s), uint4{1, 2, 3, 4});
           prim::fence_proxy_async_shared();
         }
         prim::syncthreads();
         // All threads assign the same address to the one captured variable, so it does not matter
         // which of them wrote last.
         s_addr = prim::smem_addr(s);
         if (t < 128) {
           int v = 0;
           emu::warpgroup_collective(
               kWait, v,
               [&](int* const*) { emu::smem_check_read(s_addr, 16, emu::Access::async_proxy, 16); },
               emu::Ordering::combine);
         }
         // Warp 0 alone arrives on behalf of the whole group, and warp 4, threads 128 to 159,
         // waits: 32 + 32 = 64. Thread 130 may overwrite the operand only if the return from the
         // collective also gave warp 0 the order of the combine's reads.
         if (t < 32) prim::bar_arrive(1, 64);
         if (t >= 128 && t < 160) {
           prim::bar_sync(1, 64);
           if (t == 130) prim::st_shared(reinterpret_cast<uint4*>(s), uint4{});
         }
       },
       nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    emu::clear();
    const auto body = [&] { c.body(prim::dynamic_smem(), prim::thread_idx()); };
    // 256 threads make two warpgroups: the one that runs the collective, and one that supplies and
    // reuses the buffer.
    const Launch launch{{1, 1, 1}, {256, 1, 1}, 64, 1024};
    if (!c.race)
      EXPECT_EQ(run(launch, body), cudaSuccess) << emu::last_diagnostic();
    else
      EXPECT_TRUE(diagnosed_as(cudaErrorLaunchFailure, c.race, launch, body));
  }
}

}  // namespace
}  // namespace emu_test
