// Operator surface: the two raw operators of the published namespace (implemented for the
// library's device only), the package's operators of the project's own namespace (dapple_mla, or
// dapple_mla_emulated in the emulated build, so both libraries can be loaded at once) implemented
// for the library's device and for Meta (the same functions: on meta tensors they check and shape
// without launching, which is what torch.compile's fake tensors run), and the Python module entry. Loading the shared object
// registers everything during static initialisation; importing it as a module only creates an
// empty module object.
#include <Python.h>
#include <torch/library.h>
#include <torch/types.h>

#include "dapple_mla_api.h"
#include "kv_cache_write_api.h"
#include "api/device_faults.h"
#include "common/build.h"

// Expanding wrappers: TORCH_LIBRARY and the module entry paste their namespace token, so the
// build's namespace macro must be expanded before it reaches them.
#define DAPPLE_TORCH_LIBRARY(ns, m) TORCH_LIBRARY(ns, m)
#define DAPPLE_TORCH_LIBRARY_FRAGMENT(ns, m) TORCH_LIBRARY_FRAGMENT(ns, m)
#define DAPPLE_CONCAT_(a, b) a##b
#define DAPPLE_CONCAT(a, b) DAPPLE_CONCAT_(a, b)
#define DAPPLE_STRINGIFY_(x) #x
#define DAPPLE_STRINGIFY(x) DAPPLE_STRINGIFY_(x)

DAPPLE_NAMESPACE_BEGIN

DAPPLE_TORCH_LIBRARY(DAPPLE_OP_NAMESPACE, m) {
  m.def("get_mla_metadata(Tensor! seqlens_k, int num_heads_per_head_k, int num_heads_k) -> Tensor[]");
  m.def(
      "mha_fwd_kvcache_mla(Tensor! q, Tensor! kcache, Tensor? vcache_, int head_size_v, Tensor! seqlens_k, "
      "Tensor! block_table, float softmax_scale, bool is_causal_, Tensor! tile_scheduler_metadata, "
      "Tensor! num_splits) -> Tensor[]");
  m.impl("get_mla_metadata", torch::dispatch(DAPPLE_DISPATCH_KEY, &dapple::get_mla_metadata));
  m.impl("mha_fwd_kvcache_mla", torch::dispatch(DAPPLE_DISPATCH_KEY, &dapple::mha_fwd_kvcache_mla));
}

// A fragment: the Python package adds operators of its own to the real build's namespace.
DAPPLE_TORCH_LIBRARY_FRAGMENT(DAPPLE_EXT_NAMESPACE, m) {
  m.def("get_mla_metadata(Tensor cache_seqlens, int num_heads_per_head_k, int num_heads_k) -> (Tensor, Tensor)");
  m.def(
      "mla_decode_with_kvcache(Tensor q, Tensor k_cache, Tensor block_table, Tensor cache_seqlens, int head_dim_v, "
      "Tensor tile_scheduler_metadata, Tensor num_splits, float softmax_scale, bool causal, Tensor? k_scale) "
      "-> (Tensor, Tensor)");
  m.def(
      "mla_decode_with_kvcache_out(Tensor q, Tensor k_cache, Tensor block_table, Tensor cache_seqlens, "
      "int head_dim_v, Tensor tile_scheduler_metadata, Tensor num_splits, float softmax_scale, bool causal, "
      "Tensor? k_scale, Tensor(a!) out, Tensor(b!) lse) -> ()");
  m.def("mla_decode_outputs(Tensor q, Tensor k_cache, int head_dim_v) -> (Tensor, Tensor)");
  m.def(
      "mla_decode_sparse(Tensor q, Tensor k_cache, Tensor indices, int head_dim_v, float softmax_scale, "
      "Tensor? k_scale, bool validate) -> (Tensor, Tensor)");
  m.def(
      "mla_decode_sparse_out(Tensor q, Tensor k_cache, Tensor indices, int head_dim_v, float softmax_scale, "
      "Tensor? k_scale, bool validate, Tensor(a!) out, Tensor(b!) lse) -> ()");
  m.def(
      "get_mla_metadata_varlen(Tensor cache_seqlens, Tensor cu_seqlens_q, int num_heads_q, int num_heads_k) "
      "-> (Tensor, Tensor)");
  m.def(
      "mla_decode_varlen(Tensor q, Tensor k_cache, Tensor block_table, Tensor cache_seqlens, Tensor cu_seqlens_q, "
      "int max_seqlen_q, int head_dim_v, Tensor tile_scheduler_metadata, Tensor num_splits, float softmax_scale, "
      "bool causal, Tensor? k_scale) -> (Tensor, Tensor)");
  m.def(
      "mla_decode_varlen_out(Tensor q, Tensor k_cache, Tensor block_table, Tensor cache_seqlens, "
      "Tensor cu_seqlens_q, int max_seqlen_q, int head_dim_v, Tensor tile_scheduler_metadata, Tensor num_splits, "
      "float softmax_scale, bool causal, Tensor? k_scale, Tensor(a!) out, Tensor(b!) lse) -> ()");
  m.def(
      "mla_decode_fp8(Tensor q, Tensor k_cache, Tensor? k_scale, Tensor block_table, Tensor cache_seqlens, "
      "int head_dim_v, Tensor tile_scheduler_metadata, Tensor num_splits, float softmax_scale, bool causal) "
      "-> (Tensor, Tensor)");
  // The raw operators keep their one implementation; their fakes (fake.py) call these, the same
  // functions registered for Meta only.
  m.def("raw_get_mla_metadata(Tensor seqlens_k, int num_heads_per_head_k, int num_heads_k) -> Tensor[]");
  m.def(
      "raw_mha_fwd_kvcache_mla(Tensor q, Tensor kcache, Tensor? vcache_, int head_size_v, Tensor seqlens_k, "
      "Tensor block_table, float softmax_scale, bool is_causal_, Tensor tile_scheduler_metadata, "
      "Tensor num_splits) -> Tensor[]");
  m.impl("raw_get_mla_metadata", torch::dispatch(torch::kMeta, &dapple::get_mla_metadata));
  m.impl("raw_mha_fwd_kvcache_mla", torch::dispatch(torch::kMeta, &dapple::mha_fwd_kvcache_mla));
  for (const auto key : {DAPPLE_DISPATCH_KEY, torch::kMeta}) {
    m.impl("get_mla_metadata", torch::dispatch(key, &dapple::plan_attention));
    m.impl("mla_decode_with_kvcache", torch::dispatch(key, &dapple::mla_decode_with_kvcache));
    m.impl("mla_decode_with_kvcache_out", torch::dispatch(key, &dapple::mla_decode_with_kvcache_out));
    m.impl("mla_decode_outputs", torch::dispatch(key, &dapple::mla_decode_outputs));
    m.impl("mla_decode_fp8", torch::dispatch(key, &dapple::mla_decode_fp8));
    m.impl("mla_decode_sparse", torch::dispatch(key, &dapple::mla_decode_sparse));
    m.impl("mla_decode_sparse_out", torch::dispatch(key, &dapple::mla_decode_sparse_out));
    m.impl("get_mla_metadata_varlen", torch::dispatch(key, &dapple::plan_attention_varlen));
    m.impl("mla_decode_varlen", torch::dispatch(key, &dapple::mla_decode_varlen));
    m.impl("mla_decode_varlen_out", torch::dispatch(key, &dapple::mla_decode_varlen_out));
  }
}

// The cache writer, in the project's own namespace: it writes k_cache in place.
DAPPLE_TORCH_LIBRARY_FRAGMENT(DAPPLE_EXT_NAMESPACE, m) {
  m.def(
      "write_kv_cache(Tensor(a!) k_cache, Tensor slot_mapping, Tensor latent, Tensor rope, "
      "Tensor? k_scale=None, bool validate=False) -> ()");
  m.impl("write_kv_cache", torch::dispatch(DAPPLE_DISPATCH_KEY, &dapple::write_kv_cache));
}

// The fault a kernel recorded on a device, taken (cleared) as its message, "" when none: what
// dapple_mla.check_device raises.
DAPPLE_TORCH_LIBRARY_FRAGMENT(DAPPLE_EXT_NAMESPACE, m) {
  m.def("take_device_fault(Device device) -> str", [](const c10::Device device) {
    return dapple::api::take_device_fault(device);
  });
}

PyMODINIT_FUNC DAPPLE_CONCAT(PyInit_, DAPPLE_OP_NAMESPACE)() {
  static PyModuleDef module_def = {
      PyModuleDef_HEAD_INIT,
      DAPPLE_STRINGIFY(DAPPLE_OP_NAMESPACE),  // m_name
      nullptr,                                // m_doc
      0,                                      // m_size
      nullptr,                                // m_methods
      nullptr,                                // m_slots
      nullptr,                                // m_traverse
      nullptr,                                // m_clear
      nullptr,                                // m_free
  };
  return PyModule_Create2(&module_def, 3);
}

DAPPLE_NAMESPACE_END
