// Cooperative fibers: an x86-64 context switch of callee-saved registers plus MXCSR and the x87
// control word, on mmap'ed stacks with a guard page, annotated for ASan and TSan.
#pragma once

#include <cstddef>

namespace emu::detail {

class Fiber {
 public:
  using Entry = void (*)(void* arg);
  Fiber() = default;
  Fiber(const Fiber&) = delete;
  Fiber& operator=(const Fiber&) = delete;
  ~Fiber();

  // Prepares the fiber to run entry(arg) on its own stack the next time it is resumed.
  void start(Entry entry, void* arg);
  // Scheduler side: run the fiber until it yields or finishes.
  void resume();
  // Fiber side: return to the scheduler; `finished` on the last switch of the fiber.
  void yield(bool finished = false);
  // Called first thing in the entry function.
  void entered();
  // True when the last resume ended because the fiber ran into its stack's guard page: the fiber
  // was abandoned where it stood and must be started afresh.
  bool overflowed() const { return overflowed_; }

  // Catches stack overflows of fibers on this OS thread (SIGSEGV in a guard page) and returns to
  // the scheduler instead of ending the process. False where a sanitizer owns SIGSEGV.
  static bool overflow_detection();

 private:
  static void on_fault(int sig, void* info, void* context);

  void* sp_ = nullptr;
  bool overflowed_ = false;
  void* scheduler_sp_ = nullptr;
  void* stack_ = nullptr;  // mapping including the guard page
  size_t mapped_ = 0;
  [[maybe_unused]] void* tsan_fiber_ = nullptr;
  [[maybe_unused]] void* tsan_scheduler_ = nullptr;
  [[maybe_unused]] void* asan_fake_ = nullptr;
  [[maybe_unused]] const void* scheduler_stack_bottom_ = nullptr;
  [[maybe_unused]] size_t scheduler_stack_size_ = 0;
};

size_t fiber_stack_size();

}  // namespace emu::detail
