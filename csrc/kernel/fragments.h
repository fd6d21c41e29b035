// Views of the register fragments of the warpgroup MMAs: rows and columns of an accumulator, and
// the register pairs that pack into one 32-bit word of 16-bit elements.
#pragma once

#include <cute/tensor.hpp>

#include "common/build.h"

DAPPLE_NAMESPACE_BEGIN
namespace dapple::mla {

// An accumulator fragment ((2, 2, N/8), MMA_M, MMA_N) as ((2, MMA_M), (2, N/8, MMA_N)): the
// thread's rows (r0 and r0 + 8), and in each its columns in ascending order.
template <class Layout>
CUTE_HOST_DEVICE constexpr auto rowcol_layout(const Layout& acc) {
  using namespace cute;
  static_assert(rank(Layout{}) == 3 && rank<0>(Layout{}) == 3, "((2, 2, N/8), MMA_M, MMA_N)");
  return make_layout(make_layout(get<0, 1>(acc), get<1>(acc)), make_layout(get<0, 0>(acc), get<0, 2>(acc), get<2>(acc)));
}

template <class Tensor>
CUTE_HOST_DEVICE constexpr auto rowcol_view(Tensor&& acc) {
  return cute::make_tensor(acc.data(), rowcol_layout(acc.layout()));
}

// A fragment as (2, size / 2): the consecutive register pairs that share a packed word.
template <class Tensor>
CUTE_HOST_DEVICE constexpr auto pair_view(Tensor&& frag) {
  return cute::logical_divide(frag, cute::Layout<cute::_2>{});
}

// Registers as a fragment tensor of the given layout.
template <class Layout, class T, int N>
CUTE_HOST_DEVICE constexpr auto fragment(T (&regs)[N], const Layout& layout) {
  static_assert(int(cute::cosize(Layout{})) == N);
  return cute::make_tensor(cute::make_rmem_ptr(regs), layout);
}
template <class Layout, class T, int N>
CUTE_HOST_DEVICE constexpr auto fragment(const T (&regs)[N], const Layout& layout) {
  static_assert(int(cute::cosize(Layout{})) == N);
  return cute::make_tensor(cute::make_rmem_ptr(regs), layout);
}

}  // namespace dapple::mla
DAPPLE_NAMESPACE_END
