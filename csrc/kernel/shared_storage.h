// Shared memory of the attention kernel: the key-block loop and the epilogue overlay the same
// bytes, which the launcher requests as the kernel's dynamic shared memory.
#pragma once

#include <cstddef>

#include <cute/container/array_aligned.hpp>
#include <cute/layout.hpp>

#include "common/build.h"
#include "kernel/config.h"
#include "kernel/handoff.h"

DAPPLE_NAMESPACE_BEGIN
namespace dapple {

template <class Kernel_traits>
struct SharedStorageMLA {
  using Element = typename Kernel_traits::Element;
  struct MainLoop {
    cute::array_aligned<Element, Kernel_traits::kTileElems, 1024> smem_q;      // query tile (64, 576)
    cute::array_aligned<Element, 2 * Kernel_traits::kTileElems, 1024> smem_k;  // key buffers 0 and 1 (64, 576)
    typename mla::PExchange<Kernel_traits>::PStorage smem_p;
    typename mla::PExchange<Kernel_traits>::ScaleStorage smem_scale;

    // Key block n goes to buffer n mod 2: the copy of the next block overlaps the products of this
    // one. Block indices are never negative, so the parity is the low bit.
    __device__ __forceinline__ Element* key_buffer(int n) { return smem_k.data() + (n & 1) * Kernel_traits::kTileElems; }
  };
  struct Epilogue {
    typename mla::RowStatsExchange<Kernel_traits>::Storage smem_max;  // row maxima
    typename mla::RowStatsExchange<Kernel_traits>::Storage smem_sum;  // partial row sums
    union {
      cute::array_aligned<Element, int(cute::cosize_v<typename Kernel_traits::SmemLayoutO>), 1024> smem_o;
      cute::array_aligned<float, int(cute::cosize_v<typename Kernel_traits::SmemLayoutOaccum>), 1024> smem_o_accum;
    };
  };
  union {
    MainLoop mainloop;
    Epilogue epilogue;
  };

  // The dynamic shared memory of a launch.
  static constexpr size_t kBytes = 230400;

  static_assert(offsetof(MainLoop, smem_q) == 0);
  static_assert(offsetof(MainLoop, smem_k) == Kernel_traits::kTileBytes);
  static_assert(offsetof(MainLoop, smem_p) == 3 * Kernel_traits::kTileBytes);
  static_assert(offsetof(MainLoop, smem_scale) == offsetof(MainLoop, smem_p) + sizeof(MainLoop::smem_p));
  static_assert(sizeof(MainLoop) == offsetof(MainLoop, smem_scale) + sizeof(MainLoop::smem_scale));
  static_assert(sizeof(MainLoop) == kBytes);
  static_assert(offsetof(Epilogue, smem_max) == 0);
  static_assert(offsetof(Epilogue, smem_sum) == 1024);
  static_assert(offsetof(Epilogue, smem_o) == 2048);
  static_assert(offsetof(Epilogue, smem_o_accum) == 2048);
  static_assert(sizeof(Epilogue::smem_o) == 65536 && sizeof(Epilogue::smem_o_accum) == 131072);
  static_assert(sizeof(Epilogue) <= sizeof(MainLoop));
};

}  // namespace dapple
DAPPLE_NAMESPACE_END
