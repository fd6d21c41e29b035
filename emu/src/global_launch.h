// Emulator-private state of a launch's global memory (global.cpp): the buffers it was given with
// their traffic, the byte ranges its completed blocks stored to, and its memory check.
// Built on the launching thread before the first block and read-only for the workers running
// blocks; the blocks' traffic and stores are added as their records are merged, one at a time in
// launch order (launch.cpp), so counts and the overlap found do not depend on the thread count.
#pragma once

#include <cuda_runtime_api.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "emu/global.h"
#include "emu/runtime.h"

namespace emu::detail {

struct ThreadState;

struct LaunchBuffer {
  std::string name;
  uintptr_t begin = 0, end = 0;
  bool writable = false;
  uint64_t read_bytes = 0, write_bytes = 0;  // of the merged blocks
};

// Bytes [begin, end) stored by the block with linear index `block` (x fastest).
struct StoreSpan {
  uintptr_t begin, end;
  uint64_t block;
};

class GlobalLaunch {
 public:
  // Takes the calling host thread's registrations; `grid` gives the blocks' coordinates.
  GlobalLaunch(std::string kernel, dim3 grid);

  // A buffer holding all of [a, a + n): for a store a writable one if any holds it, else a
  // read-only one; nullptr if none. `hint`, if given, is the index tried first and is set to
  // the index of a buffer found.
  const LaunchBuffer* find(uintptr_t a, size_t n, bool store, size_t* hint = nullptr) const;
  // "<kernel>: global <op> of n bytes at a is outside every buffer of the launch: <nearest>".
  std::string outside(const char* op, uintptr_t a, size_t n) const;

  size_t buffers() const { return nbuffers_; }
  size_t index(const LaunchBuffer& b) const { return size_t(&b - buffers_.get()); }
  // A merged block's traffic per buffer (read and written bytes by index).
  void add_traffic(const std::vector<std::pair<uint64_t, uint64_t>>& bytes);
  void add_stores(const std::vector<StoreSpan>& spans);  // a merged, completed block's
  // After the last block or the abort: adds the traffic to the totals by buffer and, if every
  // block completed, diagnoses stores of two blocks to the same bytes (a sticky
  // cudaErrorLaunchFailure).
  void finish(bool complete);

  const std::string kernel;
  const MemoryCheck check;  // the mode when the launch started

 private:
  std::string coords(uint64_t block) const;

  std::unique_ptr<LaunchBuffer[]> buffers_;
  size_t nbuffers_ = 0;
  dim3 grid_;
  std::vector<StoreSpan> stores_;
};

// A cp.async source of n (1-16) bytes read by `me` (checked and counted as a global load): where
// the copy lands its bytes from, `src`, or kStrayByte bytes for a source hardware mode lets pass.
const std::byte* global_copy_source(ThreadState& me, const void* src, size_t n);
// Clears the traffic by buffer (reset_traffic).
void reset_buffer_traffic();

}  // namespace emu::detail
