/*
 * Validates the operands of plan, attention, sparse attention and cache write calls, raising
 * through TORCH_CHECK with messages in the caller's own argument names. The public functions chain
 * small shared helpers, and the order counts: tensors are compared by device first, and ranks are
 * settled before sizes are read by index or used as divisors. Checks that look at a key cache and
 * its scale return the CacheFormat they settled on, and plan checks return the partition count.
 * Output buffers have their own checks, which take the rank of q as already verified. No state is
 * kept between calls, and sizes are mostly compared as SymInt so that traced calls meet the same
 * rules.
 */
#include "api/call_rules.h"

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <utility>

#include <torch/types.h>

#include "dapple_fwd_mla.h"
#include "kv_cache_write.h"
#include "platform/platform.h"

DAPPLE_NAMESPACE_BEGIN
namespace dapple::api {

namespace {

// The value head size is the latent channels'.
constexpr int64_t kHeadSizeV = kLatentChannels;

// A rule whose raw message is TORCH_CHECK's default (the condition's own text), and the
// package's message otherwise.
#define DAPPLE_RULE(vocabulary, cond, ...) \
  do {                                     \
    if ((vocabulary).raw) {                \
      TORCH_CHECK(cond);                   \
    } else {                               \
      TORCH_CHECK(cond, __VA_ARGS__);      \
    }                                      \
  } while (0)

// A rule whose raw message is a fixed text and whose package message says more.
#define DAPPLE_RULE_SAID(vocabulary, cond, raw_message, ...) \
  do {                                                        \
    if ((vocabulary).raw) {                                   \
      TORCH_CHECK(cond, raw_message);                         \
    } else {                                                  \
      TORCH_CHECK(cond, __VA_ARGS__);                         \
    }                                                         \
  } while (0)

// Meta tensors stand for the library's device tensors when torch.compile traces a call.
bool on_device(const at::Tensor& t) { return platform::is_on_device(t) || t.is_meta(); }

// Compares rank and extents in one step, because array references of different lengths are
// unequal. A tensor of the wrong rank therefore gives false and the caller's message, where
// reading a missing dimension by index would raise an error of its own. The view over the list is
// used only within this call, while the list is still alive.
bool has_shape(const at::Tensor& t, std::initializer_list<c10::SymInt> shape) {
  return t.sym_sizes() == c10::SymIntArrayRef(shape.begin(), shape.size());
}

// Meta tensors carry no data start; their strides still count.
int64_t data_misalignment(const at::Tensor& t) {
  // The address is taken as unsigned, so the remainder lies between 0 and 15. A bf16 view that
  // begins 4 elements into an aligned storage starts 8 bytes in and gives 8.
  return t.is_meta() ? 0 : static_cast<int64_t>(reinterpret_cast<std::uintptr_t>(t.data_ptr()) % 16);
}

// Looks at strides only; the data start is left to data_misalignment, and the last stride to the
// callers, which require it to be 1 in a separate test.
bool strides_16_byte_aligned(const at::Tensor& t) {
  bool aligned = true;
  // Writing the bound as d + 1 < dim leaves out the last dimension and also ends at once for
  // tensors of zero or one dimension.
  for (int64_t d = 0; d + 1 < t.dim(); ++d) {
    // A dimension of extent 0 or 1 is not stepped through, so its stride may be anything. The
    // product is formed before the remainder: a bf16 head stride of 576 elements is 1152 bytes, or
    // 72 * 16, and passes, while 580 elements are 1160 bytes, leave 8 and fail.
    aligned = aligned && (t.sym_size(d) <= 1 || t.sym_stride(d) * t.element_size() % 16 == 0);
  }
  return aligned;
}

// The kernels copy query and key rows in 16-byte pieces, which must be 16-byte aligned: the data
// start and every stride that is stepped through (all but the last, over extents above 1).
void check_16_byte_aligned(const at::Tensor& t, const char* name, const char* unit) {
  const int64_t misalignment = data_misalignment(t);
  TORCH_CHECK(misalignment == 0 && strides_16_byte_aligned(t), name,
              " must be 16-byte aligned (data start and every stride but the last, over extents "
              "above 1, a multiple of 16 bytes: ", unit, "), got data start address "
              "% 16 = ", misalignment, " and strides ", t.sym_strides());
}

// A tensor argument by its name in the caller's vocabulary; null for an optional one not given.
struct NamedInput {
  // Borrowed from the caller, so an entry is valid only while that tensor lives. Null marks an
  // absent argument for check_one_device; check_buffers dereferences its entries and expects an
  // undefined tensor there instead.
  const at::Tensor* tensor;
  const char* name;
};

// Every tensor of a call on the device of the first, checked before any other rule: no rule, no
// device query and no launch then meets a call whose tensors are on two devices (a meta tensor
// among real ones has no data to launch on).
void check_one_device(std::initializer_list<NamedInput> tensors) {
  // The first entry is the reference for the others and is dereferenced without a null test, so
  // callers must put a required tensor first.
  const NamedInput& first = *tensors.begin();
  for (const NamedInput& t : tensors) {
    if (t.tensor == nullptr) continue;
    TORCH_CHECK(t.tensor->device() == first.tensor->device(), t.name, " must be on the device of ", first.name,
                " (", first.tensor->device(), "), got ", t.tensor->device());
  }
}

// The device the kernels run on: compute capability 9.0, asked of the device of `t` (the current
// device for a meta tensor, which stands for a tensor of it).
void check_device_capability(const Vocabulary& v, const at::Tensor& t) {
  const auto props = platform::device_properties(t.device());
  // The match is exact, not a minimum: code built for an architecture-specific target such as
  // sm_90a does not run on later compute capabilities, so 9.1 or 10.0 is refused just as 8.0 is.
  const bool is_sm90 = props.major == 9 && props.minor == 0;
  DAPPLE_RULE(v, is_sm90, "dapple_mla's kernels are built for compute capability 9.0 (sm_90a, Hopper), "
              "but the current device has compute capability ", props.major, ".", props.minor);
}

void check_q_rank(const Vocabulary& v, const at::Tensor& q) {
  if (v.raw) {
    TORCH_CHECK(q.dim() == 4, "q must have 4 dimensions (batch_size, seqlen_q, num_heads, head_size), got ",
                q.dim());
  } else {
    TORCH_CHECK(q.dim() == 4, "q must have 4 dimensions (batch_size, seqlen_q, num_heads_q, ", kHeadSize,
                "), got shape ", q.sym_sizes());
  }
}

// q's rank: 4 dimensions, or 3 for per-sequence query rows.
void check_query_rank(const Vocabulary& v, const AttentionCall& c) {
  if (c.varlen == nullptr) {
    check_q_rank(v, c.q);
  } else {
    TORCH_CHECK(c.q.dim() == 3, "q must have 3 dimensions (total_q, num_heads_q, ", kHeadSize, "), got shape ",
                c.q.sym_sizes());
  }
}

void check_k_cache_rank(const at::Tensor& k_cache) {
  TORCH_CHECK(k_cache.dim() == 4,
              "k_cache must have 4 dimensions (num_blocks, page_block_size, num_heads_k, row), got shape ",
              k_cache.sym_sizes());
}

// Compares with 1, 2, 4 and so on up to kMaxPageBlockSize, which asks nothing of a SymInt but
// equality. Zero, negative extents and values such as 48 match none of them.
bool is_page_block_size(const c10::SymInt& page_block_size) {
  bool found = false;
  for (int64_t p = 1; p <= kMaxPageBlockSize; p *= 2) found = found || page_block_size == p;
  return found;
}

// The tokens per cache page, k_cache.shape[1], of a package call.
void check_package_page_block_size(const c10::SymInt& page_block_size) {
  TORCH_CHECK(is_page_block_size(page_block_size), "page_block_size of k_cache must be a power of two from 1 to ",
              kMaxPageBlockSize, ", got ", page_block_size);
}

void check_key_heads(const Vocabulary& v, const c10::SymInt& num_heads, const c10::SymInt& num_heads_k) {
  // Must come before the remainder below, which would divide by zero. Later code also relies on
  // this when it computes num_heads / num_heads_k. With 128 query heads, 1 or 4 key heads pass,
  // and 3 fail with remainder 2.
  TORCH_CHECK(num_heads_k > 0, v.k_cache, " must have at least one key head, got num_heads_k = ", num_heads_k);
  DAPPLE_RULE_SAID(v, num_heads % num_heads_k == 0, "Number of heads in key/value must divide number of heads in query",
                   "the query heads of q must be a multiple of the key heads of k_cache, got num_heads_q = ",
                   num_heads, " and num_heads_k = ", num_heads_k);
}

// The package's rules on q and the key cache: ranks, dtypes and the cache format, so each mistake
// is reported at the tensor that makes it.
CacheFormat check_query_and_cache(const at::Tensor& q, const at::Tensor& k_cache,
                                  const std::optional<at::Tensor>& k_scale) {
  TORCH_CHECK(q.scalar_type() == at::kBFloat16 || q.scalar_type() == at::kHalf,
              "q must have dtype torch.bfloat16 or torch.float16, got ", q.scalar_type());
  // The negative index lets four-dimensional q and the three-dimensional per-sequence layout share
  // this rule. The rank of q has to be checked by the caller beforehand.
  TORCH_CHECK(q.sym_size(-1) == kHeadSize, "q must have ", kHeadSize,
              " channels per head (512 latent, 64 rotary), got shape ", q.sym_sizes());
  check_k_cache_rank(k_cache);

  // An unrecognised pair of dtype and width gives an empty optional, which compares unequal to
  // kPerTensor, so wants_scale is then false.
  const std::optional<CacheFormat> format = cache_format_of(k_cache);
  const bool wants_scale = format == CacheFormat::kPerTensor;
  // Refuses three mistakes at once: no known format, a per-tensor cache without its scale, and a
  // scale given with another format. Once it passes, both *format and, where wants_scale holds,
  // *k_scale can be dereferenced, which the rest of this function depends on.
  TORCH_CHECK(format.has_value() && wants_scale == k_scale.has_value(),
              "k_cache must be bf16 or fp16 with last extent 576 (the dtype of q), torch.uint8 with last "
              "extent 656 (packed FP8) or torch.float8_e4m3fn with last extent 576 and a k_scale "
              "(per-tensor FP8); got dtype ", k_cache.scalar_type(), " and last extent ",
              k_cache.sym_size(3), ", ", k_scale.has_value() ? "with" : "without", " k_scale");
  // The element type of an FP8 cache cannot be compared with that of q, so the query dtype is
  // fixed for those formats. For bf16 and fp16 caches equality is the rule, since the two dtypes
  // are accepted individually above and could still be mixed.
  if (is_fp8(*format)) {
    TORCH_CHECK(q.scalar_type() == at::kBFloat16, "FP8 key caches take bf16 queries, got q of dtype ",
                q.scalar_type());
  } else {
    TORCH_CHECK(k_cache.scalar_type() == q.scalar_type(), "k_cache must have the dtype of q (",
                q.scalar_type(), "), got ", k_cache.scalar_type());
  }
  if (wants_scale) {
    // Counting elements instead of fixing a shape accepts a zero-dimensional scalar as well as a
    // tensor of shape (1,).
    TORCH_CHECK(k_scale->scalar_type() == at::kFloat && k_scale->sym_numel() == 1,
                "k_scale must be a float32 tensor of one element, got dtype ", k_scale->scalar_type(),
                " and shape ", k_scale->sym_sizes());
  }
  return *format;
}

// The package's rules on what its functions take beyond the raw operator: ranks, dtypes and the
// cache format first, so each mistake is reported at the tensor that makes it.
CacheFormat check_package_operands(const AttentionCall& c) {
  const at::Tensor& q = c.q;
  const at::Tensor& k_cache = c.kcache;
  TORCH_CHECK(on_device(q), "q must be on the device of this library, got ", q.device());

  // Has to precede check_query_and_cache, which reads the last extent of q without testing its
  // rank.
  check_query_rank(kPackageVocabulary, c);
  const CacheFormat format = check_query_and_cache(q, k_cache, c.k_scale);
  TORCH_CHECK(c.head_size_v == kHeadSizeV, "head_dim_v must be ", kHeadSizeV, ", got ", c.head_size_v);
  // The ranks of block_table and of tile_scheduler_metadata are settled here because
  // check_attention_call later reads dimension 1 of both. A one-dimensional tensor would otherwise
  // end in PyTorch's own index error and not in a message naming the argument.
  TORCH_CHECK(c.block_table.dim() == 2,
              "block_table must have 2 dimensions (batch_size, max_num_blocks_per_seq), got shape ",
              c.block_table.sym_sizes());
  TORCH_CHECK(c.tile_scheduler_metadata.dim() == 2,
              "tile_scheduler_metadata must have shape (num_partitions, ", TileSchedulerMetaDataSize,
              ") (get_mla_metadata's first result), got shape ", c.tile_scheduler_metadata.sym_sizes());
  return format;
}

// The writer names dtypes as Python spells them.
std::string dtype_name(const at::Tensor& t) {
  // Streaming a ScalarType prints c10's name, such as BFloat16, so the dtypes listed here are
  // mapped by hand. Any other dtype gets c10's name behind the torch prefix.
  switch (t.scalar_type()) {
    case at::kBFloat16: return "torch.bfloat16";
    case at::kHalf: return "torch.float16";
    case at::kFloat: return "torch.float32";
    case at::kByte: return "torch.uint8";
    case at::kFloat8_e4m3fn: return "torch.float8_e4m3fn";
    case at::kInt: return "torch.int32";
    case at::kLong: return "torch.int64";
    default: return std::string("torch.") + c10::toString(t.scalar_type());
  }
}

// The query offsets of a varlen call: int32, contiguous, one dimension of at least one entry.
void check_cu_seqlens_q(const at::Tensor& cu_seqlens_q) {
  TORCH_CHECK(cu_seqlens_q.scalar_type() == at::kInt, "cu_seqlens_q must have dtype torch.int32, got ",
              cu_seqlens_q.scalar_type());
  // The batch size is later taken as the element count minus 1, so an empty tensor would give a
  // batch of -1. A single entry is accepted and means a batch of no sequence. The offsets
  // themselves are not read here, only the tensor's form.
  TORCH_CHECK(cu_seqlens_q.dim() == 1 && cu_seqlens_q.sym_numel() >= 1,
              "cu_seqlens_q must have shape (batch_size + 1,), got shape ", cu_seqlens_q.sym_sizes());
  TORCH_CHECK(cu_seqlens_q.is_contiguous(), "cu_seqlens_q must be contiguous, got strides ",
              cu_seqlens_q.sym_strides());
}

// The row counts the kernels hold in int32: the folded rows of q and of the longest sequence, and
// a longest sequence of at least one row when q has rows (the grid has max_seqlen_q's tiles).
void check_varlen_rows(const VarlenQuery& varlen, const c10::SymInt& total_q, const c10::SymInt& group) {
  constexpr int64_t kInt32Max = std::numeric_limits<int32_t>::max();
  const int64_t max_seqlen_q = varlen.max_seqlen_q;
  TORCH_CHECK(max_seqlen_q >= 0, "max_seqlen_q must be non-negative, got ", max_seqlen_q);
  // An empty q may come with max_seqlen_q of 0. As soon as q has a row, a bound of 0 would
  // contradict it.
  TORCH_CHECK(total_q == 0 || max_seqlen_q >= 1, "max_seqlen_q must be at least 1 for q of ", total_q,
              " rows, got ", max_seqlen_q);
  // Folding turns the query heads that share a key head into extra rows, so group is num_heads_q /
  // num_heads_k. The products are formed in 64 bits and do not wrap at the limit they test:
  // 16777216 rows with a group of 128 give 2147483648, one more than int32 holds, and are refused.
  TORCH_CHECK(total_q * group <= kInt32Max && max_seqlen_q * group <= kInt32Max,
              "q's folded rows (total_q * num_heads_q / num_heads_k = ", total_q * group,
              ") and max_seqlen_q's (", max_seqlen_q * group, ") must fit int32");
}

}  // namespace

// Judges the head counts and the offsets itself, then leaves cache_seqlens and the partition
// arithmetic to check_plan_call, so that plans with and without per-sequence queries are sized by
// the same formula.
int64_t check_varlen_plan_call(const at::Tensor& cache_seqlens, const at::Tensor& cu_seqlens_q,
                               const int64_t num_heads_q, const int64_t num_heads_k) {
  check_one_device({{&cache_seqlens, "cache_seqlens"}, {&cu_seqlens_q, "cu_seqlens_q"}});
  // Tested ahead of the remainder in the next rule, which divides by num_heads_k.
  TORCH_CHECK(num_heads_k > 0, "num_heads_k must be positive, got ", num_heads_k);
  TORCH_CHECK(num_heads_q > 0 && num_heads_q % num_heads_k == 0,
              "num_heads_q must be a positive multiple of num_heads_k, got num_heads_q = ", num_heads_q,
              " and num_heads_k = ", num_heads_k);
  TORCH_CHECK(cu_seqlens_q.scalar_type() == at::kInt, "cu_seqlens_q must have dtype torch.int32, got ",
              cu_seqlens_q.scalar_type());
  TORCH_CHECK(cu_seqlens_q.is_contiguous(), "cu_seqlens_q must be contiguous, got strides ",
              cu_seqlens_q.sym_strides());
  // The division is exact because the rule above has shown num_heads_q to be a multiple of
  // num_heads_k.
  const int64_t num_partitions = check_plan_call(kPackageVocabulary, cache_seqlens, num_heads_q / num_heads_k,
                                                 num_heads_k);
  // Placed after check_plan_call, which has by now shown cache_seqlens to be one-dimensional, so
  // its element count is the batch size. Three sequences need four offsets.
  TORCH_CHECK(cu_seqlens_q.dim() == 1 && cu_seqlens_q.sym_numel() == cache_seqlens.sym_numel() + 1,
              "cu_seqlens_q must have shape (batch_size + 1,) = (", cache_seqlens.sym_numel() + 1,
              ",) for cache_seqlens of shape ", cache_seqlens.sym_sizes(), ", got shape ", cu_seqlens_q.sym_sizes());
  return num_partitions;
}

// The dtype picks the candidate format and the last extent confirms it: uint8 rows of 656 are
// kPacked, while bf16 rows of 512 give nullopt. The full rank and the presence of a scale are not
// considered, so callers check those themselves.
std::optional<CacheFormat> cache_format_of(const at::Tensor& k_cache) {
  // A zero-dimensional tensor has no last extent, and asking for it would throw instead of
  // reporting an unknown format.
  if (k_cache.dim() == 0) {
    return std::nullopt;
  }
  const c10::SymInt& extent = k_cache.sym_size(-1);
  switch (k_cache.scalar_type()) {
    case at::kBFloat16:
      return extent == kHeadSize ? std::optional(CacheFormat::kBf16) : std::nullopt;
    case at::kHalf:
      return extent == kHeadSize ? std::optional(CacheFormat::kFp16) : std::nullopt;
    case at::kByte:
      return extent == Fp8PackedCache::kRowBytes ? std::optional(CacheFormat::kPacked) : std::nullopt;
    case at::kFloat8_e4m3fn:
      return extent == Fp8PerTensorCache::kRowBytes ? std::optional(CacheFormat::kPerTensor) : std::nullopt;
    default:
      return std::nullopt;
  }
}

// Answers with the number of partitions as well as checking, because the last rule needs that
// number anyway. The multiprocessor count comes from the device that holds seqlens_k, so that
// tensor must be on the device the plan is meant for.
int64_t check_plan_call(const Vocabulary& v, const at::Tensor& seqlens_k, const int64_t num_heads_per_head_k,
                        const int64_t num_heads_k) {
  TORCH_CHECK(on_device(seqlens_k), v.seqlens, " must be on CUDA");
  DAPPLE_RULE(v, seqlens_k.is_contiguous(), v.seqlens, " must be contiguous");
  DAPPLE_RULE(v, seqlens_k.dtype() == torch::kInt32, v.seqlens, " must have dtype torch.int32, got ",
              seqlens_k.scalar_type());
  // The batch limit below reads dimension 0, so the rank is settled first.
  TORCH_CHECK(seqlens_k.dim() == 1, v.seqlens, " must have shape (batch_size), got shape ", seqlens_k.sym_sizes());
  // The launcher's assertion, raised here in the caller's names.
  TORCH_CHECK(seqlens_k.sym_size(0) < MaxBatchSize, "get_mla_metadata supports at most ", MaxBatchSize - 1,
              " sequences, got a batch of ", seqlens_k.sym_size(0));

  const int sm_count = platform::device_properties(seqlens_k.device()).multi_processor_count;
  TORCH_CHECK(num_heads_k > 0, "num_heads_k must be positive, got ", num_heads_k);
  // Truncated to int32, as the scheduler counts.
  const int query_blocks = (static_cast<int64_t>(static_cast<int32_t>(num_heads_per_head_k)) +
                            kPartitionQueryHeads - 1) /
                           kPartitionQueryHeads;
  // The rounding up gives one block for 1 to kPartitionQueryHeads heads and two for one head more.
  // Zero and negative counts end at zero or below, as does a count such as 4294967296 whose low 32
  // bits are zero; they are refused here, before query_blocks becomes a divisor.
  TORCH_CHECK(query_blocks > 0, "num_heads_per_head_k must be positive, got ", num_heads_per_head_k);
  // Both divisions round down, so leftover multiprocessors are not counted. With 132 of them, 1
  // key head and 2 query blocks, the result is 66; with 40 key heads it is 3 / 2 = 1; with 200 key
  // heads it is 0, which the next rule refuses.
  const int num_partitions = static_cast<int>((sm_count / num_heads_k) / query_blocks);
  TORCH_CHECK(num_partitions >= 1, "get_mla_metadata needs at least one partition, but ", sm_count,
              " multiprocessors / ", num_heads_k, " key heads / ", query_blocks, " query blocks of ",
              kPartitionQueryHeads, " heads give ", num_partitions);
  return num_partitions;
}

// Runs one sequence of rules for two vocabularies. Package calls pass check_package_operands early
// and return the format found there; raw calls take the format from the dtype of q and meet
// several of the same requirements later, with other messages.
CacheFormat check_attention_call(const Vocabulary& v, const AttentionCall& c) {
  const at::Tensor& q = c.q;
  const at::Tensor& kcache = c.kcache;
  // When no value cache is given, kcache stands in so that the common rules need no branch. Rules
  // that make sense only for a real value cache test c.vcache, not this reference.
  const at::Tensor& vcache = c.vcache != nullptr ? *c.vcache : kcache;
  const at::Tensor& block_table = c.block_table;
  const at::Tensor& seqlens_k = c.seqlens_k;
  const at::Tensor& tile_scheduler_metadata = c.tile_scheduler_metadata;
  const at::Tensor& num_splits = c.num_splits;
  const int64_t head_size_v = c.head_size_v;

  check_one_device({{&q, "q"}, {&kcache, v.k_cache}, {c.vcache, "vcache"}, {&block_table, "block_table"},
                    {&seqlens_k, v.seqlens}, {c.varlen != nullptr ? &c.varlen->cu_seqlens_q : nullptr, "cu_seqlens_q"},
                    {&tile_scheduler_metadata, "tile_scheduler_metadata"}, {&num_splits, "num_splits"},
                    {c.k_scale.has_value() ? &*c.k_scale : nullptr, "k_scale"}});
  check_device_capability(v, q);

  // Provisional: any dtype other than fp16 starts as kBf16. The package branch overwrites it, and
  // on the raw path the dtype rule at the end refuses whatever is neither bf16 nor fp16 before the
  // value is returned.
  CacheFormat format = q.scalar_type() == at::kHalf ? CacheFormat::kFp16 : CacheFormat::kBf16;
  if (v.raw) {
    TORCH_CHECK(kcache.dtype() == q.dtype(), "query and key must have the same dtype");
  } else {
    format = check_package_operands(c);
  }

  TORCH_CHECK(on_device(q), "q must be on CUDA");
  TORCH_CHECK(on_device(kcache), v.k_cache, " must be on CUDA");
  TORCH_CHECK(on_device(vcache), "vcache must be on CUDA");

  for (const auto& [t, name] : {std::pair{&q, "q"}, std::pair{&kcache, v.k_cache}, std::pair{&vcache, "vcache"}}) {
    DAPPLE_RULE_SAID(v, t->sym_stride(-1) == 1, "Input tensor must have contiguous last dimension", name,
                     " must have a contiguous last dimension, got strides ", t->sym_strides());
  }

  TORCH_CHECK(on_device(block_table), "block_table must be on CUDA");
  TORCH_CHECK(block_table.dtype() == torch::kInt32, "block_table must have dtype torch.int32");
  TORCH_CHECK(block_table.sym_stride(-1) == 1, "block_table must have contiguous last dimension");

  // Package calls have passed this already. For raw calls it is the first look at the rank of q,
  // and it must stay ahead of the size reads below.
  check_query_rank(v, c);
  if (c.varlen != nullptr) {
    check_cu_seqlens_q(c.varlen->cu_seqlens_q);
  }
  // Per-sequence query rows: the batch of the offsets, and max_seqlen_q rows at most per sequence.
  const c10::SymInt batch_size = c.varlen != nullptr ? c.varlen->cu_seqlens_q.sym_numel() - 1 : q.sym_size(0);
  // For per-sequence queries this is the caller's upper bound, not an extent of q, whose dimension
  // 1 then holds the heads.
  const c10::SymInt seqlen_q = c.varlen != nullptr ? c10::SymInt(c.varlen->max_seqlen_q) : q.sym_size(1);
  // Counting from the end finds the heads in both layouts: dimension 2 of a four-dimensional q and
  // dimension 1 of a three-dimensional one.
  const c10::SymInt num_heads = q.sym_size(-2);
  const c10::SymInt head_size = q.sym_size(-1);
  // Looser than the 576 rule further down, so the message on the raw path depends on the size: 570
  // stops here, while 568 is 71 * 8, passes, and is refused by the later rule at the latest.
  TORCH_CHECK(head_size % 8 == 0, "head_size should be a multiple of 8");
  TORCH_CHECK(head_size_v % 32 == 0, v.head_dim_v, " should be a multiple of 32");

  const c10::SymInt max_num_blocks_per_seq = block_table.sym_size(1);
  const c10::SymInt num_blocks = kcache.sym_size(0);
  const c10::SymInt page_block_size = kcache.sym_size(1);
  const c10::SymInt num_heads_k = kcache.sym_size(2);
  // A batch of no sequence has empty results, which the package's functions return.
  if (v.raw) {
    TORCH_CHECK(batch_size > 0, "batch size must be postive");
  }
  // Stays ahead of the two later uses of num_heads / num_heads_k, which need a nonzero divisor and
  // an exact quotient.
  check_key_heads(v, num_heads, num_heads_k);

  const bool packed = format == CacheFormat::kPacked;
  // The first three extents were read from kcache itself, so what this really tests is the rank
  // and the row width. Packed rows are wider than the head size, 656 against 576; the other
  // formats hold one element per channel and are measured against q.
  TORCH_CHECK(has_shape(kcache, {num_blocks, page_block_size, num_heads_k,
                                 packed ? c10::SymInt(Fp8PackedCache::kRowBytes) : head_size}),
              v.k_cache, " must have shape (num_blocks, page_block_size, num_heads_k, ",
              packed ? "656" : "head_size_k", ")");
  // Standing in for an absent value cache, kcache is covered by the check above.
  if (c.vcache != nullptr) {
    // Here the leading extents come from kcache, so a value cache with another number of blocks,
    // page size or head count is refused, along with a wrong width.
    TORCH_CHECK(has_shape(vcache, {num_blocks, page_block_size, num_heads_k, head_size_v}),
                "vcache must have shape (num_blocks, page_block_size, num_heads_k, head_size_v)");
  }
  // max_num_blocks_per_seq was read from block_table itself, so any width passes and the rule
  // bites on the rank and on the batch size.
  DAPPLE_RULE_SAID(v, has_shape(block_table, {batch_size, max_num_blocks_per_seq}),
                   "block_table must have shape (batch_size, max_num_blocks_per_seq)",
                   "block_table must have shape (batch_size, max_num_blocks_per_seq), got shape ",
                   block_table.sym_sizes(), " with batch_size = ", batch_size);

  TORCH_CHECK(seqlens_k.dtype() == torch::kInt32, v.seqlens, " must have dtype int32");
  TORCH_CHECK(on_device(seqlens_k), v.seqlens, " must be on CUDA");
  TORCH_CHECK(seqlens_k.is_contiguous(), v.seqlens, " must be contiguous");
  DAPPLE_RULE_SAID(v, has_shape(seqlens_k, {batch_size}), "seqlens_k must have shape (batch_size)", v.seqlens,
                   " must have shape (batch_size), got shape ", seqlens_k.sym_sizes(), " with batch_size = ",
                   batch_size);

  TORCH_CHECK(tile_scheduler_metadata.dtype() == torch::kInt32, "tile_scheduler_metadata must have dtype int32");
  DAPPLE_RULE(v, tile_scheduler_metadata.size(1) == TileSchedulerMetaDataSize,
              "tile_scheduler_metadata must have shape (num_partitions, ", TileSchedulerMetaDataSize,
              "), got shape ", tile_scheduler_metadata.sym_sizes());
  TORCH_CHECK(on_device(tile_scheduler_metadata), "tile_scheduler_metadata must be on CUDA");
  TORCH_CHECK(tile_scheduler_metadata.is_contiguous(), "tile_scheduler_metadata must be contiguous");
  const c10::SymInt num_partitions = tile_scheduler_metadata.sym_size(0);
  TORCH_CHECK(num_splits.dtype() == torch::kInt32, "num_splits must have dtype int32");
  TORCH_CHECK(on_device(num_splits), "num_splits must be on CUDA");
  TORCH_CHECK(num_splits.is_contiguous(), "num_splits must be contiguous");
  // The kernels read entries 0 to batch_size: a plan of a smaller batch would be read past its end.
  TORCH_CHECK(num_splits.sym_numel() == batch_size + 1, "num_splits must have batch_size + 1 = ", batch_size + 1,
              " elements (get_mla_metadata of this batch), got ", num_splits.sym_numel());

  DAPPLE_RULE(v, head_size == 576, "q must have 576 channels per head");

  // What the launchers assert, raised here in the caller's names.
  TORCH_CHECK(head_size_v == 512, v.head_dim_v, " must be 512, got ", head_size_v);
  // Meta tensors have no data start to compare, and an absent value cache is kcache itself, so
  // both cases are passed over.
  if (c.vcache != nullptr && !vcache.is_meta()) {
    TORCH_CHECK(vcache.data_ptr() == kcache.data_ptr(),
                "vcache must be the leading head_size_v channels of kcache (the same data start)");
  }
  if (v.raw) {
    TORCH_CHECK(page_block_size == kRawPageBlockSize, "page_block_size of ", v.k_cache, " must be 64, got ",
                page_block_size);
  } else {
    check_package_page_block_size(page_block_size);
  }
  TORCH_CHECK(num_partitions >= 1 && num_partitions <= kMaxPartitions, "tile_scheduler_metadata must have between 1 and ",
              kMaxPartitions, " rows (num_partitions), got ", num_partitions);
  if (c.varlen == nullptr) {
    // Zero query heads pass the divisibility rule, since 0 is a multiple of anything, so this
    // product catches them together with a query length of 0.
    TORCH_CHECK(seqlen_q * (num_heads / num_heads_k) > 0,
                "the folded query length (seqlen_q * num_heads / num_heads_k) must be positive, got 0");
  } else {
    // In this branch q has three dimensions and its dimension 0 is the total number of query rows.
    // With 10 rows and 128 heads over 1 key head, the folded count is 1280.
    check_varlen_rows(*c.varlen, q.sym_size(0), num_heads / num_heads_k);
  }
  check_16_byte_aligned(q, "q", "8 bf16/fp16 elements");
  // The format changes only the wording of the message; the test is in bytes for all formats.
  // Tightly packed rows satisfy it: 656 FP8 bytes are 41 * 16, 576 FP8 bytes are 36 * 16.
  check_16_byte_aligned(kcache, v.k_cache, is_fp8(format) ? "16 FP8 bytes" : "8 bf16/fp16 elements");
  if (c.vcache != nullptr) {
    check_16_byte_aligned(vcache, "vcache", "8 bf16/fp16 elements");
  }
  if (v.raw) {
    TORCH_CHECK(q.scalar_type() == at::kBFloat16 || q.scalar_type() == at::kHalf,
                "Unsupported tensor dtype for query");
  }
  return format;
}

// Covers just what deriving the result shapes needs, ranks and head counts, without looking at
// dtypes or the device's capability. The ranks come first because both head counts are read from
// dimension 2.
void check_output_shape_operands(const at::Tensor& q, const at::Tensor& k_cache) {
  check_one_device({{&q, "q"}, {&k_cache, "k_cache"}});
  check_q_rank(kPackageVocabulary, q);
  check_k_cache_rank(k_cache);
  check_key_heads(kPackageVocabulary, q.sym_size(2), k_cache.sym_size(2));
}

// The same alignment rule as check_16_byte_aligned, but as an answer instead of an error, and with
// the last stride included. The tensor needs at least one dimension, since the last stride is read
// directly.
bool is_16_byte_aligned(const at::Tensor& t) {
  return t.sym_stride(-1) == 1 && data_misalignment(t) == 0 && strides_16_byte_aligned(t);
}

namespace {

// `inputs`: the tensor arguments the output buffers must not share memory with.
void check_buffers(const at::Tensor& q, const int64_t head_size_v, std::initializer_list<NamedInput> inputs,
                   const at::Tensor& out, const at::Tensor& lse) {
  const c10::SymInt batch_size = q.sym_size(0);
  const c10::SymInt seqlen_q = q.sym_size(1);
  const c10::SymInt num_heads = q.sym_size(2);
  // The input checks compared only the inputs with each other, so the buffers are tied to the
  // device of q here.
  check_one_device({{&q, "q"}, {&out, "out"}, {&lse, "lse"}});
  TORCH_CHECK(out.scalar_type() == q.scalar_type(), "out must have the dtype of q (", q.scalar_type(), "), got ",
              out.scalar_type());
  TORCH_CHECK(lse.scalar_type() == at::kFloat, "lse must have dtype torch.float32, got ", lse.scalar_type());
  // The rank of q alone selects the layout. Note that lse puts heads before rows: q of (2, 5, 128,
  // 576) needs out of (2, 5, 128, 512) and lse of (2, 128, 5).
  if (q.dim() == 4) {
    const c10::SymInt batch_size = q.sym_size(0);
    const c10::SymInt seqlen_q = q.sym_size(1);
    const c10::SymInt num_heads = q.sym_size(2);
    TORCH_CHECK(has_shape(out, {batch_size, seqlen_q, num_heads, head_size_v}),
                "out must have shape (batch_size, seqlen_q, num_heads_q, head_dim_v) = (", batch_size, ", ",
                seqlen_q, ", ", num_heads, ", ", head_size_v, "), got ", out.sym_sizes());
    TORCH_CHECK(has_shape(lse, {batch_size, num_heads, seqlen_q}),
                "lse must have shape (batch_size, num_heads_q, seqlen_q) = (", batch_size, ", ", num_heads, ", ",
                seqlen_q, "), got ", lse.sym_sizes());
  } else {
    // Per-sequence query rows: q is (total_q, num_heads_q, 576).
    const c10::SymInt total_q = q.sym_size(0);
    const c10::SymInt num_heads = q.sym_size(1);
    // With q of (10, 128, 576), out must be (10, 128, 512) and lse (128, 10), again with the heads
    // leading in lse.
    TORCH_CHECK(has_shape(out, {total_q, num_heads, head_size_v}),
                "out must have shape (total_q, num_heads_q, head_dim_v) = (", total_q, ", ", num_heads, ", ",
                head_size_v, "), got ", out.sym_sizes());
    TORCH_CHECK(has_shape(lse, {num_heads, total_q}), "lse must have shape (num_heads_q, total_q) = (", num_heads,
                ", ", total_q, "), got ", lse.sym_sizes());
  }
  // Memory is compared only where it exists: not on the meta tensors of a traced call.
  if (out.is_meta()) {
    return;
  }
  for (const auto& [t, name] : {std::pair{&out, "out"}, std::pair{&lse, "lse"}}) {
    // Only a definite Yes is refused, which ATen reports for a stride of 0 over an extent above 1.
    // Strided views it cannot judge cheaply are reported as TooHard and pass.
    TORCH_CHECK(at::has_internal_overlap(*t) != at::MemOverlap::Yes, name,
                " must not have elements that share memory (an expanded view), got strides ", t->strides());
  }
  // Two views of one storage share memory when the byte spans they reach meet.
  const auto shares = [](const at::Tensor& a, const at::Tensor& b) {
    // Empty tensors reach no bytes, and the span arithmetic below would step backwards with size -
    // 1 = -1, so they leave first. Tensors on different storages are treated as separate.
    if (a.numel() == 0 || b.numel() == 0 || !a.storage().is_alias_of(b.storage())) {
      return false;
    }
    // Adds up the offset of the last reachable element and returns a half-open byte range. A
    // float32 view of shape (2, 3) with strides (4, 1) and storage offset 8 has last = 4 + 2 = 6,
    // so it covers bytes 32 to 60.
    const auto span = [](const at::Tensor& t) {
      int64_t last = 0;
      for (int64_t d = 0; d < t.dim(); ++d) last += (t.size(d) - 1) * t.stride(d);
      const int64_t start = t.storage_offset() * t.element_size();
      return std::pair{start, start + (last + 1) * t.element_size()};
    };
    const auto [a_start, a_end] = span(a);
    const auto [b_start, b_end] = span(b);
    // Ranges that merely touch, such as 0 to 60 and 60 to 100, do not meet. The test is
    // conservative: two interleaved views, say the even and the odd columns of one tensor, count
    // as sharing although no element is common.
    return a_start < b_end && b_start < a_end;
  };
  for (const at::Tensor* buffer : {&out, &lse}) {
    for (const NamedInput& input : inputs) {
      // Absent optional inputs arrive as undefined tensors, which have no storage to compare.
      if (!input.tensor->defined()) continue;
      TORCH_CHECK(!shares(*buffer, *input.tensor), buffer == &out ? "out" : "lse", " must not share memory with ",
                  input.name);
    }
  }
  TORCH_CHECK(!shares(out, lse), "out and lse must not share memory");
}

}  // namespace

void check_output_buffers(const AttentionCall& c, const at::Tensor& out, const at::Tensor& lse) {
  // An undefined tensor takes the place of absent offsets, since check_buffers dereferences its
  // entries. It is a named local so that its address stays valid throughout the call.
  const at::Tensor no_offsets;
  check_buffers(c.q, c.head_size_v,
                {{&c.q, "q"}, {&c.kcache, "k_cache"}, {&c.seqlens_k, "cache_seqlens"}, {&c.block_table, "block_table"},
                 {&c.tile_scheduler_metadata, "tile_scheduler_metadata"}, {&c.num_splits, "num_splits"},
                 {c.varlen != nullptr ? &c.varlen->cu_seqlens_q : &no_offsets, "cu_seqlens_q"}},
                out, lse);
}

// Treats each query position as a sequence of its own with topk keys, which is why the limits
// below are on batch_size * seqlen_q. Neither product has to be positive, so an empty batch
// passes.
CacheFormat check_sparse_call(const SparseCall& c) {
  const at::Tensor& q = c.q;
  const at::Tensor& k_cache = c.k_cache;
  const at::Tensor& indices = c.indices;
  check_one_device({{&q, "q"}, {&k_cache, "k_cache"}, {&indices, "indices"},
                    {c.k_scale.has_value() ? &*c.k_scale : nullptr, "k_scale"}});
  check_device_capability(kPackageVocabulary, q);
  TORCH_CHECK(on_device(q), "q must be on the device of this library, got ", q.device());
  check_q_rank(kPackageVocabulary, q);
  const CacheFormat format = check_query_and_cache(q, k_cache, c.k_scale);
  TORCH_CHECK(c.head_dim_v == kHeadSizeV, "head_dim_v must be ", kHeadSizeV, ", got ", c.head_dim_v);
  const c10::SymInt batch_size = q.sym_size(0);
  const c10::SymInt seqlen_q = q.sym_size(1);
  const c10::SymInt num_heads = q.sym_size(2);
  TORCH_CHECK(num_heads > 0, "q must have at least one head, got shape ", q.sym_sizes());
  // With a single key head, any positive number of query heads divides evenly, so check_key_heads
  // is not needed here.
  TORCH_CHECK(k_cache.sym_size(2) == 1, "k_cache must have one key head (num_pages, page_size, 1, width), got shape ",
              k_cache.sym_sizes());
  check_package_page_block_size(k_cache.sym_size(1));
  // The rank test comes first and short-circuits, so dimensions 0 and 1 are read only from a
  // three-dimensional tensor. topk itself is left free at this point.
  TORCH_CHECK(indices.dim() == 3 && indices.sym_size(0) == batch_size && indices.sym_size(1) == seqlen_q,
              "indices must have shape (batch_size, seqlen_q, topk) with (batch_size, seqlen_q) = (", batch_size, ", ",
              seqlen_q, ") of q, got shape ", indices.sym_sizes());
  TORCH_CHECK(indices.scalar_type() == at::kInt, "indices must have dtype torch.int32, got ", indices.scalar_type());
  // Every query position is one sequence of the planner, which holds MaxBatchSize - 1.
  TORCH_CHECK(batch_size * seqlen_q < MaxBatchSize, "mla_decode_sparse takes at most ", MaxBatchSize - 1,
              " query positions (batch_size * seqlen_q), got ", batch_size, " * ", seqlen_q);
  // The planner counts every position's key blocks and fixed cost in int32.
  const c10::SymInt topk = indices.sym_size(2);
  // Key blocks are rounded up per position, so topk of kMetadataKeyBlockLen + 1 counts as two, and
  // topk of 0 still costs the fixed overhead. The sum is formed in 64 bits and held to half the
  // int32 range, 1073741823.
  TORCH_CHECK(batch_size * seqlen_q * ((topk + kMetadataKeyBlockLen - 1) / kMetadataKeyBlockLen + kPerSeqOverheadBlocks) <=
                  std::numeric_limits<int32_t>::max() / 2,
              "indices of topk = ", topk, " for ", batch_size, " * ", seqlen_q,
              " query positions are more key blocks than the planner counts in int32");
  for (const auto& [t, name] : {std::pair{&q, "q"}, std::pair{&k_cache, "k_cache"}}) {
    TORCH_CHECK(t->sym_stride(-1) == 1, name, " must have a contiguous last dimension, got strides ", t->sym_strides());
  }
  check_16_byte_aligned(q, "q", "8 bf16/fp16 elements");
  check_16_byte_aligned(k_cache, "k_cache", is_fp8(format) ? "16 FP8 bytes" : "8 bf16/fp16 elements");
  return format;
}

void check_sparse_output_buffers(const SparseCall& c, const at::Tensor& out, const at::Tensor& lse) {
  // Plays the part that no_offsets has in check_output_buffers: an undefined tensor that the
  // overlap loop skips when no scale was given.
  const at::Tensor no_scale;
  check_buffers(c.q, c.head_dim_v,
                {{&c.q, "q"}, {&c.k_cache, "k_cache"}, {&c.indices, "indices"},
                 {c.k_scale.has_value() ? &*c.k_scale : &no_scale, "k_scale"}},
                out, lse);
}

// Takes the number of tokens from latent and measures rope and slot_mapping against it. Zero
// tokens are accepted, and the slot values themselves are not inspected.
CacheFormat check_kv_cache_write_call(const at::Tensor& k_cache, const at::Tensor& slot_mapping,
                                      const at::Tensor& latent, const at::Tensor& rope,
                                      const std::optional<at::Tensor>& k_scale) {
  check_one_device({{&k_cache, "k_cache"}, {&slot_mapping, "slot_mapping"}, {&latent, "latent"}, {&rope, "rope"},
                    {k_scale.has_value() ? &*k_scale : nullptr, "k_scale"}});
  check_device_capability(kPackageVocabulary, k_cache);
  // Stricter than on_device, as meta tensors are refused. The other tensors share this device by
  // the first rule, so plain sizes and strides can be read from here on.
  TORCH_CHECK(platform::is_on_device(k_cache), "k_cache must be on the library's device, got ", k_cache.device());
  // Settles the rank before the key head count and the page size are read from dimensions 2 and 1.
  check_k_cache_rank(k_cache);
  const std::optional<CacheFormat> format = cache_format_of(k_cache);
  TORCH_CHECK(format.has_value(),
              "k_cache must be torch.bfloat16 or torch.float16 with last extent 576 (the dtype of latent), "
              "torch.uint8 with last extent 656 (packed FP8) or torch.float8_e4m3fn with last extent 576 "
              "(per-tensor FP8, with k_scale); got dtype ", dtype_name(k_cache), " and last extent ",
              k_cache.size(-1));
  TORCH_CHECK(k_cache.size(2) == 1, "write_kv_cache writes caches of one key head (num_heads_k = 1), got k_cache of shape ",
              k_cache.sizes());
  check_package_page_block_size(k_cache.sym_size(1));

  TORCH_CHECK(latent.dim() == 2 && latent.size(1) == kLatentChannels,
              "latent must have shape (num_tokens, 512), got shape ", latent.sizes());
  const int64_t num_tokens = latent.size(0);
  TORCH_CHECK(rope.dim() == 2 && rope.size(0) == num_tokens && rope.size(1) == kRopeChannels,
              "rope must have shape (num_tokens, 64) = (", num_tokens, ", 64) for latent of shape ", latent.sizes(),
              ", got shape ", rope.sizes());
  TORCH_CHECK(slot_mapping.dim() == 1 && slot_mapping.size(0) == num_tokens,
              "slot_mapping must have shape (num_tokens,) = (", num_tokens, ",) for latent of shape ",
              latent.sizes(), ", got shape ", slot_mapping.sizes());
  TORCH_CHECK(latent.scalar_type() == at::kBFloat16 || latent.scalar_type() == at::kHalf,
              "latent must be torch.bfloat16 or torch.float16, got ", dtype_name(latent));
  TORCH_CHECK(rope.scalar_type() == latent.scalar_type(), "rope must have the dtype of latent (", dtype_name(latent),
              "), got ", dtype_name(rope));
  // An FP8 cache takes rows of either half-precision dtype, whereas a bf16 or fp16 cache must
  // match latent. rope was tied to the dtype of latent just above, so testing latent covers both.
  TORCH_CHECK(is_fp8(*format) || latent.scalar_type() == k_cache.scalar_type(),
              "a ", dtype_name(k_cache), " k_cache takes latent and rope of its dtype, got ", dtype_name(latent));
  TORCH_CHECK(slot_mapping.scalar_type() == at::kInt || slot_mapping.scalar_type() == at::kLong,
              "slot_mapping must have dtype torch.int32 or torch.int64, got ", dtype_name(slot_mapping));
  TORCH_CHECK(slot_mapping.is_contiguous(), "slot_mapping must be contiguous, got strides ", slot_mapping.strides());
  for (const auto& [t, name] : {std::pair{&k_cache, "k_cache"}, std::pair{&latent, "latent"}, std::pair{&rope, "rope"}}) {
    TORCH_CHECK(t->stride(-1) == 1, name, " must have a contiguous last dimension, got strides ", t->strides());
    // The pairs hold addresses of the parameters, so comparing with &k_cache tells the cache from
    // the token rows. Only the cache can hold FP8 bytes; latent and rope are two-byte elements,
    // eight to each 16-byte piece.
    check_16_byte_aligned(*t, name, t == &k_cache && is_fp8(*format) ? "16 FP8 bytes" : "8 bf16/fp16 elements");
  }
  // Format and scale are judged separately here, unlike in check_query_and_cache, so a missing
  // scale and a surplus one get their own messages. The presence test must precede the
  // dereferences in the next rule.
  if (format == CacheFormat::kPerTensor) {
    TORCH_CHECK(k_scale.has_value(), "a per-tensor FP8 k_cache (torch.float8_e4m3fn) needs k_scale, a float32 "
                "tensor of one element");
    TORCH_CHECK(k_scale->scalar_type() == at::kFloat && k_scale->numel() == 1,
                "k_scale must be a float32 tensor of one element, got dtype ", dtype_name(*k_scale), " and shape ",
                k_scale->sizes());
  } else {
    TORCH_CHECK(!k_scale.has_value(), "k_scale belongs to a per-tensor FP8 k_cache (torch.float8_e4m3fn); a ",
                dtype_name(k_cache), " k_cache takes none");
  }
  // slot_mapping may hold int64 values, but the number of rows is limited on its own and has to
  // fit int32.
  TORCH_CHECK(num_tokens <= std::numeric_limits<int32_t>::max(), "write_kv_cache writes at most ",
              std::numeric_limits<int32_t>::max(), " tokens per call, got ", num_tokens);
  return *format;
}

}  // namespace dapple::api
DAPPLE_NAMESPACE_END
