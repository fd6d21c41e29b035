// Device printf, trap and assertion.
//
//   DAPPLE_DEVICE_PRINTF(format, ...)  printf from device code (a macro: the format stays a literal)
//   DAPPLE_DEVICE_ASSERT(cond)         prints "Assertion failed (file:line): cond" and traps
#pragma once

#include <cstdio>

#include "common/build.h"
#include "primitives/body.h"
#include "primitives/device.h"

DAPPLE_NAMESPACE_BEGIN
namespace dapple::prim {

// Aborts the kernel; the host sees a sticky launch failure.
[[noreturn]] __device__ __forceinline__ void trap();

}  // namespace dapple::prim
DAPPLE_NAMESPACE_END

#include DAPPLE_PRIMITIVE_BODY(debug.h)

// Device assertion: prints "Assertion failed (file:line): condition" and traps when `cond` fails.
#define DAPPLE_DEVICE_ASSERT(cond)                                                        \
  do {                                                                                    \
    if (!(cond)) {                                                                        \
      DAPPLE_DEVICE_PRINTF("Assertion failed (%s:%d): %s\n", __FILE__, __LINE__, #cond); \
      ::dapple::prim::trap();                                                             \
    }                                                                                     \
  } while (0)
