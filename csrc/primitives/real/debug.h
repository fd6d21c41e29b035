// Real bodies of primitives/debug.h. Included through it only.
#pragma once

// Maps printing and traps to CUDA's own printf and __trap.
#define DAPPLE_DEVICE_PRINTF(...) printf(__VA_ARGS__)

DAPPLE_NAMESPACE_BEGIN
namespace dapple::prim {

[[noreturn]] __device__ __forceinline__ void trap() {
  __trap();
  // Tells the compiler that control ends here, as [[noreturn]] promises.
  __builtin_unreachable();
}

[[noreturn]] __device__ __forceinline__ void assertion_trap(const char* file, int line, const char* condition) {
  printf("Assertion failed (%s:%d): %s\n", file, line, condition);
  trap();
}

}  // namespace dapple::prim
DAPPLE_NAMESPACE_END
