// Launcher of the tile-scheduler kernel: plans which key blocks of a batch each partition of the
// attention grid handles.
#pragma once

#include <cuda_runtime_api.h>

#include "dapple_fwd_mla.h"
#include "platform/build.h"

DAPPLE_NAMESPACE_BEGIN

// Launches the one-warp scheduler kernel on `stream`; does not synchronise. Fatal (exit 1) when
// the batch does not fit the kernel's shared arrays or the launch fails.
void get_mla_metadata_func(Mla_metadata_params& params, cudaStream_t stream);

DAPPLE_NAMESPACE_END
