// The per-device fault record: how a kernel that finds a caller's value wrong (a page, a slot, an
// index, an offset, a plan) reports it without a trap, which would end the CUDA context. The
// kernel skips the reads the value names, writes the rows it affects as NaN and records the
// first fault of the device here; the host reads the record without a synchronisation (on a GPU
// it lives in mapped host memory) and raises it at the library's next call on that device.
// Host and device compile against this one declaration.
#pragma once

#include <cstdint>

#include "common/build.h"

DAPPLE_NAMESPACE_BEGIN
namespace dapple {

// What a fault is about. A call-wide fault (the plan, the split counts, the query offsets) leaves
// no result of its call trustworthy: the combine kernel writes every output row of the call as NaN.
enum class FaultKind : int32_t {
  kNone = 0,
  kPlan,            // values: plan row, partitions, batch_size
  kNumSplits,       // sequence, num_splits[sequence], num_splits[sequence + 1], batch_size
  kQueryOffsets,    // sequence, cu_seqlens_q[sequence], cu_seqlens_q[sequence + 1], total_q (in rows)
  kPage,            // sequence, page-table column, entry, num_blocks
  kPageColumns,     // sequence, its length, columns of block_table, page_block_size
  kIndex,           // index list (query position), entry, value, num_blocks, page_block_size
  kWriterSlot,      // token, slot (low word), slot (high word), num_slots (low), num_slots (high)
};

inline constexpr int kFaultValues = 6;

// Written by the fault's kernel, read by the host. `kind` is stored last, after a system-scope
// fence, so a host that sees it sees the values.
struct DeviceFaultRecord {
  int32_t kind;
  int32_t values[kFaultValues];
  int32_t kernel;  // the kernel family that found it (FaultSource)
};

enum class FaultSource : int32_t { kAttention = 1, kCombine, kWriter };

// Device memory of the record: the word that elects the first fault and the call-wide flag the
// combine kernel reads.
struct DeviceFaultState {
  uint32_t claimed;
  uint32_t call_fault;
};

// What every kernel that checks caller values is given.
struct DeviceFaultSink {
  DeviceFaultState* state;
  DeviceFaultRecord* record;  // the device's address of the host-visible record
};

constexpr bool is_call_wide(FaultKind kind) {
  return kind == FaultKind::kPlan || kind == FaultKind::kNumSplits || kind == FaultKind::kQueryOffsets;
}

}  // namespace dapple
DAPPLE_NAMESPACE_END
