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
#pragma once

#include <cstdint>
#include <type_traits>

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
  float row_scales[kPasses];  // packed: scale u of rows r and r + 32 of the block in flight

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
        row_scales{0.f, 0.f} {}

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

  // Starts the copies of the key block at `pages` into smem_k. With Check_bounds, rows at or
  // beyond rows_left are not read: their chunks of the tile are zeroed with ordinary stores,
  // fenced by land(). In gather mode, where such rows are holes too, a hole's copies read nothing
  // and zero-fill its codes, which land() decodes to zeros.
  template <bool Check_bounds>
  __device__ __forceinline__ void issue(Element* smem_k, const Pages& pages, int rows_left) {
    CUTE_UNROLL
    for (int pass = 0; pass < kPasses; ++pass) {
      const uint8_t* src = [&] {
        if constexpr (Mode == PageMode::kWholeBlocks) return codes + pages.block + pass * pass_stride;
        else if constexpr (Mode == PageMode::kRows) return codes + key_row_offset(params, pages.page[pass], 0);
        else return codes + pages.row_offset(params, pass, first_row + pass * kRowsPerPass);
      }();
      Element* line = smem_k + pass * kPassElems;
      if (!kHasHoles<Pages> && Check_bounds && first_row + pass * kRowsPerPass >= rows_left) {
        CUTE_UNROLL
        for (int c = 0; c <= kLatentBlocks; ++c) {
          prim::st_shared(reinterpret_cast<uint4*>(line + c * kColumnElems + lo), make_uint4(0, 0, 0, 0));
          prim::st_shared(reinterpret_cast<uint4*>(line + c * kColumnElems + hi), make_uint4(0, 0, 0, 0));
        }
        continue;
      }
      const bool hole = is_hole(pages, pass);
      const auto copy = [hole](Element* dst, const uint8_t* from) {
        if constexpr (kHasHoles<Pages>) prim::cp_async_16_zfill(dst, from, hole ? 0 : 16);
        else prim::cp_async_16(dst, from);
      };
      CUTE_UNROLL
      for (int c = 0; c < kLatentBlocks; ++c) {
        copy(line + c * kColumnElems + lo, src + 64 * c);
      }
      Element* rope = line + kLatentBlocks * kColumnElems;
      if constexpr (Format::kPerTensorScale) {
        copy(rope + lo, src + Format::kRopeOffset);
      } else {
        copy(rope + lo, src + rope_offset);
        copy(rope + hi, src + rope_offset + 16);
        // A hole keeps the scale of the row before it (its codes are zeros): no read, no branch.
        if (!hole) row_scales[pass] = prim::ldg(reinterpret_cast<const float*>(src + scale_offset));
      }
    }
  }

  // Waits for the thread's copies and turns the staged codes of the block into its bf16 tile;
  // fences the generic stores for the warpgroup MMAs that read the tile after the next barrier.
  template <bool Check_bounds>
  __device__ __forceinline__ void land(Element* smem_k, int rows_left) const {
    prim::cp_async_wait_all();
    CUTE_UNROLL
    for (int pass = 0; pass < kPasses; ++pass) {
      // Group j's scale of the row is held by lane 4 (lane / 4) + j (every lane shuffles).
      float scales[kLatentBlocks / 2];
      CUTE_UNROLL
      for (int j = 0; j < kLatentBlocks / 2; ++j) {
        scales[j] = Format::kPerTensorScale ? k_scale : prim::shfl(row_scales[pass], quad_lane + j);
      }
      if (!kHasHoles<Pages> && Check_bounds && first_row + pass * kRowsPerPass >= rows_left) continue;
      Element* line = smem_k + pass * kPassElems;
      CUTE_UNROLL
      for (int c = 0; c < kLatentBlocks; ++c) {
        dequantise_unit(line + c * kColumnElems + lo, line + c * kColumnElems + hi, scales[c / 2]);
      }
      if constexpr (Format::kPerTensorScale) {
        dequantise_unit(line + kLatentBlocks * kColumnElems + lo, line + kLatentBlocks * kColumnElems + hi, k_scale);
      }
    }
    prim::fence_proxy_async_shared();
  }

  // The 16 codes staged at `first` to 16 bf16 values, code * scale rounded once to float32 and
  // once to bf16: channels 0-7 to `first`, 8-15 to `second`. The codes are read before the stores.
  __device__ __forceinline__ static void dequantise_unit(Element* first, Element* second, float scale) {
    const uint4 c = prim::ld_shared(reinterpret_cast<const uint4*>(first));
    const uint32_t words[4] = {c.x, c.y, c.z, c.w};
    uint32_t out[8];
    CUTE_UNROLL
    for (int i = 0; i < 4; ++i) {
      // Byte b of word i is channel 4i + b; the low byte becomes the low half of each f16 pair.
      const uint32_t h01 = prim::cvt_f16x2_e4m3x2(uint16_t(words[i]));
      const uint32_t h23 = prim::cvt_f16x2_e4m3x2(uint16_t(words[i] >> 16));
      out[2 * i] = prim::cvt_rn_bf16x2_f32(prim::cvt_f32_f16(uint16_t(h01 >> 16)) * scale,
                                           prim::cvt_f32_f16(uint16_t(h01)) * scale);
      out[2 * i + 1] = prim::cvt_rn_bf16x2_f32(prim::cvt_f32_f16(uint16_t(h23 >> 16)) * scale,
                                               prim::cvt_f32_f16(uint16_t(h23)) * scale);
    }
    prim::st_shared(reinterpret_cast<uint4*>(first), make_uint4(out[0], out[1], out[2], out[3]));
    prim::st_shared(reinterpret_cast<uint4*>(second), make_uint4(out[4], out[5], out[6], out[7]));
  }
};

}  // namespace dapple::mla
DAPPLE_NAMESPACE_END
