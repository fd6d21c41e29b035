// Launch half of the host seam on the emulator. Included through platform/launch.h only.
//
// The emulated device runs a launch eagerly inside emu::launch. As on a GPU, a launch returns (and
// records as the last error) only what it was refused for (configuration); a fault inside the
// kernel becomes the device's sticky error, reported by synchronisation, so launchers check
// exactly as on a GPU.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include <cuda_runtime_api.h>

#include "emu/global.h"
#include "emu/runtime.h"
#include "common/build.h"

#ifndef DAPPLE_SYMBOL_NAMESPACE
#error "the emulated build keeps its symbols in the inline namespace DAPPLE_SYMBOL_NAMESPACE"
#endif
#define DAPPLE_LAUNCH_TEXT_(x) #x
#define DAPPLE_LAUNCH_TEXT(x) DAPPLE_LAUNCH_TEXT_(x)

DAPPLE_NAMESPACE_BEGIN
namespace dapple::platform {

namespace detail {

// The kernel's qualified name from the signature text of launch<Kernel, ...>: the text after
// "Kernel = " up to the next top-level ';' or ']', without '&' and without the emulated build's
// inline namespace, so both compilers log the same name.
inline std::string kernel_name_from_signature(std::string_view signature) {
  constexpr std::string_view key = "Kernel = ";
  const size_t begin = signature.find(key);
  if (begin == std::string_view::npos) return std::string(signature);
  std::string name;
  int depth = 0;
  for (size_t i = begin + key.size(); i < signature.size(); ++i) {
    const char c = signature[i];
    if (depth == 0 && (c == ';' || c == ']' || c == ',')) break;
    if (c == '<' || c == '(') ++depth;
    if (c == '>' || c == ')') --depth;
    name.push_back(c);
  }
  if (!name.empty() && name.front() == '&') name.erase(0, 1);
  constexpr std::string_view inline_ns = DAPPLE_LAUNCH_TEXT(DAPPLE_SYMBOL_NAMESPACE) "::";
  for (size_t at = name.find(inline_ns); at != std::string::npos; at = name.find(inline_ns, at)) {
    name.erase(at, inline_ns.size());
  }
  return name;
}

template <auto Kernel>
const void* func_key() {
  return reinterpret_cast<const void*>(Kernel);
}

}  // namespace detail

// As the real seam: the launch's own result, the last error it recorded cleared.
template <auto Kernel, int MaxThreadsPerBlock, typename Params>
cudaError_t launch(dim3 grid, dim3 block, size_t dynamic_smem, cudaStream_t /*stream*/,
                   const Params& params) {
  static const std::string name = detail::kernel_name_from_signature(__PRETTY_FUNCTION__);
  const cudaError_t status = emu::launch(name.c_str(), MaxThreadsPerBlock, grid, block, dynamic_smem,
                                         detail::func_key<Kernel>(), &params, sizeof(Params),
                                         [params] { Kernel(params); });
  if (status != cudaSuccess) (void)emu::get_last_error();
  return status;
}

// One emulated device, of index 0.
template <auto Kernel, int Bytes>
cudaError_t set_max_dynamic_smem() {
  static OncePerDevice attribute;
  return attribute.run(0, [] { return emu::func_set_attribute_max_dynamic_smem(detail::func_key<Kernel>(), Bytes); });
}

inline const char* error_string(cudaError_t error) { return emu::error_string(error); }

// Registers buffers with the emulator for the calling thread's launches until it is destroyed.
class LaunchBuffers {
 public:
  LaunchBuffers& add(const char* name, const void* ptr, size_t bytes, BufferAccess access) {
    scope_.add(name, ptr, bytes,
               access == BufferAccess::writable ? emu::BufferAccess::writable : emu::BufferAccess::read_only);
    return *this;
  }

 private:
  emu::GlobalBuffers scope_;
};

}  // namespace dapple::platform
DAPPLE_NAMESPACE_END
