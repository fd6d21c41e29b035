/*
 * Stores four matrices of eight 16-byte rows in one warp collective: each lane supplies one row
 * address and one register per matrix, and the combine rejects overlapping rows before writing
 * any.
 */
#include "emu/stmatrix.h"

#include <algorithm>
#include <cstring>

#include "emu/core.h"

namespace emu {
namespace {

struct StoreRow {
  uint32_t addr;
  uint32_t regs[4];
};

}  // namespace

void stmatrix_x4(void* row_ptr, uint32_t r0, uint32_t r1, uint32_t r2, uint32_t r3) {
  StoreRow mine{window_addr(row_ptr, 16), {r0, r1, r2, r3}};
  if (mine.addr % 16 != 0)
    fail_code(cudaErrorMisalignedAddress,
              "stmatrix.x4 row address 0x%x of lane %d is not 16-byte aligned", mine.addr,
              current().lane);
  warp_collective(CollectiveOp::stmatrix_x4, mine, [](StoreRow* const* lanes) {
    uint32_t sorted[kWarpSize];
    for (int l = 0; l < kWarpSize; ++l) sorted[l] = lanes[l]->addr;
    std::sort(sorted, sorted + kWarpSize);
    for (int l = 1; l < kWarpSize; ++l)
      if (sorted[l] < sorted[l - 1] + 16)
        fail("stmatrix.x4 rows overlap (row addresses 0x%x and 0x%x)", sorted[l - 1], sorted[l]);
    // Row r of matrix m joins regs[m] of lanes 4r to 4r+3 and goes to the address from lane 8m+r:
    // for m=1, r=2, lanes 8-11 supply the words and lane 10 the address.
    for (int m = 0; m < 4; ++m)
      for (int r = 0; r < 8; ++r) {
        const uint32_t addr = lanes[8 * m + r]->addr;
        uint32_t row[4];
        for (int c = 0; c < 4; ++c) row[c] = lanes[4 * r + c]->regs[m];
        smem_note_write(addr, 16, Access::stmatrix, 16);
        std::memcpy(window_ptr(addr, 16), row, 16);
      }
  });
}

}  // namespace emu
