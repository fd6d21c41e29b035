// Instances of the gather-mode attention kernels (index lists of cache slots) of every cache
// format and their launch entries; the combine kernels are the bf16 and fp16 units'.
#include "launch/splitkv_mla.h"

DAPPLE_NAMESPACE_BEGIN
namespace dapple {

extern template void launch_combine_kernel<MlaTraits<cutlass::bfloat16_t>>(
    const Dapple_fwd_mla_params& params, cudaStream_t stream);
extern template void launch_combine_kernel<MlaTraits<cutlass::half_t>>(
    const Dapple_fwd_mla_params& params, cudaStream_t stream);

template void run_sparse_mla<cutlass::bfloat16_t, void>(Dapple_fwd_mla_params& record, cudaStream_t stream);
template void run_sparse_mla<cutlass::half_t, void>(Dapple_fwd_mla_params& record, cudaStream_t stream);
template void run_sparse_mla<cutlass::bfloat16_t, Fp8PackedCache>(Dapple_fwd_mla_fp8_params& record, cudaStream_t stream);
template void run_sparse_mla<cutlass::bfloat16_t, Fp8PerTensorCache>(Dapple_fwd_mla_fp8_params& record,
                                                                     cudaStream_t stream);

}  // namespace dapple
DAPPLE_NAMESPACE_END
