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
  using Config = mla::MlaConfig<Kernel_traits>;
  using Element = typename Config::Element;
  struct MainLoop {
    cute::array_aligned<Element, Config::kTileElems, 1024> smem_q;      // query tile (64, 576)
    cute::array_aligned<Element, 2 * Config::kTileElems, 1024> smem_k;  // key buffers 0 and 1 (64, 576)
    typename mla::PExchange<Config>::PStorage smem_p;
    typename mla::PExchange<Config>::ScaleStorage smem_scale;

    // Key block n goes to buffer n mod 2: the copy of the next block overlaps the products of this one.
    __device__ __forceinline__ Element* key_buffer(int n) { return smem_k.data() + (n % 2) * Config::kTileElems; }
  };
  struct Epilogue {
    typename mla::RowStatsExchange<Config>::Storage smem_max;  // row maxima
    typename mla::RowStatsExchange<Config>::Storage smem_sum;  // partial row sums
    union {
      cute::array_aligned<Element, int(cute::cosize_v<typename Config::SmemLayoutO>), 1024> smem_o;
      cute::array_aligned<float, int(cute::cosize_v<typename Config::SmemLayoutOaccum>), 1024> smem_o_accum;
    };
  };
  union {
    MainLoop mainloop;
    Epilogue epilogue;
  };

  // The dynamic shared memory of a launch.
  static constexpr size_t kBytes = 230400;

  static_assert(offsetof(MainLoop, smem_q) == 0);
  static_assert(offsetof(MainLoop, smem_k) == Config::kTileBytes);
  static_assert(offsetof(MainLoop, smem_p) == 3 * Config::kTileBytes);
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
