"""Paged decoding attention for Multi-head Latent Attention on Hopper GPUs.

`dapple_mla.ops` is the operator namespace of the real library (CUDA tensors), loaded on import.
`dapple_mla.emulated` holds the same operators built against a CPU emulator of the GPU (CPU
tensors); it stays usable where the real library cannot load.
"""

from __future__ import annotations

from . import _library

try:
    ops = _library.load(_library.REAL_NAMESPACE)
    _real_load_error: str | None = None
except OSError as error:
    _real_load_error = (
        f"the real library {_library.library_path(_library.REAL_NAMESPACE).name} could not be "
        f"loaded ({error}); it needs a CUDA build of PyTorch. dapple_mla.emulated is still usable."
    )


def __getattr__(name: str):
    if name == "ops" and _real_load_error is not None:
        raise ImportError(_real_load_error)
    raise AttributeError(f"module {__name__!r} has no attribute {name!r}")
