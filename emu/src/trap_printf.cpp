// trap and device printf: a trap is a launch failure of its block; printf output goes into the
// block's record, written to stdout when the record is merged.
#include <cstdarg>
#include <cstdio>
#include <string>

#include "emu/device.h"
#include "internal.h"

namespace emu {

using namespace detail;

void trap() {
  current();
  fail("trap");
}

void assertion_trap(const char* file, int line, const char* condition) {
  device_printf("Assertion failed (%s:%d): %s\n", file, line, condition);
  fail("Assertion failed (%s:%d): %s", file, line, condition);
}

void device_printf(const char* fmt, ...) {
  current();
  std::string& out = tls_thread->run->record.printed;
  va_list ap, again;
  va_start(ap, fmt);
  va_copy(again, ap);
  const int n = std::vsnprintf(nullptr, 0, fmt, ap);
  va_end(ap);
  if (n > 0) {
    const size_t at = out.size();
    out.resize(at + size_t(n) + 1);
    std::vsnprintf(out.data() + at, size_t(n) + 1, fmt, again);
    out.resize(at + size_t(n));
  }
  va_end(again);
}

}  // namespace emu
