// bf16 instances of the overlapped-schedule attention kernels of the package's decode entries and
// their launch entry; the combine kernel is the bf16 unit's.
#include "launch/splitkv_mla.h"

DAPPLE_NAMESPACE_BEGIN
namespace dapple {

extern template void launch_combine_kernel<MlaTraits<cutlass::bfloat16_t>>(
    const Dapple_fwd_mla_params& params, cudaStream_t stream);

template void run_mla_decode_splitkv<cutlass::bfloat16_t>(Dapple_fwd_mla_params& params, cudaStream_t stream);

}  // namespace dapple
DAPPLE_NAMESPACE_END
