// Emulated bodies of primitives/debug.h. Included through it only.
#pragma once

// Sends device printing and the trapping calls to the emulator.
#define DAPPLE_DEVICE_PRINTF(...) ::emu::device_printf(__VA_ARGS__)

DAPPLE_NAMESPACE_BEGIN
namespace dapple::prim {

[[noreturn]] __device__ __forceinline__ void trap() { emu::trap(); }

[[noreturn]] __device__ __forceinline__ void assertion_trap(const char* file, int line, const char* condition) {
  emu::assertion_trap(file, line, condition);
}

}  // namespace dapple::prim
DAPPLE_NAMESPACE_END
