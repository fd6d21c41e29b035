"""Paged decoding attention for Multi-head Latent Attention (MLA) on Hopper GPUs.

    # every decoding step, after the lengths changed; reused by every layer of the step
    tile_scheduler_metadata, num_splits = dapple_mla.get_mla_metadata(cache_seqlens, s_q * h_q // h_k, h_k)
    out, lse = dapple_mla.mla_decode_with_kvcache(q, k_cache, block_table, cache_seqlens, 512,
                                                  tile_scheduler_metadata, num_splits,
                                                  softmax_scale=qk_head_dim ** -0.5, causal=True)

qk_head_dim is the model's query-key head size before absorption (128 + 64 = 192, say); the
default scale, 576 ** -0.5, fits no MLA model.

CUDA tensors run on the GPU through the real library (`dapple_mla.ops`, loaded on import); CPU
tensors run on the emulated Hopper device (`dapple_mla.emulated`), slowly but bit-for-bit the same
kernels. `dapple_mla.reference` holds a float64 reference for validating integrations;
`quantize_kv_cache` and `dequantize_kv_cache` convert latent caches to and from the FP8 formats
(`dapple_mla.fp8`); `write_kv_cache` writes new tokens into a cache of any format;
`get_mla_metadata_varlen` and `mla_decode_varlen` (`dapple_mla.varlen`) run steps whose sequences
have different query lengths; `mla_decode_sparse` attends every query position to its own top-k
set of cached tokens. A wrong value the kernels find inside a tensor (a page, an index, a slot, an
offset, a plan) raises `DeviceFault` at the next call on that device or at `check_device`
(`dapple_mla.faults`).
"""

from __future__ import annotations

from . import _library, fake
from ._version import __version__

try:
    ops = _library.load(_library.REAL_NAMESPACE)
    _real_load_error: str | None = None
except OSError as error:
    _real_load_error = (
        f"the real library {_library.library_path(_library.REAL_NAMESPACE).name} could not be "
        f"loaded ({error}); it needs a CUDA build of PyTorch. dapple_mla.emulated is still usable.")
else:
    fake.register(_library.REAL_NAMESPACE, _library.REAL_EXT_NAMESPACE)

try:
    from . import emulated
    _emulated_load_error: str | None = None
except OSError as error:
    _emulated_load_error = f"the emulated library could not be loaded ({error})"

from . import reference  # noqa: E402  (public: float64 reference of the operation)
from .api import get_mla_metadata, mla_decode_with_kvcache, write_kv_cache  # noqa: E402
from .faults import DeviceFault, check_device  # noqa: E402
from .fp8 import dequantize_kv_cache, quantize_kv_cache  # noqa: E402
from .sparse import mla_decode_sparse  # noqa: E402
from .varlen import get_mla_metadata_varlen, mla_decode_varlen  # noqa: E402

__all__ = ["get_mla_metadata", "mla_decode_with_kvcache", "get_mla_metadata_varlen", "mla_decode_varlen",
           "mla_decode_sparse", "write_kv_cache", "quantize_kv_cache", "dequantize_kv_cache", "DeviceFault",
           "check_device", "ops", "emulated", "reference"]


def __getattr__(name: str):
    if name == "ops" and _real_load_error is not None:
        raise ImportError(_real_load_error)
    if name == "emulated" and _emulated_load_error is not None:
        raise ImportError(_emulated_load_error)
    raise AttributeError(f"module {__name__!r} has no attribute {name!r}")
