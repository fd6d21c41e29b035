// Warpgroup MMA instructions of the emulated device (wgmma.fence / mma_async / commit_group /
// wait_group), following the PTX semantics rather than any kernel's use of them:
//   - issue: every thread of a warpgroup issues the same instructions in the same order with the
//     same descriptors, scale-d and shape (checked); the shared operands are snapshot (range
//     checked) and their bytes are read through the async proxy at the group's first commit
//     (pending copies, unfenced generic stores and races are checked there); the thread's
//     accumulator registers are poisoned; RS captures A registers.
//     Successive wgmmas of one shape into the same pending accumulators chain: the later one's C is
//     the earlier one's result.
//   - a wgmma without a wgmma.fence since the thread's last wait (or since the start) is a fault.
//   - commit closes the thread's issued wgmmas into a group; wait_group N (a warpgroup rendezvous)
//     retires all but the N newest groups: their math runs then, in issue order, and the results are
//     written into every thread's registers.
//   - at the wait, accumulator registers that no longer hold the poison, changed A registers and
//     shared operand bytes that changed since issue are faults; so is a block that ends with wgmmas
//     pending.
// Arithmetic: see gmma::mma_step (double accumulation per K=16 step, rounded toward zero).
#pragma once

#include <cstdint>

#include "emu/gmma.h"

namespace emu {

// Bit pattern written into accumulator registers while a wgmma is pending: a signalling NaN, so
// that any arithmetic on it (which quietens it) is seen at the wait.
constexpr uint32_t kAccumulatorPoison = 0x7F80DEADu;

void wgmma_fence();
void wgmma_commit();
void wgmma_wait(int n);

// m64n64k16, A and B from shared memory, both K-major. d: the thread's 32 accumulators.
void wgmma_m64n64k16_ss(gmma::Elem elem, uint64_t desc_a, uint64_t desc_b, float* d,
                        bool accumulate);
// m64n256k16, A from the thread's 4 registers (K-major), B from shared memory, MN-major.
// d: the thread's 128 accumulators.
void wgmma_m64n256k16_rs(gmma::Elem elem, const uint32_t* a, uint64_t desc_b, float* d,
                         bool accumulate);

}  // namespace emu
