// The order of a launch's blocks and its seed.
#include "block_order.h"

#include <atomic>
#include <cstdlib>

#include "emu/runtime.h"

namespace emu {
namespace detail {
namespace {

std::atomic<uint64_t>& order_seed() {
  static std::atomic<uint64_t> seed{[] {
    const char* text = std::getenv("DAPPLE_EMU_BLOCK_ORDER_SEED");
    return text ? uint64_t(std::strtoull(text, nullptr, 0)) : uint64_t(0);
  }()};
  return seed;
}

}  // namespace

uint64_t mix(uint64_t x) {
  x += 0x9E3779B97F4A7C15ull;
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
  return x ^ (x >> 31);
}

BlockOrder::BlockOrder(dim3 grid)
    : grid_(grid), count_(uint64_t(grid.x) * grid.y * grid.z), seed_(order_seed()) {
  while ((uint64_t(1) << (2 * half_bits_)) < count_) ++half_bits_;
  for (int round = 0; round < 4; ++round) keys_[round] = mix(seed_ + uint64_t(round));
}

// Seed 0: the linear index. Otherwise a four-round Feistel permutation of [0, 2^(2h)), applied
// until it lands in [0, count): a permutation of the blocks without a table.
dim3 BlockOrder::block(uint64_t i) const {
  uint64_t j = i;
  if (seed_ != 0) {
    const uint64_t mask = (uint64_t(1) << half_bits_) - 1;
    do {
      uint64_t l = j >> half_bits_, r = j & mask;
      for (uint64_t key : keys_) {
        const uint64_t t = l ^ (mix(r ^ key) & mask);
        l = r;
        r = t;
      }
      j = (l << half_bits_) | r;
    } while (j >= count_);
  }
  return dim3(unsigned(j % grid_.x), unsigned(j / grid_.x % grid_.y), unsigned(j / grid_.x / grid_.y));
}

}  // namespace detail

void set_block_order_seed(uint64_t seed) { detail::order_seed() = seed; }

}  // namespace emu
