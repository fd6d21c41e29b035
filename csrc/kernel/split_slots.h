// The split slots: the float partial results of split work items, one slot per sequence and per
// scheduler row (batch + num_partitions slots), each holding the LSE and the d_v output columns of
// the (num_heads, seqlen_q) folded rows of a head. Split s of sequence b owns slot num_splits[b] + s.
// The host sizes the two scratch buffers, the attention kernel writes and the combine kernel reads
// them through this one layout.
#pragma once

#include <cstdint>

#include <cute/layout.hpp>

#include "common/build.h"

DAPPLE_NAMESPACE_BEGIN
namespace dapple {

// (slot, head, row, column) -> offset in elements of a buffer of kWidth columns per row: 1 for the
// LSE, d_v for the output. The strides between slots and heads are 64-bit, as slots x rows x 512
// columns pass 2^31 for large batches, and so is the size, the slot extent being 64-bit. The final
// LSE has the same layout with one slot per sequence.
template <int kWidth>
CUTE_HOST_DEVICE auto split_slot_layout(int num_slots, int num_heads, int seqlen_q) {
  using namespace cute;
  return make_layout(make_shape(int64_t(num_slots), num_heads, seqlen_q, Int<kWidth>{}),
                     make_stride(int64_t(num_heads) * seqlen_q * kWidth, int64_t(seqlen_q) * kWidth, Int<kWidth>{}, _1{}));
}

}  // namespace dapple
DAPPLE_NAMESPACE_END
