// Shared and global memory accesses. Every generic shared access of a kernel goes through
// ld_shared / st_shared (4, 8 or 16 bytes, naturally aligned) so the emulator can check it.
#pragma once

#include <cstdint>
#include <cstring>
#include <type_traits>

#include "platform/build.h"
#include "primitives/device.h"

DAPPLE_NAMESPACE_BEGIN
namespace dapple::prim {

namespace detail {
template <class T>
constexpr bool is_access_type =
    std::is_trivially_copyable_v<T> && (sizeof(T) == 4 || sizeof(T) == 8 || sizeof(T) == 16);
}  // namespace detail

#if defined(DAPPLE_EMULATED) && DAPPLE_EMULATED

template <class T>
__device__ __forceinline__ T ld_shared(const T* p) {
  static_assert(detail::is_access_type<T>);
  T v;
  emu::ld_shared(p, &v, sizeof(T));
  return v;
}

template <class T>
__device__ __forceinline__ void st_shared(T* p, T v) {
  static_assert(detail::is_access_type<T>);
  emu::st_shared(p, &v, sizeof(T));
}

template <class T>
__device__ __forceinline__ T ld_global(const T* p) {
  emu::note_global_read(sizeof(T));
  return *p;
}

template <class T>
__device__ __forceinline__ T ldg(const T* p) {
  emu::note_global_read(sizeof(T));
  return *p;
}

template <class T>
__device__ __forceinline__ void st_global(T* p, T v) {
  emu::note_global_write(sizeof(T));
  *p = v;
}

#else

namespace detail {
template <class T>
__device__ __forceinline__ T from_words(const uint32_t* w) {
  T v;
  memcpy(&v, w, sizeof(T));
  return v;
}
}  // namespace detail

template <class T>
__device__ __forceinline__ T ld_shared(const T* p) {
  static_assert(detail::is_access_type<T>);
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

template <class T>
__device__ __forceinline__ void st_shared(T* p, T v) {
  static_assert(detail::is_access_type<T>);
  const uint32_t a = smem_addr(p);
  uint32_t w[4];
  memcpy(w, &v, sizeof(T));
  if constexpr (sizeof(T) == 4) {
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

// Read-only (non-coherent) global load: the data must not change during the kernel.
template <class T>
__device__ __forceinline__ T ldg(const T* p) {
  static_assert(std::is_trivially_copyable_v<T> &&
                (sizeof(T) == 2 || sizeof(T) == 4 || sizeof(T) == 8 || sizeof(T) == 16));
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
  if constexpr (sizeof(T) != 2) return detail::from_words<T>(w);
}

template <class T>
__device__ __forceinline__ void st_global(T* p, T v) {
  *p = v;
}

#endif

}  // namespace dapple::prim
DAPPLE_NAMESPACE_END
