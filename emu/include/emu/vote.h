// Warp votes of the emulated device (vote.sync with the full member mask).
#pragma once

namespace emu {

// vote.sync.all.pred: true on every lane when p is true on every lane of the warp. A warp
// collective: each of the warp's threads must call it (a partial last warp votes over the threads
// it has); no memory ordering.
bool vote_all(bool p);

}  // namespace emu
