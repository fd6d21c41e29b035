// Device printf and trap. A trap aborts the kernel; the host sees a sticky launch failure.
#pragma once

#include <cstdio>

#include "platform/build.h"
#include "primitives/device.h"

#if defined(DAPPLE_EMULATED) && DAPPLE_EMULATED
#define DAPPLE_DEVICE_PRINTF(...) ::emu::device_printf(__VA_ARGS__)
#else
#define DAPPLE_DEVICE_PRINTF(...) printf(__VA_ARGS__)
#endif

DAPPLE_NAMESPACE_BEGIN
namespace dapple::prim {

[[noreturn]] __device__ __forceinline__ void trap() {
#if defined(DAPPLE_EMULATED) && DAPPLE_EMULATED
  emu::trap();
#else
  __trap();
  __builtin_unreachable();
#endif
}

}  // namespace dapple::prim
DAPPLE_NAMESPACE_END
