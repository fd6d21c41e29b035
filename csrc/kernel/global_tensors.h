// The global tensors the kernels tile with local_tile: the folded query and output, the final LSE
// and the two split-slot buffers, over the parameter record. Query and output are
// (batch, folded row, head, channel) with the record's strides; the LSE and the slots follow the
// split-slot layout.
#pragma once

#include <cute/tensor.hpp>

#include "common/build.h"
#include "dapple_fwd_mla.h"
#include "kernel/split_slots.h"

DAPPLE_NAMESPACE_BEGIN
namespace dapple {

template <class Element, int kHeadDim>
CUTE_HOST_DEVICE auto make_query_tensor(const Dapple_fwd_mla_params& params) {
  using namespace cute;
  return make_tensor(make_gmem_ptr(static_cast<const Element*>(params.q_ptr)),
                     make_shape(params.batch_size, params.seqlen_q, params.num_heads, Int<kHeadDim>{}),
                     make_stride(params.q_batch_stride, params.q_row_stride, params.q_head_stride, _1{}));
}

template <class Element, int kHeadDimV>
CUTE_HOST_DEVICE auto make_output_tensor(const Dapple_fwd_mla_params& params) {
  using namespace cute;
  return make_tensor(make_gmem_ptr(static_cast<Element*>(params.o_ptr)),
                     make_shape(params.batch_size, params.seqlen_q, params.num_heads, Int<kHeadDimV>{}),
                     make_stride(params.o_batch_stride, params.o_row_stride, params.o_head_stride, _1{}));
}

// (batch, head, row, 0)
CUTE_HOST_DEVICE auto make_lse_tensor(const Dapple_fwd_mla_params& params) {
  using namespace cute;
  return make_tensor(make_gmem_ptr(static_cast<float*>(params.softmax_lse_ptr)),
                     split_slot_layout<1>(params.batch_size, params.num_heads, params.seqlen_q));
}

// (slot, head, row, 0)
CUTE_HOST_DEVICE auto make_lse_accum_tensor(const Dapple_fwd_mla_params& params) {
  using namespace cute;
  return make_tensor(make_gmem_ptr(static_cast<float*>(params.softmax_lse_accum_ptr)),
                     split_slot_layout<1>(params.batch_size + params.num_partitions, params.num_heads, params.seqlen_q));
}

// (slot, head, row, column)
template <int kHeadDimV>
CUTE_HOST_DEVICE auto make_o_accum_tensor(const Dapple_fwd_mla_params& params) {
  using namespace cute;
  return make_tensor(make_gmem_ptr(static_cast<float*>(params.o_accum_ptr)),
                     split_slot_layout<kHeadDimV>(params.batch_size + params.num_partitions, params.num_heads,
                                                  params.seqlen_q));
}

}  // namespace dapple
DAPPLE_NAMESPACE_END
