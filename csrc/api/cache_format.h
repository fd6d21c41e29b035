// The formats a key cache stores its rows in: the one vocabulary of formats from Python (the
// names, as _constants.CACHE_FORMATS) to the launchers (the enum).
#pragma once

#include "common/build.h"

DAPPLE_NAMESPACE_BEGIN
namespace dapple::api {

enum class CacheFormat { kBf16, kFp16, kPacked, kPerTensor };
inline constexpr const char* kCacheFormatNames[] = {"bf16", "fp16", "packed", "per_tensor"};

inline constexpr bool is_fp8(CacheFormat format) {
  return format == CacheFormat::kPacked || format == CacheFormat::kPerTensor;
}

}  // namespace dapple::api
DAPPLE_NAMESPACE_END
