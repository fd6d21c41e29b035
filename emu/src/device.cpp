// Device-side entry points of the emulated primitives: indices, named barriers, warp operations,
// cp.async, checked shared loads and stores, trap and printf. The barrier rounds and rendezvous
// behind them are the core's (core.cpp), the shared-memory checks are shadow.h's.
#include "emu/device.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

#include "emu/core.h"
#include "global_launch.h"
#include "shadow.h"

namespace emu {

using namespace detail;

namespace {

// A full-warp shuffle: lane l receives v of lane (butterfly ? l ^ operand : operand) mod 32.
uint32_t shuffle_u32(CollectiveOp op, bool butterfly, uint32_t v, int operand) {
  // Each lane's P lives in its own frame. The last lane to arrive runs combine over all of them
  // and fills in every out; each lane then returns its own.
  Thread& me = current();
  struct P {
    uint32_t v;
    int operand;
    uint32_t out;
  } p{v, operand, 0};
  const int members = std::min(kWarpSize, me.block->nthreads - me.warp * kWarpSize);
  auto combine = [op, butterfly, members](P* const* ps) {
    for (int l = 0; l < members; ++l) {
      // The mask keeps the low five bits. In butterfly mode lane 5 with operand 1 reads lane 4;
      // otherwise operand 33 reads lane 1.
      const int src = (butterfly ? l ^ ps[l]->operand : ps[l]->operand) & (kWarpSize - 1);
      // Possible in a partial warp: with 8 members, lane 7 and butterfly operand 8 give lane 15,
      // which has no payload to read.
      if (src >= members)
        fail("%s: lane %d reads lane %d, outside the warp's %d threads", collective_name(op), l,
             src, members);
      // Results go to a separate field because other lanes may still have to read this lane's v.
      ps[l]->out = ps[src]->v;
    }
  };
  warp_collective(op, p, combine);
  return p.out;
}

// Performs a retired copy: its bytes land, written by the issuer.
void land(ThreadState& me, const Copy& copy) {
  // The source is read now, not when the copy was issued, so it must stay readable until the wait.
  // The rest of the 16 bytes is zeroed: a 12-byte source leaves 4 zero bytes, and a size of 0
  // clears all 16.
  std::byte* dst = me.run->pub.window + copy.dst;
  if (copy.src_bytes > 0) std::memcpy(dst, copy.src, size_t(copy.src_bytes));
  std::memset(dst + copy.src_bytes, 0, size_t(16 - copy.src_bytes));
  note_copy_landed(me, copy.dst);
}

}  // namespace

// Gives the x coordinate alone: with dim.x 8, thread 19 returns 3.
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
char* dynamic_smem() { return reinterpret_cast<char*>(current_block().smem); }

void bar_sync(int id, int count) { bar_op(id, count, true); }

void bar_arrive(int id, int count) { bar_op(id, count, false); }

void syncwarp() {
  // There is nothing to combine; the effect comes from Ordering::group, which merges the members'
  // clocks.
  collective(kWarpSize, CollectiveOp::bar_warp_sync, nullptr, [](void*, void* const*) {},
             nullptr, Ordering::group);
}

uint32_t shfl_xor_u32(uint32_t v, int lane_mask) {
  return shuffle_u32(CollectiveOp::shfl_bfly, true, v, lane_mask);
}

uint32_t shfl_idx_u32(uint32_t v, int src_lane) {
  return shuffle_u32(CollectiveOp::shfl_idx, false, v, src_lane);
}

void cp_async_16(void* smem_dst, const void* gmem_src, int src_bytes) {
  ThreadState& me = smem_thread();
  const uint32_t addr = window_offset(*me.run, smem_dst, 16);
  check_align(addr, 16, "cp.async destination");
  if (reinterpret_cast<uintptr_t>(gmem_src) % 16 != 0)
    fail_code(cudaErrorMisalignedAddress, "cp.async source %p is not 16-byte aligned", gmem_src);
  if (src_bytes < 0 || src_bytes > 16)
    fail("cp.async source size %d outside 0-16", src_bytes);
  // A size of 0 reads no global memory, so the source needs no check beyond its alignment.
  if (src_bytes > 0) global_copy_source(me, gmem_src, size_t(src_bytes));
  note_copy_issued(me, addr);
  std::memset(me.run->pub.window + addr, 0xFF, 16);  // destination undefined until the wait
  me.uncommitted.push_back(Copy{addr, static_cast<const std::byte*>(gmem_src), src_bytes});
}

// Closes the open group even when it is empty, so an empty commit still counts towards the number
// that cp_async_wait leaves pending.
void cp_async_commit() {
  ThreadState& me = smem_thread();
  me.groups.push_back(std::move(me.uncommitted));
  me.uncommitted.clear();
  if (!me.spare_groups.empty()) {
    // Takes over a retired group's vector to reuse its storage instead of allocating again.
    me.uncommitted.swap(me.spare_groups.back());
    me.spare_groups.pop_back();
  }
}

void cp_async_wait(int n) {
  ThreadState& me = smem_thread();
  if (n < 0) fail("cp.async.wait_group %d: negative group count", n);
  // Lands the oldest groups first until n remain: with 5 groups and n = 2, three are performed and
  // the two newest stay pending.
  while (me.groups.size() > size_t(n)) {
    for (const Copy& copy : me.groups.front()) land(me, copy);
    me.retire_group();
  }
}

void cp_async_wait_all() {
  // Copies not yet committed belong to no group and would be missed by the wait, so they are
  // committed first.
  cp_async_commit();
  cp_async_wait(0);
}

void fence_proxy_async_shared() {
  ThreadState& me = smem_thread();
  // Records how far this thread's writes had come, so that writes up to this number can be told
  // from those made after the fence.
  me.fence_seq = me.write_seq;
}

void ld_shared(const void* p, void* out, size_t bytes) {
  ThreadState& me = smem_thread();
  const uint32_t addr = window_offset(*me.run, p, bytes);
  // The check comes before the copy: a failed one throws and leaves out untouched. st_shared
  // likewise checks before it changes the window.
  check_read(me, addr, bytes, Access::generic, bytes);
  std::memcpy(out, me.run->pub.window + addr, bytes);
}

void st_shared(void* p, const void* in, size_t bytes) {
  ThreadState& me = smem_thread();
  const uint32_t addr = window_offset(*me.run, p, bytes);
  check_write(me, addr, bytes, Access::generic, bytes);
  std::memcpy(me.run->pub.window + addr, in, bytes);
}

void trap() {
  // Called for its check alone, so that use outside a kernel is reported as such and not as a
  // trap.
  current();
  fail("trap");
}

void assertion_trap(const char* file, int line, const char* condition) {
  // The text goes to the block's printed output as well as into the fault, as two separate
  // records.
  device_printf("Assertion failed (%s:%d): %s\n", file, line, condition);
  fail("Assertion failed (%s:%d): %s", file, line, condition);
}

void check_trap(const char* file, int line, const char* message) {
  current();
  fail("trap (%s:%d): %s", file, line, message);
}

// Appends to the block's record instead of printing at once. It formats twice, first to measure
// and then to write, and needs a copy of the argument list because the first pass uses it up.
void device_printf(const char* fmt, ...) {
  current();
  std::string& out = tls_thread->run->record.printed;
  va_list ap, again;
  va_start(ap, fmt);
  va_copy(again, ap);
  const int n = std::vsnprintf(nullptr, 0, fmt, ap);
  va_end(ap);
  if (n > 0) {
    const size_t at = out.size();
    // The extra byte is for the terminator that vsnprintf writes, and is trimmed again below.
    // Formatting "x=%d" with 42 gives n = 4: the string grows by 5 and ends up 4 longer.
    out.resize(at + size_t(n) + 1);
    std::vsnprintf(out.data() + at, size_t(n) + 1, fmt, again);
    out.resize(at + size_t(n));
  }
  va_end(again);
}

}  // namespace emu
