// Key loader of the FP8 caches: warpgroup 1 copies a page's e4m3 codes into the key buffer that
// will hold the block's bf16 tile and dequantises them there, in place, so the FP8 path needs no
// shared memory beyond the bf16 path's and the products read the tile unchanged.
//
// A unit is 16 channels of one key row: 16 codes (16 bytes) in, 16 bf16 values out, the logical
// 16-byte chunks 2u and 2u + 1 of a 128-byte line of the tile. Under the 128-byte swizzle these
// two sit in one aligned pair of physical chunks, and the codes are staged in the first of them:
// a unit is read, converted and stored by one thread, in its own 32 bytes, with no barrier between
// its copy (visible to the issuing thread after its own wait), its conversion and its stores.
//
// Thread t of warpgroup 1 owns pair u = t % 4 of the rows r = t / 4 and r + 32 in every column
// block: 16 latent units, and the rotary channels of its two rows in column block 8 (four bf16
// chunks copied as they are, or two units of codes). Rows 32 apart and column blocks differ by
// whole 1024-byte periods of the swizzle, so every chunk of a thread lies at a constant offset
// from its first one. With row pages (P < 64) the two rows of a pass lie in pages of their own:
// each row's codes start at its page offset plus the thread's constant bytes within the row.
//
// A block's copies stream in commit groups, in issue order, in parts of its column blocks (the
// overlapped schedule frees and refills a key buffer in two parts): per pass, the column-block
// pairs of the part's group scales, then the rotary chunks if the part holds them. The
// dequantisation of a part waits for each of its groups in turn and converts it while the later
// ones arrive, before the barrier that publishes the part.
//
// The late part (the column blocks of warpgroup 1's half of the values) is staged in registers
// instead: its codes are loaded while its columns still hold the previous block's values, and
// converted and stored from there once they are free, a row pass at a time (store_late). It moves
// 32 bytes per unit through shared memory rather than 64, and its loads need no free columns.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>
#include <type_traits>
#include <utility>

#include <cute/tensor.hpp>

#include "common/build.h"
#include "dapple_fwd_mla.h"
#include "kernel/config.h"
#include "kernel/key_pages.h"
#include "primitives/convert.h"
#include "primitives/cp_async.h"
#include "primitives/memory.h"
#include "primitives/warp.h"

DAPPLE_NAMESPACE_BEGIN
namespace dapple::mla {

template <class Kernel_traits, class Format, PageMode Mode>
struct Fp8KeyLoader {
  static constexpr PageMode kMode = Mode;
  static constexpr LateRefill kLateRefill = LateRefill::kRegisters;
  using Element = typename Kernel_traits::Element;
  static_assert(std::is_same_v<Element, cutlass::bfloat16_t>, "FP8 caches dequantise to bf16 tiles");
  static_assert(Kernel_traits::kBlockN == 64 && Kernel_traits::kHeadDim == 576 && Kernel_traits::kHeadDimV == 512);
  static constexpr int kPasses = 2;                         // rows r and r + 32
  static constexpr int kLatentBlocks = Kernel_traits::kHeadDimV / 64;  // column blocks of codes with a group scale
  static constexpr int kRowsPerPass = Kernel_traits::kBlockN / kPasses;
  // Tile offsets, in elements, between the thread's passes and column blocks.
  static constexpr int kPassElems = kRowsPerPass * 64;
  static constexpr int kColumnElems = Kernel_traits::kBlockN * 64;
  static constexpr int kThreads = Kernel_traits::kWarpgroupThreads;
  static_assert(kThreads == kRowsPerPass * 4, "four units of a line per row and thread group");
  using Pages = KeyBlockPages<Mode, Kernel_traits::kBlockN, kPasses, kRowsPerPass>;
  static_assert(kRowsPerPass % (Kernel_traits::kBlockN / 2) == 0, "row pages of at most 32 rows divide a pass");
  // Group scale j covers column blocks 2j and 2j + 1; the rotary block follows the latent ones.
  static constexpr int kScaleGroups = kLatentBlocks / 2;
  static constexpr int kRopeBlock = kLatentBlocks;
  // A part of the column blocks holds a scale group's two blocks or neither.
  static constexpr bool whole_scale_groups(uint32_t columns) {
    for (int j = 0; j < kScaleGroups; ++j) {
      if ((columns >> 2 * j & 1) != (columns >> (2 * j + 1) & 1)) return false;
    }
    return true;
  }
  static constexpr int scale_groups_in(uint32_t columns) {
    int n = 0;
    for (int j = 0; j < kScaleGroups; ++j) n += columns >> 2 * j & 1;
    return n;
  }
  static constexpr bool has_rope(uint32_t columns) { return columns >> kRopeBlock & 1; }
  template <uint32_t kColumns>
  static constexpr int kGroupsPerPass = scale_groups_in(kColumns) + has_rope(kColumns);
  // The late part's column blocks (Kernel_traits' column mask), whose codes go through registers.
  static constexpr uint32_t kLateColumns = Kernel_traits::kValueColumnsOfWarpgroup1;
  static constexpr int kLateBlocks = std::popcount(kLateColumns);
  static constexpr int kFirstLateBlock = std::countr_zero(kLateColumns);
  static_assert(kLateColumns == ((1u << kLateBlocks) - 1) << kFirstLateBlock, "one run of column blocks");
  static_assert(whole_scale_groups(kLateColumns) && !has_rope(kLateColumns));
  // Commit groups of a part's copies, the caller's closing commit included (issue()); the late
  // part has none.
  template <uint32_t kColumns>
  static constexpr int kCommitGroups = kColumns == kLateColumns ? 0 : kPasses * kGroupsPerPass<kColumns>;
  // Group k of a pass of part kColumns: its scale group, or kScaleGroups for the rotary chunks,
  // whose group comes last and leaves the least to convert after it lands.
  template <uint32_t kColumns>
  static constexpr int scale_group_of(int k) {
    for (int j = 0; j < kScaleGroups; ++j) {
      if (kColumns >> 2 * j & 1 && k-- == 0) return j;
    }
    return kScaleGroups;
  }
  // The packed format's scales of a block are loaded with its copies, into the set of each part
  // they cover: the late part's are still converted after the next block's early copies started.
  static constexpr int scale_set(int j) { return kLateColumns >> 2 * j & 1; }

  struct Args {
    const float* k_scale_ptr;  // the per-tensor scale; unused by the packed format
  };
  // The scales' byte offset in a packed row (the per-tensor format has none).
  static constexpr int kScaleOffset = [] {
    if constexpr (Format::kPerTensorScale) return 0;
    else return Format::kScaleOffset;
  }();

  const Dapple_fwd_mla_params& params;
  // The thread's codes of column block 0 in row r of the cache (whole-block pages), or in row
  // r % P (row pages: rows r and r + 32 have that row in their own pages, P dividing 32), or in
  // row 0 (gather mode, where each row adds its slot's offset).
  const uint8_t* codes;
  int64_t pass_stride;   // bytes from row r to row r + 32 (whole-block pages)
  int first_row;         // r
  int lo;                // the thread's first chunk in a key buffer (elements, swizzled): codes, then channels 0-7
  int hi;                // its partner: channels 8-15
  int rope_offset;       // packed: bytes from the codes of column block 0 to the unit's rotary channels
  int scale_offset;      // packed: bytes from there to scale u of the row
  int quad_lane;         // the first lane of the four that share the thread's rows
  float k_scale;
  float row_scales[2][kPasses];  // packed: scale u of rows r and r + 32, early and late part (scale_set)
  uint4 late_codes[kPasses][kLateBlocks];  // the unit's codes of the late column blocks, rows r and r + 32

  __device__ __forceinline__ Fp8KeyLoader(const Dapple_fwd_mla_params& params, const Args& args, Element* key_buffer,
                                          int bidh, int tidx_in_wg)
      : params(params),
        codes(static_cast<const uint8_t*>(params.k_ptr) + int64_t(bidh / params.head_ratio) * params.k_head_stride +
              key_row_offset(params, 0, Mode == PageMode::kWholeBlocks ? tidx_in_wg / 4
                                        : Mode == PageMode::kRows   ? tidx_in_wg / 4 & (params.page_block_size - 1)
                                                                    : 0) +
              16 * (tidx_in_wg % 4)),
        pass_stride(int64_t(kRowsPerPass) * params.k_row_stride),
        first_row(tidx_in_wg / 4),
        lo(chunk_offset(key_buffer, tidx_in_wg / 4, 16 * (tidx_in_wg % 4))),
        hi(chunk_offset(key_buffer, tidx_in_wg / 4, 16 * (tidx_in_wg % 4) + 8)),
        // The codes pointer is 16u bytes into the row; the unit's rotary bf16 channels 16u ..
        // 16u + 15 are bytes 32u .. 32u + 31 of the rotary part, its scale bytes 4u of the scales.
        rope_offset(Format::kRopeOffset + 16 * (tidx_in_wg % 4)),
        scale_offset(kScaleOffset - 12 * (tidx_in_wg % 4)),
        quad_lane(tidx_in_wg % 32 & ~3),
        k_scale(Format::kPerTensorScale ? per_tensor_scale(args.k_scale_ptr, tidx_in_wg) : 1.f),
        row_scales{{0.f, 0.f}, {0.f, 0.f}} {}

  __device__ __forceinline__ static int chunk_offset(Element* key_buffer, int row, int column) {
    auto sK = cute::make_tensor(cute::make_smem_ptr(key_buffer), typename Kernel_traits::SmemLayoutK{});  // (64, 576)
    return int(cute::raw_pointer_cast(&sK(row, column)) - key_buffer);
  }

  // One load per warp, broadcast to its lanes.
  __device__ __forceinline__ static float per_tensor_scale(const float* k_scale_ptr, int tidx_in_wg) {
    const float s = tidx_in_wg % 32 == 0 ? prim::ldg(k_scale_ptr) : 0.f;
    return prim::shfl(s, 0);
  }

  // Where the thread's rows of key block n_block lie.
  template <bool Check_bounds>
  __device__ __forceinline__ Pages pages(const int* block_table, int n_block, int rows_left) const {
    return Pages::template lookup<Check_bounds>(params, block_table, n_block, first_row, rows_left);
  }

  // Starts the copies of the column blocks kColumns of the key block at `pages` into smem_k, in
  // kCommitGroups<kColumns> commit groups in issue order: issue() commits all but the last, which
  // the caller's commit closes (with any copies it issued before, such as the query tile's, in the
  // first). With Check_bounds, rows at or beyond rows_left are not read: their chunks of the tile
  // are zeroed with ordinary stores, fenced by land(), and their groups are empty. In gather mode,
  // where such rows are holes too, a hole's copies read nothing and zero-fill its codes, which
  // land() decodes to zeros. The late part alone goes through registers (load_late).
  template <bool Check_bounds, uint32_t kColumns = Kernel_traits::kAllColumns>
  __device__ __forceinline__ void issue(Element* smem_k, const Pages& pages, int rows_left) {
    static_assert(whole_scale_groups(kColumns) && kColumns != kLateColumns);
    constexpr int kPerPass = kGroupsPerPass<kColumns>;
    CUTE_UNROLL
    for (int pass = 0; pass < kPasses; ++pass) {
      const uint8_t* src = row_codes(pages, pass);
      Element* line = smem_k + pass * kPassElems;
      const bool beyond = !kHasHoles<Pages> && Check_bounds && first_row + pass * kRowsPerPass >= rows_left;
      if (beyond) {
        CUTE_UNROLL
        for (int c = 0; c <= kRopeBlock; ++c) {
          if (!(kColumns >> c & 1)) continue;
          prim::st_shared(reinterpret_cast<uint4*>(line + c * kColumnElems + lo), make_uint4(0, 0, 0, 0));
          prim::st_shared(reinterpret_cast<uint4*>(line + c * kColumnElems + hi), make_uint4(0, 0, 0, 0));
        }
      }
      const bool hole = is_hole(pages, pass);
      const auto copy = [hole](Element* dst, const uint8_t* from) {
        if constexpr (kHasHoles<Pages>) prim::cp_async_16_zfill(dst, from, hole ? 0 : 16);
        else prim::cp_async_16(dst, from);
      };
      CUTE_UNROLL
      for (int k = 0; k < kPerPass; ++k) {
        const int j = scale_group_of<kColumns>(k);
        if (!beyond && j < kScaleGroups) {
          copy(line + 2 * j * kColumnElems + lo, src + 128 * j);
          copy(line + (2 * j + 1) * kColumnElems + lo, src + 128 * j + 64);
        } else if (!beyond) {
          Element* rope = line + kRopeBlock * kColumnElems;
          if constexpr (Format::kPerTensorScale) {
            copy(rope + lo, src + Format::kRopeOffset);
          } else {
            copy(rope + lo, src + rope_offset);
            copy(rope + hi, src + rope_offset + 16);
          }
        }
        if (pass * kPerPass + k + 1 < kCommitGroups<kColumns>) prim::cp_async_commit();
      }
      // A hole keeps the scale of the row before it (its codes are zeros): no read, no branch.
      if constexpr (!Format::kPerTensorScale && scale_groups_in(kColumns) > 0) {
        if (!beyond && !hole) {
          const float s = prim::ldg(reinterpret_cast<const float*>(src + scale_offset));
          if constexpr (bool(kColumns & ~kLateColumns & ((1u << kLatentBlocks) - 1))) row_scales[0][pass] = s;
          if constexpr (bool(kColumns & kLateColumns)) row_scales[1][pass] = s;
        }
      }
    }
  }

  // The thread's codes of column block 0 in its row of pass `pass` of the block at `pages`.
  __device__ __forceinline__ const uint8_t* row_codes(const Pages& pages, int pass) const {
    if constexpr (Mode == PageMode::kWholeBlocks) return codes + pages.block + pass * pass_stride;
    else if constexpr (Mode == PageMode::kRows) return codes + key_row_offset(params, pages.page[pass], 0);
    else return codes + pages.row_offset(params, pass, first_row + pass * kRowsPerPass);
  }

  // Loads the late part's codes of the block at `pages` (and the packed format's scales) into
  // registers, for store_late: a hole's codes are zeros, read from nowhere, as in issue(). The
  // late part is never a first block's, so has no bounds.
  __device__ __forceinline__ void load_late(const Pages& pages) {
    CUTE_UNROLL
    for (int pass = 0; pass < kPasses; ++pass) {
      const uint8_t* src = row_codes(pages, pass);
      const bool hole = is_hole(pages, pass);
      CUTE_UNROLL
      for (int b = 0; b < kLateBlocks; ++b) {
        const int c = kFirstLateBlock + b;
        uint4 unit = make_uint4(0, 0, 0, 0);
        if (!hole) unit = prim::ldg(reinterpret_cast<const uint4*>(src + 128 * (c / 2) + 64 * (c % 2)));
        late_codes[pass][b] = unit;
      }
      if constexpr (!Format::kPerTensorScale) {
        if (!hole) row_scales[1][pass] = prim::ldg(reinterpret_cast<const float*>(src + scale_offset));
      }
    }
  }

  // Converts the late part's codes in registers of the rows kRows (a pass each half) into the bf16
  // tile at smem_k, whose late columns those rows must have free. The second half fences the
  // stores of both for the warpgroup MMAs that read them after the barrier that publishes them.
  template <KeyRows kRows>
  __device__ __forceinline__ void store_late(Element* smem_k) const {
    constexpr int kFirstPass = kRows == KeyRows::kSecondHalf ? 1 : 0;
    constexpr int kEndPass = kRows == KeyRows::kFirstHalf ? 1 : kPasses;
    CUTE_UNROLL
    for (int pass = kFirstPass; pass < kEndPass; ++pass) {
      float scales[kLateBlocks / 2];
      CUTE_UNROLL
      for (int g = 0; g < kLateBlocks / 2; ++g) {
        const int j = kFirstLateBlock / 2 + g;  // its scale group
        scales[g] = Format::kPerTensorScale ? k_scale : prim::shfl(row_scales[1][pass], quad_lane + j);
      }
      Element* line = smem_k + pass * kPassElems;
      CUTE_UNROLL
      for (int b = 0; b < kLateBlocks; ++b) {
        uint4 out[2];
        dequantise_unit(late_codes[pass][b], scales[b / 2], out);
        prim::st_shared(reinterpret_cast<uint4*>(line + (kFirstLateBlock + b) * kColumnElems + lo), out[0]);
        prim::st_shared(reinterpret_cast<uint4*>(line + (kFirstLateBlock + b) * kColumnElems + hi), out[1]);
      }
    }
    if constexpr (kEndPass == kPasses) prim::fence_proxy_async_shared();
  }

  // Turns the staged codes of part kColumns of the block into its bf16 tile, group by group in
  // issue order, kPendingAfter groups committed after the part's: each group's wait returns once
  // it has landed, and its codes are read one group ahead of their conversion, so the conversions
  // overlap the later groups' landing and each other's loads. Then fences the generic stores for
  // the warpgroup MMAs that read the part after the barrier that publishes it.
  template <bool Check_bounds, uint32_t kColumns, int kPendingAfter>
  __device__ __forceinline__ void land(Element* smem_k, int rows_left) const {
    using Part = PartGroups<kColumns, kPendingAfter>;
    static_assert(Part::kGroups > 0);
    // Every lane shuffles: group scale j of a row is held by lane 4 (lane / 4) + j.
    float scales[Part::kGroups];
    CUTE_UNROLL
    for (int g = 0; g < Part::kGroups; ++g) {
      const int j = Part::scale_group(g);
      if (Format::kPerTensorScale || j == kScaleGroups) scales[g] = k_scale;
      else scales[g] = prim::shfl(row_scales[scale_set(j)][Part::pass(g)], quad_lane + j);
    }
    GroupCodes next{};
    if constexpr (Part::kFirstWithUnits < Part::kGroups) next = read_group<Part, Part::kFirstWithUnits>(smem_k);
    [&]<int... G>(std::integer_sequence<int, G...>) {
      (this->template land_group<Part, G, Check_bounds>(smem_k, rows_left, scales[G], next), ...);
    }(std::make_integer_sequence<int, Part::kGroups>{});
    // A last group without units (the packed format's rotary chunks) has had no wait of its own.
    if constexpr (Part::units(Part::kLast) == 0) prim::cp_async_wait<Part::depth(Part::kLast)>();
    prim::fence_proxy_async_shared();
  }

  // The commit groups of part kColumns, kPendingAfter groups committed after them.
  template <uint32_t kColumns, int kPendingAfter>
  struct PartGroups {
    static constexpr int kGroups = kCommitGroups<kColumns>;
    static constexpr int kLast = kGroups - 1;
    // N of the wait that returns once group g has landed.
    static constexpr int depth(int g) { return kGroups - 1 - g + kPendingAfter; }
    static constexpr int pass(int g) { return g / kGroupsPerPass<kColumns>; }
    static constexpr int scale_group(int g) { return scale_group_of<kColumns>(g % kGroupsPerPass<kColumns>); }
    // Units of group g: its two column blocks, or the rotary codes of the per-tensor format (the
    // packed format's rotary channels are copied as they are).
    static constexpr int units(int g) {
      return scale_group(g) < kScaleGroups ? 2 : Format::kPerTensorScale ? 1 : 0;
    }
    // The column block of unit i of group g.
    static constexpr int column(int g, int i) { return scale_group(g) < kScaleGroups ? 2 * scale_group(g) + i : kRopeBlock; }
    // The first group with units from g on, or kGroups.
    static constexpr int with_units(int g) {
      while (g < kGroups && units(g) == 0) ++g;
      return g;
    }
    static constexpr int kFirstWithUnits = with_units(0);
  };

  // The staged codes of one group's units.
  struct GroupCodes {
    uint4 units[2];
  };

  // Waits for group G of the part and reads its codes.
  template <class Part, int G>
  __device__ __forceinline__ GroupCodes read_group(const Element* smem_k) const {
    prim::cp_async_wait<Part::depth(G)>();
    const Element* line = smem_k + Part::pass(G) * kPassElems + lo;
    GroupCodes group;
    CUTE_UNROLL
    for (int i = 0; i < Part::units(G); ++i) {
      group.units[i] = prim::ld_shared(reinterpret_cast<const uint4*>(line + Part::column(G, i) * kColumnElems));
    }
    return group;
  }

  // Dequantises group G of the part. Its codes were read into `next` ahead of it, unless it is
  // the part's last group, which lands last: reading it ahead would hold the conversion before it
  // until then. Reads the next group's the same way before converting.
  template <class Part, int G, bool Check_bounds>
  __device__ __forceinline__ void land_group(Element* smem_k, int rows_left, float scale, GroupCodes& next) const {
    constexpr int kUnits = Part::units(G);
    if constexpr (kUnits > 0) {
      const GroupCodes group = [&] {
        if constexpr (G == Part::kFirstWithUnits || G != Part::kLast) return next;
        else return read_group<Part, G>(smem_k);
      }();
      constexpr int ahead = Part::with_units(G + 1);
      if constexpr (ahead < Part::kLast) next = read_group<Part, ahead>(smem_k);
      constexpr int pass = Part::pass(G);
      if (!kHasHoles<Pages> && Check_bounds && first_row + pass * kRowsPerPass >= rows_left) return;
      uint4 out[kUnits][2];
      CUTE_UNROLL
      for (int i = 0; i < kUnits; ++i) dequantise_unit(group.units[i], scale, out[i]);
      Element* line = smem_k + pass * kPassElems;
      CUTE_UNROLL
      for (int i = 0; i < kUnits; ++i) {
        prim::st_shared(reinterpret_cast<uint4*>(line + Part::column(G, i) * kColumnElems + lo), out[i][0]);
        prim::st_shared(reinterpret_cast<uint4*>(line + Part::column(G, i) * kColumnElems + hi), out[i][1]);
      }
    }
  }

  // 16 codes to 16 bf16 values, code * scale rounded once to float32 and once to bf16: channels
  // 0-7 to out[0], 8-15 to out[1].
  __device__ __forceinline__ static void dequantise_unit(const uint4& c, float scale, uint4 (&out)[2]) {
    // Code pair i is channels 2i and 2i + 1, the low byte the low half of its f16 pair.
    uint16_t pairs[8];
    memcpy(pairs, &c, sizeof(pairs));
    uint32_t v[8];
    CUTE_UNROLL
    for (int i = 0; i < 8; ++i) {
      uint16_t h[2];
      const uint32_t f16x2 = prim::cvt_f16x2_e4m3x2(pairs[i]);
      memcpy(h, &f16x2, sizeof(h));
      v[i] = prim::cvt_rn_bf16x2_f32(prim::cvt_f32_f16(h[1]) * scale, prim::cvt_f32_f16(h[0]) * scale);
    }
    out[0] = make_uint4(v[0], v[1], v[2], v[3]);
    out[1] = make_uint4(v[4], v[5], v[6], v[7]);
  }
};

}  // namespace dapple::mla
DAPPLE_NAMESPACE_END
