// Warpgroup MMA: fence, commit, wait and the two forms the attention kernel uses.
//   SS m64n64k16: A (64 x 16) and B (64 x 16, N x K) from shared memory, both K-major.
//   RS m64n256k16: A from four registers per thread (accumulator layout of an N=64 product, packed
//   pairwise), B (16 x 256) from shared memory, MN-major.
// `accumulate` is the scale-d predicate: false overwrites d, true adds to it. All 128 threads of a
// warpgroup execute each call with the same descriptors.
#pragma once

#include <cstdint>
#include <type_traits>

#include <cutlass/numeric_types.h>

#include "platform/build.h"
#include "primitives/device.h"

#if defined(DAPPLE_EMULATED) && DAPPLE_EMULATED
#include "emu/wgmma.h"
#else
#include <cute/arch/mma_sm90_gmma.hpp>
#include <cute/numeric/integer_sequence.hpp>
#endif

DAPPLE_NAMESPACE_BEGIN
namespace dapple::prim {

#if defined(DAPPLE_EMULATED) && DAPPLE_EMULATED

namespace detail {
template <class Element>
constexpr emu::gmma::Elem gmma_elem() {
  static_assert(std::is_same_v<Element, cutlass::bfloat16_t> ||
                std::is_same_v<Element, cutlass::half_t>);
  return std::is_same_v<Element, cutlass::bfloat16_t> ? emu::gmma::Elem::bf16 : emu::gmma::Elem::f16;
}
}  // namespace detail

__device__ __forceinline__ void wgmma_fence() { emu::wgmma_fence(); }
__device__ __forceinline__ void wgmma_commit() { emu::wgmma_commit(); }
template <int N>
__device__ __forceinline__ void wgmma_wait() {
  static_assert(N >= 0 && N <= 7);
  emu::wgmma_wait(N);
}

template <class Element>
__device__ __forceinline__ void wgmma_m64n64k16_ss(uint64_t desc_a, uint64_t desc_b,
                                                   float (&d)[32], bool accumulate) {
  emu::wgmma_m64n64k16_ss(detail::gmma_elem<Element>(), desc_a, desc_b, d, accumulate);
}

template <class Element>
__device__ __forceinline__ void wgmma_m64n256k16_rs(const uint32_t (&a)[4], uint64_t desc_b,
                                                    float (&d)[128], bool accumulate) {
  emu::wgmma_m64n256k16_rs(detail::gmma_elem<Element>(), a, desc_b, d, accumulate);
}

#else

namespace detail {
namespace GMMA = cute::SM90::GMMA;

template <class Element>
struct GmmaAtoms;
template <>
struct GmmaAtoms<cutlass::bfloat16_t> {
  using SS = GMMA::MMA_64x64x16_F32BF16BF16_SS<GMMA::Major::K, GMMA::Major::K>;
  using RS = GMMA::MMA_64x256x16_F32BF16BF16_RS<GMMA::Major::K, GMMA::Major::MN>;
};
template <>
struct GmmaAtoms<cutlass::half_t> {
  using SS = GMMA::MMA_64x64x16_F32F16F16_SS<GMMA::Major::K, GMMA::Major::K>;
  using RS = GMMA::MMA_64x256x16_F32F16F16_RS<GMMA::Major::K, GMMA::Major::MN>;
};

__device__ __forceinline__ GMMA::ScaleOut scale_out(bool accumulate) {
  return accumulate ? GMMA::ScaleOut::One : GMMA::ScaleOut::Zero;
}

template <class Atom, size_t... I>
__device__ __forceinline__ void ss(uint64_t desc_a, uint64_t desc_b, float (&d)[32],
                                   bool accumulate, cute::index_sequence<I...>) {
  Atom::fma(desc_a, desc_b, d[I]..., scale_out(accumulate));
}

template <class Atom, size_t... I>
__device__ __forceinline__ void rs(const uint32_t (&a)[4], uint64_t desc_b, float (&d)[128],
                                   bool accumulate, cute::index_sequence<I...>) {
  Atom::fma(a[0], a[1], a[2], a[3], desc_b, d[I]..., scale_out(accumulate));
}
}  // namespace detail

__device__ __forceinline__ void wgmma_fence() { cute::warpgroup_arrive(); }
__device__ __forceinline__ void wgmma_commit() { cute::warpgroup_commit_batch(); }
template <int N>
__device__ __forceinline__ void wgmma_wait() {
  cute::warpgroup_wait<N>();
}

template <class Element>
__device__ __forceinline__ void wgmma_m64n64k16_ss(uint64_t desc_a, uint64_t desc_b,
                                                   float (&d)[32], bool accumulate) {
  detail::ss<typename detail::GmmaAtoms<Element>::SS>(desc_a, desc_b, d, accumulate,
                                                      cute::make_index_sequence<32>{});
}

template <class Element>
__device__ __forceinline__ void wgmma_m64n256k16_rs(const uint32_t (&a)[4], uint64_t desc_b,
                                                    float (&d)[128], bool accumulate) {
  detail::rs<typename detail::GmmaAtoms<Element>::RS>(a, desc_b, d, accumulate,
                                                      cute::make_index_sequence<128>{});
}

#endif

}  // namespace dapple::prim
DAPPLE_NAMESPACE_END
