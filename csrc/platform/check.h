// Fatal checks of the host launch code. They end the process instead of raising: launchers are
// the last guard for direct C++ callers, after the operators have raised every caller mistake.
// The macros expand at the call site, so __FILE__ and __LINE__ name the launcher's own source.
#pragma once

#include <cstdio>
#include <cstdlib>

#include "platform/launch.h"

#define DAPPLE_ASSERT(cond)                                                              \
  do {                                                                                   \
    if (!(cond)) {                                                                       \
      std::fprintf(stderr, "Assertion failed (%s:%d): %s\n", __FILE__, __LINE__, #cond); \
      std::exit(1);                                                                      \
    }                                                                                    \
  } while (0)

#define DAPPLE_CHECK_CUDA(call)                                               \
  do {                                                                        \
    const cudaError_t dapple_check_status_ = (call);                          \
    if (dapple_check_status_ != cudaSuccess) {                                \
      std::fprintf(stderr, "CUDA error (%s:%d): %s\n", __FILE__, __LINE__,    \
                   ::dapple::platform::error_string(dapple_check_status_));   \
      std::exit(1);                                                           \
    }                                                                         \
  } while (0)
