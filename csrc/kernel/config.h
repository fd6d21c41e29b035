// Compile-time configuration of the split-KV attention kernel, its traits: tile sizes, the
// shared-memory layouts of the tiles, the MMA atoms, the global copy maps and the register-fragment
// sizes.
#pragma once

#include <cstdint>

#include <cute/tensor.hpp>
#include <cute/atom/copy_traits_sm80.hpp>
#include <cute/atom/copy_traits_sm90.hpp>
#include <cute/atom/mma_traits_sm90_gmma.hpp>

#include "common/build.h"
#include "primitives/element.h"
#include "primitives/wgmma.h"

DAPPLE_NAMESPACE_BEGIN
namespace dapple {

// kBlockM folded query rows per thread block, kBlockN keys per key block (one cache page),
// kNWarps warps. Instantiated as MlaTraits<Element> only.
template <int kHeadDim_, int kBlockM_, int kBlockN_, int kNWarps_, typename Element_, int kHeadDimV_>
struct Dapple_fwd_kernel_traits_mla {
  using Element = Element_;
  using ElementAccum = float;
  using index_t = int64_t;
  static constexpr int kHeadDim = kHeadDim_;
  static constexpr int kHeadDimV = kHeadDimV_;
  static constexpr int kBlockM = kBlockM_;
  static constexpr int kBlockN = kBlockN_;
  static constexpr int kNWarps = kNWarps_;
  static constexpr int kNThreads = kNWarps * 32;
  static constexpr int kWarpgroupThreads = 128;
  // Output columns each warpgroup accumulates.
  static constexpr int kHeadDimVPerWarpgroup = kHeadDimV / 2;

  static_assert(kBlockM == 64 && kBlockN == 64, "one warpgroup MMA row tile, one 64-token page");
  static_assert(kHeadDim == 576 && kHeadDimV == 512, "latent head sizes");
  static_assert(kNThreads == 2 * kWarpgroupThreads, "one score/softmax and one loader warpgroup");
  static_assert(prim::Element16<Element>, "bf16 or fp16 elements");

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

  // Column blocks of 64 channels of a key tile, as masks of their bits: all of them, and those of
  // warpgroup 1's half of the values (channels 256-511), which only its half of P V reads.
  static constexpr int kColumnBlocks = kHeadDim / 64;
  static constexpr uint32_t kAllColumns = (1u << kColumnBlocks) - 1;
  static constexpr uint32_t kValueColumnsOfWarpgroup1 =
      ((1u << (kHeadDimV / 64)) - 1) & ~((1u << (kHeadDimVPerWarpgroup / 64)) - 1);

  static constexpr int kTileElems = int(cute::cosize_v<SmemLayoutK>);
  static_assert(kTileElems == kBlockN * kHeadDim && int(cute::cosize_v<SmemLayoutQ>) == kTileElems);
  static constexpr int kTileBytes = kTileElems * int(sizeof(Element));  // 73728

  // The CuTe atoms of the two products; their layouts give the register-fragment coordinates, the
  // products themselves are issued through the primitive seam.
  using MmaAtomS = typename prim::GmmaAtoms<Element>::SS;
  using MmaAtomO = typename prim::GmmaAtoms<Element>::RS;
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

  // Register fragments as the tiled MMAs partition the products (PTX accumulator layout of
  // m64nNk16): the score and output accumulators ((2, 2, N/8), 1, 1), and P as the value product's
  // A operand in 32-bit words ((1, 2, 2), 1, 4), one word per accumulator pair.
  using FragmentLayoutS = decltype(cute::make_layout(
      cute::partition_shape_C(TiledMmaS{}, cute::Shape<cute::Int<kBlockM>, cute::Int<kBlockN>>{})));
  using FragmentLayoutO = decltype(cute::make_layout(
      cute::partition_shape_C(TiledMmaO{}, cute::Shape<cute::Int<kBlockM>, cute::Int<kHeadDimVPerWarpgroup>>{})));
  using FragmentLayoutP = decltype(cute::recast_layout<Element, uint32_t>(cute::make_layout(
      cute::partition_shape_A(TiledMmaO{}, cute::Shape<cute::Int<kBlockM>, cute::Int<kBlockN>>{}))));
  static constexpr int kScoreRegs = int(cute::size(FragmentLayoutS{}));  // 32
  static constexpr int kOutRegs = int(cute::size(FragmentLayoutO{}));    // 128
  static constexpr int kPWords = int(cute::size(FragmentLayoutP{}));     // 16
  static_assert(2 * kPWords == kScoreRegs, "P packs the score accumulator pairwise");

  // The output accumulator to the element staging tile through 8x8 matrix stores (issued through
  // the primitive seam): per store, the row each lane addresses and the eight values it passes.
  using SmemTiledCopyO = decltype(cute::make_tiled_copy_C(cute::Copy_Atom<cute::SM90_U32x4_STSM_N, Element>{},
                                                          TiledMmaO{}));
};

// The one instantiation: heads of 576 channels, query tiles and key blocks of 64 rows, eight warps
// (two warpgroups), 512 value columns.
template <typename Element>
using MlaTraits = Dapple_fwd_kernel_traits_mla<576, 64, 64, 8, Element, 512>;

}  // namespace dapple
DAPPLE_NAMESPACE_END
