// Where the rows of a key block lie in the paged cache. Pages hold P = 2^k tokens, 1 <= P <= 256;
// sequence b's token t is row t % P of page block_table[b, t / P]. A key block stays 64 rows, so
// either a page holds whole blocks (P >= 64: the block's rows keep the constant offsets of one
// page) or a block spans 64 / P pages (P < 64: each row a thread copies has its own page-table
// entry; its row in the page, t % P = (block row) % P, is a constant of the thread). The key
// loaders look up a block's pages one block ahead, off the critical path of the copies.
//
// Gather mode (sparse decoding) has the shape of row pages with an index list for a page table:
// entry 64 n + k of a work item's list is the cache slot of row k of block n, row slot % P of page
// slot / P; a slot of -1 is a hole, whose row is not read. A slot outside the cache is read, and
// faults.
#pragma once

#include <cstdint>

#include <cute/tensor.hpp>

#include "common/build.h"
#include "dapple_fwd_mla.h"
#include "primitives/device.h"
#include "primitives/memory.h"

DAPPLE_NAMESPACE_BEGIN
namespace dapple::mla {

// Rows of a key block a copy covers: all, or keys 0-31 or 32-63 (the rows of one commit group of
// the value product, value_product's after_first_keys).
enum class KeyRows { kAll, kFirstHalf, kSecondHalf };

// How a key loader refills the late columns of a key buffer in the overlapped schedule
// (kernel/overlapped_attention.h), which warpgroup 1's half of P V frees.
enum class LateRefill {
  kRowHalves,  // copies as the product frees them: rows 0-31 after its first commit group, 32-63 after it
  kRegisters,  // loads into registers ahead of the product, converts and stores a row pass after it and
               // the other before barrier 12 of the next block (the FP8 loader's load_late, store_late)
};

enum class PageMode {
  kWholeBlocks,  // P >= 64
  kRows,         // P < 64
  kGather,       // index lists of slots, any P
};

inline constexpr int kHoleSlot = -1;  // an index-list entry that names no key

// The offset of a key row from the cache start, in the unit of the cache strides (elements of a
// 16-bit cache, bytes of an FP8 one): the one address rule of a (page-table entry, row in page) pair.
__device__ __forceinline__ int64_t key_row_offset(const Dapple_fwd_mla_params& params, int page, int row_in_page) {
  return int64_t(page) * params.k_batch_stride + int64_t(row_in_page) * params.k_row_stride;
}

// The page-table lookups of one key block of kBlockRows rows for a thread that copies kRows rows of
// it, block rows first_row + i * kRowStep.
template <PageMode Mode, int kBlockRows, int kRows, int kRowStep>
struct KeyBlockPages;

// Whole-block pages: block n is rows (64 n) % P .. of page block_table[64 n / P].
template <int kBlockRows, int kRows, int kRowStep>
struct KeyBlockPages<PageMode::kWholeBlocks, kBlockRows, kRows, kRowStep> {
  int64_t block;  // offset of the block's row 0; the thread's rows add their constant offsets

  template <bool Check_bounds>
  __device__ __forceinline__ static KeyBlockPages lookup(const Dapple_fwd_mla_params& params, const int* block_table,
                                                         int n_block, int, int) {
    const int token = n_block * kBlockRows;
    const int page = prim::ldg(block_table + (token >> params.log2_page_block_size));
    return {key_row_offset(params, page, token & (params.page_block_size - 1))};
  }
};

// Row pages: the page-table entry of each of the thread's rows, turned into the row's address by
// key_row_offset when its copies are issued (entries take half the registers of offsets). With
// Check_bounds, rows at or beyond rows_left (past the sequence end) read no page-table entry.
template <int kBlockRows, int kRows, int kRowStep>
struct KeyBlockPages<PageMode::kRows, kBlockRows, kRows, kRowStep> {
  static_assert(kRows * kRowStep <= kBlockRows);
  int page[kRows];

  template <bool Check_bounds>
  __device__ __forceinline__ static KeyBlockPages lookup(const Dapple_fwd_mla_params& params, const int* block_table,
                                                         int n_block, int first_row, int rows_left) {
    KeyBlockPages pages;
    CUTE_UNROLL
    for (int i = 0; i < kRows; ++i) {
      const int block_row = first_row + i * kRowStep;
      const int token = n_block * kBlockRows + block_row;
      pages.page[i] = !Check_bounds || block_row < rows_left
                          ? prim::ldg(block_table + (token >> params.log2_page_block_size))
                          : 0;
    }
    return pages;
  }

  // The offset of the thread's row i, block row `block_row` (first_row + i * kRowStep): its row in
  // the page is the token's, as 64 n is a multiple of the page size.
  __device__ __forceinline__ int64_t row_offset(const Dapple_fwd_mla_params& params, int i, int block_row) const {
    return key_row_offset(params, page_at(i), block_row & (params.page_block_size - 1));
  }

  // page[i] for an index the loop does not unroll, by selects rather than a local-memory array.
  __device__ __forceinline__ int page_at(int i) const {
    int p = page[0];
    CUTE_UNROLL
    for (int k = 1; k < kRows; ++k) p = i == k ? page[k] : p;
    return p;
  }
};

// Gather mode: the slot of each of the thread's rows, and bit i of `holes` set for a hole or (with
// Check_bounds) a row past the list, which is not read and whose slot is 0.
template <int kBlockRows, int kRows, int kRowStep>
struct KeyBlockPages<PageMode::kGather, kBlockRows, kRows, kRowStep> {
  static_assert(kRows * kRowStep <= kBlockRows && kRows <= 32);
  int slot[kRows];
  uint32_t holes;

  template <bool Check_bounds>
  __device__ __forceinline__ static KeyBlockPages lookup(const Dapple_fwd_mla_params&, const int* slots, int n_block,
                                                         int first_row, int rows_left) {
    KeyBlockPages pages;
    pages.holes = 0;
    CUTE_UNROLL
    for (int i = 0; i < kRows; ++i) {
      const int block_row = first_row + i * kRowStep;
      int slot = kHoleSlot;
      if (!Check_bounds || block_row < rows_left) slot = prim::ldg(slots + n_block * kBlockRows + block_row);
      const bool hole = slot == kHoleSlot;
      // Slot 0 stands in for a hole: a select, not a branch.
      pages.slot[i] = hole ? 0 : slot;
      pages.holes |= uint32_t(hole) << i;
    }
    return pages;
  }

  // The offset of the thread's row i, from its slot alone.
  __device__ __forceinline__ int64_t row_offset(const Dapple_fwd_mla_params& params, int i, int) const {
    const int s = slot_at(i);
    return key_row_offset(params, s >> params.log2_page_block_size, s & (params.page_block_size - 1));
  }

  // slot[i] for an index the loop does not unroll, by selects rather than a local-memory array.
  __device__ __forceinline__ int slot_at(int i) const {
    int s = slot[0];
    CUTE_UNROLL
    for (int k = 1; k < kRows; ++k) s = i == k ? slot[k] : s;
    return s;
  }
};

// Whether the lookups of Pages can name holes (gather mode).
template <class Pages>
inline constexpr bool kHasHoles = false;
template <int kBlockRows, int kRows, int kRowStep>
inline constexpr bool kHasHoles<KeyBlockPages<PageMode::kGather, kBlockRows, kRows, kRowStep>> = true;

// Whether row i of the thread's rows at `pages` is a hole (gather mode only).
template <class Pages>
__device__ __forceinline__ bool is_hole(const Pages&, int) {
  return false;
}
template <int kBlockRows, int kRows, int kRowStep>
__device__ __forceinline__ bool is_hole(const KeyBlockPages<PageMode::kGather, kBlockRows, kRows, kRowStep>& pages,
                                        int i) {
  return pages.holes >> i & 1;
}

// The page mode of a page size (a power of two from 1 to 256) in a paged call, for key blocks of
// kBlockRows rows.
template <int kBlockRows>
inline constexpr PageMode page_mode_of(int page_block_size) {
  return page_block_size >= kBlockRows ? PageMode::kWholeBlocks : PageMode::kRows;
}

}  // namespace dapple::mla
DAPPLE_NAMESPACE_END
