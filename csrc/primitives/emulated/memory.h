// Emulated bodies of primitives/memory.h. Included through it only.
#pragma once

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
  emu::note_global_read(sizeof(T));
  return *p;
}

template <class T>
__device__ __forceinline__ void st_global(T* p, T v) {
  emu::note_global_write(sizeof(T));
  *p = v;
}

template <ReadOnlyAccess T>
__device__ __forceinline__ T ldg(const T* p) {
  emu::note_global_read(sizeof(T));
  return *p;
}

}  // namespace dapple::prim
DAPPLE_NAMESPACE_END
