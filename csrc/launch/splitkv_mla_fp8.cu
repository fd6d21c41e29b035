// Instances of the split-KV attention kernels over the FP8 key caches (bf16 queries) and their
// launch entry; the combine kernels are the bf16 unit's.
#include "launch/splitkv_mla.h"

DAPPLE_NAMESPACE_BEGIN
namespace dapple {

extern template void launch_combine_kernel<MlaTraits<cutlass::bfloat16_t>>(
    const Dapple_fwd_mla_params& params, cudaStream_t stream);

template void run_mha_fwd_splitkv_mla_fp8<Fp8PackedCache>(Dapple_fwd_mla_fp8_params& params, cudaStream_t stream);
template void run_mha_fwd_splitkv_mla_fp8<Fp8PerTensorCache>(Dapple_fwd_mla_fp8_params& params, cudaStream_t stream);

}  // namespace dapple
DAPPLE_NAMESPACE_END
