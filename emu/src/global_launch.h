// Emulator-private state of a launch's global memory (global.cpp): the buffers it was given with
// their traffic, the byte ranges its completed blocks stored to, and the order of its blocks.
// Built before the first block and immutable while blocks run but for the atomic counters and
// the store log, to which a block adds when it ends: blocks may run concurrently.
#pragma once

#include <cuda_runtime_api.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "emu/global.h"

namespace emu::detail {

struct ThreadState;

struct LaunchBuffer {
  std::string name;
  uintptr_t begin = 0, end = 0;
  bool writable = false;
  std::atomic<uint64_t> read_bytes{0}, write_bytes{0};  // of the blocks that ended
};

// Bytes [begin, end) stored by the block with linear index `block` (x fastest).
struct StoreSpan {
  uintptr_t begin, end;
  uint64_t block;
};

class GlobalLaunch {
 public:
  // Takes the calling host thread's registrations and the block order seed.
  GlobalLaunch(std::string kernel, dim3 grid);

  uint64_t blocks() const { return count_; }
  dim3 block(uint64_t i) const;  // the i-th block to run

  // A buffer holding all of [a, a + n): for a store a writable one if any holds it, else a
  // read-only one; nullptr if none. `hint`, if given, is the index tried first and is set to
  // the index of a buffer found.
  const LaunchBuffer* find(uintptr_t a, size_t n, bool store, size_t* hint = nullptr) const;
  // "<kernel>: global <op> of n bytes at a is outside every buffer of the launch: <nearest>".
  std::string outside(const char* op, uintptr_t a, size_t n) const;

  size_t buffers() const { return nbuffers_; }
  size_t index(const LaunchBuffer& b) const { return size_t(&b - buffers_.get()); }
  // A block's traffic per buffer (read and written bytes by index), when it ends.
  void add_traffic(const std::vector<std::pair<uint64_t, uint64_t>>& bytes);
  void add_stores(const std::vector<StoreSpan>& spans);  // a completed block's, merged
  // After the last block or the abort: adds the traffic to the totals and, unless aborted,
  // diagnoses stores of two blocks to the same bytes (a sticky cudaErrorLaunchFailure).
  void finish(bool aborted);

  const std::string kernel;

 private:
  std::string coords(uint64_t block) const;

  std::unique_ptr<LaunchBuffer[]> buffers_;
  size_t nbuffers_ = 0;
  dim3 grid_;
  uint64_t count_;
  uint64_t seed_;
  int half_bits_ = 0;  // a shuffle permutes [0, 2^(2 half_bits)) and walks into [0, count)
  uint64_t keys_[4] = {};
  std::mutex stores_mu_;
  std::vector<StoreSpan> stores_;
};

// A cp.async source of n (1-16) bytes read by `me` (checked and counted as a global load).
void global_copy_source(ThreadState& me, const void* src, size_t n);
// Clears the traffic by buffer (reset_traffic).
void reset_buffer_traffic();

}  // namespace emu::detail
