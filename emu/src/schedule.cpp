// The schedule of every later launch, its start-up value from DAPPLE_EMU_SCHEDULE, and the warp
// draws of the explored schedules.
#include "schedule.h"

#include <bit>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "block_order.h"

namespace emu {
namespace detail {
namespace {

// "fixed", "random:SEED" or "lagging:SEED" (a decimal seed below 2^64).
bool parse(const char* text, Schedule& out) {
  if (std::strcmp(text, "fixed") == 0) {
    out = {SchedulePolicy::fixed, 0};
    return true;
  }
  const char* colon = std::strchr(text, ':');
  if (!colon) return false;
  const size_t name = size_t(colon - text);
  SchedulePolicy policy;
  if (name == 6 && std::strncmp(text, "random", 6) == 0) policy = SchedulePolicy::random;
  else if (name == 7 && std::strncmp(text, "lagging", 7) == 0) policy = SchedulePolicy::lagging;
  else return false;
  const char* digits = colon + 1;
  if (*digits < '0' || *digits > '9') return false;
  char* end = nullptr;
  errno = 0;
  const unsigned long long seed = std::strtoull(digits, &end, 10);
  if (*end != '\0' || errno == ERANGE) return false;
  out = {policy, uint64_t(seed)};
  return true;
}

Schedule initial() {
  Schedule schedule{SchedulePolicy::fixed, 0};
  if (const char* env = std::getenv("DAPPLE_EMU_SCHEDULE"); env && !parse(env, schedule)) {
    std::fprintf(stderr,
                 "emu: DAPPLE_EMU_SCHEDULE=%s is not fixed, random:SEED or lagging:SEED; ignored\n",
                 env);
  }
  return schedule;
}

struct Current {
  std::mutex mu;
  Schedule schedule = initial();
};

Current& current() {
  static Current c;
  return c;
}

}  // namespace

WarpPicker::WarpPicker(const Schedule& schedule, uint64_t block, int nwarps)
    : random_(schedule.policy == SchedulePolicy::random) {
  if (random_) state_ = mix(schedule.seed ^ mix(block));
  else lagging_ = int(schedule.seed % uint64_t(nwarps >= 8 ? 8 : nwarps));
}

int WarpPicker::pick(uint32_t ready) {
  if (random_) {
    state_ += 0x9E3779B97F4A7C15ull;  // a Weyl sequence, each step finalised (splitmix64)
    for (int skip = int(mix(state_) % uint64_t(std::popcount(ready))); skip > 0; --skip) ready &= ready - 1;
    return std::countr_zero(ready);
  }
  const uint32_t others = ready & ~(1u << lagging_);
  if (others == 0) return lagging_;
  // The first of the others after the last one picked, in warp order and round again.
  const uint32_t after = last_ == 31 ? 0 : others & (~0u << (last_ + 1));
  last_ = std::countr_zero(after != 0 ? after : others);
  return last_;
}

}  // namespace detail

void set_schedule(SchedulePolicy policy, uint64_t seed) {
  detail::Current& c = detail::current();
  std::lock_guard<std::mutex> lock(c.mu);
  c.schedule = {policy, policy == SchedulePolicy::fixed ? 0 : seed};
}

Schedule schedule() {
  detail::Current& c = detail::current();
  std::lock_guard<std::mutex> lock(c.mu);
  return c.schedule;
}

}  // namespace emu
