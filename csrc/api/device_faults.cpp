/*
 * Turns the numeric fault record a kernel left on a device into a readable error. Taking a fault
 * checks that the platform serves the device, fetches the record, and wraps the text chosen by its
 * kind between the common prefix and a note naming the device. Raising goes through the same path
 * and throws only when the text is not empty, so a fault surfaces in a later host call, not in the
 * launch that caused it.
 */
#include "api/device_faults.h"

#include <cstdint>
#include <sstream>

#include "device_fault.h"
#include "platform/platform.h"

DAPPLE_NAMESPACE_BEGIN
namespace dapple::api {

namespace {

// Joins two 32-bit halves into one signed 64-bit value. Each half passes through uint32_t first,
// since sign extension of a negative low half would overwrite the high one: low -1 with high 0
// gives 4294967295, not -1.
int64_t wide(int32_t low, int32_t high) {
  return static_cast<int64_t>(static_cast<uint64_t>(static_cast<uint32_t>(high)) << 32 | static_cast<uint32_t>(low));
}

// What the kernel found, in the arguments' names, and what to do about it.
std::string describe(const DeviceFaultRecord& r) {
  // The meaning of each slot depends on the kind, so every case must match the order in which the
  // kernels store their values.
  const int32_t* v = r.values;
  std::ostringstream s;
  switch (static_cast<FaultKind>(r.kind)) {
    case FaultKind::kPlan:
      if (v[3] != 0) {
        s << "tile_scheduler_metadata does not match cache_seqlens and cu_seqlens_q: the plan was made for other "
             "lengths, query rows or heads, by get_mla_metadata, or changed since; call get_mla_metadata_varlen "
             "again after changing them";
      } else {
        s << "tile_scheduler_metadata does not match cache_seqlens: the plan was made for other lengths or changed "
             "since; call get_mla_metadata again after changing the lengths";
      }
      s << " (row " << v[0] << " of " << v[1] << ", batch_size " << v[2] << ")";
      break;
    case FaultKind::kNumSplits:
      s << "num_splits does not match tile_scheduler_metadata: num_splits[" << v[0] << "] = " << v[1]
        << " and num_splits[" << v[0] + 1 << "] = " << v[2] << " are not the split counts of that plan for "
        << v[3] << " sequences; pass the num_splits returned with the plan";
      break;
    case FaultKind::kQueryOffsets:
      s << "cu_seqlens_q[" << v[0] << "] = " << v[1] << " and cu_seqlens_q[" << v[0] + 1 << "] = " << v[2]
        << ": cu_seqlens_q must start at 0, not decrease, end at most at the " << v[3]
        << " query rows of q and give no sequence more than max_seqlen_q = " << v[4]
        << " rows; fix cu_seqlens_q or max_seqlen_q";
      break;
    case FaultKind::kPage:
      s << "block_table[" << v[0] << ", " << v[1] << "] = " << v[2] << " is not a page of k_cache, which holds "
        << v[3] << " pages (0 to " << int64_t(v[3]) - 1 << "); fix block_table for sequence " << v[0];
      break;
    case FaultKind::kPageColumns:
      // Rounds up to whole pages: 130 tokens in pages of 64 give (130 + 63) / 64 = 3. The sum is
      // 64-bit so that a length near the int32 limit cannot overflow; v[3] must not be zero.
      s << "cache_seqlens[" << v[0] << "] = " << v[1] << " needs " << (int64_t(v[1]) + v[3] - 1) / v[3]
        << " pages of " << v[3] << " tokens, but block_table has " << v[2]
        << " columns; fix cache_seqlens or widen block_table";
      break;
    case FaultKind::kIndex: {
      // Widened before multiplying, as pages times rows can exceed int32.
      const int64_t slots = int64_t(v[3]) * v[4];
      s << "indices holds " << v[2] << " at entry " << v[1] << " of query position " << v[0]
        << " (batch_size x seqlen_q positions in order), which is not a slot of k_cache: it holds " << v[3]
        << " pages of " << v[4] << " rows, slots 0 to " << slots - 1 << " (-1 for no key); fix indices";
      break;
    }
    case FaultKind::kWriterSlot:
      s << "write_kv_cache: slot_mapping[" << v[0] << "] = " << wide(v[1], v[2]) << " is past the cache of "
        << wide(v[3], v[4]) << " slots; the token was not written: fix slot_mapping";
      break;
    case FaultKind::kNone:
      break;
  }
  return s.str();
}

}  // namespace

std::string take_device_fault(const at::Device device) {
  TORCH_CHECK(platform::serves(device), "take_device_fault: this library does not run on ", device);
  const std::optional<DeviceFaultRecord> record = platform::take_fault(device);
  if (!record.has_value()) return "";
  std::ostringstream s;
  s << kDeviceFaultPrefix << describe(*record) << " (found on " << device
    << " by a dapple_mla kernel, which read nothing outside the call's tensors and wrote the rows it affects as "
       "NaN; the device and every other tensor stay valid)";
  return s.str();
}

void raise_device_fault(const at::Device device) {
  // Taken once and kept, because taking clears the record and a second call could not return the
  // same text.
  const std::string fault = take_device_fault(device);
  TORCH_CHECK(fault.empty(), fault);
}

}  // namespace dapple::api
DAPPLE_NAMESPACE_END
