// A small real-build kernel that uses every device primitive, in both element types, so the static
// kernel report shows each instruction form (HGMMA 64x64x16 and 64x256x16, LDGSTS, STSM, BAR.SYNC
// and BAR.ARV with raw ids 7 and 8, MUFU.EX2 / LG2, VOTE.ALL, the e4m3 / f16 / bf16 conversions,
// f32 to e4m3 included) independently of the attention kernel. It is compiled, never launched.
#include <cstdint>

#include <cutlass/numeric_types.h>

#include "common/build.h"
#include "primitives/barrier.h"
#include "primitives/convert.h"
#include "primitives/cp_async.h"
#include "primitives/device.h"
#include "primitives/gmma_desc.h"
#include "primitives/math.h"
#include "primitives/memory.h"
#include "primitives/stmatrix.h"
#include "primitives/warp.h"
#include "primitives/wgmma.h"

DAPPLE_NAMESPACE_BEGIN
namespace dapple {

// Shared memory (36864 + 2048 bytes): a 32 KiB operand tile (read as the SS operands and as the
// MN-major RS operand), a zero-filled 2 KiB region, and a 2 KiB stmatrix staging region.
constexpr int kProbeTileBytes = 32768;
constexpr int kProbeZfillOffset = 32768;
constexpr int kProbeStageOffset = 36864;

template <class Element>
__global__ void __launch_bounds__(256, 1)
    dapple_primitives_probe_kernel(const Element* __restrict__ in, const float* __restrict__ scale,
                                   float* __restrict__ out) {
  char* smem = prim::dynamic_smem();
  const int tid = prim::thread_idx();
  const int wg = prim::shfl(tid / 128, 0);
  const int t = tid % 128;

  if (wg == 1) {
    for (int c = t; c < kProbeTileBytes / 16; c += 128) prim::cp_async_16(smem + 16 * c, in + 8 * c);
    prim::cp_async_16_zfill(smem + kProbeZfillOffset + 16 * t, in, 8 * (t % 3));
    prim::cp_async_commit();
    prim::cp_async_wait<0>();
  }
  prim::syncthreads();

  const uint32_t base = prim::smem_addr(smem);
  if (wg == 0) {
    float s[32];
    prim::wgmma_fence();
    prim::wgmma_fence_operand(s);
    for (int k = 0; k < 4; ++k)
      prim::wgmma_m64n64k16_ss<Element>(prim::make_smem_desc_sw128(base + 32 * k, 16, 1024),
                                        prim::make_smem_desc_sw128(base + 8192 + 32 * k, 16, 1024),
                                        s, k > 0);
    prim::wgmma_commit();
    prim::wgmma_wait<0>();
    prim::wgmma_fence_operand(s);

    const float m = fmaxf(s[0], prim::shfl_xor(s[0], 1));
    const float scale2 = prim::ldg(scale);
    uint32_t p[16];
    for (int j = 0; j < 16; ++j)
      p[j] = prim::pack2<Element>(prim::exp2_approx(prim::fma_rn(s[2 * j], scale2, -m)),
                                  prim::exp2_approx(prim::fma_rn(s[2 * j + 1], scale2, -m)));
    char* row = smem + kProbeStageOffset + 16 * tid;
    prim::stmatrix_x4(row, p[0], p[1], p[2], p[3]);
    prim::bar_arrive(7, 256);

    float o[128];
    prim::wgmma_fence();
    prim::wgmma_fence_operand(o);
    prim::wgmma_fence_operand(p);
    for (int k = 0; k < 4; ++k)
      prim::wgmma_m64n256k16_rs<Element>(*reinterpret_cast<const uint32_t(*)[4]>(&p[4 * k]),
                                         prim::make_smem_desc_sw128(base + 2048 * k, 8192, 1024),
                                         o, k > 0);
    prim::wgmma_commit();
    prim::wgmma_wait<0>();
    prim::wgmma_fence_operand(o);
    prim::wgmma_fence_operand(p);

    float acc = 0.f;
    if (!prim::vote_all(o[0] == 0.f))
      for (int i = 0; i < 128; ++i) acc += o[i];
    const float lg = prim::log2_approx(acc);
    prim::st_shared(reinterpret_cast<float*>(smem + kProbeZfillOffset) + t, lg);
    prim::bar_arrive(8, 256);
    prim::st_global(out + tid, lg * prim::rcp_rn(acc));
  } else {
    prim::bar_sync(7, 256);
    const uint4 staged = prim::ld_shared(reinterpret_cast<const uint4*>(smem + kProbeStageOffset) + t);
    prim::bar_sync(8, 256);
    const float lg = prim::ld_shared(reinterpret_cast<const float*>(smem + kProbeZfillOffset) + t);
    prim::syncwarp();
    const uint32_t halves = prim::cvt_f16x2_e4m3x2(uint16_t(staged.y));
    const uint32_t bf16x2 = prim::cvt_rn_bf16x2_f32(prim::cvt_f32_f16(uint16_t(halves >> 16)) * lg,
                                                    prim::cvt_f32_f16(uint16_t(halves)));
    const uint16_t codes = prim::cvt_rn_satfinite_e4m3x2_f32(lg, float(staged.z));
    prim::st_global(out + tid, lg + float(staged.x ^ staged.w ^ bf16x2 ^ codes));
  }
}

template __global__ void dapple_primitives_probe_kernel<cutlass::bfloat16_t>(
    const cutlass::bfloat16_t*, const float*, float*);
template __global__ void dapple_primitives_probe_kernel<cutlass::half_t>(const cutlass::half_t*,
                                                                         const float*, float*);

}  // namespace dapple
DAPPLE_NAMESPACE_END
