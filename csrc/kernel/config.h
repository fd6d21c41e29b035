// Compile-time configuration of the split-KV attention kernel: tile sizes, the shared-memory
// layouts of the tiles, the MMA atoms, the global copy maps and the register-fragment sizes.
#pragma once

#include <cute/tensor.hpp>
#include <cute/atom/copy_traits_sm80.hpp>
#include <cute/atom/mma_traits_sm90_gmma.hpp>

#include "common/build.h"
#include "primitives/element.h"
#include "primitives/wgmma.h"

DAPPLE_NAMESPACE_BEGIN
namespace dapple::mla {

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

  // Registers of the fragments (PTX accumulator layout of m64nNk16).
  static constexpr int kScoreRegs = kBlockM * kBlockN / kWarpgroupThreads;                   // 32
  static constexpr int kOutRegs = kBlockM * kHeadDimVPerWarpgroup / kWarpgroupThreads;         // 128
  static constexpr int kPWords = kScoreRegs / 2;                                               // 16
};

}  // namespace dapple::mla
DAPPLE_NAMESPACE_END
