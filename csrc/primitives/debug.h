// Device printf, trap and assertions.
//
//   DAPPLE_DEVICE_PRINTF(format, ...)      printf from device code (a macro: the format stays a literal)
//   DAPPLE_DEVICE_ASSERT(cond)             prints "Assertion failed (file:line): cond" and traps
#pragma once

#include <cstdio>

#include "common/build.h"
#include "primitives/body.h"
#include "primitives/device.h"

DAPPLE_NAMESPACE_BEGIN
namespace dapple::prim {

// Aborts the kernel; the host sees a sticky launch failure.
[[noreturn]] __device__ __forceinline__ void trap();

// Prints "Assertion failed (file:line): condition" and traps; the emulated device also names it
// in its diagnostic.
[[noreturn]] __device__ __forceinline__ void assertion_trap(const char* file, int line, const char* condition);

}  // namespace dapple::prim
DAPPLE_NAMESPACE_END

#include DAPPLE_PRIMITIVE_BODY(debug.h)

#define DAPPLE_DEVICE_ASSERT(cond)                                            \
  do {                                                                        \
    if (!(cond)) ::dapple::prim::assertion_trap(__FILE__, __LINE__, #cond);   \
  } while (0)

