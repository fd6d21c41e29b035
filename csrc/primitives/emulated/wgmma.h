// Emulated bodies of primitives/wgmma.h. Included through it only.
#pragma once

#include <type_traits>

#include "emu/wgmma.h"

// Passes warpgroup matrix multiplies and their fence, commit and wait to the emulator, turning
// template parameters into run-time arguments.
DAPPLE_NAMESPACE_BEGIN
namespace dapple::prim {

namespace detail {
// Whatever is not bf16 maps to f16, which holds while Element16 admits just those two; a type
// added to that concept would silently become f16 here.
template <Element16 Element>
constexpr emu::gmma::Elem gmma_elem() {
  return std::is_same_v<Element, cutlass::bfloat16_t> ? emu::gmma::Elem::bf16 : emu::gmma::Elem::f16;
}
}  // namespace detail

__device__ __forceinline__ void wgmma_fence() { emu::wgmma_fence(); }
__device__ __forceinline__ void wgmma_commit() { emu::wgmma_commit(); }

template <int N>
  requires(N >= 0 && N <= 7)
__device__ __forceinline__ void wgmma_wait() {
  emu::wgmma_wait(N);
}

// The emulated MMA calls are opaque to the compiler and write the registers through pointers.
template <class T, int N>
  requires(std::is_same_v<T, float> || std::is_same_v<T, uint32_t>)
__device__ __forceinline__ void wgmma_fence_operand(T (&)[N]) {}

template <Element16 Element>
__device__ __forceinline__ void wgmma_m64n64k16_ss(uint64_t desc_a, uint64_t desc_b,
                                                   float (&d)[32], bool accumulate) {
  // d is one thread's share of the result: 64 x 64 values over the 128 threads of a warpgroup make
  // 32.
  emu::wgmma_m64n64k16_ss(detail::gmma_elem<Element>(), desc_a, desc_b, d, accumulate);
}

template <Element16 Element>
__device__ __forceinline__ void wgmma_m64n256k16_rs(const uint32_t (&a)[4], uint64_t desc_b,
                                                    float (&d)[128], bool accumulate) {
  // By the same split, 64 x 256 values over 128 threads make 128 per thread.
  emu::wgmma_m64n256k16_rs(detail::gmma_elem<Element>(), a, desc_b, d, accumulate);
}

}  // namespace dapple::prim
DAPPLE_NAMESPACE_END
