// Host seam, launch half: kernel launch, the dynamic shared-memory attribute, last error and error
// strings, and the global buffers a launch may touch. Free of PyTorch, so launchers and their C++
// tests include only this.
//
//   template <auto Kernel, int MaxThreadsPerBlock, typename Params>
//   void launch(dim3 grid, dim3 block, size_t dynamic_smem, cudaStream_t stream, const Params&);
//   template <auto Kernel> cudaError_t set_max_dynamic_smem(int bytes);
//   cudaError_t get_last_error();          // returns and clears, as cudaGetLastError
//   const char* error_string(cudaError_t);
//   class LaunchBuffers;                   // while it lives: the buffers the calling thread's
//                                          // launches may access, read-only or writable
//
// MaxThreadsPerBlock is the kernel's __launch_bounds__; the emulator enforces it as hardware does.
// The emulator checks every global access of a kernel against the buffers registered with
// LaunchBuffers::add(name, ptr, bytes, access); the real build ignores them.
#pragma once

#include "common/build.h"

DAPPLE_NAMESPACE_BEGIN
namespace dapple::platform {

enum class BufferAccess { read_only, writable };

}  // namespace dapple::platform
DAPPLE_NAMESPACE_END

#if defined(DAPPLE_EMULATED) && DAPPLE_EMULATED
#include "platform/launch_emulated.h"
#else
#include "platform/launch_real.h"
#endif
