// Two real-build kernels that tests/python/test_mma_windows.py gives to the register-window check
// of bench/report.py, compiled and never launched. Both run one score chain and read an
// accumulator: the fenced one after the wait that retires the chain, the unfenced one between the
// commit and the wait, which ptxas keeps there (it waits first itself, and the source's wait follows
// the read), so the check must find it.
#include <cstdint>

#include <cutlass/numeric_types.h>

#include "common/build.h"
#include "primitives/device.h"
#include "primitives/gmma_desc.h"
#include "primitives/memory.h"
#include "primitives/wgmma.h"

DAPPLE_NAMESPACE_BEGIN
namespace dapple {

template <bool Read_in_window>
__global__ void __launch_bounds__(128, 1) dapple_mma_window_probe_kernel(float* __restrict__ out) {
  const uint32_t base = prim::smem_addr(prim::dynamic_smem());
  const int tid = prim::thread_idx();
  float s[32];
  prim::wgmma_fence();
  if constexpr (!Read_in_window) prim::wgmma_fence_operand(s);
  for (int k = 0; k < 4; ++k)
    prim::wgmma_m64n64k16_ss<cutlass::bfloat16_t>(prim::make_smem_desc_sw128(base + 32 * k, 16, 1024),
                                                  prim::make_smem_desc_sw128(base + 8192 + 32 * k, 16, 1024),
                                                  s, k > 0);
  prim::wgmma_commit();
  if constexpr (Read_in_window) prim::st_global(out + 128 + tid, s[3]);
  prim::wgmma_wait<0>();
  if constexpr (!Read_in_window) prim::wgmma_fence_operand(s);
  float acc = 0.f;
  for (int i = 0; i < 32; ++i) acc += s[i];
  prim::st_global(out + tid, acc);
}

template __global__ void dapple_mma_window_probe_kernel<false>(float*);
template __global__ void dapple_mma_window_probe_kernel<true>(float*);

}  // namespace dapple
DAPPLE_NAMESPACE_END
