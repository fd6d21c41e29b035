// Device steps of the split-KV attention kernel: the work-item state, the copies of warpgroup 1,
// the two products, and the masking and online softmax of warpgroup 0. Single-source over the
// primitive seam.
#pragma once

#include <cmath>
#include <cstdint>
#include <type_traits>
#include <utility>

#include <cute/tensor.hpp>

#include "common/build.h"
#include "dapple_fwd_mla.h"
#include "kernel/config.h"
#include "kernel/fragments.h"
#include "kernel/global_tensors.h"
#include "kernel/key_pages.h"
#include "primitives/cp_async.h"
#include "primitives/device.h"
#include "primitives/gmma_desc.h"
#include "primitives/math.h"
#include "primitives/memory.h"
#include "primitives/warp.h"
#include "primitives/wgmma.h"

DAPPLE_NAMESPACE_BEGIN
namespace dapple::mla {

// One work item: a range of key blocks of one sequence, processed from the last block down.
struct WorkItem {
  int batch;
  int seqlen_k;
  int n_block_min;
  int n_block_max;
  int n_split_idx;
  bool is_no_split;
  bool poisoned;  // a key entry of the item is outside the cache: it reads no key, its rows are NaN
};

// A sequence's folded query rows: row_begin .. row_begin + rows - 1 of the folded query.
struct QueryRows {
  int row_begin;
  int rows;
};

// The folded query rows of sequence `batch`: its seqlen_q rows for one query length; with
// per-sequence query rows those of its offsets, which the work-item setup has checked. Read where
// they are used, before and after the key blocks, so that no register holds them across the
// key-block loops.
__device__ __forceinline__ QueryRows query_rows(const Dapple_fwd_mla_params& params, int batch) {
  if (params.cu_seqlens_q_ptr == nullptr) return QueryRows{0, params.seqlen_q};
  const int begin = prim::ldg(params.cu_seqlens_q_ptr + batch);
  const int end = prim::ldg(params.cu_seqlens_q_ptr + batch + 1);
  return QueryRows{begin * params.num_heads_per_head_k, (end - begin) * params.num_heads_per_head_k};
}

// Per-thread state of a work item: the thread's two rows of the tile (r0, r1 = r0 + 8), their
// running maxima and per-thread partial sums, and 128 output columns of the accumulator.
template <class Kernel_traits>
struct RowState {
  float acc_o[Kernel_traits::kOutRegs];
  float row_max[2];
  float row_sum[2];

  // The state before a work item's first key block.
  __device__ __forceinline__ void start() {
    CUTE_UNROLL
    for (int i = 0; i < Kernel_traits::kOutRegs; ++i) acc_o[i] = 0.f;
    row_max[0] = row_max[1] = -INFINITY;
    row_sum[0] = row_sum[1] = 0.f;
  }

  // The state of a work item that read no key and must give NaN rows: a NaN sum makes the
  // epilogue's output and LSE NaN, split or not.
  __device__ __forceinline__ void poison() { row_sum[0] = row_sum[1] = NAN; }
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

// Copies the thread's rows of the query tile (rows past the work item's rows are left as they are).
template <class Kernel_traits>
__device__ __forceinline__ void copy_query_tile(const Dapple_fwd_mla_params& params,
                                                typename Kernel_traits::Element* smem_q, const WorkItem& item,
                                                int m_block, int bidh, int tidx_in_wg) {
  using namespace cute;
  using Element = typename Kernel_traits::Element;
  const QueryRows q_rows = query_rows(params, item.batch);
  Tensor mQ = make_query_tensor<Element, Kernel_traits::kHeadDim>(params);                  // (batch, row, head, 576)
  Tensor gQ = local_tile(domain_offset(make_coord(q_rows.row_begin, 0), mQ(item.batch, _, bidh, _)),
                         Shape<Int<Kernel_traits::kBlockM>, Int<Kernel_traits::kHeadDim>>{},
                         make_coord(m_block, 0));                                      // (64, 576)
  Tensor sQ = make_tensor(make_smem_ptr(smem_q), typename Kernel_traits::SmemLayoutQ{});    // (64, 576)
  Tensor cQ = make_identity_tensor(Shape<Int<Kernel_traits::kBlockM>, Int<Kernel_traits::kHeadDim>>{});
  auto gmem_thr_copy = typename Kernel_traits::GmemTiledCopy{}.get_thread_slice(tidx_in_wg);
  Tensor tQgQ = gmem_thr_copy.partition_S(gQ);  // (8, 4, 9)
  Tensor tQsQ = gmem_thr_copy.partition_D(sQ);  // (8, 4, 9)
  Tensor tQcQ = gmem_thr_copy.partition_S(cQ);  // (8, 4, 9) -> (row, channel)
  const int rows_left = q_rows.rows - m_block * Kernel_traits::kBlockM;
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

// Addressing of a thread's copies of the key blocks, computed once per work item so that a block's
// copies add only constants to the block's page offsets. The copy map moves a thread by whole
// 1024-byte periods of the 128-byte swizzle between its passes and column blocks, so the swizzle of
// its first chunk holds for every chunk and for both key buffers: each chunk lies at a constant
// offset from the thread's first one in shared memory, and from the first chunk of its row in the
// page. A pass is one row of the thread, 64 / kPasses rows below the previous one.
template <class Kernel_traits, PageMode Mode, class GmemThrLayout, class SmemThrLayout>
struct KeyCopyPlan {
  using Element = typename Kernel_traits::Element;
  static_assert(cute::is_static_v<SmemThrLayout>);
  static_assert(cute::stride<1>(SmemThrLayout{}) * sizeof(Element) % 1024 == 0 &&
                cute::stride<2>(SmemThrLayout{}) * sizeof(Element) % 1024 == 0 &&
                Kernel_traits::kTileBytes % 1024 == 0, "chunk offsets must keep the swizzle phase");
  static constexpr int kPasses = int(cute::size<1>(SmemThrLayout{}));
  static constexpr int kRowStep = Kernel_traits::kBlockN / kPasses;
  using Pages = KeyBlockPages<Mode, Kernel_traits::kBlockN, kPasses, kRowStep>;

  // Whole-block pages: the thread's first chunk in the cache's row of its first pass, to which a
  // block adds its offset. Row pages: the same channels of the cache's row 0, to which each pass
  // adds its row's offset.
  const Element* head;
  GmemThrLayout gmem_layout;  // the thread's chunks relative to its first (row stride of the cache)
  int smem_offset;            // the thread's first chunk in a key buffer, swizzled, in elements
  int first_row;              // the block row of the thread's first pass

  // The thread's chunks of pass g of the block at `pages`, (8, 9): chunk elements, column blocks.
  __device__ __forceinline__ auto gmem(const Dapple_fwd_mla_params& params, const Pages& pages, int g) const {
    using namespace cute;
    if constexpr (Mode == PageMode::kWholeBlocks) {
      return make_tensor(make_gmem_ptr(head + pages.block), gmem_layout)(_, g, _);
    } else {
      return make_tensor(make_gmem_ptr(head + pages.row_offset(params, g, first_row + g * kRowStep)), gmem_layout)(_, 0, _);
    }
  }
  // The thread's chunks of a key buffer, (8, 4, 9): chunk elements, passes, column blocks.
  __device__ __forceinline__ auto smem(Element* key_buffer) const {
    return cute::make_tensor(cute::make_smem_ptr(key_buffer + smem_offset), SmemThrLayout{});
  }
};

template <class Kernel_traits, PageMode Mode>
__device__ __forceinline__ auto make_key_copy_plan(const Dapple_fwd_mla_params& params,
                                                   typename Kernel_traits::Element* key_buffer, int bidh, int tidx_in_wg) {
  using namespace cute;
  using Element = typename Kernel_traits::Element;
  const Element* k = static_cast<const Element*>(params.k_ptr) + int64_t(bidh / params.head_ratio) * params.k_head_stride;
  Tensor gK = make_tensor(make_gmem_ptr(k), Shape<Int<Kernel_traits::kBlockN>, Int<Kernel_traits::kHeadDim>>{},
                          make_stride(params.k_row_stride, _1{}));                     // (64, 576)
  Tensor sK = make_tensor(make_smem_ptr(key_buffer), typename Kernel_traits::SmemLayoutK{});  // (64, 576)
  Tensor cK = make_identity_tensor(Shape<Int<Kernel_traits::kBlockN>, Int<Kernel_traits::kHeadDim>>{});
  auto gmem_thr_copy = typename Kernel_traits::GmemTiledCopy{}.get_thread_slice(tidx_in_wg);
  Tensor tKgK = gmem_thr_copy.partition_S(gK);  // (8, 4, 9)
  Tensor tKsK = gmem_thr_copy.partition_D(sK);  // (8, 4, 9)
  Tensor tKcK = gmem_thr_copy.partition_S(cK);  // (8, 4, 9) -> (key, channel)
  const Element* head = Mode == PageMode::kWholeBlocks ? raw_pointer_cast(&tKgK(0, 0, 0)) : k + get<1>(tKcK(0, 0, 0));
  return KeyCopyPlan<Kernel_traits, Mode, remove_cvref_t<decltype(tKgK.layout())>, remove_cvref_t<decltype(tKsK.layout())>>{
      head, tKgK.layout(), int(raw_pointer_cast(&tKsK(0, 0, 0)) - key_buffer), int(get<0>(tKcK(0, 0, 0)))};
}

// Copies the key block at `pages` into a key buffer. Only the first processed block of a work
// item can extend past the sequence end: with Check_bounds its rows at or beyond rows_left are
// zeroed with ordinary stores, which the warpgroup MMA reads through the async proxy, hence the
// fence before the barrier that publishes them. The rows of holes (gather mode, where rows past
// the end are holes too) are zero-filled by their copies, which read nothing: P V must not meet
// stale bytes or a NaN there. Only the column blocks of kColumns (Kernel_traits' column masks) and
// the rows of kRows.
template <class Kernel_traits, bool Check_bounds, uint32_t kColumns, KeyRows kRows, class Plan>
__device__ __forceinline__ void copy_key_block(const Dapple_fwd_mla_params& params, const Plan& plan,
                                               typename Kernel_traits::Element* smem_k,
                                               const typename Plan::Pages& pages, int rows_left, int tidx_in_wg) {
  using namespace cute;
  Tensor tKsK = plan.smem(smem_k);         // (8, 4, 9)
  Tensor cK = make_identity_tensor(Shape<Int<Kernel_traits::kBlockN>, Int<Kernel_traits::kHeadDim>>{});
  Tensor tKcK = typename Kernel_traits::GmemTiledCopy{}.get_thread_slice(tidx_in_wg).partition_S(cK);  // -> (key, channel)
  bool zeroed = false;
  // Pass g copies rows g * kRowStep .. (g + 1) * kRowStep - 1 (one row per thread).
  constexpr int kPasses = Plan::kPasses;
  static_assert(size<1>(decltype(tKsK.layout()){}) == kPasses && kPasses % 2 == 0);
  constexpr int kFirstPass = kRows == KeyRows::kSecondHalf ? kPasses / 2 : 0;
  constexpr int kEndPass = kRows == KeyRows::kFirstHalf ? kPasses / 2 : kPasses;
  // Passes one at a time: few address registers stay live next to the 128 accumulator registers.
  // Counted from 0 in each call, so that every copy loop has a constant trip count.
  CUTE_NO_UNROLL
  for (int i = 0; i < kEndPass - kFirstPass; ++i) {
    const int g = kFirstPass + i;
    Tensor tKgK = plan.gmem(params, pages, g);  // (8, 9)
    if constexpr (kHasHoles<typename Plan::Pages>) {
      const int bytes = is_hole(pages, g) ? 0 : 16;
      CUTE_UNROLL
      for (int j = 0; j < size<2>(tKsK); ++j) {
        if (kColumns >> j & 1) {
          prim::cp_async_16_zfill(raw_pointer_cast(&tKsK(0, g, j)), raw_pointer_cast(&tKgK(0, j)), bytes);
        }
      }
      continue;
    }
    const bool in_bounds = !Check_bounds || get<0>(tKcK(0, g, 0)) < rows_left;
    CUTE_UNROLL
    for (int j = 0; j < size<2>(tKsK); ++j) {
      if (!(kColumns >> j & 1)) continue;
      if (in_bounds) {
        prim::cp_async_16(raw_pointer_cast(&tKsK(0, g, j)), raw_pointer_cast(&tKgK(0, j)));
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

// Key loader of the bf16/fp16 caches: the block's rows are the tile's rows, copied as they are.
// A key loader is warpgroup 1's policy for the key blocks of a work item: pages() looks up where a
// block's rows lie (one block ahead of its copies), issue() starts the copies of a block into a
// key buffer, by column blocks and rows, as parts of it are freed. A loader that converts its
// copies in place also has land(), which completes them before the barrier that publishes them
// (land_part in kernel/overlapped_attention.h); for this one the wait before that barrier does it.
template <class Kernel_traits, PageMode Mode>
struct ElementKeyLoader {
  static constexpr PageMode kMode = Mode;
  // issue() copies a block's rows in halves too (KeyRows).
  static constexpr LateRefill kLateRefill = LateRefill::kRowHalves;
  using Element = typename Kernel_traits::Element;
  using Plan = decltype(make_key_copy_plan<Kernel_traits, Mode>(std::declval<const Dapple_fwd_mla_params&>(), nullptr,
                                                                0, 0));
  using Pages = typename Plan::Pages;
  struct Args {};

  const Dapple_fwd_mla_params& params;
  Plan plan;
  int tidx_in_wg;

  __device__ __forceinline__ ElementKeyLoader(const Dapple_fwd_mla_params& params, const Args&, Element* key_buffer,
                                              int bidh, int tidx_in_wg)
      : params(params), plan(make_key_copy_plan<Kernel_traits, Mode>(params, key_buffer, bidh, tidx_in_wg)),
        tidx_in_wg(tidx_in_wg) {}

  template <bool Check_bounds>
  __device__ __forceinline__ Pages pages(const int* block_table, int n_block, int rows_left) const {
    return Pages::template lookup<Check_bounds>(params, block_table, n_block, plan.first_row, rows_left);
  }
  template <bool Check_bounds, uint32_t kColumns = Kernel_traits::kAllColumns, KeyRows kRows = KeyRows::kAll>
  __device__ __forceinline__ void issue(Element* smem_k, const Pages& pages, int rows_left) const {
    copy_key_block<Kernel_traits, Check_bounds, kColumns, kRows>(params, plan, smem_k, pages, rows_left, tidx_in_wg);
  }
};

// ---- products --------------------------------------------------------------------------------

// S = Q K^T over the 576 channels: 36 steps of 64x64x16, both operands K-major in shared memory:
// first the steps over the column blocks outside kLateColumns (Kernel_traits' column masks), in
// channel order, then before_late() (the overlapped schedule's wait for the late columns, which
// touches no register of the chain), then the steps over the late columns. Every schedule passes
// the same columns, so S has the same bits in all of them. while_in_flight() runs between the
// commit and the wait, as in value_product.
template <class Kernel_traits, uint32_t kLateColumns, class BeforeLate, class InFlight>
__device__ __forceinline__ void score_product(const typename Kernel_traits::Element* smem_q,
                                              const typename Kernel_traits::Element* smem_k,
                                              float (&acc_s)[Kernel_traits::kScoreRegs],
                                              const BeforeLate& before_late, const InFlight& while_in_flight) {
  using namespace cute;
  using Major = cute::SM90::GMMA::Major;
  using Element = typename Kernel_traits::Element;
  Tensor sQ = make_tensor(make_smem_ptr(smem_q), typename Kernel_traits::SmemLayoutQ{});  // (64, 576)
  Tensor sK = make_tensor(make_smem_ptr(smem_k), typename Kernel_traits::SmemLayoutK{});  // (64, 576)
  // Shared operands belong to the whole warpgroup: every thread's partition is the whole tile.
  auto thr_mma_s = typename Kernel_traits::TiledMmaS{}.get_thread_slice(0);
  Tensor tSrQ = prim::make_smem_desc_fragment<Major::K>(thr_mma_s.partition_A(sQ));  // (1, 1, 36) descriptors
  Tensor tSrK = prim::make_smem_desc_fragment<Major::K>(thr_mma_s.partition_B(sK));  // (1, 1, 36) descriptors
  constexpr int kStepsPerColumnBlock = 64 / 16;
  const auto late = [](int s) { return bool(kLateColumns >> (s / kStepsPerColumnBlock) & 1); };
  static_assert(!(kLateColumns & 1), "the first step, which starts the accumulation, is not late");
  prim::wgmma_fence();
  prim::wgmma_fence_operand(acc_s);
  CUTE_UNROLL
  for (int s = 0; s < size<2>(tSrQ); ++s) {
    if (!late(s)) prim::wgmma_m64n64k16_ss<Element>(tSrQ(0, 0, s), tSrK(0, 0, s), acc_s, s > 0);
  }
  before_late();
  CUTE_UNROLL
  for (int s = 0; s < size<2>(tSrQ); ++s) {
    if (late(s)) prim::wgmma_m64n64k16_ss<Element>(tSrQ(0, 0, s), tSrK(0, 0, s), acc_s, true);
  }
  prim::wgmma_commit();
  while_in_flight();
  prim::wgmma_wait<0>();
  prim::wgmma_fence_operand(acc_s);
}

// The default after_first_keys of value_product: none, and the product is one commit group.
struct NoHook {
  __device__ __forceinline__ void operator()() const {}
};

// O[:, 256w .. 256w + 255] += P V over one key block: 4 steps of 64x256x16, P from registers (the
// score accumulator layout is the register-operand layout), V channels-contiguous in shared memory.
// while_in_flight() runs between the commit and the wait: work that touches neither the chain's
// registers nor the columns of this key buffer the product reads overlaps it. With
// after_first_keys the steps over keys 0-31 and 32-63 are two commit groups, and
// after_first_keys() runs once the first has completed: it may overwrite those rows of the buffer
// while the second group reads the others.
template <class Kernel_traits, class InFlight, class AfterFirstKeys = NoHook>
__device__ __forceinline__ void value_product(const typename Kernel_traits::Element* smem_k,
                                              uint32_t (&p_words)[Kernel_traits::kPWords],
                                              float (&acc_o)[Kernel_traits::kOutRegs], int warp_group_idx,
                                              const InFlight& while_in_flight,
                                              const AfterFirstKeys& after_first_keys = {}) {
  constexpr bool kTwoGroups = !std::is_same_v<AfterFirstKeys, NoHook>;
  using namespace cute;
  using Major = cute::SM90::GMMA::Major;
  using Element = typename Kernel_traits::Element;
  Tensor sVt = make_tensor(make_smem_ptr(smem_k), typename Kernel_traits::SmemLayoutVt{});  // (512, 64)
  Tensor sVt_wg = local_tile(sVt, Shape<Int<Kernel_traits::kHeadDimVPerWarpgroup>, Int<Kernel_traits::kBlockN>>{},
                             make_coord(warp_group_idx, 0));  // (256, 64)
  auto thr_mma_o = typename Kernel_traits::TiledMmaO{}.get_thread_slice(0);
  Tensor tOrV = prim::make_smem_desc_fragment<Major::MN>(thr_mma_o.partition_B(sVt_wg));  // (1, 1, 4) descriptors
  Tensor tOrP = fragment(p_words, typename Kernel_traits::FragmentLayoutP{});  // ((1, 2, 2), 1, 4) words
  prim::wgmma_fence();
  prim::wgmma_fence_operand(acc_o);
  prim::wgmma_fence_operand(p_words);
  constexpr int kSteps = size<2>(decltype(tOrV.layout()){});
  static_assert(kSteps == 4, "16 keys a step");
  CUTE_UNROLL
  for (int k = 0; k < kSteps; ++k) {
    const uint32_t* a = raw_pointer_cast(tOrP(_, _, k).data());
    prim::wgmma_m64n256k16_rs<Element>(*reinterpret_cast<const uint32_t(*)[4]>(a), tOrV(0, 0, k), acc_o, true);
    if (kTwoGroups && k == kSteps / 2 - 1) prim::wgmma_commit();
  }
  prim::wgmma_commit();
  while_in_flight();
  if constexpr (kTwoGroups) {
    prim::wgmma_wait<1>();
    after_first_keys();
  }
  prim::wgmma_wait<0>();
  prim::wgmma_fence_operand(acc_o);
  prim::wgmma_fence_operand(p_words);
}

// Row h of the output accumulator times scale[h].
template <class Kernel_traits>
__device__ __forceinline__ void rescale_o(float (&acc_o)[Kernel_traits::kOutRegs], const float (&scale)[2]) {
  using namespace cute;
  Tensor rows = rowcol_view(fragment(acc_o, typename Kernel_traits::FragmentLayoutO{}));  // (2, 128)
  static_assert(size<0>(decltype(rows.layout()){}) == 2);
  CUTE_UNROLL
  for (int h = 0; h < size<0>(rows); ++h) {
    CUTE_UNROLL
    for (int c = 0; c < size<1>(rows); ++c) rows(h, c) *= scale[h];
  }
}

// The rescale before a key block's P V, skipped by the whole warp when none of its rows changed
// maximum (every factor the warp holds is exactly 1). x * 1.0f is x bit for bit for every float
// but a NaN (signed zeros, infinities, and subnormals, as nothing here flushes them), and a NaN
// stays a NaN: the hardware's multiply would only give it the canonical payload, which the
// epilogue's normalising multiply gives it anyway.
template <class Kernel_traits>
__device__ __forceinline__ void rescale_o_if_changed(float (&acc_o)[Kernel_traits::kOutRegs], const float (&scale)[2]) {
  if (!prim::vote_all(scale[0] == 1.f && scale[1] == 1.f)) rescale_o<Kernel_traits>(acc_o, scale);
}

// ---- warpgroup 0: masking and online softmax -------------------------------------------------

// Number of processed blocks (a prefix of the descending order) that are masked. Non-causal: only
// the first, the one block that can pass the sequence end. Causal: every block that can hold a key
// hidden from some row of the tile; the tile's first row has the most positions after it. Never
// fewer than two, so the first processed blocks keep their masked softmax forms.
template <class Kernel_traits, bool Is_causal>
__device__ __forceinline__ int masking_steps(const Dapple_fwd_mla_params& params, const WorkItem& item,
                                             int m_block) {
  if constexpr (!Is_causal) {
    return 1;
  } else {
    const int rows = query_rows(params, item.batch).rows;
    const int positions_after = (rows - 1 - m_block * Kernel_traits::kBlockM) / params.num_heads_per_head_k;
    const int first_hidden_key = item.seqlen_k - positions_after;
    const int first_hidden_block = (first_hidden_key > 0 ? first_hidden_key : 0) / Kernel_traits::kBlockN;
    const int lowest = first_hidden_block > item.n_block_min ? first_hidden_block : item.n_block_min;
    const int masked = item.n_block_max - lowest;
    return masked > 2 ? masked : 2;
  }
}

// Warpgroup 0 in gather mode: bit k set when key k of block n_block is a hole or past the keys.
// Lane l reads entries l and l + 32 of the block's index list; the warp ORs its bits together.
template <class Kernel_traits>
__device__ __forceinline__ uint64_t hole_mask(const int* slots, int n_block, int seqlen_k, int lane) {
  static_assert(Kernel_traits::kBlockN == 64);
  const int base = n_block * Kernel_traits::kBlockN;
  // Entries past the keys are not read; the loads are predicated, not branched around.
  int first = kHoleSlot;
  int second = kHoleSlot;
  if (base + lane < seqlen_k) first = prim::ldg(slots + base + lane);
  if (base + 32 + lane < seqlen_k) second = prim::ldg(slots + base + 32 + lane);
  uint32_t lo = first == kHoleSlot ? 1u << lane : 0u;
  uint32_t hi = second == kHoleSlot ? 1u << lane : 0u;
  CUTE_UNROLL
  for (int offset = 16; offset >= 1; offset /= 2) {
    lo |= prim::shfl_xor(lo, offset);
    hi |= prim::shfl_xor(hi, offset);
  }
  return uint64_t(hi) << 32 | lo;
}

// The key bound of the masks, one register across the key blocks. Non-causal: the sequence's
// keys. Causal: the keys before the sequence's first query position (seqlen_k minus its s
// positions), which folded row r (position r / g) sees up to and including key bound + r / g.
template <bool Is_causal>
__device__ __forceinline__ int mask_key_bound(const Dapple_fwd_mla_params& params, const WorkItem& item) {
  if constexpr (!Is_causal) {
    return item.seqlen_k;
  } else {
    return item.seqlen_k - query_rows(params, item.batch).rows / params.num_heads_per_head_k;
  }
}

// Scores of keys a row does not see to -inf: at or past key_bound (mask_key_bound), after the
// row's position (causal), or in gather mode the keys of `holes` (hole_mask), which covers the end too.
template <class Kernel_traits, bool Is_causal, bool Is_gather, class ScoreCoords>
__device__ __forceinline__ void mask_scores(const Dapple_fwd_mla_params& params, int key_bound, int m_block,
                                            int n_block, const ScoreCoords& tScS,
                                            float (&acc_s)[Kernel_traits::kScoreRegs], uint64_t holes) {
  using namespace cute;
  static_assert(!(Is_causal && Is_gather), "an index list is its own mask");
  Tensor tSrS = fragment(acc_s, typename Kernel_traits::FragmentLayoutS{});  // ((2, 2, 8), 1, 1)
  // The holes from the thread's first column on: the other columns are constant shifts of it.
  [[maybe_unused]] const int first_col = get<1>(tScS(0));
  [[maybe_unused]] const uint64_t own_holes = holes >> first_col;
  CUTE_UNROLL
  for (int i = 0; i < size(tSrS); ++i) {
    const int row = get<0>(tScS(i));
    const int col = get<1>(tScS(i));
    if constexpr (Is_gather) {
      if (own_holes >> (col - first_col) & 1) tSrS(i) = -INFINITY;
    } else if constexpr (!Is_causal) {
      if (col >= key_bound - n_block * Kernel_traits::kBlockN) tSrS(i) = -INFINITY;
    } else {
      const int limit = key_bound - n_block * Kernel_traits::kBlockN +
                        (m_block * Kernel_traits::kBlockM + row) / params.num_heads_per_head_k;
      if (col > limit) tSrS(i) = -INFINITY;
    }
  }
}

enum class SoftmaxForm { kFirst, kGuarded, kPlain };

// v[0] = v[0] op v[1] op ... op v[2 width - 1] as a balanced tree, log2 levels deep rather than a
// chain: the row reductions are the softmax's longest dependences. Each level a template of its
// own, so every index is a constant and v stays in registers.
template <int kWidth, int N, class Op>
__device__ __forceinline__ void tree_fold(float (&v)[N], Op op) {
  static_assert(2 * kWidth <= N);
  CUTE_UNROLL
  for (int c = 0; c < kWidth; ++c) v[c] = op(v[c], v[c + kWidth]);
  if constexpr (kWidth > 1) tree_fold<kWidth / 2>(v, op);
}

// The values of row h of a (rows, n) register view, n a power of two, reduced by op as a tree.
template <class Rows, class Op>
__device__ __forceinline__ float tree_reduce(const Rows& rows, int h, Op op) {
  using namespace cute;
  constexpr int n = size<1>(decltype(rows.layout()){});
  static_assert(n >= 2 && (n & (n - 1)) == 0, "a power of two of values per row");
  float v[n];
  CUTE_UNROLL
  for (int c = 0; c < n; ++c) v[c] = rows(h, c);
  tree_fold<n / 2>(v, op);
  return v[0];
}

// One online-softmax step over the thread's 16 scores of each of its rows: turns acc_s into the
// probabilities, rescales the accumulator and returns its factors. Each phase runs for both rows
// before the next, so the two rows' dependent chains overlap.
// - The rescale depends on the maxima alone: the warp skips it when none of its rows changed
//   maximum (then every factor is exactly 1, or 0 for a row without a key so far, whose
//   accumulator is zero), and it sits ahead of the exponentials on each side of that branch, so
//   its multiplies issue between them, on another pipe, rather than after them.
// - The exponentials flush subnormal results: a probability is at most 1 and the row's largest is
//   1, so a term below 2^-126 is lost in the row's sum and would add less than 2^-126 of its value
//   row to the output.
// after_exponentials() runs on each side of the branch too, with the probabilities and the factors
// final: work on them there is scheduled among the exponentials.
template <class Kernel_traits, class AfterExponentials>
__device__ __forceinline__ void softmax_step(SoftmaxForm form, float scale_log2,
                                             float (&acc_s)[Kernel_traits::kScoreRegs], RowState<Kernel_traits>& st,
                                             float (&scale_o)[2], const AfterExponentials& after_exponentials) {
  using namespace cute;
  Tensor scores = rowcol_view(fragment(acc_s, typename Kernel_traits::FragmentLayoutS{}));  // (2, 16): rows r0, r1
  constexpr int kRows = size<0>(decltype(scores.layout()){});
  const auto max_of = [](float a, float b) { return fmaxf(a, b); };
  const auto sum_of = [](float a, float b) { return a + b; };
  float mx[kRows];
  CUTE_UNROLL
  for (int h = 0; h < kRows; ++h) {
    mx[h] = tree_reduce(scores, h, max_of);
    if (form != SoftmaxForm::kFirst) mx[h] = fmaxf(mx[h], st.row_max[h]);
  }
  CUTE_UNROLL
  for (int h = 0; h < kRows; ++h) mx[h] = quad_allreduce_max(mx[h]);
  static_assert(kRows == 2);
  const bool changed = !prim::vote_all(mx[0] == st.row_max[0] && mx[1] == st.row_max[1]);
  CUTE_UNROLL
  for (int h = 0; h < kRows; ++h) {
    if (form == SoftmaxForm::kFirst) {
      scale_o[h] = 0.f;
    } else {
      const float mc = form == SoftmaxForm::kGuarded && mx[h] == -INFINITY ? 0.f : mx[h];
      scale_o[h] = prim::exp2_approx_ftz((st.row_max[h] - mc) * scale_log2);
    }
  }
  const auto exponentiate = [&] {
    CUTE_UNROLL
    for (int h = 0; h < kRows; ++h) {
      const float ms = mx[h] == -INFINITY ? 0.f : mx[h] * scale_log2;
      CUTE_UNROLL
      for (int c = 0; c < size<1>(scores); ++c) {
        scores(h, c) = prim::exp2_approx_ftz(prim::fma_rn(scores(h, c), scale_log2, -ms));
      }
    }
  };
  if (changed) {
    rescale_o<Kernel_traits>(st.acc_o, scale_o);
    exponentiate();
    after_exponentials();
  } else {
    exponentiate();
    after_exponentials();
  }
  CUTE_UNROLL
  for (int h = 0; h < kRows; ++h) {
    const float block_sum = tree_reduce(scores, h, sum_of);
    st.row_sum[h] = form == SoftmaxForm::kFirst ? block_sum : prim::fma_rn(scale_o[h], st.row_sum[h], block_sum);
    st.row_max[h] = mx[h];
  }
}

// The probabilities as the register operand of the value product: each word packs a pair of
// consecutive accumulator registers, rounded to the element type.
template <class Kernel_traits>
__device__ __forceinline__ void pack_p(const float (&acc_s)[Kernel_traits::kScoreRegs],
                                       uint32_t (&p_words)[Kernel_traits::kPWords]) {
  using namespace cute;
  using Element = typename Kernel_traits::Element;
  Tensor pairs = pair_view(fragment(acc_s, typename Kernel_traits::FragmentLayoutS{}));  // (2, 16)
  Tensor tOrP = fragment(p_words, typename Kernel_traits::FragmentLayoutP{});           // ((1, 2, 2), 1, 4) words
  CUTE_UNROLL
  for (int w = 0; w < size(tOrP); ++w) tOrP(w) = prim::pack2<Element>(pairs(0, w), pairs(1, w));
}

// Warpgroup 0's steps of a work item between a block's score product and the publication of its
// P: the masks of the blocks that need one, the online softmax, the rescale of its accumulator
// half, P packed as the value product's operand and store_p(p_words, scale_o), which stores it
// for warpgroup 1 among the exponentials (the P exchange must be free by then).
template <class Kernel_traits, bool Is_causal, bool Is_gather>
struct ScoresToP {
  using CoordTensor = decltype(typename Kernel_traits::TiledMmaS{}.get_thread_slice(0).partition_C(
      cute::make_identity_tensor(cute::Shape<cute::Int<Kernel_traits::kBlockM>, cute::Int<Kernel_traits::kBlockN>>{})));
  CoordTensor tScS;  // ((2, 2, 8), 1, 1) -> (row, key)
  int n_masking;
  int key_bound;

  __device__ __forceinline__ ScoresToP(const Dapple_fwd_mla_params& params, const WorkItem& item, int m_block,
                                       int tidx_in_wg)
      : tScS(typename Kernel_traits::TiledMmaS{}.get_thread_slice(tidx_in_wg).partition_C(
            cute::make_identity_tensor(cute::Shape<cute::Int<Kernel_traits::kBlockM>, cute::Int<Kernel_traits::kBlockN>>{}))),
        n_masking(masking_steps<Kernel_traits, Is_causal>(params, item, m_block)),
        key_bound(mask_key_bound<Is_causal>(params, item)) {}

  // Block n_block, the step-th of the work item; `holes` its hole mask in gather mode.
  template <class StoreP>
  __device__ __forceinline__ void operator()(const Dapple_fwd_mla_params& params, int m_block, int n_block, int step,
                                             uint64_t holes, float (&acc_s)[Kernel_traits::kScoreRegs],
                                             RowState<Kernel_traits>& st, float (&scale_o)[2],
                                             uint32_t (&p_words)[Kernel_traits::kPWords], const StoreP& store_p) const {
    // Any gathered block can hold holes, up to a whole block of them.
    const bool masked = Is_gather || step < n_masking;
    if (masked) {
      mask_scores<Kernel_traits, Is_causal, Is_gather>(params, key_bound, m_block, n_block, tScS, acc_s, holes);
    }
    const SoftmaxForm form = step == 0 ? SoftmaxForm::kFirst : masked ? SoftmaxForm::kGuarded : SoftmaxForm::kPlain;
    softmax_step<Kernel_traits>(form, params.softmax_scale_log2, acc_s, st, scale_o, [&] {
      pack_p<Kernel_traits>(acc_s, p_words);
      store_p(p_words, scale_o);
    });
  }
};

// Warpgroup 1 at a work item's start: the query tile and the first processed block (the last, the
// one that can pass the sequence end) into its key buffer, the query tile in the first of the
// loader's commit groups; returns the pages of the block after it, looked up one block ahead of
// its copies.
template <class Kernel_traits, class KeyLoader, class MainLoopStorage>
__device__ __forceinline__ typename KeyLoader::Pages start_key_copies(const Dapple_fwd_mla_params& params,
                                                                      KeyLoader& loader, MainLoopStorage& loop_smem,
                                                                      const int* block_table, const WorkItem& item,
                                                                      int m_block, int bidh, int tidx_in_wg) {
  const int n_first = item.n_block_max - 1;
  const int rows_first = item.seqlen_k - n_first * Kernel_traits::kBlockN;
  const typename KeyLoader::Pages pages_first = loader.template pages<true>(block_table, n_first, rows_first);
  copy_query_tile<Kernel_traits>(params, loop_smem.smem_q.data(), item, m_block, bidh, tidx_in_wg);
  loader.template issue<true>(loop_smem.key_buffer(n_first), pages_first, rows_first);
  typename KeyLoader::Pages pages_next{};
  if (n_first - 1 >= item.n_block_min) {
    pages_next = loader.template pages<false>(block_table, n_first - 1, Kernel_traits::kBlockN);
  }
  prim::cp_async_commit();
  return pages_next;
}

}  // namespace dapple::mla
DAPPLE_NAMESPACE_END
