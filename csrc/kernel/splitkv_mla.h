// Layouts, shared storage and device steps of the split-KV attention kernel. The kernel bodies in
// dapple_fwd_mla_kernel.h string these steps together; everything here is single-source over the
// primitive seam.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <type_traits>

#include <cute/tensor.hpp>
#include <cute/atom/copy_traits_sm80.hpp>
#include <cute/atom/mma_traits_sm90_gmma.hpp>
#include <cutlass/numeric_types.h>

#include "dapple_fwd_mla.h"
#include "platform/build.h"
#include "primitives/barrier.h"
#include "primitives/cp_async.h"
#include "primitives/debug.h"
#include "primitives/device.h"
#include "primitives/gmma_desc.h"
#include "primitives/math.h"
#include "primitives/memory.h"
#include "primitives/stmatrix.h"
#include "primitives/warp.h"
#include "primitives/wgmma.h"

DAPPLE_NAMESPACE_BEGIN

namespace dapple {
namespace mla {

// Hardware barrier ids: 0 is the whole-block barrier; 7 publishes P and the rescale factors of a
// key block, 8 the row statistics of a work item (warpgroup 0 arrives, warpgroup 1 waits).
constexpr int kBarrierPReady = 7;
constexpr int kBarrierStatsReady = 8;

__host__ __device__ __forceinline__ constexpr int ceil_quotient(int a, int b) {
  return (a + b - 1) / b;
}

template <class Kernel_traits>
struct MlaConfig {
  using Element = typename Kernel_traits::Element;
  using index_t = typename Kernel_traits::index_t;
  static constexpr int kBlockM = Kernel_traits::kBlockM;
  static constexpr int kBlockN = Kernel_traits::kBlockN;
  static constexpr int kHeadDim = Kernel_traits::kHeadDim;
  static constexpr int kHeadDimV = Kernel_traits::kHeadDimV;
  static constexpr int kNThreads = Kernel_traits::kNThreads;
  static constexpr int kWarpgroupThreads = 128;
  // Output columns each warpgroup accumulates.
  static constexpr int kHeadDimVPerWarpgroup = kHeadDimV / 2;

  static_assert(kBlockM == 64 && kBlockN == 64, "one warpgroup MMA row tile, one 64-token page");
  static_assert(kHeadDim == 576 && kHeadDimV == 512, "latent head sizes");
  static_assert(kNThreads == 2 * kWarpgroupThreads, "one score/softmax and one loader warpgroup");
  static_assert(sizeof(Element) == 2, "16-bit element types only");

  // Query tile (kBlockM, kHeadDim) and key tiles (kBlockN, kHeadDim): K-major 128-byte-swizzled
  // 8x64 atoms, column blocks of 64 channels 8192 bytes apart.
  using SmemLayoutQ = decltype(cute::tile_to_shape(
      cute::GMMA::Layout_K_SW128_Atom<Element>{},
      cute::Shape<cute::Int<kBlockM>, cute::Int<kHeadDim>>{}));
  using SmemLayoutK = decltype(cute::tile_to_shape(
      cute::GMMA::Layout_K_SW128_Atom<Element>{},
      cute::Shape<cute::Int<kBlockN>, cute::Int<kHeadDim>>{}));
  // The same key-tile bytes seen as the value operand (kHeadDimV channels, kBlockN keys) with the
  // channels contiguous: MN-major 64x8 atoms, keys first so that 8-key groups stay 1024 bytes apart.
  using SmemLayoutVt = decltype(cute::tile_to_shape(
      cute::GMMA::Layout_MN_SW128_Atom<Element>{},
      cute::Shape<cute::Int<kHeadDimV>, cute::Int<kBlockN>>{}, cute::Step<cute::_2, cute::_1>{}));
  // Element staging tile of the output (kBlockM, kHeadDimV): the key-tile swizzle.
  using SmemLayoutO = decltype(cute::tile_to_shape(
      cute::GMMA::Layout_K_SW128_Atom<Element>{},
      cute::Shape<cute::Int<kBlockM>, cute::Int<kHeadDimV>>{}));
  // Float staging tile of a split result (kBlockM, kHeadDimV): 64-column blocks of 256-byte rows,
  // 16-byte chunks XORed with 2 * (row mod 8). Offsets in floats relative to the tile start.
  using SmemLayoutOaccum = decltype(cute::composition(
      cute::Swizzle<3, 3, 3>{},
      cute::tile_to_shape(cute::Layout<cute::Shape<cute::_8, cute::_64>, cute::Stride<cute::_64, cute::_1>>{},
                          cute::Shape<cute::Int<kBlockM>, cute::Int<kHeadDimV>>{})));

  static constexpr int kTileElems = int(cute::cosize_v<SmemLayoutK>);
  static_assert(kTileElems == kBlockN * kHeadDim && int(cute::cosize_v<SmemLayoutQ>) == kTileElems);

  // The CuTe atoms of the two products; their layouts give the register-fragment coordinates, the
  // products themselves are issued through the primitive seam.
  static constexpr bool kIsHalf = std::is_same_v<Element, cutlass::half_t>;
  static_assert(kIsHalf || std::is_same_v<Element, cutlass::bfloat16_t>);
  using MmaAtomS = std::conditional_t<
      kIsHalf,
      cute::SM90::GMMA::MMA_64x64x16_F32F16F16_SS<cute::GMMA::Major::K, cute::GMMA::Major::K>,
      cute::SM90::GMMA::MMA_64x64x16_F32BF16BF16_SS<cute::GMMA::Major::K, cute::GMMA::Major::K>>;
  using MmaAtomO = std::conditional_t<
      kIsHalf,
      cute::SM90::GMMA::MMA_64x256x16_F32F16F16_RS<cute::GMMA::Major::K, cute::GMMA::Major::MN>,
      cute::SM90::GMMA::MMA_64x256x16_F32BF16BF16_RS<cute::GMMA::Major::K, cute::GMMA::Major::MN>>;
  using TiledMmaS = decltype(cute::make_tiled_mma(MmaAtomS{}));
  using TiledMmaO = decltype(cute::make_tiled_mma(MmaAtomO{}));
  static_assert(cute::size(TiledMmaS{}) == kWarpgroupThreads && cute::size(TiledMmaO{}) == kWarpgroupThreads);

  // Copy map of warpgroup 1 for the query tile and the key blocks, and of the element output rows:
  // 16 rows x 8 threads per pass, 8 elements (16 bytes) each, so eight threads cover one 128-byte
  // row segment.
  using GmemTiledCopy = decltype(cute::make_tiled_copy(
      cute::Copy_Atom<cute::SM80_CP_ASYNC_CACHEGLOBAL<cute::uint128_t>, Element>{},
      cute::Layout<cute::Shape<cute::_16, cute::_8>, cute::Stride<cute::_8, cute::_1>>{},
      cute::Layout<cute::Shape<cute::_1, cute::_8>>{}));
  // Float output rows of a split: 8 rows x 16 threads per pass, 4 floats each.
  using GmemTiledCopyOaccum = decltype(cute::make_tiled_copy(
      cute::Copy_Atom<cute::UniversalCopy<cute::uint128_t>, float>{},
      cute::Layout<cute::Shape<cute::_8, cute::_16>, cute::Stride<cute::_16, cute::_1>>{},
      cute::Layout<cute::Shape<cute::_1, cute::_4>>{}));

  // Registers of the fragments (PTX accumulator layout of m64nNk16).
  static constexpr int kScoreRegs = kBlockM * kBlockN / kWarpgroupThreads;                   // 32
  static constexpr int kOutRegs = kBlockM * kHeadDimVPerWarpgroup / kWarpgroupThreads;         // 128
  static constexpr int kPWords = kScoreRegs / 2;                                               // 16
};

// One work item: a range of key blocks of one sequence, processed from the last block down.
struct WorkItem {
  int batch;
  int seqlen_k;
  int n_block_min;
  int n_block_max;
  int n_split_idx;
  bool is_no_split;
};

// Per-thread state of a work item: the thread's two rows of the tile (r0, r1 = r0 + 8), their
// running maxima and per-thread partial sums, and 128 output columns of the accumulator.
template <class Config>
struct RowState {
  float acc_o[Config::kOutRegs];
  float row_max[2];
  float row_sum[2];
};

__device__ __forceinline__ float quad_allreduce_max(float v) {
  v = fmaxf(v, prim::shfl_xor(v, 2));
  return fmaxf(v, prim::shfl_xor(v, 1));
}

// Natural logarithm from the base-2 approximation; tiny arguments are scaled by 2^24 first so the
// approximation stays accurate for subnormal sums.
__device__ __forceinline__ float log_from_log2(float x) {
  constexpr float kLn2 = 0.6931471824645996f;
  const float lg = x < 1.17549435e-38f ? prim::log2_approx(x * 16777216.f) - 24.f : prim::log2_approx(x);
  return lg * kLn2;
}

// ---- warpgroup 1: global-to-shared copies -----------------------------------------------------

// Copies the thread's rows of the query tile (rows past seqlen_q are left as they are).
template <class Config>
__device__ __forceinline__ void copy_query_tile(const Dapple_fwd_mla_params& params,
                                                typename Config::Element* smem_q, int batch,
                                                int m_block, int bidh, int tidx_in_wg) {
  using namespace cute;
  using Element = typename Config::Element;
  using index_t = typename Config::index_t;
  const Element* q = static_cast<const Element*>(params.q_ptr) + batch * params.q_batch_stride +
                     index_t(m_block) * Config::kBlockM * params.q_row_stride + bidh * params.q_head_stride;
  Tensor gQ = make_tensor(make_gmem_ptr(q), Shape<Int<Config::kBlockM>, Int<Config::kHeadDim>>{},
                          make_stride(params.q_row_stride, _1{}));                    // (64, 576)
  Tensor sQ = make_tensor(make_smem_ptr(smem_q), typename Config::SmemLayoutQ{});    // (64, 576)
  Tensor cQ = make_identity_tensor(Shape<Int<Config::kBlockM>, Int<Config::kHeadDim>>{});
  auto gmem_thr_copy = typename Config::GmemTiledCopy{}.get_thread_slice(tidx_in_wg);
  Tensor tQgQ = gmem_thr_copy.partition_S(gQ);  // (8, 4, 9)
  Tensor tQsQ = gmem_thr_copy.partition_D(sQ);  // (8, 4, 9)
  Tensor tQcQ = gmem_thr_copy.partition_S(cQ);  // (8, 4, 9) -> (row, channel)
  const int rows_left = params.seqlen_q - m_block * Config::kBlockM;
  // Rows one at a time: the row's nine chunks sit at constant offsets, so few address registers
  // stay live next to the 128 accumulator registers.
  CUTE_NO_UNROLL
  for (int g = 0; g < size<1>(tQgQ); ++g) {
    if (get<0>(tQcQ(0, g, 0)) < rows_left) {
      CUTE_UNROLL
      for (int j = 0; j < size<2>(tQgQ); ++j) {
        prim::cp_async_16(raw_pointer_cast(&tQsQ(0, g, j)), raw_pointer_cast(&tQgQ(0, g, j)));
      }
    }
  }
}

// Copies key block n from its page into a key buffer. Only the first processed block of a work
// item can extend past the sequence end: with Check_bounds its rows at or beyond rows_left are
// zeroed with ordinary stores, which the warpgroup MMA reads through the async proxy, hence the
// fence before the barrier that publishes them.
template <class Config, bool Check_bounds>
__device__ __forceinline__ void copy_key_block(const Dapple_fwd_mla_params& params,
                                               typename Config::Element* smem_k, int64_t page,
                                               int bidh, int rows_left, int tidx_in_wg) {
  using namespace cute;
  using Element = typename Config::Element;
  const Element* k = static_cast<const Element*>(params.k_ptr) + page * params.k_batch_stride +
                     int64_t(bidh / params.head_ratio) * params.k_head_stride;
  Tensor gK = make_tensor(make_gmem_ptr(k), Shape<Int<Config::kBlockN>, Int<Config::kHeadDim>>{},
                          make_stride(params.k_row_stride, _1{}));                    // (64, 576)
  Tensor sK = make_tensor(make_smem_ptr(smem_k), typename Config::SmemLayoutK{});    // (64, 576)
  Tensor cK = make_identity_tensor(Shape<Int<Config::kBlockN>, Int<Config::kHeadDim>>{});
  auto gmem_thr_copy = typename Config::GmemTiledCopy{}.get_thread_slice(tidx_in_wg);
  Tensor tKgK = gmem_thr_copy.partition_S(gK);  // (8, 4, 9)
  Tensor tKsK = gmem_thr_copy.partition_D(sK);  // (8, 4, 9)
  Tensor tKcK = gmem_thr_copy.partition_S(cK);  // (8, 4, 9) -> (key, channel)
  bool zeroed = false;
  CUTE_NO_UNROLL
  for (int g = 0; g < size<1>(tKgK); ++g) {
    const bool in_bounds = !Check_bounds || get<0>(tKcK(0, g, 0)) < rows_left;
    CUTE_UNROLL
    for (int j = 0; j < size<2>(tKgK); ++j) {
      if (in_bounds) {
        prim::cp_async_16(raw_pointer_cast(&tKsK(0, g, j)), raw_pointer_cast(&tKgK(0, g, j)));
      } else {
        prim::st_shared(reinterpret_cast<uint4*>(raw_pointer_cast(&tKsK(0, g, j))), make_uint4(0, 0, 0, 0));
      }
    }
    zeroed |= !in_bounds;
  }
  if (zeroed) {
    prim::fence_proxy_async_shared();
  }
}

// ---- products --------------------------------------------------------------------------------

// S = Q K^T over the 576 channels: 36 steps of 64x64x16, both operands K-major in shared memory.
template <class Config>
__device__ __forceinline__ void score_product(const typename Config::Element* smem_q,
                                              const typename Config::Element* smem_k,
                                              float (&acc_s)[Config::kScoreRegs]) {
  using namespace cute;
  using Element = typename Config::Element;
  Tensor sQ = make_tensor(make_smem_ptr(smem_q), typename Config::SmemLayoutQ{});  // (64, 576)
  Tensor sK = make_tensor(make_smem_ptr(smem_k), typename Config::SmemLayoutK{});  // (64, 576)
  constexpr uint32_t kLbo = 16;    // unused by K-major swizzled operands
  constexpr uint32_t kSbo = 1024;  // 8-row groups
  const uint64_t desc_q = prim::make_smem_desc_sw128(prim::smem_addr(raw_pointer_cast(&sQ(0, 0))), kLbo, kSbo);
  const uint64_t desc_k = prim::make_smem_desc_sw128(prim::smem_addr(raw_pointer_cast(&sK(0, 0))), kLbo, kSbo);
  prim::wgmma_fence();
  CUTE_UNROLL
  for (int s = 0; s < Config::kHeadDim / 16; ++s) {
    // Row 0 of an atom is unswizzled, so step s starts at the unswizzled offset of (0, 16 s); the
    // start-address field counts 16-byte units.
    const uint64_t step = uint64_t(sQ.layout()(0, 16 * s) * sizeof(Element) / 16);
    prim::wgmma_m64n64k16_ss<Element>(desc_q + step, desc_k + step, acc_s, s > 0);
  }
  prim::wgmma_commit();
  prim::wgmma_wait<0>();
}

// O[:, 256w .. 256w + 255] += P V over one key block: 4 steps of 64x256x16, P from registers (the
// score accumulator layout is the register-operand layout), V channels-contiguous in shared memory.
template <class Config>
__device__ __forceinline__ void value_product(const typename Config::Element* smem_k,
                                              const uint32_t (&p_words)[Config::kPWords],
                                              float (&acc_o)[Config::kOutRegs], int warp_group_idx) {
  using namespace cute;
  using Element = typename Config::Element;
  Tensor sVt = make_tensor(make_smem_ptr(smem_k), typename Config::SmemLayoutVt{});  // (512, 64)
  constexpr uint32_t kLbo = 8192;  // 64-channel atoms along N
  constexpr uint32_t kSbo = 1024;  // 8-key groups along K
  const uint64_t desc_v = prim::make_smem_desc_sw128(
      prim::smem_addr(raw_pointer_cast(&sVt(Config::kHeadDimVPerWarpgroup * warp_group_idx, 0))), kLbo, kSbo);
  prim::wgmma_fence();
  CUTE_UNROLL
  for (int k = 0; k < Config::kBlockN / 16; ++k) {
    const uint64_t step = uint64_t(sVt.layout()(0, 16 * k) * sizeof(Element) / 16);
    prim::wgmma_m64n256k16_rs<Element>(*reinterpret_cast<const uint32_t(*)[4]>(&p_words[4 * k]), desc_v + step, acc_o,
                                       true);
  }
  prim::wgmma_commit();
  prim::wgmma_wait<0>();
}

template <class Config>
__device__ __forceinline__ void rescale_o(float (&acc_o)[Config::kOutRegs], const float (&scale)[2]) {
  CUTE_UNROLL
  for (int i = 0; i < Config::kOutRegs; ++i) {
    acc_o[i] *= scale[(i >> 1) & 1];
  }
}

// ---- warpgroup 0: masking and online softmax -------------------------------------------------

// Number of processed blocks (a prefix of the descending order) that are masked. Non-causal: only
// the first, the one block that can pass the sequence end. Causal: every block that can hold a key
// hidden from some row of the tile; the tile's first row has the most positions after it. Never
// fewer than two, so the first processed blocks keep their masked softmax forms.
template <class Config, bool Is_causal>
__device__ __forceinline__ int masking_steps(const Dapple_fwd_mla_params& params, const WorkItem& item,
                                             int m_block) {
  if constexpr (!Is_causal) {
    return 1;
  } else {
    const int positions_after = (params.seqlen_q - 1 - m_block * Config::kBlockM) / params.num_heads_per_head_k;
    const int first_hidden_key = item.seqlen_k - positions_after;
    const int first_hidden_block = (first_hidden_key > 0 ? first_hidden_key : 0) / Config::kBlockN;
    const int lowest = first_hidden_block > item.n_block_min ? first_hidden_block : item.n_block_min;
    const int masked = item.n_block_max - lowest;
    return masked > 2 ? masked : 2;
  }
}

template <class Config, bool Is_causal, class ScoreCoords>
__device__ __forceinline__ void mask_scores(const Dapple_fwd_mla_params& params, const WorkItem& item,
                                            int m_block, int n_block, const ScoreCoords& tScS,
                                            float (&acc_s)[Config::kScoreRegs]) {
  using namespace cute;
  CUTE_UNROLL
  for (int i = 0; i < Config::kScoreRegs; ++i) {
    const int row = get<0>(tScS(i));
    const int col = get<1>(tScS(i));
    if constexpr (!Is_causal) {
      if (col >= item.seqlen_k - n_block * Config::kBlockN) acc_s[i] = -INFINITY;
    } else {
      const int limit = item.seqlen_k - 1 - n_block * Config::kBlockN -
                        (params.seqlen_q - 1 - (m_block * Config::kBlockM + row)) / params.num_heads_per_head_k;
      if (col > limit) acc_s[i] = -INFINITY;
    }
  }
}

enum class SoftmaxForm { kFirst, kGuarded, kPlain };

// One online-softmax step over the thread's 16 scores of each of its rows: turns acc_s into the
// probabilities and returns the factors that rescale the accumulator.
template <class Config>
__device__ __forceinline__ void softmax_step(SoftmaxForm form, float scale_log2,
                                             float (&acc_s)[Config::kScoreRegs], RowState<Config>& st,
                                             float (&scale_o)[2]) {
  CUTE_UNROLL
  for (int h = 0; h < 2; ++h) {
    // Row h holds registers 4j + 2h and 4j + 2h + 1, j ascending: the row's column order.
    float mx = form == SoftmaxForm::kFirst ? -INFINITY : st.row_max[h];
    CUTE_UNROLL
    for (int j = 0; j < Config::kScoreRegs / 4; ++j) {
      mx = fmaxf(mx, acc_s[4 * j + 2 * h]);
      mx = fmaxf(mx, acc_s[4 * j + 2 * h + 1]);
    }
    mx = quad_allreduce_max(mx);
    const float ms = mx == -INFINITY ? 0.f : mx * scale_log2;
    CUTE_UNROLL
    for (int j = 0; j < Config::kScoreRegs / 4; ++j) {
      acc_s[4 * j + 2 * h] = prim::exp2_approx(prim::fma_rn(acc_s[4 * j + 2 * h], scale_log2, -ms));
      acc_s[4 * j + 2 * h + 1] = prim::exp2_approx(prim::fma_rn(acc_s[4 * j + 2 * h + 1], scale_log2, -ms));
    }
    float f;
    float sum;
    if (form == SoftmaxForm::kFirst) {
      f = 0.f;
      sum = acc_s[2 * h];
    } else {
      const float mc = form == SoftmaxForm::kGuarded && mx == -INFINITY ? 0.f : mx;
      f = prim::exp2_approx((st.row_max[h] - mc) * scale_log2);
      sum = prim::fma_rn(f, st.row_sum[h], acc_s[2 * h]);
    }
    sum += acc_s[2 * h + 1];
    CUTE_UNROLL
    for (int j = 1; j < Config::kScoreRegs / 4; ++j) {
      sum += acc_s[4 * j + 2 * h];
      sum += acc_s[4 * j + 2 * h + 1];
    }
    st.row_max[h] = mx;
    st.row_sum[h] = sum;
    scale_o[h] = f;
  }
}

// ---- epilogue --------------------------------------------------------------------------------

// Query rows past seqlen_q are not reloaded by the next work item, so the statistics and staging
// bytes left there are read by its score product through the async proxy: order this thread's
// ordinary shared stores before that, ahead of the barriers that separate the work items.
__device__ __forceinline__ void fence_staging_for_next_item() { prim::fence_proxy_async_shared(); }

// Normalises the accumulator and writes the tile through a staging tile: the final output and LSE
// for a whole-sequence work item, or the float partial result and its LSE into the split slot.
// Threads 128-255 return after the staging tile is written; threads 0-127 do all global stores.
template <class Kernel_traits, class EpilogueStorage>
__device__ __forceinline__ void epilogue(const Dapple_fwd_mla_params& params, EpilogueStorage& smem,
                                         const WorkItem& item, int m_block, int bidh, int tidx,
                                         int warp_group_idx, RowState<MlaConfig<Kernel_traits>>& st) {
  using namespace cute;
  using Config = MlaConfig<Kernel_traits>;
  using Element = typename Config::Element;
  using index_t = typename Config::index_t;
  const int tidx_in_wg = tidx % Config::kWarpgroupThreads;

  float lse[2];
  float inv[2];
  CUTE_UNROLL
  for (int h = 0; h < 2; ++h) {
    const float s1 = st.row_sum[h] + prim::shfl_xor(st.row_sum[h], 2);
    const float partner = prim::shfl_xor(s1, 1);
    const float total = s1 + partner;
    // Ordered comparison: a zero, NaN or inf - inf total counts as no visible key.
    const bool valid = s1 < -partner || s1 > -partner;
    inv[h] = valid ? prim::rcp_rn(total) : 1.f;
    lse[h] = valid ? prim::fma_rn(st.row_max[h], params.softmax_scale, log_from_log2(total))
                   : (item.is_no_split ? INFINITY : -INFINITY);
  }
  rescale_o<Config>(st.acc_o, inv);

  typename Config::TiledMmaO tiled_mma_o;
  auto thr_mma_o = tiled_mma_o.get_thread_slice(tidx_in_wg);
  Tensor cO = make_identity_tensor(Shape<Int<Config::kBlockM>, Int<Config::kHeadDimVPerWarpgroup>>{});
  Tensor tOcO = thr_mma_o.partition_C(cO);  // ((2, 2, 32), 1, 1) -> (row, column in the warpgroup's half)
  const int col_base = warp_group_idx * Config::kHeadDimVPerWarpgroup;
  const int rows_left = params.seqlen_q - m_block * Config::kBlockM;
  const int lane = tidx % 32;
  const int row0 = get<0>(tOcO(0));

  if (!item.is_no_split) {
    const int slot = prim::ldg(params.num_splits_ptr + item.batch) + item.n_split_idx;
    Tensor sOaccum = make_tensor(make_smem_ptr(smem.smem_o_accum.data()), typename Config::SmemLayoutOaccum{});  // (64, 512)
    prim::syncthreads();
    CUTE_UNROLL
    for (int i = 0; i < Config::kOutRegs; i += 2) {
      float* dst = raw_pointer_cast(&sOaccum(get<0>(tOcO(i)), col_base + get<1>(tOcO(i))));
      prim::st_shared(reinterpret_cast<float2*>(dst), make_float2(st.acc_o[i], st.acc_o[i + 1]));
    }
    fence_staging_for_next_item();
    prim::syncthreads();
    if (warp_group_idx == 1) return;

    const index_t lse_offset = (index_t(slot) * params.num_heads + bidh) * params.seqlen_q + m_block * Config::kBlockM;
    float* lse_accum = static_cast<float*>(params.softmax_lse_accum_ptr) + lse_offset;
    if (lane % 4 == 0) {
      if (row0 < rows_left) prim::st_global(lse_accum + row0, lse[0]);
      if (row0 + 8 < rows_left) prim::st_global(lse_accum + row0 + 8, lse[1]);
    }
    float* o_accum = static_cast<float*>(params.o_accum_ptr) + lse_offset * params.d_v;
    Tensor gOaccum = make_tensor(make_gmem_ptr(o_accum), Shape<Int<Config::kBlockM>, Int<Config::kHeadDimV>>{},
                                 Stride<Int<Config::kHeadDimV>, _1>{});  // (64, 512)
    Tensor cOaccum = make_identity_tensor(Shape<Int<Config::kBlockM>, Int<Config::kHeadDimV>>{});
    auto gmem_thr_copy = typename Config::GmemTiledCopyOaccum{}.get_thread_slice(tidx);
    Tensor tOsO = gmem_thr_copy.partition_S(sOaccum);  // (4, 8, 8)
    Tensor tOgO = gmem_thr_copy.partition_D(gOaccum);  // (4, 8, 8)
    Tensor tOcOa = gmem_thr_copy.partition_D(cOaccum); // (4, 8, 8) -> (row, column)
    CUTE_UNROLL
    for (int i = 0; i < size<1>(tOgO); ++i) {
      if (get<0>(tOcOa(0, i, 0)) < rows_left) {
        CUTE_UNROLL
        for (int k = 0; k < size<2>(tOgO); ++k) {
          const uint4 v = prim::ld_shared(reinterpret_cast<const uint4*>(raw_pointer_cast(&tOsO(0, i, k))));
          prim::st_global(reinterpret_cast<uint4*>(raw_pointer_cast(&tOgO(0, i, k))), v);
        }
      }
    }
  } else {
    // Packed words (row r0 or r1, 8-column group j): word(h, j) = columns 8j + 2q, + 1 of row h.
    uint32_t words[2][Config::kOutRegs / 4];
    CUTE_UNROLL
    for (int j = 0; j < Config::kOutRegs / 4; ++j) {
      words[0][j] = prim::pack2<Element>(st.acc_o[4 * j], st.acc_o[4 * j + 1]);
      words[1][j] = prim::pack2<Element>(st.acc_o[4 * j + 2], st.acc_o[4 * j + 3]);
    }
    Tensor sO = make_tensor(make_smem_ptr(smem.smem_o.data()), typename Config::SmemLayoutO{});  // (64, 512)
    prim::syncthreads();
    // One 8x8 matrix store covers rows 16w .. 16w + 7 (or + 8 .. + 15) of an 8-column group; lane
    // 8k + r addresses row r of matrix k = (row half k mod 2, column group 2s + k / 2).
    const int warp = tidx_in_wg / 32;
    const int mat = lane / 8;
    const int mat_row = 16 * warp + 8 * (mat & 1) + lane % 8;
    CUTE_UNROLL
    for (int s = 0; s < Config::kOutRegs / 8; ++s) {
      Element* row_ptr = raw_pointer_cast(&sO(mat_row, col_base + 8 * (2 * s + (mat >> 1))));
      prim::stmatrix_x4(row_ptr, words[0][2 * s], words[1][2 * s], words[0][2 * s + 1], words[1][2 * s + 1]);
    }
    fence_staging_for_next_item();
    prim::syncthreads();
    if (warp_group_idx == 1) return;

    float* lse_out = static_cast<float*>(params.softmax_lse_ptr) +
                     (index_t(item.batch) * params.num_heads + bidh) * params.seqlen_q + m_block * Config::kBlockM;
    if (lane % 4 == 0) {
      if (row0 < rows_left) prim::st_global(lse_out + row0, lse[0]);
      if (row0 + 8 < rows_left) prim::st_global(lse_out + row0 + 8, lse[1]);
    }
    Element* o = static_cast<Element*>(params.o_ptr) + item.batch * params.o_batch_stride +
                 index_t(m_block) * Config::kBlockM * params.o_row_stride + bidh * params.o_head_stride;
    Tensor gO = make_tensor(make_gmem_ptr(o), Shape<Int<Config::kBlockM>, Int<Config::kHeadDimV>>{},
                            make_stride(params.o_row_stride, _1{}));  // (64, 512)
    Tensor cOg = make_identity_tensor(Shape<Int<Config::kBlockM>, Int<Config::kHeadDimV>>{});
    auto gmem_thr_copy = typename Config::GmemTiledCopy{}.get_thread_slice(tidx);
    Tensor tOsO = gmem_thr_copy.partition_S(sO);   // (8, 4, 8)
    Tensor tOgO = gmem_thr_copy.partition_D(gO);   // (8, 4, 8)
    Tensor tOcOg = gmem_thr_copy.partition_D(cOg); // (8, 4, 8) -> (row, column)
    CUTE_UNROLL
    for (int i = 0; i < size<1>(tOgO); ++i) {
      if (get<0>(tOcOg(0, i, 0)) < rows_left) {
        CUTE_UNROLL
        for (int k = 0; k < size<2>(tOgO); ++k) {
          const uint4 v = prim::ld_shared(reinterpret_cast<const uint4*>(raw_pointer_cast(&tOsO(0, i, k))));
          prim::st_global(reinterpret_cast<uint4*>(raw_pointer_cast(&tOgO(0, i, k))), v);
        }
      }
    }
  }
}

// ---- one work item ---------------------------------------------------------------------------

// Warpgroup 0: score product, masking, softmax, publication of P and the first half of P V per key
// block, then the statistics hand-off. Warpgroup 1: all copies, the second half of P V, then the
// hand-off. Both pass one barrier 0 per key block and the two of the epilogue.
template <class Kernel_traits, bool Is_causal, class SharedStorage>
__device__ __forceinline__ void compute_attn_splitkv_mla(const Dapple_fwd_mla_params& params,
                                                         SharedStorage& shared_storage, const WorkItem& item,
                                                         int m_block, int bidh, int tidx, int warp_group_idx) {
  using namespace cute;
  using Config = MlaConfig<Kernel_traits>;
  using Element = typename Config::Element;
  const int tidx_in_wg = tidx % Config::kWarpgroupThreads;
  auto& loop_smem = shared_storage.mainloop;
  Element* const smem_k = loop_smem.smem_k.data();
  uint2* const smem_p = reinterpret_cast<uint2*>(loop_smem.smem_p.data());
  float2* const smem_scale = reinterpret_cast<float2*>(loop_smem.smem_scale.data());

  // Work-item start.
  RowState<Config> st;
  CUTE_UNROLL
  for (int i = 0; i < Config::kOutRegs; ++i) st.acc_o[i] = 0.f;
  st.row_max[0] = st.row_max[1] = -INFINITY;
  st.row_sum[0] = st.row_sum[1] = 0.f;
  uint32_t p_words[Config::kPWords];
  float scale_o[2];

  if (warp_group_idx == 0) {
    typename Config::TiledMmaS tiled_mma_s;
    auto thr_mma_s = tiled_mma_s.get_thread_slice(tidx_in_wg);
    Tensor cS = make_identity_tensor(Shape<Int<Config::kBlockM>, Int<Config::kBlockN>>{});
    Tensor tScS = thr_mma_s.partition_C(cS);  // ((2, 2, 8), 1, 1) -> (row, key)
    const int n_masking = masking_steps<Config, Is_causal>(params, item, m_block);
    int step = 0;
    for (int n_block = item.n_block_max - 1; n_block >= item.n_block_min; --n_block, ++step) {
      prim::syncthreads();
      const Element* sK = smem_k + (n_block % 2) * Config::kTileElems;
      float acc_s[Config::kScoreRegs];
      score_product<Config>(loop_smem.smem_q.data(), sK, acc_s);
      const bool masked = step < n_masking;
      if (masked) mask_scores<Config, Is_causal>(params, item, m_block, n_block, tScS, acc_s);
      const SoftmaxForm form = step == 0 ? SoftmaxForm::kFirst : masked ? SoftmaxForm::kGuarded : SoftmaxForm::kPlain;
      softmax_step<Config>(form, params.softmax_scale_log2, acc_s, st, scale_o);
      CUTE_UNROLL
      for (int j = 0; j < Config::kPWords / 2; ++j) {
        p_words[2 * j] = prim::pack2<Element>(acc_s[4 * j], acc_s[4 * j + 1]);
        p_words[2 * j + 1] = prim::pack2<Element>(acc_s[4 * j + 2], acc_s[4 * j + 3]);
      }
      prim::st_shared(smem_scale + tidx_in_wg, make_float2(scale_o[0], scale_o[1]));
      CUTE_UNROLL
      for (int j = 0; j < Config::kPWords / 2; ++j) {
        prim::st_shared(smem_p + Config::kWarpgroupThreads * j + tidx_in_wg, make_uint2(p_words[2 * j], p_words[2 * j + 1]));
      }
      prim::bar_arrive(kBarrierPReady, Config::kNThreads);
      rescale_o<Config>(st.acc_o, scale_o);
      value_product<Config>(sK, p_words, st.acc_o, 0);
    }
    // The statistics overlay the query tile, which this warpgroup no longer reads.
    auto& epi_smem = shared_storage.epilogue;
    prim::st_shared(reinterpret_cast<float2*>(epi_smem.smem_max.data()) + tidx_in_wg, make_float2(st.row_max[0], st.row_max[1]));
    prim::st_shared(reinterpret_cast<float2*>(epi_smem.smem_sum.data()) + tidx_in_wg, make_float2(st.row_sum[0], st.row_sum[1]));
    prim::bar_arrive(kBarrierStatsReady, Config::kNThreads);
  } else {
    const int* block_table = params.block_table_ptr + item.batch * params.block_table_batch_stride;
    // An empty range reads no page-table entry and issues no copy.
    if (item.n_block_max > item.n_block_min) {
      const int n_first = item.n_block_max - 1;
      const int64_t page_first = prim::ldg(block_table + n_first);
      copy_query_tile<Config>(params, loop_smem.smem_q.data(), item.batch, m_block, bidh, tidx_in_wg);
      copy_key_block<Config, true>(params, smem_k + (n_first % 2) * Config::kTileElems, page_first, bidh,
                                   item.seqlen_k - n_first * Config::kBlockN, tidx_in_wg);
      int64_t page_next = n_first - 1 >= item.n_block_min ? prim::ldg(block_table + n_first - 1) : 0;
      prim::cp_async_commit();
      for (int n_block = n_first; n_block >= item.n_block_min; --n_block) {
        prim::cp_async_wait_all();
        prim::syncthreads();
        if (n_block - 1 >= item.n_block_min) {
          copy_key_block<Config, false>(params, smem_k + ((n_block - 1) % 2) * Config::kTileElems, page_next, bidh,
                                        Config::kBlockN, tidx_in_wg);
          prim::cp_async_commit();
        }
        prim::bar_sync(kBarrierPReady, Config::kNThreads);
        if (n_block - 2 >= item.n_block_min) page_next = prim::ldg(block_table + n_block - 2);
        const float2 f = prim::ld_shared(smem_scale + tidx_in_wg);
        scale_o[0] = f.x;
        scale_o[1] = f.y;
        CUTE_UNROLL
        for (int j = 0; j < Config::kPWords / 2; ++j) {
          const uint2 w = prim::ld_shared(smem_p + Config::kWarpgroupThreads * j + tidx_in_wg);
          p_words[2 * j] = w.x;
          p_words[2 * j + 1] = w.y;
        }
        rescale_o<Config>(st.acc_o, scale_o);
        value_product<Config>(smem_k + (n_block % 2) * Config::kTileElems, p_words, st.acc_o, 1);
      }
    }
    prim::bar_sync(kBarrierStatsReady, Config::kNThreads);
    auto& epi_smem = shared_storage.epilogue;
    const float2 mx = prim::ld_shared(reinterpret_cast<const float2*>(epi_smem.smem_max.data()) + tidx_in_wg);
    const float2 sm = prim::ld_shared(reinterpret_cast<const float2*>(epi_smem.smem_sum.data()) + tidx_in_wg);
    st.row_max[0] = mx.x;
    st.row_max[1] = mx.y;
    st.row_sum[0] = sm.x;
    st.row_sum[1] = sm.y;
  }

  epilogue<Kernel_traits>(params, shared_storage.epilogue, item, m_block, bidh, tidx, warp_group_idx, st);
}

}  // namespace mla
}  // namespace dapple

DAPPLE_NAMESPACE_END
