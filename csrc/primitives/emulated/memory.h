// Emulated bodies of primitives/memory.h. Included through it only. Global accesses are checked
// against the launch's buffers before they are performed (emu/global.h).
#pragma once

#include "emu/global.h"

DAPPLE_NAMESPACE_BEGIN
namespace dapple::prim {

template <SharedAccess T>
__device__ __forceinline__ T ld_shared(const T* p) {
  T v;
  emu::ld_shared(p, &v, sizeof(T));
  return v;
}

template <SharedAccess T>
__device__ __forceinline__ void st_shared(T* p, T v) {
  emu::st_shared(p, &v, sizeof(T));
}

template <class T>
__device__ __forceinline__ T ld_global(const T* p) {
  T v;
  emu::global_load(p, &v, sizeof(T));
  return v;
}

template <class T>
__device__ __forceinline__ void st_global(T* p, T v) {
  emu::global_store(p, &v, sizeof(T));
}

template <ReadOnlyAccess T>
__device__ __forceinline__ T ldg(const T* p) {
  T v;
  emu::global_load(p, &v, sizeof(T));
  return v;
}

__device__ __forceinline__ uint32_t atomic_cas(uint32_t* p, uint32_t compare, uint32_t value) {
  return emu::global_atomic_cas(p, compare, value);
}

__device__ __forceinline__ uint32_t atomic_or(uint32_t* p, uint32_t value) { return emu::global_atomic_or(p, value); }

__device__ __forceinline__ void fence_system() { emu::fence_system(); }

}  // namespace dapple::prim
DAPPLE_NAMESPACE_END
