"""The package's release. A wheel carries a copy of this file, written by setup.py, whose version
also names the torch minor release and CUDA release its libraries were built against
(0.1.0+torch2.14.cu130): the libraries work only with that torch."""

__version__ = "0.1.0"
