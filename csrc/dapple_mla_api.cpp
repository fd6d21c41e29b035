// Host side of the operators: each call in four phases. Check (api/call_rules), fold (the query
// heads of one key head become rows of the kernels' query), record (the parameter record, the
// scratch of the split results and the buffers the kernels may reach) and launch; then the
// results are unfolded. On meta tensors (torch.compile's fake tensors) a call stops after the
// fold, with results of the shapes and strides the device gives.
#include "dapple_mla_api.h"

#include <algorithm>
#include <bit>
#include <climits>
#include <cstdint>

#include <cutlass/numeric_types.h>
#include <torch/types.h>

#include "api/call_rules.h"
#include "api/device_faults.h"
#include "dapple_fwd_mla.h"
#include "kernel/split_slots.h"
#include "platform/platform.h"

// Turns checked calls on ATen tensors into kernel launches: planning a batch, decoding over a
// paged cache, and gathering decoding over index lists. The dense and varlen decoding functions
// meet in run_attention and the sparse ones in run_sparse. Both choose where the kernels write,
// have record_attention fill a record of raw pointers and strides, pass it to launch_record and
// then restore the caller's shapes. A dense or varlen step needs a plan made beforehand, since the
// plan's two tensors are among its inputs, while the sparse path plans for itself. Scratch tensors
// travel beside the record that points into them, so they stay allocated during the launch.
DAPPLE_NAMESPACE_BEGIN
namespace dapple {

namespace {

using api::AttentionCall;
using api::CacheFormat;

// The plan of a checked batch over num_partitions partitions; with cu_seqlens_q, of per-sequence
// query rows of `group` query heads per key head.
std::vector<at::Tensor> launch_plan(const at::Tensor& seqlens_k, const int64_t num_partitions,
                                    const at::Tensor* cu_seqlens_q, const int64_t group) {
  // Both results take the dtype and device of seqlens_k. It must therefore hold int32, which is
  // also what the data_ptr<int> calls below require.
  const auto options = seqlens_k.options();
  at::Tensor tile_scheduler_metadata = at::empty({num_partitions, TileSchedulerMetaDataSize}, options);
  at::Tensor num_splits = at::empty_symint({seqlens_k.sym_size(0) + 1}, options);
  // A meta tensor has a shape but no storage, so the function must return before the first
  // data_ptr call.
  if (seqlens_k.is_meta()) {
    return {tile_scheduler_metadata, num_splits};
  }

  api::raise_device_fault(seqlens_k.device());
  // The guard precedes current_stream and lives until the function returns, so the stream is
  // looked up, and the kernel launched, with the device of seqlens_k current.
  platform::DeviceGuard device_guard(seqlens_k.device());
  const cudaStream_t stream = platform::current_stream();

  Mla_metadata_params params = Mla_metadata_params();
  params.seqlens_k_ptr = seqlens_k.data_ptr<int>();
  params.tile_scheduler_metadata_ptr = tile_scheduler_metadata.data_ptr<int>();
  params.num_splits_ptr = num_splits.data_ptr<int>();
  params.batch_size = static_cast<int>(seqlens_k.size(0));
  params.key_block_len = kMetadataKeyBlockLen;
  params.per_seq_overhead_blocks = kPerSeqOverheadBlocks;
  params.num_partitions = static_cast<int>(num_partitions);
  // Null for a plan with uniform query rows. A varlen plan passes the offsets, from which the rows
  // of each sequence follow as differences.
  params.cu_seqlens_q_ptr = cu_seqlens_q != nullptr ? cu_seqlens_q->data_ptr<int>() : nullptr;
  params.num_heads_per_head_k = static_cast<int>(group);
  constexpr auto kWrite = platform::BufferAccess::writable;
  // Lists the buffers whose pointers went into params above. A pointer added to the record needs
  // its tensor added here too, with the matching access.
  platform::LaunchBuffers buffers;
  platform::add_tensor(buffers, "seqlens_k", seqlens_k, platform::BufferAccess::read_only);
  if (cu_seqlens_q != nullptr) {
    platform::add_tensor(buffers, "cu_seqlens_q", *cu_seqlens_q, platform::BufferAccess::read_only);
  }
  platform::add_tensor(buffers, "tile_scheduler_metadata", tile_scheduler_metadata, kWrite);
  platform::add_tensor(buffers, "num_splits", num_splits, kWrite);
  // The launcher does not synchronise, so the two tensors may still be unwritten when they are
  // returned. Work queued later on the same stream sees them filled.
  platform::run_launcher([&] { get_mla_metadata_func(params, stream); });

  return {tile_scheduler_metadata, num_splits};
}

// The plan of a batch, checked in the caller's vocabulary.
std::vector<at::Tensor> run_plan(const api::Vocabulary& v, const at::Tensor& seqlens_k,
                                 const int64_t num_heads_per_head_k, const int64_t num_heads_k) {
  // The partition count comes out of the check, so the narrowing casts in launch_plan see
  // arguments that have already passed it.
  const int64_t num_partitions = api::check_plan_call(v, seqlens_k, num_heads_per_head_k, num_heads_k);
  return launch_plan(seqlens_k, num_partitions, nullptr, num_heads_per_head_k);
}

// The query heads of one key head become rows: (b, s, h_k * g, d) -> (b, s * g, h_k, d).
at::Tensor fold_rows(const at::Tensor& t, const c10::SymInt& num_heads_k) {
  // The division has to be exact, or the view below fails. Query head i * g + j of row r lands in
  // row r * g + j under key head i: with 6 query heads, 2 key heads and g = 3, head 4 of row 5
  // goes to row 16 of key head 1.
  const c10::SymInt group_size = t.sym_size(2) / num_heads_k;
  // Splitting one dimension in two works for any strides, but the final reshape merges rows with
  // groups and copies when the strides do not allow that. A contiguous tensor with one key head
  // stays a view; one with several rows, several key heads and g above 1 is copied. fold_outputs
  // depends on this difference.
  return t.view_symint({t.sym_size(0), t.sym_size(1), num_heads_k, group_size, t.sym_size(3)})
      .transpose(2, 3)
      .reshape_symint({t.sym_size(0), t.sym_size(1) * group_size, num_heads_k, t.sym_size(3)});
}

// The group size comes from the heads, as a call of no query row has no rows to divide.
at::Tensor unfold_rows(const at::Tensor& t, const c10::SymInt& seqlen_q, const c10::SymInt& group_size) {
  // Inverse of fold_rows: with g = 3, row 16 of key head 1 splits into row 5 and group member 1,
  // which is query head 1 * 3 + 1 = 4. The result may be a view of t or a copy, again decided by
  // the strides.
  return t.view_symint({t.sym_size(0), seqlen_q, group_size, t.sym_size(2), t.sym_size(3)})
      .transpose(2, 3)
      .reshape_symint({t.sym_size(0), seqlen_q, t.sym_size(2) * group_size, t.sym_size(3)});
}

// lse: (b, h_k * g, s) -> (b, h_k, s * g), and back.
at::Tensor fold_lse(const at::Tensor& t, const c10::SymInt& num_heads_k) {
  // The value of head i * g + j at row r moves to position r * g + j of key head i, the same row
  // number that fold_rows gives the query.
  const c10::SymInt group_size = t.sym_size(1) / num_heads_k;
  // Here the head group is outside the rows, so the transpose really reorders elements once both
  // exceed 1. A contiguous (b, 128, 1) buffer with one key head folds to a view, while (b, 128, 2)
  // needs a copy.
  return t.view_symint({t.sym_size(0), num_heads_k, group_size, t.sym_size(2)})
      .transpose(2, 3)
      .reshape_symint({t.sym_size(0), num_heads_k, t.sym_size(2) * group_size});
}

// Inverse of fold_lse. Both sizes are passed in because the folded length s * g alone does not
// tell how to divide it.
at::Tensor unfold_lse(const at::Tensor& t, const c10::SymInt& seqlen_q, const c10::SymInt& group_size) {
  return t.view_symint({t.sym_size(0), t.sym_size(1), seqlen_q, group_size})
      .transpose(2, 3)
      .reshape_symint({t.sym_size(0), t.sym_size(1) * group_size, seqlen_q});
}

// Where the kernels write a call's results: the caller's buffers when their folded views are
// views the kernels can write, fresh folded tensors otherwise (copied into the buffers after).
struct FoldedOutputs {
  at::Tensor out;  // (b, s * g, h_k, d_v)
  at::Tensor lse;  // (b, h_k, s * g), contiguous
};

// Decides for each output separately, so out may go straight into the caller's buffer while lse
// goes to a fresh tensor. With null buffers both are allocated, which also serves meta calls and
// mla_decode_outputs.
FoldedOutputs fold_outputs(const at::Tensor& q, const c10::SymInt& num_heads_k, const int64_t head_size_v,
                           const at::Tensor* out_buffer, const at::Tensor* lse_buffer) {
  // Two query rows of 128 heads over one key head give 2 * 128 = 256 folded rows.
  const c10::SymInt rows = q.sym_size(1) * (q.sym_size(2) / num_heads_k);
  FoldedOutputs folded;
  if (out_buffer != nullptr && !out_buffer->is_meta()) {
    at::Tensor view = fold_rows(*out_buffer, num_heads_k);
    // When fold_rows had to copy, the result has storage of its own, and writing there would leave
    // the caller's buffer unchanged. The alias test detects that; the copy is dropped and a fresh
    // tensor takes its place.
    if (view.is_alias_of(*out_buffer) && api::is_16_byte_aligned(view)) {
      folded.out = view;
    }
  }
  if (lse_buffer != nullptr && !lse_buffer->is_meta()) {
    at::Tensor view = fold_lse(*lse_buffer, num_heads_k);
    // Contiguity is required because the parameter record carries a pointer for lse but no
    // strides. For out it carries batch, row and head strides, so that view may have gaps.
    if (view.is_alias_of(*lse_buffer) && view.is_contiguous()) {
      folded.lse = view;
    }
  }
  // An undefined tensor means that no usable view was found above, whether the buffer was absent,
  // meta, not foldable in place or misaligned.
  if (!folded.out.defined()) {
    folded.out = at::empty_symint({q.sym_size(0), rows, num_heads_k, head_size_v}, q.options());
  }
  if (!folded.lse.defined()) {
    // The lse is float32 whatever the dtype of the query, unlike out, which follows q.
    folded.lse = at::empty_symint({q.sym_size(0), num_heads_k, rows}, q.options().dtype(at::kFloat));
  }
  return folded;
}

// The parameter record of a checked, folded call and the scratch of its split results.
struct AttentionRecord {
  // Contains raw pointers into the two scratch tensors below and into the call's own tensors. Keep
  // the whole record alive until the launch has been made; copying params out alone would not keep
  // the scratch allocated.
  Dapple_fwd_mla_params params;
  at::Tensor softmax_lse_accum;
  at::Tensor o_accum;
};

// Expects real tensors, a q already folded and results folded the same way. It allocates the
// scratch but launches nothing. Strides are recorded in elements, as ATen reports them, not in
// bytes.
AttentionRecord record_attention(const AttentionCall& call, const at::Tensor& q, const double softmax_scale,
                                 const bool is_causal, const FoldedOutputs& results) {
  // A varlen call's folded q is (1, total_q * g, h_k, d): its batch is the offsets', its rows per
  // sequence at most max_seqlen_q * g, each sequence's from its offset (batch strides 0).
  const api::VarlenQuery* varlen = call.varlen;
  const at::Tensor& kcache = call.kcache;
  // Without a separate value cache, the value pointer and strides are those of the key cache, so
  // both are read from the same rows.
  const at::Tensor& vcache = call.vcache != nullptr ? *call.vcache : kcache;
  const at::Tensor& out = results.out;
  const at::Tensor& softmax_lse = results.lse;
  const int num_heads = static_cast<int>(q.size(2));
  // Taken from the unfolded query, since the folded one has as many heads as the cache. Dimension
  // -2 is the head dimension both in (b, s, h, d) and in the varlen (total_q, h, d): 128 query
  // heads over 1 key head give 128.
  const int group = static_cast<int>(call.q.size(-2) / kcache.size(2));
  // Offsets have one entry more than there are sequences: four offsets describe three sequences.
  const int batch_size = static_cast<int>(varlen != nullptr ? varlen->cu_seqlens_q.size(0) - 1 : q.size(0));
  // For varlen this is an upper bound rather than an exact count: a max_seqlen_q of 3 with a group
  // of 128 gives 384 rows, although shorter sequences use fewer. The scratch below is sized by it.
  const int seqlen_q = static_cast<int>(varlen != nullptr ? varlen->max_seqlen_q * group : q.size(1));
  const int head_size_v = static_cast<int>(call.head_size_v);
  const int num_partitions = static_cast<int>(call.tile_scheduler_metadata.size(0));

  const auto options = q.options();

  // Value-initialised: every byte zero, padding included (the record is copied bytewise).
  Dapple_fwd_mla_params params = Dapple_fwd_mla_params();
  params.batch_size = batch_size;
  params.seqlen_q = seqlen_q;
  params.d = static_cast<int>(q.size(3));
  params.d_v = head_size_v;
  params.num_heads = num_heads;
  // Folding has already made the head counts of query and key equal, so the ratio is 1. The group
  // size travels separately in the next field.
  params.head_ratio = 1;
  params.num_heads_per_head_k = group;
  params.is_causal = is_causal;
  params.softmax_scale = softmax_scale;
  // Lets the kernels use powers of two: exp(x * scale) equals exp2(x * scale * log2(e)). A scale
  // of 1/24 gives about 0.0601.
  params.softmax_scale_log2 = softmax_scale * 1.4426950408889634;  // log2(e), in double
  params.seqlens_k_ptr = call.seqlens_k.data_ptr<int>();
  params.q_ptr = q.data_ptr();
  params.k_ptr = kcache.data_ptr();
  params.v_ptr = vcache.data_ptr();
  params.o_ptr = out.data_ptr();
  params.softmax_lse_ptr = softmax_lse.data_ptr();
  params.q_batch_stride = q.stride(0);
  // Dimension 0 of the cache is the page, so this is the distance between pages and not between
  // sequences. A sequence finds its pages through the block table.
  params.k_batch_stride = kcache.stride(0);
  params.v_batch_stride = vcache.stride(0);
  params.o_batch_stride = out.stride(0);
  // Counted from the end: -3 is the row dimension and -2 the head dimension. For the cache, -3 is
  // the row inside a page.
  params.q_row_stride = q.stride(-3);
  params.k_row_stride = kcache.stride(-3);
  params.v_row_stride = vcache.stride(-3);
  params.o_row_stride = out.stride(-3);
  params.q_head_stride = q.stride(-2);
  params.k_head_stride = kcache.stride(-2);
  params.v_head_stride = vcache.stride(-2);
  params.o_head_stride = out.stride(-2);
  params.block_table_ptr = call.block_table.data_ptr<int>();
  params.block_table_batch_stride = call.block_table.stride(0);
  params.page_block_size = static_cast<int>(kcache.size(1));
  // The count of trailing zero bits equals the logarithm only for a power of two: 64 gives 6 and
  // 256 gives 8, but 96 would give 5. The page size must therefore be a power of two by the time
  // it gets here.
  params.log2_page_block_size = std::countr_zero(static_cast<uint32_t>(kcache.size(1)));
  params.tile_scheduler_metadata_ptr = call.tile_scheduler_metadata.data_ptr<int>();
  params.num_partitions = num_partitions;
  params.num_splits_ptr = call.num_splits.data_ptr<int>();
  if (varlen != nullptr) {
    params.cu_seqlens_q_ptr = varlen->cu_seqlens_q.data_ptr<int>();
    // Counted in folded rows: 10 query rows with a group of 128 give 1280.
    params.total_q_rows = static_cast<int>(q.size(1));
    // Overrides the strides recorded above. All sequences lie in the single batch entry, so a
    // sequence index times stride(0) would step beyond the tensor; with 0, the offsets alone
    // select the rows.
    params.q_batch_stride = 0;
    params.o_batch_stride = 0;
  }
  // Every int32 page is below a larger count.
  params.num_blocks = static_cast<int>(std::min<int64_t>(kcache.size(0), INT32_MAX));
  // Clamped like num_blocks, because a plain cast of a larger extent would wrap to a wrong,
  // possibly negative, count.
  params.block_table_cols = static_cast<int>(std::min<int64_t>(call.block_table.size(1), INT32_MAX));
  params.fault = platform::fault_sink(q.device());

  // The split slots of the kernels' layout, 512 output columns per row.
  const int num_slots = batch_size + num_partitions;
  // There is one slot per sequence and per partition in the count, so 4 sequences and 80
  // partitions make 84. The size comes from the same layout function that describes the slots, so
  // allocation and indexing cannot drift apart.
  at::Tensor softmax_lse_accum =
      at::empty({cute::size(split_slot_layout<1>(num_slots, num_heads, seqlen_q))}, options.dtype(at::kFloat));
  // Split outputs are held in float32 even when q is a 16-bit type. The 512 must agree with the
  // column count the kernels use for their slots.
  at::Tensor o_accum =
      at::empty({cute::size(split_slot_layout<512>(num_slots, num_heads, seqlen_q))}, options.dtype(at::kFloat));
  params.softmax_lse_accum_ptr = softmax_lse_accum.data_ptr();
  params.o_accum_ptr = o_accum.data_ptr();
  return {params, softmax_lse_accum, o_accum};
}

// Which kernels a call runs: the raw operator's serial schedule over pages of 64 tokens, the
// package's overlapped schedule over pages of any size, or its gather mode, whose block table is
// the index lists.
enum class Kernels { kRawOperator, kPaged, kGather };

// The launch of a record: the buffers its kernels may reach, and the kernels of its cache format.
void launch_record(const AttentionCall& call, const CacheFormat format, const at::Tensor& q,
                   const FoldedOutputs& results, AttentionRecord& record, const Kernels kernels) {
  // The mode changes the name under which call.block_table is listed and the launcher that runs;
  // the record itself is filled the same way for all three.
  const bool gather = kernels == Kernels::kGather;
  const bool raw_operator = kernels == Kernels::kRawOperator;
  const at::Tensor& kcache = call.kcache;
  const at::Tensor& out = results.out;
  const at::Tensor& softmax_lse = results.lse;
  const at::Tensor& softmax_lse_accum = record.softmax_lse_accum;
  const at::Tensor& o_accum = record.o_accum;
  Dapple_fwd_mla_params& params = record.params;
  api::raise_device_fault(q.device());
  // As in launch_plan, the guard has to be in place before the stream is fetched and must cover
  // the launch.
  platform::DeviceGuard device_guard(q.device());
  const cudaStream_t stream = platform::current_stream();

  // What the kernels are given: the folded query and the key cache, which holds the values.
  constexpr auto kRead = platform::BufferAccess::read_only;
  constexpr auto kWrite = platform::BufferAccess::writable;
  platform::LaunchBuffers buffers;
  platform::add_tensor(buffers, "q", q, kRead);
  platform::add_tensor(buffers, "kcache", kcache, kRead);
  platform::add_tensor(buffers, "seqlens_k", call.seqlens_k, kRead);
  platform::add_tensor(buffers, gather ? "indices" : "block_table", call.block_table, kRead);
  platform::add_tensor(buffers, "tile_scheduler_metadata", call.tile_scheduler_metadata, kRead);
  platform::add_tensor(buffers, "num_splits", call.num_splits, kRead);
  platform::add_tensor(buffers, "out", out, kWrite);
  platform::add_tensor(buffers, "softmax_lse", softmax_lse, kWrite);
  platform::add_tensor(buffers, "softmax_lse_accum", softmax_lse_accum, kWrite);
  platform::add_tensor(buffers, "o_accum", o_accum, kWrite);
  // Optional inputs are listed only when present, matching the null pointers that the record holds
  // for them otherwise.
  if (call.k_scale.has_value()) {
    platform::add_tensor(buffers, "k_scale", *call.k_scale, kRead);
  }
  if (call.varlen != nullptr) {
    platform::add_tensor(buffers, "cu_seqlens_q", call.varlen->cu_seqlens_q, kRead);
  }
  platform::add_fault_sink(buffers, params.fault);
  // Element type and cache format are template arguments of the launchers, so the run-time format
  // has to be turned into a concrete instantiation here. A new CacheFormat needs its own case, or
  // the switch launches nothing for it.
  platform::run_launcher([&] {
    switch (format) {
      case CacheFormat::kBf16:
        // Gather is tested first, then the raw operator, and the paged schedule takes the rest.
        // The void argument stands where the FP8 cases name their cache type.
        if (gather) run_sparse_mla<cutlass::bfloat16_t, void>(params, stream);
        else if (raw_operator) run_mha_fwd_splitkv_mla<cutlass::bfloat16_t, 576>(params, stream);
        else run_mla_decode_splitkv<cutlass::bfloat16_t>(params, stream);
        break;
      case CacheFormat::kFp16:
        if (gather) run_sparse_mla<cutlass::half_t, void>(params, stream);
        else if (raw_operator) run_mha_fwd_splitkv_mla<cutlass::half_t, 576>(params, stream);
        else run_mla_decode_splitkv<cutlass::half_t>(params, stream);
        break;
      case CacheFormat::kPacked:
      case CacheFormat::kPerTensor: {
        Dapple_fwd_mla_fp8_params fp8_params = Dapple_fwd_mla_fp8_params();
        // Copied by value, so the attention record has to be complete at this point; later changes
        // to params would not reach the FP8 kernels.
        fp8_params.attn = params;
        fp8_params.k_scale_ptr = call.k_scale.has_value() ? call.k_scale->data_ptr<float>() : nullptr;
        if (format == CacheFormat::kPacked) {
          // The FP8 cases distinguish only gather from everything else, so kRawOperator and kPaged
          // would take the same launcher here.
          if (gather) run_sparse_mla<cutlass::bfloat16_t, Fp8PackedCache>(fp8_params, stream);
          else run_mha_fwd_splitkv_mla_fp8<Fp8PackedCache>(fp8_params, stream);
        } else {
          if (gather) run_sparse_mla<cutlass::bfloat16_t, Fp8PerTensorCache>(fp8_params, stream);
          else run_mha_fwd_splitkv_mla_fp8<Fp8PerTensorCache>(fp8_params, stream);
        }
        break;
      }
    }
  });
}

// Every index of a sparse call a slot of the cache or -1, checked with one host synchronisation;
// the first other one raises, named by its batch, position and entry.
void validate_indices(const at::Tensor& indices, const int64_t num_pages, const int64_t page_size) {
  const int64_t n = indices.numel();
  // Without this return, min() over no elements would raise, and the error message would divide by
  // a zero extent.
  if (n == 0) return;
  const int64_t num_slots = num_pages * page_size;
  // Widened to 64 bits so that the comparison with num_slots cannot overflow and the values can be
  // stacked with the 64-bit positions.
  const at::Tensor flat = indices.reshape({-1}).to(at::kLong);
  const at::Tensor bad = (flat < -1) | (flat >= num_slots);
  // Positions with a legal index are replaced by n, so the minimum is the first bad position, or n
  // if there is none. With n = 12 and bad entries at 5 and 9 the result is 5.
  const at::Tensor first = at::where(bad, at::arange(n, flat.options()), n).min();
  // When nothing is bad, first equals n and would read past the end; the clamp makes it read the
  // last element, which is then ignored. Position and value come to the host together, which saves
  // a second transfer.
  const at::Tensor report = at::stack({first, flat.index({first.clamp_max(n - 1)})}).to(at::kCPU);  // the one synchronisation
  const int64_t* r = report.data_ptr<int64_t>();
  if (r[0] == n) return;
  const int64_t seqlen_q = indices.size(1);
  const int64_t topk = indices.size(2);
  // Turns the flat position back into three subscripts. For a shape of (2, 3, 4), position 17 is
  // batch 17 / 12 = 1, row 17 / 4 % 3 = 1 and entry 17 % 4 = 1.
  TORCH_CHECK(false, "indices[", r[0] / (seqlen_q * topk), ", ", r[0] / topk % seqlen_q, ", ", r[0] % topk, "] = ",
              r[1], " is not a slot of k_cache: it holds ", num_pages, " pages of ", page_size, " rows, slots 0 to ",
              num_slots - 1, " (-1 for no key)");
}

// A checked sparse call: every query position becomes one sequence of the kernels (its heads the
// folded rows of one key head, its index list the block table row, topk its length), planned on
// the device from lengths that depend on the shapes only. Results written to the buffers when
// given.
std::tuple<at::Tensor, at::Tensor> run_sparse(const api::SparseCall& call, const CacheFormat format,
                                              const double softmax_scale, const bool validate, at::Tensor* out_buffer,
                                              at::Tensor* lse_buffer) {
  const at::Tensor& q = call.q;
  const c10::SymInt batch_size = q.sym_size(0);
  const c10::SymInt seqlen_q = q.sym_size(1);
  const c10::SymInt num_heads = q.sym_size(2);
  const c10::SymInt topk = call.indices.sym_size(2);
  // Two sequences of three query rows become 6 kernel sequences; with 128 heads the folded query
  // is (6, 128, 1, 576).
  const c10::SymInt positions = batch_size * seqlen_q;
  const c10::SymInt one(1);
  // (b * s, h, 1, 576): the heads of a position are its rows.
  const at::Tensor q_rows = q.reshape_symint({positions, num_heads, one, q.sym_size(3)});
  FoldedOutputs folded;
  if (out_buffer != nullptr && !out_buffer->is_meta() && out_buffer->is_contiguous() &&
      api::is_16_byte_aligned(*out_buffer)) {
    // The element order is the same in both shapes, so a contiguous buffer needs no more than a
    // new view. Other buffers are filled by the copy at the end.
    folded.out = out_buffer->view_symint({positions, num_heads, one, call.head_dim_v});
  } else {
    folded.out = at::empty_symint({positions, num_heads, one, call.head_dim_v}, q.options());
  }
  // The kernels' lse is (b * s, 1, h): the caller's (b, h, s) takes it directly for one position.
  if (lse_buffer != nullptr && !lse_buffer->is_meta() && lse_buffer->is_contiguous() && seqlen_q == 1) {
    // With one query row, (b, h, 1) and (b, 1, h) hold their elements in the same order. With more
    // rows, heads and rows would have to change places, so that case goes through a fresh tensor.
    folded.lse = lse_buffer->view_symint({positions, one, num_heads});
  } else {
    folded.lse = at::empty_symint({positions, one, num_heads}, q.options().dtype(at::kFloat));
  }
  // The meta test comes first, because the sizes below must be concrete integers. With no
  // positions the results are empty and nothing is launched.
  if (!q.is_meta() && positions > 0) {
    const int64_t num_pages = call.k_cache.size(0);
    const int64_t page_size = call.k_cache.size(1);
    // Runs before the plan and the attention launch, so a bad index raises while the caller's
    // buffers are still unwritten.
    if (validate) validate_indices(call.indices, num_pages, page_size);
    // Each length is topk, even where a list contains -1. The plan therefore needs no index
    // values, and nothing has to be read back to the host for it.
    const at::Tensor lengths = at::full({positions.expect_int()}, topk.expect_int(), q.options().dtype(at::kInt));
    std::vector<at::Tensor> plan = run_plan(api::kPackageVocabulary, lengths, num_heads.expect_int(), 1);
    // Gives one row of topk slots per position, the form in which record_attention takes a block
    // table; its column count then becomes topk.
    const at::Tensor slots = call.indices.reshape({positions.expect_int(), topk.expect_int()}).contiguous();
    // The same data in the unfolded shape (positions, 1, heads, width). record_attention divides
    // the extent of dimension -2 by the key heads to get the group, and q_rows would give 1 there
    // instead of num_heads.
    const at::Tensor q_position = q_rows.view_symint({positions, one, num_heads, q.sym_size(3)});
    const AttentionCall attention{q_position, call.k_cache, nullptr, call.head_dim_v, lengths, slots,
                                  plan[0], plan[1], call.k_scale};
    // The false turns the causal mask off: the index list alone decides what a position attends
    // to.
    AttentionRecord record = record_attention(attention, q_rows, softmax_scale, false, folded);
    launch_record(attention, format, q_rows, folded, record, Kernels::kGather);
  }
  at::Tensor out = folded.out.view_symint({batch_size, seqlen_q, num_heads, call.head_dim_v});
  // The kernels leave the heads of a position side by side, so rows and heads are swapped to reach
  // (b, h, s). For a single row this involves no copy.
  at::Tensor lse = folded.lse.view_symint({batch_size, seqlen_q, num_heads}).transpose(1, 2).contiguous();
  // Testing out_buffer covers both: the two buffers must be given together, as the callers here
  // do, since lse_buffer is dereferenced without a test of its own.
  if (out_buffer != nullptr && !out_buffer->is_meta()) {
    // Shared storage means the kernels wrote directly into the buffer, so the copy would be
    // redundant. Otherwise copy_ handles whatever strides the buffer has.
    if (!folded.out.is_alias_of(*out_buffer)) out_buffer->copy_(out);
    if (!folded.lse.is_alias_of(*lse_buffer)) lse_buffer->copy_(lse);
  }
  return {out, lse};
}

struct Results {
  // Kept because the raw operator hands the folded query back to its caller; the package's
  // functions ignore it.
  at::Tensor q_folded;
  at::Tensor out;
  at::Tensor lse;
};

// A checked call: fold, record and launch (neither for meta tensors nor for a batch of no
// sequence or no query row), unfold; results written to the buffers when given. A varlen call's
// q (total_q, h, d), out and lse fold as a batch of one sequence of total_q rows.
Results run_attention(const AttentionCall& call, const CacheFormat format, const double softmax_scale,
                      const bool causal, at::Tensor* out_buffer, at::Tensor* lse_buffer,
                      const Kernels kernels = Kernels::kPaged) {
  const bool varlen = call.varlen != nullptr;
  const at::Tensor q = varlen ? call.q.unsqueeze(0) : call.q;
  // Declared outside the branch because out_target and lse_target may point at them until the
  // outputs have been folded.
  at::Tensor out_view;
  at::Tensor lse_view;
  if (varlen && out_buffer != nullptr) {
    out_view = out_buffer->unsqueeze(0);
    lse_view = lse_buffer->unsqueeze(0);
  }
  at::Tensor* out_target = varlen && out_buffer != nullptr ? &out_view : out_buffer;
  at::Tensor* lse_target = varlen && lse_buffer != nullptr ? &lse_view : lse_buffer;
  const c10::SymInt num_heads_k = call.kcache.sym_size(2);
  const c10::SymInt seqlen_q = q.sym_size(1);
  Results results;
  // May be a view of the caller's query or a copy, depending on its strides. The results hold it,
  // so it stays allocated through the launch.
  results.q_folded = fold_rows(q, num_heads_k);
  FoldedOutputs folded = fold_outputs(q, num_heads_k, call.head_size_v, out_target, lse_target);
  // A lambda so that size() is reached only after the meta test in the condition below. A varlen
  // call with the single offset 0 has no sequence and counts as no work, and neither does one
  // without query rows.
  const auto has_work = [&] { return varlen ? call.varlen->cu_seqlens_q.size(0) > 1 && q.size(1) > 0 : q.size(0) > 0; };
  if (!q.is_meta() && has_work()) {
    // Counted before folding. One query row of 128 heads becomes 128 folded rows, but these are
    // heads of the same token and not successive tokens, so the causal flag is dropped.
    const bool single_row = varlen ? call.varlen->max_seqlen_q == 1 : q.size(1) == 1;
    AttentionRecord record = record_attention(call, results.q_folded, softmax_scale, single_row ? false : causal,
                                              folded);
    launch_record(call, format, results.q_folded, folded, record, kernels);
  }
  // Repeats the division made while folding, so unfolding restores exactly the head count of q.
  const c10::SymInt group_size = q.sym_size(2) / num_heads_k;
  results.out = unfold_rows(folded.out, seqlen_q, group_size);
  results.lse = unfold_lse(folded.lse, seqlen_q, group_size);
  if (varlen) {
    results.out = results.out.squeeze(0);
    results.lse = results.lse.squeeze(0);
  }
  if (out_buffer != nullptr && !out_buffer->is_meta()) {
    // The varlen views made by unsqueeze share storage with the caller's buffers, so this test
    // holds for them as well. Each output is tested by itself because fold_outputs may have
    // redirected just one.
    if (!folded.out.is_alias_of(*out_buffer)) {
      out_buffer->copy_(results.out);
    }
    if (!folded.lse.is_alias_of(*lse_buffer)) {
      lse_buffer->copy_(results.lse);
    }
  }
  return results;
}

// Has static storage, so it outlives a call built from it even if the call keeps a reference.
const std::optional<at::Tensor> kNoScale = std::nullopt;

}  // namespace

std::vector<at::Tensor> get_mla_metadata(at::Tensor& seqlens_k, const int64_t num_heads_per_head_k,
                                         const int64_t num_heads_k) {
  return run_plan(api::kRawVocabulary, seqlens_k, num_heads_per_head_k, num_heads_k);
}

std::vector<at::Tensor> mha_fwd_kvcache_mla(at::Tensor& q, const at::Tensor& kcache,
                                            const std::optional<at::Tensor>& vcache_,
                                            const int64_t head_size_v, const at::Tensor& seqlens_k,
                                            const at::Tensor& block_table,
                                            const double softmax_scale, const bool is_causal_,
                                            const at::Tensor& tile_scheduler_metadata,
                                            const at::Tensor& num_splits) {
  // The value cache is passed as a pointer into the optional argument, which lives until this
  // function returns; null means that the values are in kcache.
  const AttentionCall call{q, kcache, vcache_.has_value() ? &*vcache_ : nullptr, head_size_v, seqlens_k,
                           block_table, tile_scheduler_metadata, num_splits, kNoScale};
  const CacheFormat format = api::check_attention_call(api::kRawVocabulary, call);
  Results results = run_attention(call, format, softmax_scale, is_causal_, nullptr, nullptr, Kernels::kRawOperator);
  // Rebinds the caller's tensor handle and does not write into the query's data. It comes last
  // because call was built from q, whose unfolded shape run_attention still needed.
  q = results.q_folded;
  return {results.out, results.lse};
}

std::tuple<at::Tensor, at::Tensor> plan_attention(const at::Tensor& cache_seqlens,
                                                  const int64_t num_heads_per_head_k,
                                                  const int64_t num_heads_k) {
  std::vector<at::Tensor> plan = run_plan(api::kPackageVocabulary, cache_seqlens, num_heads_per_head_k, num_heads_k);
  return {plan[0], plan[1]};
}

std::tuple<at::Tensor, at::Tensor> mla_decode_with_kvcache(
    const at::Tensor& q, const at::Tensor& k_cache, const at::Tensor& block_table,
    const at::Tensor& cache_seqlens, const int64_t head_dim_v, const at::Tensor& tile_scheduler_metadata,
    const at::Tensor& num_splits, const double softmax_scale, const bool causal,
    const std::optional<at::Tensor>& k_scale) {
  const AttentionCall call{q, k_cache, nullptr, head_dim_v, cache_seqlens, block_table,
                           tile_scheduler_metadata, num_splits, k_scale};
  const CacheFormat format = api::check_attention_call(api::kPackageVocabulary, call);
  // Null buffers make fold_outputs allocate the results. The omitted last argument selects the
  // paged schedule.
  Results results = run_attention(call, format, softmax_scale, causal, nullptr, nullptr);
  return {results.out, results.lse};
}

void mla_decode_with_kvcache_out(const at::Tensor& q, const at::Tensor& k_cache,
                                 const at::Tensor& block_table, const at::Tensor& cache_seqlens,
                                 const int64_t head_dim_v, const at::Tensor& tile_scheduler_metadata,
                                 const at::Tensor& num_splits, const double softmax_scale,
                                 const bool causal, const std::optional<at::Tensor>& k_scale,
                                 at::Tensor& out, at::Tensor& lse) {
  const AttentionCall call{q, k_cache, nullptr, head_dim_v, cache_seqlens, block_table,
                           tile_scheduler_metadata, num_splits, k_scale};
  const CacheFormat format = api::check_attention_call(api::kPackageVocabulary, call);
  // Placed after the input check and before the run, so unsuitable buffers are reported before
  // anything is launched or written.
  api::check_output_buffers(call, out, lse);
  // The returned tensors are dropped: by now the results have gone to out and lse, directly or
  // through a copy.
  run_attention(call, format, softmax_scale, causal, &out, &lse);
}

std::tuple<at::Tensor, at::Tensor> plan_attention_varlen(const at::Tensor& cache_seqlens,
                                                         const at::Tensor& cu_seqlens_q, const int64_t num_heads_q,
                                                         const int64_t num_heads_k) {
  // Both head counts are checked before the division on the next line, which turns 128 query heads
  // over 1 key head into a group of 128.
  const int64_t num_partitions = api::check_varlen_plan_call(cache_seqlens, cu_seqlens_q, num_heads_q, num_heads_k);
  std::vector<at::Tensor> plan = launch_plan(cache_seqlens, num_partitions, &cu_seqlens_q, num_heads_q / num_heads_k);
  return {plan[0], plan[1]};
}

std::tuple<at::Tensor, at::Tensor> mla_decode_varlen(
    const at::Tensor& q, const at::Tensor& k_cache, const at::Tensor& block_table, const at::Tensor& cache_seqlens,
    const at::Tensor& cu_seqlens_q, const int64_t max_seqlen_q, const int64_t head_dim_v,
    const at::Tensor& tile_scheduler_metadata, const at::Tensor& num_splits, const double softmax_scale,
    const bool causal, const std::optional<at::Tensor>& k_scale) {
  // Must outlive call, which stores its address; a non-null address is what switches run_attention
  // to the varlen path.
  const api::VarlenQuery varlen{cu_seqlens_q, max_seqlen_q};
  const AttentionCall call{q, k_cache, nullptr, head_dim_v, cache_seqlens, block_table,
                           tile_scheduler_metadata, num_splits, k_scale, &varlen};
  const CacheFormat format = api::check_attention_call(api::kPackageVocabulary, call);
  Results results = run_attention(call, format, softmax_scale, causal, nullptr, nullptr);
  return {results.out, results.lse};
}

void mla_decode_varlen_out(const at::Tensor& q, const at::Tensor& k_cache, const at::Tensor& block_table,
                           const at::Tensor& cache_seqlens, const at::Tensor& cu_seqlens_q,
                           const int64_t max_seqlen_q, const int64_t head_dim_v,
                           const at::Tensor& tile_scheduler_metadata, const at::Tensor& num_splits,
                           const double softmax_scale, const bool causal, const std::optional<at::Tensor>& k_scale,
                           at::Tensor& out, at::Tensor& lse) {
  const api::VarlenQuery varlen{cu_seqlens_q, max_seqlen_q};
  const AttentionCall call{q, k_cache, nullptr, head_dim_v, cache_seqlens, block_table,
                           tile_scheduler_metadata, num_splits, k_scale, &varlen};
  const CacheFormat format = api::check_attention_call(api::kPackageVocabulary, call);
  api::check_output_buffers(call, out, lse);
  run_attention(call, format, softmax_scale, causal, &out, &lse);
}

std::tuple<at::Tensor, at::Tensor> mla_decode_outputs(const at::Tensor& q, const at::Tensor& k_cache,
                                                      const int64_t head_dim_v) {
  api::check_output_shape_operands(q, k_cache);
  // Passing no buffers takes the same allocation path as a real call, and the unfolding below is
  // also the same, so shapes and strides agree with it. Nothing is launched and the contents are
  // uninitialised.
  const FoldedOutputs folded = fold_outputs(q, k_cache.sym_size(2), head_dim_v, nullptr, nullptr);
  const c10::SymInt group_size = q.sym_size(2) / k_cache.sym_size(2);
  return {unfold_rows(folded.out, q.sym_size(1), group_size), unfold_lse(folded.lse, q.sym_size(1), group_size)};
}

std::tuple<at::Tensor, at::Tensor> mla_decode_fp8(const at::Tensor& q, const at::Tensor& k_cache,
                                                  const std::optional<at::Tensor>& k_scale,
                                                  const at::Tensor& block_table,
                                                  const at::Tensor& cache_seqlens,
                                                  const int64_t head_dim_v,
                                                  const at::Tensor& tile_scheduler_metadata,
                                                  const at::Tensor& num_splits,
                                                  const double softmax_scale, const bool causal) {
  const std::optional<CacheFormat> format = api::cache_format_of(k_cache);
  // has_value is tested before the dereference, so an unrecognised cache reaches this message too.
  // The remaining rules are checked by the function called below.
  TORCH_CHECK(format.has_value() && api::is_fp8(*format),
              "mla_decode_fp8 takes a packed FP8 cache (torch.uint8, last extent 656) or a "
              "per-tensor one (torch.float8_e4m3fn, last extent 576, with k_scale), got k_cache of "
              "dtype ", k_cache.scalar_type(), " and shape ", k_cache.sym_sizes());
  // The scale moves from third place here to last place there.
  return mla_decode_with_kvcache(q, k_cache, block_table, cache_seqlens, head_dim_v, tile_scheduler_metadata,
                                 num_splits, softmax_scale, causal, k_scale);
}

std::tuple<at::Tensor, at::Tensor> mla_decode_sparse(const at::Tensor& q, const at::Tensor& k_cache,
                                                     const at::Tensor& indices, const int64_t head_dim_v,
                                                     const double softmax_scale,
                                                     const std::optional<at::Tensor>& k_scale, const bool validate) {
  const api::SparseCall call{q, k_cache, indices, head_dim_v, k_scale};
  const CacheFormat format = api::check_sparse_call(call);
  return run_sparse(call, format, softmax_scale, validate, nullptr, nullptr);
}

void mla_decode_sparse_out(const at::Tensor& q, const at::Tensor& k_cache, const at::Tensor& indices,
                           const int64_t head_dim_v, const double softmax_scale,
                           const std::optional<at::Tensor>& k_scale, const bool validate, at::Tensor& out,
                           at::Tensor& lse) {
  const api::SparseCall call{q, k_cache, indices, head_dim_v, k_scale};
  const CacheFormat format = api::check_sparse_call(call);
  // Precedes index validation, so a buffer of the wrong form is reported without the host
  // synchronisation.
  api::check_sparse_output_buffers(call, out, lse);
  run_sparse(call, format, softmax_scale, validate, &out, &lse);
}

}  // namespace dapple
DAPPLE_NAMESPACE_END
