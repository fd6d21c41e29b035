// Emulator throughput of the attention kernel's matrix products, as the kernel issues them:
//   score product: 64 x 64 x 576, 36 chained SS m64n64k16 steps by one warpgroup;
//   value product: 64 x 512 x 64, two warpgroups of 4 chained RS m64n256k16 steps each.
// One launch per iteration publishes the tiles once and runs kRepeats products; items/s counts
// products. Exits non-zero when a launch ended with an emulator diagnostic.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>

#include <cutlass/numeric_types.h>

#include "emu/runtime.h"
#include "primitives/barrier.h"
#include "primitives/cp_async.h"
#include "primitives/device.h"
#include "primitives/gmma_desc.h"
#include "primitives/memory.h"
#include "primitives/wgmma.h"

namespace {

namespace prim = dapple::prim;
using Element = cutlass::bfloat16_t;

constexpr int kRepeats = 4;
constexpr int kTileBytes = 73728;  // 64 rows x 576 channels of 2 bytes
const int kKernelKey = 0;
bool g_failed = false;  // an emulator diagnostic ended a launch

// Fills [0, bytes) of shared memory with small bf16 values through ordinary stores, fenced for the
// async proxy and published by the block barrier.
void publish(int threads, int bytes) {
  char* smem = prim::dynamic_smem();
  const uint32_t word = uint32_t(Element(0.5f).raw()) | uint32_t(Element(-0.25f).raw()) << 16;
  for (int c = prim::thread_idx(); c < bytes / 16; c += threads)
    prim::st_shared(reinterpret_cast<uint4*>(smem + 16 * c), uint4{word, word, word, word});
  prim::fence_proxy_async_shared();
  prim::syncthreads();
}

void launch(int threads, int smem, void (*body)()) {
  emu::launch("emu_bench", threads, dim3(1), dim3(threads), size_t(smem), &kKernelKey, nullptr, 0,
              body);
}

void score_products() {
  publish(128, 2 * kTileBytes);
  const uint32_t q = prim::smem_addr(prim::dynamic_smem()), k = q + kTileBytes;
  float s[32];
  for (int r = 0; r < kRepeats; ++r) {
    prim::wgmma_fence();
    for (int step = 0; step < 36; ++step) {
      const uint32_t at = 8192 * (step / 4) + 32 * (step % 4);
      prim::wgmma_m64n64k16_ss<Element>(prim::make_smem_desc_sw128(q + at, 16, 1024),
                                        prim::make_smem_desc_sw128(k + at, 16, 1024), s, step > 0);
    }
    prim::wgmma_commit();
    prim::wgmma_wait<0>();
  }
  benchmark::DoNotOptimize(s[0]);
}

void value_products() {
  publish(256, kTileBytes);
  const int wg = prim::thread_idx() / 128;
  const uint32_t v = prim::smem_addr(prim::dynamic_smem()) + 4 * 8192 * uint32_t(wg);
  const uint32_t word = uint32_t(Element(0.125f).raw()) * 0x10001u;
  const uint32_t p[16] = {word, word, word, word, word, word, word, word,
                          word, word, word, word, word, word, word, word};
  float o[128] = {};
  for (int r = 0; r < kRepeats; ++r) {
    prim::wgmma_fence();
    for (int step = 0; step < 4; ++step)
      prim::wgmma_m64n256k16_rs<Element>(*reinterpret_cast<const uint32_t(*)[4]>(&p[4 * step]),
                                         prim::make_smem_desc_sw128(v + 2048 * step, 8192, 1024), o,
                                         true);
    prim::wgmma_commit();
    prim::wgmma_wait<0>();
  }
  benchmark::DoNotOptimize(o[0]);
}

void run(benchmark::State& state, int threads, int smem, void (*body)()) {
  emu::clear();
  emu::func_set_attribute_max_dynamic_smem(&kKernelKey, smem);
  for (auto _ : state) launch(threads, smem, body);
  if (emu::synchronize() != cudaSuccess) {
    g_failed = true;
    state.SkipWithError(emu::last_diagnostic().c_str());
  }
  state.SetItemsProcessed(state.iterations() * kRepeats);
}

void BM_ScoreProduct_64x64x576(benchmark::State& state) {
  run(state, 128, 2 * kTileBytes, score_products);
}
void BM_ValueProduct_64x512x64(benchmark::State& state) {
  run(state, 256, kTileBytes, value_products);
}

BENCHMARK(BM_ScoreProduct_64x64x576)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ValueProduct_64x512x64)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return g_failed ? 1 : 0;
}
