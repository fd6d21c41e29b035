// Build identity, shared by host and device code of both builds.
//
// The real library (nvcc, sm_90a) and the emulated library (host compiler + emu/) compile the same
// sources; CMake passes each build's identity as compile definitions (one target per build):
//   DAPPLE_SYMBOL_NAMESPACE  inline namespace holding every symbol of ours (emulated build only), so
//                            both libraries can live in one process without binding to each other
//   DAPPLE_OP_NAMESPACE      operator namespace and Python module name
//   DAPPLE_EXT_NAMESPACE     the project's own operator namespace (operators beyond the two)
//   DAPPLE_DISPATCH_KEY      dispatch key the operators register for
#pragma once

#ifdef DAPPLE_SYMBOL_NAMESPACE
#define DAPPLE_NAMESPACE_BEGIN inline namespace DAPPLE_SYMBOL_NAMESPACE {
#define DAPPLE_NAMESPACE_END }
#else
#define DAPPLE_NAMESPACE_BEGIN
#define DAPPLE_NAMESPACE_END
#endif
