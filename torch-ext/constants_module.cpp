// Writes dapple_mla/_constants.py: the module names the build gives the two libraries, the
// scheduler constants, channel counts and packed FP8 layout of dapple_fwd_mla.h and the names of the
// cache formats (api/cache_format.h), so the Python package restates none of them.
//
//   dapple_constants_module OUTPUT.py

#include <fstream>
#include <iostream>

// The header's constants sit at global scope or in namespace dapple; the using-directive below
// finds them in either place.
namespace dapple {}
#include "api/cache_format.h"
#include "dapple_fwd_mla.h"
using namespace dapple;

namespace {

// One assignment of the generated module: main writes `comment` after "# " on its own line, then
// `name = value` below it. Neither string is escaped, so `name` has to be a valid Python
// identifier and `comment` must hold no line break, or its remainder would be read as Python code.
struct Constant {
  const char* name;
  // Printed in decimal. The table's braced initialisers make the compiler reject a constant that
  // does not fit in a long, so a value cannot be cut short unnoticed.
  long value;
  const char* comment;
};

// Being constexpr, the table accepts compile-time constants alone. Its order is the order of the
// assignments in the output, and a new row needs no other change because the loop in main takes
// its length from the array.
constexpr Constant kConstants[] = {
    {"KEY_BLOCK_LEN", kMetadataKeyBlockLen, "Tokens per key block in the scheduler's cost."},
    {"PER_SEQ_OVERHEAD_BLOCKS", kPerSeqOverheadBlocks, "Fixed cost of every sequence piece, in key blocks."},
    {"PARTITION_QUERY_HEADS", kPartitionQueryHeads,
     "Query heads per key head that count as one query block in the partition count."},
    {"MAX_SEQUENCES", MaxBatchSize - 1, "Largest batch get_mla_metadata plans, in sequences."},
    {"TILE_SCHEDULER_METADATA_SIZE", TileSchedulerMetaDataSize,
     "int32 elements per row of tile_scheduler_metadata; elements 0-4 carry the plan."},
    {"MAX_PARTITIONS", kMaxPartitions, "Most rows of tile_scheduler_metadata an attention call accepts."},
    {"LATENT_CHANNELS", kLatentChannels, "Latent channels of a cache row (the values) and of a query head."},
    {"ROPE_CHANNELS", kRopeChannels, "Rotary channels of a cache row and of a query head, after the latent ones."},
    {"HEAD_SIZE", kHeadSize, "Channels of a cache row and of a query head."},
    {"SCALE_GROUP_CHANNELS", kScaleGroupChannels, "Latent channels per float32 scale of a packed FP8 row."},
    {"PACKED_SCALE_OFFSET", Fp8PackedCache::kScaleOffset, "Byte offset of the scales in a packed FP8 row."},
    {"PACKED_ROPE_OFFSET", Fp8PackedCache::kRopeOffset, "Byte offset of the bf16 rotary channels in a packed FP8 row."},
    {"PACKED_ROW_BYTES", Fp8PackedCache::kRowBytes, "Bytes of a packed FP8 row."},
    {"RAW_PAGE_BLOCK_SIZE", kRawPageBlockSize, "Tokens per page of the raw operators' caches."},
    {"MAX_PAGE_BLOCK_SIZE", kMaxPageBlockSize, "Most tokens per page of the package's caches (a power of two)."},
};

}  // namespace

// Exits with 2 on a wrong argument count, before any file is touched, with 1 when writing fails
// and with 0 on success.
int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: " << argv[0] << " OUTPUT.py\n";
    return 2;
  }
  // Truncates an existing file. A failed open is not reported here: it sets the stream's fail
  // state, which turns the writes below into no-ops and is still set at the check after close().
  std::ofstream out(argv[1]);
  // The module-name macros are joined to their neighbours as adjacent string literals, so each
  // must expand to a quoted string.
  out << "\"\"\"Names and constants of the operator libraries, written by the build from its module names\n"
         "and csrc/dapple_fwd_mla.h: edit those, not this file.\"\"\"\n\n"
      << "# Module name and operator namespace of the real (CUDA) library.\n"
      << "REAL_NAMESPACE = \"" DAPPLE_REAL_MODULE_NAME "\"\n"
      << "# Module name and operator namespace of the emulated (CPU) library.\n"
      << "EMULATED_NAMESPACE = \"" DAPPLE_EMULATED_MODULE_NAME "\"\n"
      << "# The project's own operator namespace (the package's operators) of the real and the emulated library.\n"
      << "REAL_EXT_NAMESPACE = \"" DAPPLE_REAL_EXT_NAMESPACE "\"\n"
      << "EMULATED_EXT_NAMESPACE = \"" DAPPLE_EMULATED_EXT_NAMESPACE "\"\n";
  out << "# The key cache formats, as the operators' checks and the launchers name them.\nCACHE_FORMATS = (";
  for (const char* name : api::kCacheFormatNames) {
    // The comma after every name keeps the result a tuple even for a single format: one name "a"
    // gives ("a",), whereas ("a") would be a plain string in Python.
    out << "\"" << name << "\",";
  }
  out << ")\n";
  for (const Constant& constant : kConstants) {
    out << "# " << constant.comment << "\n" << constant.name << " = " << constant.value << "\n";
  }
  // Closing flushes the buffer, so an error such as a full disk may show only now; left to the
  // destructor, it would go unseen.
  out.close();
  if (!out) {
    std::cerr << argv[0] << ": could not write " << argv[1] << "\n";
    return 1;
  }
  return 0;
}
