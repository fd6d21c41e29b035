// Global memory of the emulated device: registrations, checked accesses, traffic by buffer,
// stores of two blocks to the same bytes, and the memory check.
#include "emu/global.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <tuple>
#include <unordered_map>
#include <utility>

#include "emu/core.h"
#include "global_launch.h"
#include "internal.h"

namespace emu {
namespace detail {
namespace {

struct Registration {
  const GlobalBuffers* owner;
  std::string name;
  uintptr_t begin;
  size_t bytes;
  BufferAccess access;
};
thread_local std::vector<Registration> t_registrations;

struct Totals {
  std::mutex mu;
  std::map<std::string, BufferTraffic> by_name;
};

Totals& totals() {
  static Totals t;
  return t;
}

__attribute__((format(printf, 1, 2))) std::string format(const char* fmt, ...) {
  char buf[1024];
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  return buf;
}

std::string extent(const LaunchBuffer& b) {
  return format("(%zu bytes at %#" PRIxPTR ")", size_t(b.end - b.begin), b.begin);
}

// ---- memory check ----
std::atomic<MemoryCheck>& memory_mode() {
  static std::atomic<MemoryCheck> mode{[] {
    const char* env = std::getenv("DAPPLE_EMU_MEMORY_CHECK");
    if (!env || std::strcmp(env, "full") == 0) return MemoryCheck::full;
    if (std::strcmp(env, "hardware") == 0) return MemoryCheck::hardware;
    std::fprintf(stderr, "emu: DAPPLE_EMU_MEMORY_CHECK=%s is not full or hardware; ignored\n", env);
    return MemoryCheck::full;
  }()};
  return mode;
}

// What a copy from outside the buffers lands in hardware mode.
constexpr auto kStraySource = [] {
  std::array<std::byte, 16> bytes{};
  bytes.fill(std::byte{kStrayByte});
  return bytes;
}();

}  // namespace

void reset_buffer_traffic() {
  Totals& t = totals();
  std::lock_guard<std::mutex> lock(t.mu);
  t.by_name.clear();
}

GlobalLaunch::GlobalLaunch(std::string kernel_name, dim3 grid)
    : kernel(std::move(kernel_name)), check(memory_mode().load()), grid_(grid) {
  nbuffers_ = t_registrations.size();
  buffers_ = std::make_unique<LaunchBuffer[]>(nbuffers_);
  for (size_t i = 0; i < nbuffers_; ++i) {
    const Registration& r = t_registrations[i];
    buffers_[i].name = r.name;
    buffers_[i].begin = r.begin;
    buffers_[i].end = r.begin + r.bytes;
    buffers_[i].writable = r.access == BufferAccess::writable;
  }
}

std::string GlobalLaunch::coords(uint64_t k) const {
  const dim3 b(unsigned(k % grid_.x), unsigned(k / grid_.x % grid_.y), unsigned(k / grid_.x / grid_.y));
  return format("(%u,%u,%u)", b.x, b.y, b.z);
}

const LaunchBuffer* GlobalLaunch::find(uintptr_t a, size_t n, bool store, size_t* hint) const {
  auto holds = [a, n](const LaunchBuffer& b) {
    const uintptr_t size = b.end - b.begin;
    return a >= b.begin && n <= size && a - b.begin <= size - n;
  };
  if (hint && *hint < nbuffers_ && holds(buffers_[*hint]) && (!store || buffers_[*hint].writable))
    return &buffers_[*hint];
  const LaunchBuffer* found = nullptr;
  for (size_t i = 0; i < nbuffers_; ++i) {
    const LaunchBuffer& b = buffers_[i];
    if (!holds(b)) continue;
    if (!store || b.writable) {
      if (hint) *hint = i;
      return &b;
    }
    if (!found) found = &b;
  }
  return found;
}

std::string GlobalLaunch::outside(const char* op, uintptr_t a, size_t n) const {
  std::string text = format("%s: global %s of %zu bytes at %#" PRIxPTR
                            " is outside every buffer of the launch: ",
                            kernel.c_str(), op, n, a);
  // The nearest buffer: the least distance between the access and its bytes, the first
  // registered of equals.
  const LaunchBuffer* near = nullptr;
  uintptr_t best = 0;
  for (size_t i = 0; i < nbuffers_; ++i) {
    const LaunchBuffer& b = buffers_[i];
    const uintptr_t d = a >= b.end ? a - b.end : a < b.begin && b.begin - a >= n ? b.begin - a - n : 0;
    if (!near || d < best) {
      near = &b;
      best = d;
    }
  }
  if (!near) return text + "it has none";
  const std::string& name = near->name;
  if (a >= near->end)
    return text + format("%zu bytes past the end of ", size_t(a - near->end)) + name + " " + extent(*near);
  if (a + n <= near->begin)
    return text + format("%zu bytes before the start of ", size_t(near->begin - a)) + name + " " +
           extent(*near);
  if (a < near->begin)
    return text + format("from %zu bytes before the start of ", size_t(near->begin - a)) + name +
           " into it " + extent(*near);
  return text + format("from offset %zu of ", size_t(a - near->begin)) + name + " past its end " +
         extent(*near);
}

void GlobalLaunch::add_traffic(const std::vector<std::pair<uint64_t, uint64_t>>& bytes) {
  for (size_t i = 0; i < bytes.size(); ++i) {
    buffers_[i].read_bytes += bytes[i].first;
    buffers_[i].write_bytes += bytes[i].second;
  }
}

void GlobalLaunch::add_stores(const std::vector<StoreSpan>& spans) {
  stores_.insert(stores_.end(), spans.begin(), spans.end());
}

void GlobalLaunch::finish(bool complete) {
  {
    Totals& t = totals();
    std::lock_guard<std::mutex> lock(t.mu);
    for (size_t i = 0; i < nbuffers_; ++i) {
      BufferTraffic& sum = t.by_name[buffers_[i].name];
      sum.read_bytes += buffers_[i].read_bytes;
      sum.write_bytes += buffers_[i].write_bytes;
    }
  }
  if (!complete) return;
  // A block's own spans are disjoint and apart, so every overlap the sweep meets is one of two
  // blocks; sorted by (begin, end, block), the first one does not depend on the block order.
  std::sort(stores_.begin(), stores_.end(), [](const StoreSpan& x, const StoreSpan& y) {
    return std::tie(x.begin, x.end, x.block) < std::tie(y.begin, y.end, y.block);
  });
  const StoreSpan* reach = nullptr;  // the span that ends last so far
  for (const StoreSpan& s : stores_) {
    if (reach && s.begin < reach->end) {
      // Every stored byte is in a writable buffer; a block's span may run on into the next one.
      const LaunchBuffer& b = *find(s.begin, 1, true);
      const uintptr_t end = std::min({s.end, reach->end, b.end});
      BlockRecord fault;
      fault.faults.emplace_back(
          cudaErrorLaunchFailure,
          kernel + ": blocks " + coords(std::min(s.block, reach->block)) + " and " +
              coords(std::max(s.block, reach->block)) +
              format(" both store to the %zu bytes at offset %zu of ", size_t(end - s.begin),
                     size_t(s.begin - b.begin)) +
              b.name + " " + extent(b));
      merge_record(fault);
      return;
    }
    if (!reach || s.end > reach->end) reach = &s;
  }
}

// ---- per block ---------------------------------------------------------------------------------
// The loads of a warp since its last rendezvous (barrier, shuffle, any collective), which its lanes
// execute together: the k-th load of a byte range by each lane is one transaction of the warp,
// so a range counts as often as the lane that loads it most. Open addressing over the ranges
// (start << 5 | bytes, never 0); a slot belongs to the current segment when its generation is
// the table's. A lane's loads of a range after its first are counted in `repeats`.
struct WarpLoads {
  struct Slot {
    uint64_t range;
    uint32_t generation;
    uint32_t lanes;  // bit l: lane l loaded the range in this segment
    uint32_t transactions;
  };
  std::unique_ptr<Slot[]> slots;
  size_t capacity = 0, used = 0;
  uint32_t generation = 0;
  uint32_t epoch = 0;  // the warp's rendezvous count the segment started after
  std::unordered_map<uint64_t, uint32_t> repeats;  // range << 5 | lane -> loads (2 and more)

  Slot& slot(uint64_t range) {
    for (size_t i = size_t((range * 0x9E3779B97F4A7C15ull) >> 40) & (capacity - 1);; i = (i + 1) & (capacity - 1)) {
      Slot& s = slots[i];
      if (s.generation != generation) {
        s = Slot{range, generation, 0, 0};
        ++used;
        return s;
      }
      if (s.range == range) return s;
    }
  }

  void grow() {
    const size_t bigger = std::max<size_t>(64, 2 * capacity);
    auto old = std::move(slots);
    const size_t old_capacity = capacity;
    slots = std::make_unique<Slot[]>(bigger);  // generation 0: free
    capacity = bigger;
    used = 0;
    const uint32_t live = generation;
    generation = 1;
    for (size_t i = 0; i < old_capacity; ++i)
      if (old[i].generation == live) slot(old[i].range) = Slot{old[i].range, 1, old[i].lanes, old[i].transactions};
  }

  // Whether the load of `range` by `lane` is a new transaction of the warp in segment `now`.
  bool load(uint32_t now, int lane, uint64_t range) {
    if (capacity == 0 || now != epoch) {
      epoch = now;
      ++generation;
      used = 0;
      repeats.clear();
      if (capacity == 0 || generation == 0) grow();
    }
    if (2 * (used + 1) > capacity) grow();
    Slot& s = slot(range);
    uint32_t k = 1;
    if (s.lanes >> lane & 1)
      k = ++repeats.try_emplace(range << 5 | uint64_t(lane), 1).first->second;
    s.lanes |= uint32_t(1) << lane;
    if (k <= s.transactions) return false;
    s.transactions = k;
    return true;
  }
};

struct GlobalBlock : BlockExtension {
  BlockRun* run = nullptr;
  uint64_t block = 0;  // linear index
  std::vector<size_t> buffer_hint;  // per thread: the buffer of its last access, tried first
  std::vector<WarpLoads> warps;
  std::vector<std::pair<uint64_t, uint64_t>> traffic;  // read and written bytes per buffer
  std::vector<StoreSpan> stores;
  uint64_t stray = 0;  // accesses hardware mode let pass

  // Also after an abort: what was performed was moved. The record is merged in launch order.
  ~GlobalBlock() override {
    BlockRecord& record = run->record;
    for (const auto& [read, written] : traffic) {
      record.read_bytes += read;
      record.write_bytes += written;
    }
    record.buffer_traffic = std::move(traffic);
    record.stray_accesses = stray;
    run->global = nullptr;
  }

  void on_block_exit() override {
    if (stores.empty()) return;
    std::sort(stores.begin(), stores.end(),
              [](const StoreSpan& x, const StoreSpan& y) { return x.begin < y.begin; });
    std::vector<StoreSpan> merged;
    for (const StoreSpan& s : stores) {
      if (!merged.empty() && s.begin <= merged.back().end)
        merged.back().end = std::max(merged.back().end, s.end);
      else
        merged.push_back(StoreSpan{s.begin, s.end, block});
    }
    run->record.stores = std::move(merged);
  }
};

namespace {

const GlobalLaunch& launch_of(const ThreadState& me) { return *me.run->launch->global; }

GlobalBlock& block_of(ThreadState& me) {
  BlockRun& run = *me.run;
  if (!run.global) {
    GlobalBlock& g = block_state<GlobalBlock>();
    const Block& b = run.pub;
    g.run = &run;
    g.block = b.idx.x + uint64_t(b.grid.x) * (b.idx.y + uint64_t(b.grid.y) * b.idx.z);
    g.buffer_hint.resize(size_t(b.nthreads));
    g.warps.resize(size_t((b.nthreads + kWarpSize - 1) / kWarpSize));
    g.traffic.resize(run.launch->global->buffers());
    run.global = &g;
  }
  return *run.global;
}

// Whether the calling lane's load of [a, a + n) is a new transaction of its warp.
bool new_transaction(GlobalBlock& g, const Thread& t, uintptr_t a, size_t n) {
  return g.warps[size_t(t.warp)].load(g.run->warp_epoch[size_t(t.warp)], t.lane, uint64_t(a) << 5 | n);
}

// One access instruction moves 1 to 16 bytes, naturally aligned.
void check_alignment(const GlobalLaunch& launch, const char* op, uintptr_t a, size_t n) {
  if (n == 0 || n > 16) fail("global %s of %zu bytes: one access moves 1 to 16", op, n);
  const size_t align = std::min<size_t>(n & (~n + 1), 16);  // the lowest set bit of n
  if (a % align != 0)
    fail_msg(cudaErrorMisalignedAddress,
             format("%s: global %s of %zu bytes at %#" PRIxPTR " is not %zu-byte aligned",
                    launch.kernel.c_str(), op, n, a, align));
}

// Whether the read is performed: false for one outside the buffers that hardware mode lets pass.
bool check_read(ThreadState& me, uintptr_t a, size_t n) {
  const GlobalLaunch& launch = launch_of(me);
  GlobalBlock& g = block_of(me);
  const LaunchBuffer* b = launch.find(a, n, false, &g.buffer_hint[size_t(me.pub.tid)]);
  if (!b) {
    if (launch.check == MemoryCheck::full)
      fail_msg(cudaErrorIllegalAddress, launch.outside("read", a, n));
    ++g.stray;
    return false;
  }
  if (new_transaction(g, me.pub, a, n)) g.traffic[launch.index(*b)].first += n;
  return true;
}

ThreadState& kernel_thread() {
  current();  // fails outside a kernel
  return *tls_thread;
}

}  // namespace

const std::byte* global_copy_source(ThreadState& me, const void* src, size_t n) {
  return check_read(me, reinterpret_cast<uintptr_t>(src), n) ? static_cast<const std::byte*>(src)
                                                             : kStraySource.data();
}

}  // namespace detail

using namespace detail;

GlobalBuffers::~GlobalBuffers() {
  std::erase_if(t_registrations, [this](const Registration& r) { return r.owner == this; });
}

void GlobalBuffers::add(std::string name, const void* ptr, size_t bytes, BufferAccess access) {
  t_registrations.push_back(
      Registration{this, std::move(name), reinterpret_cast<uintptr_t>(ptr), bytes, access});
}

void global_load(const void* p, void* out, size_t bytes) {
  ThreadState& me = kernel_thread();
  const auto a = reinterpret_cast<uintptr_t>(p);
  check_alignment(launch_of(me), "read", a, bytes);
  if (check_read(me, a, bytes))
    std::memcpy(out, p, bytes);
  else
    std::memset(out, kStrayByte, bytes);
}

void global_store(void* p, const void* in, size_t bytes) {
  ThreadState& me = kernel_thread();
  const GlobalLaunch& launch = launch_of(me);
  const auto a = reinterpret_cast<uintptr_t>(p);
  check_alignment(launch, "write", a, bytes);
  GlobalBlock& g = block_of(me);
  const LaunchBuffer* b = launch.find(a, bytes, true, &g.buffer_hint[size_t(me.pub.tid)]);
  if ((!b || !b->writable) && launch.check == MemoryCheck::hardware) {
    ++g.stray;
    return;
  }
  if (!b) fail_msg(cudaErrorIllegalAddress, launch.outside("write", a, bytes));
  if (!b->writable)
    fail_msg(cudaErrorIllegalAddress,
             format("%s: global write of %zu bytes at %#" PRIxPTR " is a write to read-only buffer ",
                    launch.kernel.c_str(), bytes, a) +
                 b->name + format(" at offset %zu ", size_t(a - b->begin)) + extent(*b));
  g.traffic[launch.index(*b)].second += bytes;
  g.stores.push_back(StoreSpan{a, a + bytes, 0});
  std::memcpy(p, in, bytes);
}

namespace {

// The word of a checked atomic, or null for one outside the buffers in hardware mode (counted,
// not performed).
uint32_t* checked_atomic_word(uint32_t* p, const char* op) {
  ThreadState& me = kernel_thread();
  const GlobalLaunch& launch = launch_of(me);
  const auto a = reinterpret_cast<uintptr_t>(p);
  check_alignment(launch, op, a, sizeof(uint32_t));
  GlobalBlock& g = block_of(me);
  const LaunchBuffer* b = launch.find(a, sizeof(uint32_t), true, &g.buffer_hint[size_t(me.pub.tid)]);
  if ((!b || !b->writable) && launch.check == MemoryCheck::hardware) {
    ++g.stray;
    return nullptr;
  }
  if (!b || !b->writable) fail_msg(cudaErrorIllegalAddress, launch.outside(op, a, sizeof(uint32_t)));
  g.traffic[launch.index(*b)].second += sizeof(uint32_t);
  return p;
}

constexpr uint32_t kStrayWord = 0x01010101u * kStrayByte;

}  // namespace

uint32_t global_atomic_cas(uint32_t* p, uint32_t compare, uint32_t value) {
  uint32_t* word = checked_atomic_word(p, "atom.cas");
  if (!word) return kStrayWord;
  std::atomic_ref<uint32_t>(*word).compare_exchange_strong(compare, value);
  return compare;
}

uint32_t global_atomic_or(uint32_t* p, uint32_t value) {
  uint32_t* word = checked_atomic_word(p, "atom.or");
  return word ? std::atomic_ref<uint32_t>(*word).fetch_or(value) : kStrayWord;
}

void fence_system() { std::atomic_thread_fence(std::memory_order_seq_cst); }

void set_memory_check(MemoryCheck mode) { memory_mode() = mode; }

MemoryCheck memory_check() { return memory_mode(); }

std::map<std::string, BufferTraffic> traffic_by_buffer() {
  Totals& t = totals();
  std::lock_guard<std::mutex> lock(t.mu);
  return t.by_name;
}

}  // namespace emu
