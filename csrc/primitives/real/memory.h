// Real bodies of primitives/memory.h. Included through it only.
#pragma once

#include <cstring>

// Loads and stores shared and global memory, and wraps two atomics and the system fence. Shared
// accesses and read-only global loads pick one PTX instruction from sizeof(T) at compile time, so
// a 16-byte value moves in a single vector access. Plain global accesses leave the instruction to
// the compiler.
DAPPLE_NAMESPACE_BEGIN
namespace dapple::prim {

namespace detail {
template <class T>
__device__ __forceinline__ T from_words(const uint32_t* w) {
  T v;
  // A byte copy avoids the aliasing violation of a pointer cast; an 8-byte T takes w[0] and w[1]
  // and ignores the rest.
  memcpy(&v, w, sizeof(T));
  return v;
}
}  // namespace detail

template <SharedAccess T>
__device__ __forceinline__ T ld_shared(const T* p) {
  const uint32_t a = smem_addr(p);
  uint32_t w[4];
  if constexpr (sizeof(T) == 4) {
    asm volatile("ld.shared.b32 %0, [%1];" : "=r"(w[0]) : "r"(a));
  } else if constexpr (sizeof(T) == 8) {
    asm volatile("ld.shared.v2.b32 {%0, %1}, [%2];" : "=r"(w[0]), "=r"(w[1]) : "r"(a));
  } else {
    asm volatile("ld.shared.v4.b32 {%0, %1, %2, %3}, [%4];"
                 : "=r"(w[0]), "=r"(w[1]), "=r"(w[2]), "=r"(w[3])
                 : "r"(a));
  }
  return detail::from_words<T>(w);
}

template <SharedAccess T>
__device__ __forceinline__ void st_shared(T* p, T v) {
  const uint32_t a = smem_addr(p);
  uint32_t w[4];
  memcpy(w, &v, sizeof(T));
  if constexpr (sizeof(T) == 4) {
    // The memory clobber stops the compiler from moving other memory accesses across the store; it
    // orders nothing between threads.
    asm volatile("st.shared.b32 [%0], %1;" ::"r"(a), "r"(w[0]) : "memory");
  } else if constexpr (sizeof(T) == 8) {
    asm volatile("st.shared.v2.b32 [%0], {%1, %2};" ::"r"(a), "r"(w[0]), "r"(w[1]) : "memory");
  } else {
    asm volatile("st.shared.v4.b32 [%0], {%1, %2, %3, %4};" ::"r"(a), "r"(w[0]), "r"(w[1]),
                 "r"(w[2]), "r"(w[3])
                 : "memory");
  }
}

template <class T>
__device__ __forceinline__ T ld_global(const T* p) {
  return *p;
}

template <class T>
__device__ __forceinline__ void st_global(T* p, T v) {
  *p = v;
}

// The .nc loads may be served from a cache that is not kept coherent, so the data must not change
// while the kernel runs.
template <ReadOnlyAccess T>
__device__ __forceinline__ T ldg(const T* p) {
  uint32_t w[4];
  if constexpr (sizeof(T) == 2) {
    uint16_t h;
    asm volatile("ld.global.nc.b16 %0, [%1];" : "=h"(h) : "l"(p));
    T v;
    memcpy(&v, &h, 2);
    return v;
  } else if constexpr (sizeof(T) == 4) {
    asm volatile("ld.global.nc.b32 %0, [%1];" : "=r"(w[0]) : "l"(p));
  } else if constexpr (sizeof(T) == 8) {
    asm volatile("ld.global.nc.v2.b32 {%0, %1}, [%2];" : "=r"(w[0]), "=r"(w[1]) : "l"(p));
  } else {
    asm volatile("ld.global.nc.v4.b32 {%0, %1, %2, %3}, [%4];"
                 : "=r"(w[0]), "=r"(w[1]), "=r"(w[2]), "=r"(w[3])
                 : "l"(p));
  }
  // The 2-byte case has already returned through h and never fills w.
  if constexpr (sizeof(T) != 2) return detail::from_words<T>(w);
}

// Returns the old word: the swap happened exactly when the result equals compare.
__device__ __forceinline__ uint32_t atomic_cas(uint32_t* p, uint32_t compare, uint32_t value) {
  return atomicCAS(p, compare, value);
}

__device__ __forceinline__ uint32_t atomic_or(uint32_t* p, uint32_t value) { return atomicOr(p, value); }

__device__ __forceinline__ void fence_system() { __threadfence_system(); }

}  // namespace dapple::prim
DAPPLE_NAMESPACE_END
