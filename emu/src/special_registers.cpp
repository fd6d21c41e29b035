// The special registers a kernel reads: %tid.x, %ctaid, %ntid.x and %nctaid.
#include "emu/core.h"
#include "emu/device.h"

namespace emu {

int thread_idx() {
  const Thread& t = current();
  return t.tid % int(t.block->dim.x);
}
int block_idx_x() { return int(current_block().idx.x); }
int block_idx_y() { return int(current_block().idx.y); }
int block_idx_z() { return int(current_block().idx.z); }
int block_dim_x() { return int(current_block().dim.x); }
int grid_dim_x() { return int(current_block().grid.x); }
int grid_dim_y() { return int(current_block().grid.y); }
int grid_dim_z() { return int(current_block().grid.z); }

}  // namespace emu
