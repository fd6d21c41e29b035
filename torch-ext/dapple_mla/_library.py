"""Locating and loading the operator libraries that sit next to this package's sources."""

from __future__ import annotations

from pathlib import Path

import torch

_HERE = Path(__file__).resolve().parent

try:
    from ._constants import EMULATED_EXT_NAMESPACE, EMULATED_NAMESPACE, REAL_EXT_NAMESPACE, REAL_NAMESPACE  # noqa: F401
except ImportError:
    raise ImportError(f"{_HERE / '_constants.py'} is missing: build the libraries with `make build`") from None


def library_path(namespace: str) -> Path:
    """Path of the shared object whose module name and operator namespace is `namespace`."""
    return _HERE / f"{namespace}.abi3.so"


def load(namespace: str) -> torch._ops._OpNamespace:
    """Loads the library of `namespace` (registering its operators) and returns the namespace.

    Raises OSError naming the file when it is missing or the dynamic loader refuses it.
    """
    path = library_path(namespace)
    if not path.is_file():
        raise OSError(f"{path} is missing: build the libraries with `make build`")
    torch.ops.load_library(str(path))
    return getattr(torch.ops, namespace)
