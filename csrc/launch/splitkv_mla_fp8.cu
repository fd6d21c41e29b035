// Instances of the split-KV attention kernels over the FP8 key caches (bf16 queries) and their
// launch entry.
#include "launch/splitkv_mla.h"

DAPPLE_NAMESPACE_BEGIN
namespace dapple {

template void run_mha_fwd_splitkv_mla_fp8<Fp8PackedCache>(Dapple_fwd_mla_fp8_params& params, cudaStream_t stream);
template void run_mha_fwd_splitkv_mla_fp8<Fp8PerTensorCache>(Dapple_fwd_mla_fp8_params& params, cudaStream_t stream);

}  // namespace dapple
DAPPLE_NAMESPACE_END
