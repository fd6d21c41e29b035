// Checks of the host launch code. A record the kernels do not support, or a launch the runtime
// refuses, throws LaunchError, which the operators raise as a PyTorch error (run_launcher in
// platform/platform.h): launchers are the last guard for direct C++ callers, after the operators
// have raised every caller mistake. The macros expand at the call site, so __FILE__ and __LINE__
// name the launcher's own source.
#pragma once

#include <stdexcept>
#include <string>

#include "common/build.h"
#include "platform/launch.h"

DAPPLE_NAMESPACE_BEGIN
namespace dapple::platform {

// "Assertion failed (file:line): condition" or "CUDA error (file:line): the runtime's text".
class LaunchError : public std::runtime_error {
 public:
  LaunchError(const char* kind, const char* file, int line, const char* what)
      : std::runtime_error(std::string(kind) + " (" + file + ":" + std::to_string(line) +
                           "): " + what) {}
};

}  // namespace dapple::platform
DAPPLE_NAMESPACE_END

#define DAPPLE_ASSERT(cond)                                                                 \
  do {                                                                                      \
    if (!(cond)) {                                                                          \
      throw ::dapple::platform::LaunchError("Assertion failed", __FILE__, __LINE__, #cond); \
    }                                                                                       \
  } while (0)

#define DAPPLE_CHECK_CUDA(call)                                    \
  do {                                                             \
    const cudaError_t dapple_check_status_ = (call);               \
    if (dapple_check_status_ != cudaSuccess) {                     \
      throw ::dapple::platform::LaunchError(                       \
          "CUDA error", __FILE__, __LINE__,                        \
          ::dapple::platform::error_string(dapple_check_status_)); \
    }                                                              \
  } while (0)
