// Shared-memory access: ld.shared and st.shared, fence.proxy.async.shared::cta, the dynamic region
// and the static arrays of a block, and the window checks other instructions' accesses go through
// (stmatrix rows, wgmma operands). The checks themselves are shadow.h's.
#include <algorithm>
#include <cstring>

#include "emu/core.h"
#include "emu/device.h"
#include "emu/runtime.h"
#include "shadow.h"

namespace emu {

using namespace detail;

namespace {

// Any nonzero a works, not only a power of two.
constexpr size_t align_up(size_t v, size_t a) { return (v + a - 1) / a * a; }

}  // namespace

char* dynamic_smem() { return reinterpret_cast<char*>(current_block().smem); }

void ld_shared(const void* p, void* out, size_t bytes) {
  ThreadState& me = smem_thread();
  const uint32_t addr = window_offset(*me.run, p, bytes);
  // The access size is also the required alignment, so a misaligned load fails before out is
  // written.
  check_read(me, addr, bytes, Access::generic, bytes);
  std::memcpy(out, me.run->pub.window + addr, bytes);
}

void st_shared(void* p, const void* in, size_t bytes) {
  ThreadState& me = smem_thread();
  const uint32_t addr = window_offset(*me.run, p, bytes);
  check_write(me, addr, bytes, Access::generic, bytes);
  std::memcpy(me.run->pub.window + addr, in, bytes);
}

void fence_proxy_async_shared() {
  ThreadState& me = smem_thread();
  // Covers only the caller's own earlier stores: after stores 1 to 3 the fence records 3, so an
  // async-proxy read of a granule last written by store 4 still fails.
  me.fence_seq = me.write_seq;
}

uint32_t window_addr(const void* p, size_t bytes) {
  return window_offset(*smem_thread().run, p, bytes);
}

// Checks the range only; pending-copy, fence and race checks need a separate smem_check_read or
// smem_note_write for the same bytes.
std::byte* window_ptr(uint32_t addr, size_t bytes) {
  BlockRun& run = *smem_thread().run;
  check_range(run, addr, bytes);
  return run.pub.window + addr;
}

void smem_check_read(uint32_t addr, size_t bytes, Access kind, size_t align) {
  check_read(smem_thread(), addr, bytes, kind, align);
}

void smem_note_write(uint32_t addr, size_t bytes, Access kind, size_t align) {
  check_write(smem_thread(), addr, bytes, kind, align);
}

std::byte* static_smem(const void* key, size_t bytes, size_t align) {
  BlockRun& run = *smem_thread().run;
  std::byte* const region = run.pub.window + run.pub.static_window_base;
  // The first call with a key reserves the array and later calls get the same address, so bytes
  // and align count only on that first call.
  for (const StaticArray& a : run.static_arrays)
    if (a.key == key) return region + a.offset;
  // With 20 bytes used and align 4, off becomes 32, and an 8-byte array then leaves static_used at
  // 40.
  const size_t off = align_up(run.static_used, std::max<size_t>(align, 16));
  if (off + bytes > size_t(kMaxStaticSmem))
    fail("static shared arrays need %zu bytes, more than the %d allowed", off + bytes,
         kMaxStaticSmem);
  if (run.pub.smem_size + off + bytes > size_t(kMaxDynamicSmemPerBlock))
    fail("static (%zu) plus dynamic (%zu) shared memory exceed %d bytes", off + bytes,
         run.pub.smem_size, kMaxDynamicSmemPerBlock);
  run.static_arrays.push_back(StaticArray{key, uint32_t(off)});
  run.static_used = off + bytes;
  // Runs only on reservation, so a later caller with the same key does not wipe stored data.
  std::memset(region + off, 0xFF, bytes);
  return region + off;
}

}  // namespace emu
