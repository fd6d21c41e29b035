// cp.async.cg.shared.global of 16 bytes with its commit groups and waits (cp.async.commit_group,
// cp.async.wait_group, cp.async.wait_all). A copy is checked and counted when issued and performed
// when the issuer's wait retires its group.
#include <cstring>

#include "emu/device.h"
#include "global_launch.h"
#include "shadow.h"

namespace emu {

using namespace detail;

namespace {

// Performs a retired copy: its bytes land, written by the issuer.
void land(ThreadState& me, const Copy& copy) {
  std::byte* dst = me.run->pub.window + copy.dst;
  if (copy.src_bytes > 0) std::memcpy(dst, copy.src, size_t(copy.src_bytes));
  std::memset(dst + copy.src_bytes, 0, size_t(16 - copy.src_bytes));
  note_copy_landed(me, copy.dst);
}

}  // namespace

void cp_async_16(void* smem_dst, const void* gmem_src, int src_bytes) {
  ThreadState& me = smem_thread();
  const uint32_t addr = window_offset(*me.run, smem_dst, 16);
  check_align(addr, 16, "cp.async destination");
  if (reinterpret_cast<uintptr_t>(gmem_src) % 16 != 0)
    fail_code(cudaErrorMisalignedAddress, "cp.async source %p is not 16-byte aligned", gmem_src);
  if (src_bytes < 0 || src_bytes > 16)
    fail("cp.async source size %d outside 0-16", src_bytes);
  const std::byte* src = static_cast<const std::byte*>(gmem_src);
  if (src_bytes > 0) src = global_copy_source(me, gmem_src, size_t(src_bytes));
  note_copy_issued(me, addr);
  std::memset(me.run->pub.window + addr, 0xFF, 16);  // destination undefined until the wait
  me.uncommitted.push_back(Copy{addr, src, src_bytes});
}

void cp_async_commit() {
  ThreadState& me = smem_thread();
  me.groups.push_back(std::move(me.uncommitted));
  me.uncommitted.clear();
  if (!me.spare_groups.empty()) {
    me.uncommitted.swap(me.spare_groups.back());
    me.spare_groups.pop_back();
  }
}

void cp_async_wait(int n) {
  ThreadState& me = smem_thread();
  if (n < 0) fail("cp.async.wait_group %d: negative group count", n);
  while (me.groups.size() > size_t(n)) {
    for (const Copy& copy : me.groups.front()) land(me, copy);
    me.retire_group();
  }
}

void cp_async_wait_all() {
  cp_async_commit();
  cp_async_wait(0);
}

}  // namespace emu
