// The global tensors the kernels tile with local_tile: the folded query and output, the final LSE
// and the two split-slot buffers, over the parameter record. Query and output are
// (batch, folded row, head, channel) with the record's strides; the LSE and the slots follow the
// split-slot layout. With per-sequence query rows the host gives the query and output batch
// strides 0, and each sequence's rows start at its row offset (kernel/steps.h query_rows).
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

// (batch, head, row, 0). Per-sequence query rows: the one (head, row) tensor of all sequences'
// rows, which every batch coordinate names (the rows carry the sequence's offset).
CUTE_HOST_DEVICE auto make_lse_tensor(const Dapple_fwd_mla_params& params) {
  using namespace cute;
  const bool varlen = params.cu_seqlens_q_ptr != nullptr;
  const auto uniform = split_slot_layout<1>(params.batch_size, params.num_heads, params.seqlen_q);
  const auto layout = varlen ? make_layout(shape(uniform), make_stride(int64_t(0), int64_t(params.total_q_rows), _1{}, _1{}))
                             : uniform;
  return make_tensor(make_gmem_ptr(static_cast<float*>(params.softmax_lse_ptr)), layout);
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
