// stmatrix.sync.aligned.m8n8.x4.shared.b16 of the emulated device (warp-collective).
#pragma once

#include <cstdint>

namespace emu {

// Lane 8k + r passes the 16-byte-aligned address of row r of matrix k; register k of lane l holds
// row l / 4 of matrix k, columns 2 (l % 4) (low half) and 2 (l % 4) + 1 (high half). All 32 rows are
// stored at once when the last lane arrives; overlapping rows are a fault.
void stmatrix_x4(void* row_ptr, uint32_t r0, uint32_t r1, uint32_t r2, uint32_t r3);

}  // namespace emu
