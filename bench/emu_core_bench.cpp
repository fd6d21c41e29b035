// Emulator core throughput: fiber switches, barrier rounds, shuffles, checked shared accesses and
// cp.async copies of a 256-thread block (the attention kernel's shape). items/s counts the unit in
// each benchmark's name.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>

#include "emu/global.h"
#include "emu/runtime.h"
#include "primitives/barrier.h"
#include "primitives/cp_async.h"
#include "primitives/device.h"
#include "primitives/memory.h"
#include "primitives/warp.h"

namespace {

namespace prim = dapple::prim;

constexpr int kThreads = 256;
const int kKernelKey = 0;

template <class Body>
void launch(size_t smem, Body body) {
  emu::func_set_attribute_max_dynamic_smem(&kKernelKey, emu::kMaxDynamicSmemPerBlock);
  emu::launch("bench", kThreads, dim3(1), dim3(kThreads), smem, &kKernelKey, nullptr, 0, body);
}

// Fixed cost of a block: poisoning, shadow and clock reset, starting and finishing its fibers.
void BM_EmptyBlock(benchmark::State& state) {
  const size_t smem = size_t(state.range(0));
  for (auto _ : state) launch(smem, [] {});
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_EmptyBlock)->Arg(0)->Arg(64 * 1024)->Arg(230400);

// Every syncthreads parks each thread once: one switch into and one out of every fiber.
void BM_FiberSwitches(benchmark::State& state) {
  const int rounds = 64;
  for (auto _ : state)
    launch(0, [] {
      for (int i = 0; i < rounds; ++i) prim::syncthreads();
    });
  state.SetItemsProcessed(state.iterations() * rounds * kThreads * 2);
}
BENCHMARK(BM_FiberSwitches);

// Producer/consumer rounds on named barriers, as the attention kernel hands buffers over.
void BM_NamedBarrierRounds(benchmark::State& state) {
  const int rounds = 64;
  for (auto _ : state)
    launch(0, [] {
      const bool producer = prim::thread_idx() < 128;
      for (int i = 0; i < rounds; ++i) {
        if (producer) {
          prim::bar_arrive(7, kThreads);
          prim::bar_sync(8, kThreads);
        } else {
          prim::bar_sync(7, kThreads);
          prim::bar_arrive(8, kThreads);
        }
      }
    });
  state.SetItemsProcessed(state.iterations() * rounds);
}
BENCHMARK(BM_NamedBarrierRounds);

void BM_WarpShuffles(benchmark::State& state) {
  const int rounds = 64;
  for (auto _ : state)
    launch(0, [] {
      float v = float(prim::thread_idx());
      for (int i = 0; i < rounds; ++i) v += prim::shfl_xor(v, 1 << (i % 5));
      benchmark::DoNotOptimize(v);
    });
  state.SetItemsProcessed(state.iterations() * rounds * (kThreads / 32));
}
BENCHMARK(BM_WarpShuffles);

// 16-byte shared loads through the shadow checks (range, pending copies, races).
void BM_SharedLoadBytes(benchmark::State& state) {
  const int bytes = 64 * 1024;
  for (auto _ : state)
    launch(bytes, [] {
      char* s = prim::dynamic_smem();
      for (int c = prim::thread_idx(); c < bytes / 16; c += kThreads)
        prim::st_shared(reinterpret_cast<uint4*>(s) + c, uint4{1, 2, 3, 4});
      prim::syncthreads();
      uint32_t acc = 0;
      for (int c = prim::thread_idx(); c < bytes / 16; c += kThreads)
        acc += prim::ld_shared(reinterpret_cast<uint4*>(s) + (c ^ 1)).x;
      benchmark::DoNotOptimize(acc);
    });
  state.SetBytesProcessed(state.iterations() * int64_t(bytes) * 2);
}
BENCHMARK(BM_SharedLoadBytes);

// 16-byte cp.async copies, committed and waited per thread: the key-block loads of the kernel.
void BM_CpAsyncCopies(benchmark::State& state) {
  const int bytes = 64 * 1024;
  alignas(16) static char src[bytes];
  emu::GlobalBuffers buffers;
  buffers.add("src", src, bytes, emu::BufferAccess::read_only);
  for (auto _ : state)
    launch(bytes, [] {
      char* s = prim::dynamic_smem();
      for (int c = prim::thread_idx(); c < bytes / 16; c += kThreads)
        prim::cp_async_16(s + 16 * c, src + 16 * c);
      prim::cp_async_commit();
      prim::cp_async_wait<0>();
      prim::syncthreads();
    });
  state.SetItemsProcessed(state.iterations() * (bytes / 16));
}
BENCHMARK(BM_CpAsyncCopies);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // A fault inside a benchmark would otherwise pass as a fast result.
  if (emu::synchronize() != cudaSuccess) {
    std::fprintf(stderr, "emulator error: %s\n", emu::last_diagnostic().c_str());
    return 1;
  }
  return 0;
}
