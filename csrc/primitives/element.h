// The 16-bit element types the device primitives take: bf16 and fp16.
#pragma once

#include <type_traits>

#include <cutlass/numeric_types.h>

#include "common/build.h"

DAPPLE_NAMESPACE_BEGIN
namespace dapple::prim {

template <class Element>
concept Element16 =
    std::is_same_v<Element, cutlass::bfloat16_t> || std::is_same_v<Element, cutlass::half_t>;

}  // namespace dapple::prim
DAPPLE_NAMESPACE_END
