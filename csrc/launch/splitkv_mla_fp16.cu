// fp16 instances of the split-KV attention and combine kernels and their launch entry.
#include "launch/splitkv_mla.h"

DAPPLE_NAMESPACE_BEGIN
namespace dapple {

template void run_mha_fwd_splitkv_mla<cutlass::half_t, 576>(Dapple_fwd_mla_params& params,
                                                            cudaStream_t stream);
template void launch_combine_kernel<MlaTraits<cutlass::half_t>>(
    const Dapple_fwd_mla_params& params, cudaStream_t stream);

}  // namespace dapple
DAPPLE_NAMESPACE_END
