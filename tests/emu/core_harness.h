// Launch helper for emulator tests: runs a lambda as the kernel body and reports the error the host
// would see at its next synchronising call.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "emu/runtime.h"
#include "primitives/barrier.h"
#include "primitives/cp_async.h"
#include "primitives/debug.h"
#include "primitives/device.h"
#include "primitives/memory.h"
#include "primitives/warp.h"

namespace emu_test {

namespace prim = dapple::prim;

inline const void* kernel_key() {
  static const char key = 0;
  return &key;
}

struct Launch {
  dim3 grid{1, 1, 1};
  dim3 block{32, 1, 1};
  size_t smem = 0;
  int bound = 1024;
};

// Error of the launch itself (configuration) or, if it ran, of the next synchronisation.
inline cudaError_t run(const Launch& l, std::function<void()> body) {
  emu::launch("test_kernel", l.bound, l.grid, l.block, l.smem, kernel_key(), nullptr, 0,
              std::move(body));
  const cudaError_t launch_error = emu::get_last_error();
  if (launch_error != cudaSuccess) return launch_error;
  return emu::synchronize();
}

class EmuTest : public ::testing::Test {
 protected:
  void SetUp() override { emu::clear(); }
  void TearDown() override { emu::clear(); }
  static bool diagnosed(const std::string& text) {
    return emu::last_diagnostic().find(text) != std::string::npos;
  }
};

}  // namespace emu_test
