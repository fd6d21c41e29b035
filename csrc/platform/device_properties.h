// The few device properties the operators read.
#pragma once

#include "common/build.h"

DAPPLE_NAMESPACE_BEGIN
namespace dapple::platform {

struct DeviceProperties {
  int major;
  int minor;
  int multi_processor_count;
};

}  // namespace dapple::platform
DAPPLE_NAMESPACE_END
