// The order a launch's blocks run in: the linear index (x fastest, then y, z) with the default seed
// 0, a permutation of the grid fixed by the seed and the grid's extents with any other
// (emu::set_block_order_seed).
#pragma once

#include <cuda_runtime_api.h>

#include <cstdint>

namespace emu::detail {

// The splitmix64 step: the golden-ratio increment, then its finaliser. Also the schedules' generator.
uint64_t mix(uint64_t x);

class BlockOrder {
 public:
  // Takes the block order seed of the moment.
  explicit BlockOrder(dim3 grid);

  dim3 block(uint64_t i) const;  // the i-th block to run

 private:
  dim3 grid_;
  uint64_t count_;
  uint64_t seed_;
  int half_bits_ = 0;  // a shuffle permutes [0, 2^(2 half_bits)) and walks into [0, count)
  uint64_t keys_[4] = {};
};

}  // namespace emu::detail
