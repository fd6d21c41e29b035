// The two hand-offs between the warpgroups of the attention kernel. Warpgroup 0 (scores and
// softmax) publishes, warpgroup 1 (copies) waits and loads; each type owns its barrier id and the
// one shared layout both sides index, thread t of warpgroup 1 reading what thread t of warpgroup 0
// stored (the same rows r0 and r1 = r0 + 8 of the tile).
#pragma once

#include <cstdint>

#include <cute/container/array_aligned.hpp>

#include "common/build.h"
#include "kernel/config.h"
#include "primitives/barrier.h"
#include "primitives/memory.h"

DAPPLE_NAMESPACE_BEGIN
namespace dapple::mla {

// Hardware barrier ids: 0 is the whole-block barrier; 7 publishes P and the rescale factors of a
// key block, 8 the row statistics of a work item (warpgroup 0 arrives, warpgroup 1 waits).
constexpr int kBarrierPReady = 7;
constexpr int kBarrierStatsReady = 8;

// How the two warpgroups share the key blocks of a work item.
// kSerial: per block, barrier 0 (the block landed, the other buffer free), the score product, the
// softmax, P published on barrier 7, then both halves of P V together; barrier 8 hands over the
// row statistics. It stays as the raw operator's schedule: that kernel's documented protocol is
// these three barriers (0, 7, 8), over pages of 64 tokens; the package's entries run kOverlapped.
// kOverlapped: warpgroup 1 runs its half of P V one block behind, on the tensor cores while
// warpgroup 0 runs the next block's softmax. Per block, four barriers in a ring:
//   9  the block's early columns landed and the previous block's first half of P V done:
//      warpgroup 1 after its copies' wait, warpgroup 0 after that half's wait, before the score
//      product (both wait);
//   10 the block's score product issued: warpgroup 0 arrives after committing its MMAs, before
//      their wait; warpgroup 1 waits before its half of the previous block's P V, which then
//      queues behind them on the tensor cores, and whose P (stored before barrier 9) it has
//      loaded meanwhile;
//   11 the P exchange read: warpgroup 1 arrives once it holds the previous block's P, warpgroup 0
//      waits before the softmax that stores the next;
//   12 the block's late columns landed (kernel/overlapped_attention.h): warpgroup 1 arrives after
//      their wait (or their stores from registers), warpgroup 0 waits in its score product before
//      the steps that read them.
// After the last block, 13 publishes that block's P: warpgroup 0 arrives after storing it,
// warpgroup 1 waits before its half of that block's P V. Not a second round of 10 in the last
// block: between warpgroup 0's two arrivals on it there would be only barrier 11, which
// warpgroup 1 passes before it waits on 10, so a warpgroup 1 that lags there would let those two
// arrivals complete the round without it, and then wait for ever.
enum class Schedule { kSerial, kOverlapped };
constexpr int kBarrierKeysLanded = 9;
constexpr int kBarrierScoresIssued = 10;
constexpr int kBarrierPRead = 11;
constexpr int kBarrierLateColumnsLanded = 12;
constexpr int kBarrierLastPStored = 13;

// P of one key block, packed as the register operand of the value product, and the factors that
// rescale the accumulator rows before it.
template <class Kernel_traits>
struct PExchange {
  static constexpr int kThreads = Kernel_traits::kWarpgroupThreads;
  static constexpr int kPWords = Kernel_traits::kPWords;
  // Chunk j (1024 bytes) holds, for thread t of warpgroup 0, the words (P[r0][c], P[r0][c+1]) and
  // (P[r1][c], P[r1][c+1]), c = 8j + 2 (lane mod 4): words 2j and 2j + 1 of the operand.
  using PStorage = cute::array_aligned<uint32_t, kPWords * kThreads, 1024>;
  // Rescale factors of rows r0 and r1, two floats per thread of warpgroup 0.
  using ScaleStorage = cute::array_aligned<float, 2 * kThreads, 1024>;

  uint2* p;
  float2* scale;

  __device__ __forceinline__ PExchange(PStorage& p_storage, ScaleStorage& scale_storage)
      : p(reinterpret_cast<uint2*>(p_storage.data())),
        scale(reinterpret_cast<float2*>(scale_storage.data())) {}

  // Warpgroup 0: stores the thread's words and factors (barrier 7 publishes them in the serial
  // schedule, barrier 9 of the next block in the overlapped one).
  __device__ __forceinline__ void store(int tidx_in_wg, const uint32_t (&p_words)[kPWords],
                                        const float (&scale_o)[2]) const {
    prim::st_shared(scale + tidx_in_wg, make_float2(scale_o[0], scale_o[1]));
    CUTE_UNROLL
    for (int j = 0; j < kPWords / 2; ++j) {
      prim::st_shared(p + kThreads * j + tidx_in_wg, make_uint2(p_words[2 * j], p_words[2 * j + 1]));
    }
  }

  // Warpgroup 0, after store(): publishes the key block's P (the serial schedule).
  __device__ __forceinline__ void arrive() const { prim::bar_arrive(kBarrierPReady, Kernel_traits::kNThreads); }

  // Warpgroup 1: waits for the key block's publication.
  __device__ __forceinline__ void wait() const { prim::bar_sync(kBarrierPReady, Kernel_traits::kNThreads); }

  // Warpgroup 1, after wait(): loads what the same thread of warpgroup 0 published.
  __device__ __forceinline__ void load(int tidx_in_wg, uint32_t (&p_words)[kPWords],
                                       float (&scale_o)[2]) const {
    const float2 f = prim::ld_shared(scale + tidx_in_wg);
    scale_o[0] = f.x;
    scale_o[1] = f.y;
    CUTE_UNROLL
    for (int j = 0; j < kPWords / 2; ++j) {
      const uint2 w = prim::ld_shared(p + kThreads * j + tidx_in_wg);
      p_words[2 * j] = w.x;
      p_words[2 * j + 1] = w.y;
    }
  }
};

// Running maxima and partial sums of rows r0 and r1 at the end of a work item, for the epilogue of
// warpgroup 1.
template <class Kernel_traits>
struct RowStatsExchange {
  static constexpr int kThreads = Kernel_traits::kWarpgroupThreads;
  // One float pair (r0, r1) per thread of warpgroup 0.
  using Storage = cute::array_aligned<float, 2 * kThreads, 1024>;

  float2* row_max;
  float2* row_sum;

  __device__ __forceinline__ RowStatsExchange(Storage& max_storage, Storage& sum_storage)
      : row_max(reinterpret_cast<float2*>(max_storage.data())),
        row_sum(reinterpret_cast<float2*>(sum_storage.data())) {}

  // Warpgroup 0: stores the thread's statistics, then arrives.
  __device__ __forceinline__ void publish(int tidx_in_wg, const float (&mx)[2], const float (&sum)[2]) const {
    prim::st_shared(row_max + tidx_in_wg, make_float2(mx[0], mx[1]));
    prim::st_shared(row_sum + tidx_in_wg, make_float2(sum[0], sum[1]));
    prim::bar_arrive(kBarrierStatsReady, Kernel_traits::kNThreads);
  }

  // Warpgroup 1: waits, then loads what the same thread of warpgroup 0 published.
  __device__ __forceinline__ void receive(int tidx_in_wg, float (&mx)[2], float (&sum)[2]) const {
    prim::bar_sync(kBarrierStatsReady, Kernel_traits::kNThreads);
    const float2 m = prim::ld_shared(row_max + tidx_in_wg);
    const float2 s = prim::ld_shared(row_sum + tidx_in_wg);
    mx[0] = m.x;
    mx[1] = m.y;
    sum[0] = s.x;
    sum[1] = s.y;
  }
};

}  // namespace dapple::mla
DAPPLE_NAMESPACE_END
