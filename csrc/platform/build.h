// Build identity: which of the two builds a translation unit belongs to.
//
// The real library (nvcc, sm_90a) and the emulated library (host compiler + emu/) compile the same
// sources. The emulated build defines DAPPLE_EMULATED=1 and places every symbol of ours in an inline
// namespace of its own, so both libraries can live in one process without binding to each other.
#pragma once

#if defined(DAPPLE_EMULATED) && DAPPLE_EMULATED
#define DAPPLE_NAMESPACE_BEGIN inline namespace dapple_emulated {
#define DAPPLE_NAMESPACE_END }
#define DAPPLE_OP_NAMESPACE _dapple_mla_r5kq2wn8bzt4e_emulated
#define DAPPLE_DISPATCH_KEY torch::kCPU
#else
#define DAPPLE_NAMESPACE_BEGIN
#define DAPPLE_NAMESPACE_END
#define DAPPLE_OP_NAMESPACE _dapple_mla_r5kq2wn8bzt4e
#define DAPPLE_DISPATCH_KEY torch::kCUDA
#endif
