// Launcher of the tile-scheduler kernel: plans which key blocks of a batch each partition of the
// attention grid handles.
#include "common/build.h"
#include "dapple_fwd_mla.h"
#include "kernel/metadata_kernel.h"
#include "platform/check.h"
#include "platform/launch.h"

DAPPLE_NAMESPACE_BEGIN
namespace dapple {

void get_mla_metadata_func(Mla_metadata_params& params, cudaStream_t stream) {
  DAPPLE_ASSERT(params.batch_size < MaxBatchSize);
  DAPPLE_CHECK_CUDA(
      (platform::launch<&get_mla_metadata_kernel, 32>(dim3(1, 1, 1), dim3(32, 1, 1), 0, stream, params)));
}

}  // namespace dapple
DAPPLE_NAMESPACE_END
