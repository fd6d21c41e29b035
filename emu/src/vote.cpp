// Warp votes: one warp collective per vote, the combine reducing every lane's predicate.
#include "emu/vote.h"

#include <algorithm>

#include "emu/core.h"

namespace emu {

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
