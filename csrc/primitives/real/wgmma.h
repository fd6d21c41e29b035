// Real bodies of primitives/wgmma.h. Included through it only.
#pragma once

#include <cute/numeric/integer_sequence.hpp>

// Issues warpgroup matrix multiplies through CuTe's atoms. The public multiplies choose an atom by
// element type and pass an index sequence to a helper, which spreads the register array into
// separate arguments. Multiplies run asynchronously, so a caller fences first, commits the batch
// after and waits before reading d.
DAPPLE_NAMESPACE_BEGIN
namespace dapple::prim {

namespace detail {
namespace GMMA = cute::SM90::GMMA;

// Zero overwrites d with the product; One adds the product to what d holds.
__device__ __forceinline__ GMMA::ScaleOut scale_out(bool accumulate) {
  return accumulate ? GMMA::ScaleOut::One : GMMA::ScaleOut::Zero;
}

// I... is 0 to 31, so d[I]... expands to d[0], d[1] and on to d[31], each bound to its own
// register operand.
template <class Atom, size_t... I>
__device__ __forceinline__ void ss(uint64_t desc_a, uint64_t desc_b, float (&d)[32],
                                   bool accumulate, cute::index_sequence<I...>) {
  Atom::fma(desc_a, desc_b, d[I]..., scale_out(accumulate));
}

template <class Atom, size_t... I>
__device__ __forceinline__ void rs(const uint32_t (&a)[4], uint64_t desc_b, float (&d)[128],
                                   bool accumulate, cute::index_sequence<I...>) {
  // A comes from registers: 64 x 16 elements of 2 bytes over 128 threads is 16 bytes, or four
  // words, per thread.
  Atom::fma(a[0], a[1], a[2], a[3], desc_b, d[I]..., scale_out(accumulate));
}
}  // namespace detail

__device__ __forceinline__ void wgmma_fence() { cute::warpgroup_arrive(); }
__device__ __forceinline__ void wgmma_commit() { cute::warpgroup_commit_batch(); }

template <int N>
  requires(N >= 0 && N <= 7)
__device__ __forceinline__ void wgmma_wait() {
  // Returns once at most N committed batches are pending, so 0 waits for all.
  cute::warpgroup_wait<N>();
}

template <class T, int N>
  requires(std::is_same_v<T, float> || std::is_same_v<T, uint32_t>)
__device__ __forceinline__ void wgmma_fence_operand(T (&regs)[N]) {
  // Keeps the compiler from moving or caching these registers' values across an asynchronous
  // multiply.
  CUTE_UNROLL
  for (int i = 0; i < N; ++i) cute::warpgroup_fence_operand(regs[i]);
}

template <Element16 Element>
__device__ __forceinline__ void wgmma_m64n64k16_ss(uint64_t desc_a, uint64_t desc_b,
                                                   float (&d)[32], bool accumulate) {
  detail::ss<typename GmmaAtoms<Element>::SS>(desc_a, desc_b, d, accumulate,
                                              cute::make_index_sequence<32>{});
}

template <Element16 Element>
__device__ __forceinline__ void wgmma_m64n256k16_rs(const uint32_t (&a)[4], uint64_t desc_b,
                                                    float (&d)[128], bool accumulate) {
  detail::rs<typename GmmaAtoms<Element>::RS>(a, desc_b, d, accumulate,
                                              cute::make_index_sequence<128>{});
}

}  // namespace dapple::prim
DAPPLE_NAMESPACE_END
