// Cache writer kernel: one warp per token stores the token's latent and rotary channels into its
// slot of the paged cache, in the cache's format. Every lane moves 16-byte pieces: the 16-bit
// format copies 72 of them per row; the FP8 formats give each lane 16 latent channels (two loads,
// one 16-byte store of codes), and the packed format's group of 128 channels is the eight lanes
// 8j .. 8j + 7, whose largest magnitude is a three-step butterfly.
#pragma once

#include <cstdint>
#include <type_traits>

#include <cute/layout.hpp>
#include <cutlass/numeric_types.h>

#include "common/build.h"
#include "dapple_fwd_mla.h"
#include "kernel/fault.h"
#include "kv_cache_write.h"
#include "primitives/convert.h"
#include "primitives/device.h"
#include "primitives/element.h"
#include "primitives/memory.h"
#include "primitives/warp.h"

DAPPLE_NAMESPACE_BEGIN
namespace dapple {

namespace kv_cache_write {

constexpr int kWarpThreads = 32;
constexpr int kChunkChannels = 8;    // 16-bit channels per 16-byte piece
constexpr int kLaneChannels = 16;    // latent channels of one lane in the FP8 formats
constexpr int kGroupLanes = 128 / kLaneChannels;  // lanes sharing a packed scale
constexpr float kE4m3Max = 448.f;
// Scale of an all-zero group: any represents it exactly, 1.0 keeps every decoded value finite.
constexpr float kZeroGroupScale = 1.f;

static_assert(kLatentChannels == kWarpThreads * kLaneChannels, "one latent piece per lane");
static_assert(kLatentChannels / kChunkChannels == 2 * kWarpThreads, "two 16-bit latent chunks per lane");
static_assert(Fp8PackedCache::kRowBytes == kLatentChannels + 16 + 2 * kRopeChannels);
static_assert(Fp8PackedCache::kScaleOffset % 16 == 0 && Fp8PackedCache::kRopeOffset % 16 == 0,
              "16-byte stores into a packed row");
static_assert(Fp8PerTensorCache::kRowBytes == kLatentChannels + kRopeChannels);

template <prim::Element16 Element>
__device__ __forceinline__ float to_float(uint32_t bits) {
  return static_cast<float>(Element::bitcast(static_cast<uint16_t>(bits)));
}

// Eight channels from a 16-byte piece: the low half of each word is the lower channel.
template <prim::Element16 Element>
__device__ __forceinline__ void unpack8(const uint4 piece, float* x) {
  const uint32_t words[4] = {piece.x, piece.y, piece.z, piece.w};
  CUTE_UNROLL
  for (int k = 0; k < 4; ++k) {
    x[2 * k] = to_float<Element>(words[k] & 0xFFFFu);
    x[2 * k + 1] = to_float<Element>(words[k] >> 16);
  }
}

// 16 channels x / scale as e4m3 codes, saturated, channel i at byte i.
__device__ __forceinline__ uint4 encode16(const float* x, float scale) {
  uint32_t words[4];
  CUTE_UNROLL
  for (int k = 0; k < 4; ++k) {
    const uint32_t lo = prim::cvt_rn_satfinite_e4m3x2_f32(x[4 * k + 1] / scale, x[4 * k] / scale);
    const uint32_t hi = prim::cvt_rn_satfinite_e4m3x2_f32(x[4 * k + 3] / scale, x[4 * k + 2] / scale);
    words[k] = lo | hi << 16;
  }
  return make_uint4(words[0], words[1], words[2], words[3]);
}

// The lane's 16 channels starting at `src`, as two 16-byte loads.
template <prim::Element16 Element>
__device__ __forceinline__ void load16(const Element* src, float* x) {
  unpack8<Element>(prim::ldg(reinterpret_cast<const uint4*>(src)), x);
  unpack8<Element>(prim::ldg(reinterpret_cast<const uint4*>(src + kChunkChannels)), x + kChunkChannels);
}

// Eight rotary channels as bf16 (the packed format keeps them so).
template <prim::Element16 Element>
__device__ __forceinline__ uint4 to_bf16(const uint4 piece) {
  if constexpr (std::is_same_v<Element, cutlass::bfloat16_t>) {
    return piece;
  } else {
    float x[kChunkChannels];
    unpack8<Element>(piece, x);
    return make_uint4(prim::cvt_rn_bf16x2_f32(x[1], x[0]), prim::cvt_rn_bf16x2_f32(x[3], x[2]),
                      prim::cvt_rn_bf16x2_f32(x[5], x[4]), prim::cvt_rn_bf16x2_f32(x[7], x[6]));
  }
}

}  // namespace kv_cache_write

template <class Element, class Format, class Slot>
__global__ void __launch_bounds__(kv_cache_write::kWarpThreads, 1)
    kv_cache_write_kernel(__grid_constant__ const Kv_cache_write_params params) {
  using namespace kv_cache_write;
  static_assert(std::is_same_v<Slot, int32_t> || std::is_same_v<Slot, int64_t>);
  static_assert(std::is_same_v<Format, Element16Cache> || std::is_same_v<Format, Fp8PackedCache> ||
                std::is_same_v<Format, Fp8PerTensorCache>);
  const int token = prim::block_idx_x();
  const int lane = prim::thread_idx();
  const int64_t slot = prim::ldg(static_cast<const Slot*>(params.slot_mapping_ptr) + token);
  if (slot < 0) return;  // padding
  // A write outside the cache would corrupt other memory: the token is not written, the fault
  // recorded.
  if (slot >= params.num_slots) {
    if (lane == 0) {
      fault::record(params.fault, FaultSource::kWriter, FaultKind::kWriterSlot, token, int(uint64_t(slot)),
                    int(uint64_t(slot) >> 32), int(uint64_t(params.num_slots)), int(uint64_t(params.num_slots) >> 32));
    }
    return;
  }
  // (page_size, num_pages) -> byte offset of a cache row; a slot is its one-dimensional coordinate.
  const auto gmem_rows = cute::make_layout(cute::make_shape(params.page_size, params.num_pages),
                                           cute::make_stride(params.row_stride, params.page_stride));
  char* row = static_cast<char*>(params.k_cache_ptr) + gmem_rows(slot);
  const Element* latent = static_cast<const Element*>(params.latent_ptr) + token * params.latent_row_stride;
  const Element* rope = static_cast<const Element*>(params.rope_ptr) + token * params.rope_row_stride;
  constexpr int kRopeChunks = kRopeChannels / kChunkChannels;

  if constexpr (std::is_same_v<Format, Element16Cache>) {
    auto* dst = reinterpret_cast<uint4*>(row);
    CUTE_UNROLL
    for (int c = lane; c < kLatentChannels / kChunkChannels; c += kWarpThreads) {
      prim::st_global(dst + c, prim::ldg(reinterpret_cast<const uint4*>(latent + c * kChunkChannels)));
    }
    if (lane < kRopeChunks) {
      prim::st_global(dst + kLatentChannels / kChunkChannels + lane,
                      prim::ldg(reinterpret_cast<const uint4*>(rope + lane * kChunkChannels)));
    }
  } else {
    float x[kLaneChannels];
    load16(latent + lane * kLaneChannels, x);
    if constexpr (!Format::kPerTensorScale) {
      float amax = 0.f;
      CUTE_UNROLL
      for (int i = 0; i < kLaneChannels; ++i) amax = fmaxf(amax, fabsf(x[i]));
      CUTE_UNROLL
      for (int offset = kGroupLanes / 2; offset >= 1; offset /= 2) amax = fmaxf(amax, prim::shfl_xor(amax, offset));
      const float scale = amax > 0.f ? amax / kE4m3Max : kZeroGroupScale;
      prim::st_global(reinterpret_cast<uint4*>(row) + lane, encode16(x, scale));
      // Every lane shuffles; lane 0 stores the four scales, group j's from lane 8j.
      float scales[4];
      CUTE_UNROLL
      for (int j = 0; j < 4; ++j) scales[j] = prim::shfl(scale, kGroupLanes * j);
      if (lane == 0) {
        prim::st_global(reinterpret_cast<float4*>(row + Format::kScaleOffset),
                        make_float4(scales[0], scales[1], scales[2], scales[3]));
      }
      if (lane < kRopeChunks) {
        const uint4 piece = prim::ldg(reinterpret_cast<const uint4*>(rope + lane * kChunkChannels));
        prim::st_global(reinterpret_cast<uint4*>(row + Format::kRopeOffset) + lane, to_bf16<Element>(piece));
      }
    } else {
      const float k_scale = prim::ldg(params.k_scale_ptr);
      prim::st_global(reinterpret_cast<uint4*>(row) + lane, encode16(x, k_scale));
      if (lane < kRopeChannels / kLaneChannels) {
        float r[kLaneChannels];
        load16(rope + lane * kLaneChannels, r);
        prim::st_global(reinterpret_cast<uint4*>(row + Format::kRopeOffset) + lane, encode16(r, k_scale));
      }
    }
  }
}

}  // namespace dapple
DAPPLE_NAMESPACE_END
