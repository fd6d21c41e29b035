// Warpgroup MMA: fence, commit, wait and the two forms the attention kernel uses. All 128 threads
// of a warpgroup execute each call with the same descriptors.
#pragma once

#include <cstdint>
#include <type_traits>

#include <cute/arch/mma_sm90_gmma.hpp>

#include "common/build.h"
#include "primitives/body.h"
#include "primitives/device.h"
#include "primitives/element.h"

DAPPLE_NAMESPACE_BEGIN
namespace dapple::prim {

// The CuTe atoms of the two forms: the real build issues them, and their layouts give the kernels'
// register-fragment coordinates in both builds.
//   SS m64n64k16: A (64 x 16) and B (64 x 16, N x K) from shared memory, both K-major.
//   RS m64n256k16: A from four registers per thread (accumulator layout of an N=64 product, packed
//   pairwise), B (16 x 256) from shared memory, MN-major.
template <Element16 Element>
struct GmmaAtoms;
template <>
struct GmmaAtoms<cutlass::bfloat16_t> {
  using Major = cute::SM90::GMMA::Major;
  using SS = cute::SM90::GMMA::MMA_64x64x16_F32BF16BF16_SS<Major::K, Major::K>;
  using RS = cute::SM90::GMMA::MMA_64x256x16_F32BF16BF16_RS<Major::K, Major::MN>;
};
template <>
struct GmmaAtoms<cutlass::half_t> {
  using Major = cute::SM90::GMMA::Major;
  using SS = cute::SM90::GMMA::MMA_64x64x16_F32F16F16_SS<Major::K, Major::K>;
  using RS = cute::SM90::GMMA::MMA_64x256x16_F32F16F16_RS<Major::K, Major::MN>;
};

// wgmma.fence: orders earlier register and shared accesses before the next products.
__device__ __forceinline__ void wgmma_fence();
// wgmma.commit_group: closes the warpgroup's group of issued products.
__device__ __forceinline__ void wgmma_commit();
// wgmma.wait_group N: waits until at most N groups are pending.
template <int N>
  requires(N >= 0 && N <= 7)
__device__ __forceinline__ void wgmma_wait();

// Compiler fence on the registers of an MMA chain (accumulators, A fragments): no access to them
// moves across it. wgmma.fence and wgmma.wait_group order memory only, so without it the compiler
// may move an accumulator read above the wait that retires the chain, or an accumulator write
// below the first MMA. Used before a chain's first MMA and after its wait; emits no instruction.
template <class T, int N>
  requires(std::is_same_v<T, float> || std::is_same_v<T, uint32_t>)
__device__ __forceinline__ void wgmma_fence_operand(T (&regs)[N]);

// `accumulate` is the scale-d predicate: false overwrites d, true adds to it.
template <Element16 Element>
__device__ __forceinline__ void wgmma_m64n64k16_ss(uint64_t desc_a, uint64_t desc_b,
                                                   float (&d)[32], bool accumulate);
template <Element16 Element>
__device__ __forceinline__ void wgmma_m64n256k16_rs(const uint32_t (&a)[4], uint64_t desc_b,
                                                    float (&d)[128], bool accumulate);

}  // namespace dapple::prim
DAPPLE_NAMESPACE_END

#include DAPPLE_PRIMITIVE_BODY(wgmma.h)
