// Device-side entry points the emulated primitives (csrc/primitives/*.h) call.
#pragma once

#include <cstddef>
#include <cstdint>

namespace emu {

int thread_idx();  // threadIdx.x (the linear index, x fastest, orders warps)
int block_idx_x();
int block_idx_y();
int block_idx_z();
int block_dim_x();
int grid_dim_x();
int grid_dim_y();
int grid_dim_z();
char* dynamic_smem();

// Named barriers (bar.sync / bar.arrive): id 0-15, count a positive multiple of 32, or
// kAllThreads (the block's threads rounded up to whole warps, as bar.sync without a count).
// Arrivals are counted per warp: all 32 lanes must execute the instruction.
constexpr int kAllThreads = -1;
void bar_sync(int id, int count);
void bar_arrive(int id, int count);
void syncwarp();

// Lane l receives the value of lane l ^ lane_mask (full warp, no memory ordering).
uint32_t shfl_xor_u32(uint32_t v, int lane_mask);
// Lane l receives the value of lane src_lane % 32 (full warp, no memory ordering).
uint32_t shfl_idx_u32(uint32_t v, int src_lane);

// cp.async.cg.shared.global 16 bytes; src_bytes < 16 zero-fills the rest of the destination.
void cp_async_16(void* smem_dst, const void* gmem_src, int src_bytes);
void cp_async_commit();
void cp_async_wait(int n);  // at most n newest groups remain pending
void cp_async_wait_all();   // commit + wait 0
void fence_proxy_async_shared();

// Checked shared-memory accesses of 1..16 bytes (naturally aligned).
void ld_shared(const void* p, void* out, size_t bytes);
void st_shared(void* p, const void* in, size_t bytes);

[[noreturn]] void trap();
// A failed assertion of the kernel: prints "Assertion failed (file:line): condition" and traps with
// that text as the diagnostic.
[[noreturn]] void assertion_trap(const char* file, int line, const char* condition);
void device_printf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

}  // namespace emu
