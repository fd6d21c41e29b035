// stmatrix.x4 through the emulator: the lane / register / element map, and overlapping rows.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "core_harness.h"
#include "emu/runtime.h"
#include "primitives/barrier.h"
#include "primitives/device.h"
#include "primitives/memory.h"
#include "primitives/stmatrix.h"

namespace {

namespace prim = dapple::prim;
const int kKernelKey = 0;

// Runs body as one block of the given thread count. Synchronizing before the return lets a body
// capture the caller's locals by reference.
cudaError_t run(int threads, size_t smem, const std::function<void()>& body) {
  emu::clear();
  emu::launch("stmatrix_test", threads, dim3(1), dim3(threads), smem, &kKernelKey, nullptr, 0, body);
  return emu::synchronize();
}

// Row r of matrix k goes to a scattered 16-byte slot; every element carries (k, r, c) so any mix-up
// of lanes, registers or halves shows.
uint16_t tag(int k, int r, int c) { return uint16_t(0x1000 * (k + 1) + 0x100 * r + c); }
// Since 5 is odd, the map is a permutation of the 32 slots: no two rows share one, and together
// they fill all 512 bytes. Matrix 0 row 0 lands in slot 3, matrix 3 row 7 in slot 30.
int slot(int k, int r) { return (5 * (8 * k + r) + 3) % 32; }

TEST(Stmatrix, X4ElementMap) {
  std::vector<uint16_t> smem(32 * 8);
  ASSERT_EQ(run(32, 512, [&] {
    const int l = prim::thread_idx();
    char* base = prim::dynamic_smem();
    uint32_t regs[4];
    for (int k = 0; k < 4; ++k) {
      const int r = l / 4, c = 2 * (l % 4);
      // The lower column goes in the low half. Lane 13 holds row 3, columns 2 and 3, so its
      // regs[1] is 0x23032302.
      regs[k] = uint32_t(tag(k, r, c)) | uint32_t(tag(k, r, c + 1)) << 16;
    }
    // Addresses follow a different lane map from the data: lane 13 names the slot of matrix 1 row
    // 5, though it carries elements of row 3.
    prim::stmatrix_x4(base + 16 * slot(l / 8, l % 8), regs[0], regs[1], regs[2], regs[3]);
    // Each lane next reads a slot that other lanes filled, so the store must be complete first.
    prim::syncthreads();
    // Runs once per thread, so each copies out its own slot and the host writes never overlap.
    for (int i = l; i < 32; i += 32) {
      const uint4 v = prim::ld_shared(reinterpret_cast<const uint4*>(base + 16 * i));
      std::memcpy(&smem[size_t(8 * i)], &v, 16);
    }
  }), cudaSuccess) << emu::last_diagnostic();
  for (int k = 0; k < 4; ++k)
    for (int r = 0; r < 8; ++r)
      for (int c = 0; c < 8; ++c)
        EXPECT_EQ(smem[size_t(8 * slot(k, r) + c)], tag(k, r, c)) << k << " " << r << " " << c;
}

TEST(Stmatrix, FaultsAreDiagnosed) {
  struct Case {
    const char* name;
    // The offsets stay multiples of 16 except in the half-overlap case, where 120 is misaligned
    // and that error is expected instead of an overlap.
    int offset_of_lane[2];  // lane 7's and lane 8's row offsets (others: 16 * lane)
    cudaError_t code;
    const char* diagnostic;
  };
  const Case cases[] = {
      {"two lanes name one row", {16 * 8, 16 * 8}, cudaErrorLaunchFailure, "overlap"},
      {"rows overlap by half", {16 * 7, 16 * 7 + 8}, cudaErrorMisalignedAddress, "aligned"},
      {"row outside shared memory", {16 * 7, 4096}, cudaErrorIllegalAddress, "shared"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(emu_test::diagnosed_as(c.code, c.diagnostic, [&] {
      return run(32, 512, [&] {
        const int l = prim::thread_idx();
        const int off = l == 7 ? c.offset_of_lane[0] : l == 8 ? c.offset_of_lane[1] : 16 * l;
        prim::stmatrix_x4(prim::dynamic_smem() + off, 0, 0, 0, 0);
      });
    }));
  }
  emu::clear();
}

}  // namespace
