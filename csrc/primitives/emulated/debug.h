// Emulated bodies of primitives/debug.h. Included through it only.
#pragma once

#define DAPPLE_DEVICE_PRINTF(...) ::emu::device_printf(__VA_ARGS__)

DAPPLE_NAMESPACE_BEGIN
namespace dapple::prim {

[[noreturn]] __device__ __forceinline__ void trap() { emu::trap(); }

}  // namespace dapple::prim
DAPPLE_NAMESPACE_END
