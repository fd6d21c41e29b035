// Shared and global memory accesses. Every generic shared access of a kernel goes through
// ld_shared / st_shared so the emulator can check it, and every global access through the
// global forms, so the emulator can check and count it.
#pragma once

#include <cstdint>
#include <type_traits>

#include "common/build.h"
#include "primitives/body.h"
#include "primitives/device.h"

DAPPLE_NAMESPACE_BEGIN
namespace dapple::prim {

// A shared access: 4, 8 or 16 bytes (ld/st.shared.b32, .v2.b32, .v4.b32), naturally aligned.
template <class T>
concept SharedAccess =
    std::is_trivially_copyable_v<T> && (sizeof(T) == 4 || sizeof(T) == 8 || sizeof(T) == 16);

// A read-only global load: 2, 4, 8 or 16 bytes (ld.global.nc.b16 ... .v4.b32), naturally aligned.
template <class T>
concept ReadOnlyAccess = std::is_trivially_copyable_v<T> &&
                         (sizeof(T) == 2 || sizeof(T) == 4 || sizeof(T) == 8 || sizeof(T) == 16);

template <SharedAccess T>
__device__ __forceinline__ T ld_shared(const T* p);
template <SharedAccess T>
__device__ __forceinline__ void st_shared(T* p, T v);

// Ordinary (coherent) global load and store.
template <class T>
__device__ __forceinline__ T ld_global(const T* p);
template <class T>
__device__ __forceinline__ void st_global(T* p, T v);

// Read-only (non-coherent) global load: the data must not change during the kernel.
template <ReadOnlyAccess T>
__device__ __forceinline__ T ldg(const T* p);

// Global atomics (atom.global.cas.b32, atom.global.or.b32), returning the old word; they order
// nothing by themselves.
__device__ __forceinline__ uint32_t atomic_cas(uint32_t* p, uint32_t compare, uint32_t value);
__device__ __forceinline__ uint32_t atomic_or(uint32_t* p, uint32_t value);

// fence.sc.sys: the thread's earlier global stores are seen by the host before its later ones.
__device__ __forceinline__ void fence_system();

}  // namespace dapple::prim
DAPPLE_NAMESPACE_END

#include DAPPLE_PRIMITIVE_BODY(memory.h)
