// Launch helpers for emulator tests: run a lambda as the kernel body and report the error the host
// would see at its next synchronising call, or check how a faulty kernel is diagnosed.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "emu/global.h"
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

// A faulty kernel is diagnosed as expected: `launch` (which runs it and returns the host's error)
// ends with `code`, the last diagnostic contains `text`, and the diagnostic was printed to stderr
// as its "emu: " line. Clears the emulator first; the diagnostic stays for further checks.
inline testing::AssertionResult diagnosed_as(cudaError_t code, const std::string& text,
                                             const std::function<cudaError_t()>& launch) {
  emu::clear();
  testing::internal::CaptureStderr();
  const cudaError_t got = launch();
  const std::string err = testing::internal::GetCapturedStderr();
  const std::string diagnostic = emu::last_diagnostic();
  if (got != code)
    return testing::AssertionFailure() << "error \"" << emu::error_string(got) << "\", expected \""
                                       << emu::error_string(code) << "\" (diagnostic \""
                                       << diagnostic << "\")";
  if (diagnostic.find(text) == std::string::npos)
    return testing::AssertionFailure() << "diagnostic \"" << diagnostic << "\" lacks \"" << text
                                       << "\"";
  if (err.find("emu: " + diagnostic + "\n") == std::string::npos)
    return testing::AssertionFailure() << "stderr \"" << err << "\" lacks the diagnostic line";
  return testing::AssertionSuccess();
}

inline testing::AssertionResult diagnosed_as(cudaError_t code, const std::string& text,
                                             const Launch& l, std::function<void()> body) {
  return diagnosed_as(code, text, [&] { return run(l, std::move(body)); });
}

// The tests name threads and orders of the fixed schedule, whatever DAPPLE_EMU_SCHEDULE chose; a
// test of the other schedules sets its own.
class EmuTest : public ::testing::Test {
 protected:
  void SetUp() override {
    emu::clear();
    emu::set_schedule(emu::SchedulePolicy::fixed);
  }
  void TearDown() override {
    emu::clear();
    emu::set_schedule(chosen_.policy, chosen_.seed);
  }
  static bool diagnosed(const std::string& text) {
    return emu::last_diagnostic().find(text) != std::string::npos;
  }

 private:
  const emu::Schedule chosen_ = emu::schedule();
};

}  // namespace emu_test
