// The schedules of a block's warps (emu::set_schedule): which warp an explored schedule runs next.
#pragma once

#include <cstdint>

#include "emu/runtime.h"

namespace emu::detail {

// One block's draws under a random or lagging schedule, fixed by the schedule and the block's index
// in launch order (never by the worker that runs it).
class WarpPicker {
 public:
  WarpPicker(const Schedule& schedule, uint64_t block, int nwarps);

  // The warp to run next of those in `ready` (bit w: warp w has a runnable thread; not 0).
  int pick(uint32_t ready);

 private:
  bool random_;
  uint64_t state_ = 0;  // the random schedule's generator state
  int lagging_ = -1;    // the lagging schedule's warp
  int last_ = -1;       // the lagging schedule's last pick of another warp
};

}  // namespace emu::detail
