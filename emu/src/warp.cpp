// Warp shuffles and votes (shfl.sync.bfly, shfl.sync.idx, vote.sync.all with the full member
// mask): one warp collective each, whose combine computes every lane's result. None orders memory.
#include <algorithm>

#include "emu/core.h"
#include "emu/device.h"
#include "emu/vote.h"

namespace emu {
namespace {

// A full-warp shuffle: lane l receives v of lane (butterfly ? l ^ operand : operand) mod 32.
uint32_t shuffle_u32(CollectiveOp op, bool butterfly, uint32_t v, int operand) {
  Thread& me = current();
  struct P {
    uint32_t v;
    int operand;
    uint32_t out;
  } p{v, operand, 0};
  const int members = std::min(kWarpSize, me.block->nthreads - me.warp * kWarpSize);
  auto combine = [op, butterfly, members](P* const* ps) {
    for (int l = 0; l < members; ++l) {
      const int src = (butterfly ? l ^ ps[l]->operand : ps[l]->operand) & (kWarpSize - 1);
      if (src >= members)
        fail("%s: lane %d reads lane %d, outside the warp's %d threads", collective_name(op), l,
             src, members);
      ps[l]->out = ps[src]->v;
    }
  };
  warp_collective(op, p, combine);
  return p.out;
}

}  // namespace

uint32_t shfl_xor_u32(uint32_t v, int lane_mask) {
  return shuffle_u32(CollectiveOp::shfl_bfly, true, v, lane_mask);
}

uint32_t shfl_idx_u32(uint32_t v, int src_lane) {
  return shuffle_u32(CollectiveOp::shfl_idx, false, v, src_lane);
}

bool vote_all(bool p) {
  const Thread& me = current();
  struct P {
    bool in;
    bool out;
  } mine{p, false};
  const int members = std::min(kWarpSize, me.block->nthreads - me.warp * kWarpSize);
  warp_collective(CollectiveOp::vote_all, mine, [members](P* const* ps) {
    const bool all = std::all_of(ps, ps + members, [](const P* q) { return q->in; });
    for (int l = 0; l < members; ++l) ps[l]->out = all;
  });
  return mine.out;
}

}  // namespace emu
