#include "fiber.h"

#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <mutex>

#include <cstdint>
#include <cstdio>
#include <cstdlib>

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define EMU_ASAN 1
#endif
#if __has_feature(thread_sanitizer)
#define EMU_TSAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define EMU_ASAN 1
#endif
#if defined(__SANITIZE_THREAD__)
#define EMU_TSAN 1
#endif

#if EMU_ASAN
#include <sanitizer/asan_interface.h>
#include <sanitizer/common_interface_defs.h>
#endif
#if EMU_TSAN
#include <sanitizer/tsan_interface.h>
#endif

extern "C" void emu_swap_context(void** save_sp, void* load_sp);
extern "C" void emu_fiber_trampoline();

// Saves rbp, rbx, r12-r15, MXCSR and the x87 control word on the current stack, stores rsp, loads
// the other stack and restores the same set from it.
asm(R"(
    .text
    .globl emu_swap_context
    .type emu_swap_context,@function
emu_swap_context:
    pushq %rbp
    pushq %rbx
    pushq %r12
    pushq %r13
    pushq %r14
    pushq %r15
    subq $8, %rsp
    stmxcsr (%rsp)
    fnstcw 4(%rsp)
    movq %rsp, (%rdi)
    movq %rsi, %rsp
    ldmxcsr (%rsp)
    fldcw 4(%rsp)
    addq $8, %rsp
    popq %r15
    popq %r14
    popq %r13
    popq %r12
    popq %rbx
    popq %rbp
    ret
    .size emu_swap_context,.-emu_swap_context

    .globl emu_fiber_trampoline
    .type emu_fiber_trampoline,@function
emu_fiber_trampoline:
    movq %r12, %rdi
    callq *%r13
    ud2
    .size emu_fiber_trampoline,.-emu_fiber_trampoline
)");

namespace emu::detail {

size_t fiber_stack_size() {
#if EMU_ASAN || EMU_TSAN
  return size_t(2) << 20;  // sanitizers enlarge frames
#else
  return size_t(512) << 10;
#endif
}

Fiber::~Fiber() {
#if EMU_TSAN
  if (tsan_fiber_) __tsan_destroy_fiber(tsan_fiber_);
#endif
  if (stack_) {
#if EMU_ASAN
    __asan_unpoison_memory_region(stack_, mapped_);
#endif
    munmap(stack_, mapped_);
  }
}

namespace {
const size_t kPage = size_t(sysconf(_SC_PAGESIZE));
// Frames can skip past the guard page: faults this far below a stack still count as its overflow.
constexpr size_t kOverflowReach = size_t(256) << 10;

thread_local Fiber* t_running = nullptr;
struct sigaction g_previous_segv;

void ensure_alternate_stack() {
  thread_local bool done = false;
  if (done) return;
  done = true;
  stack_t current{};
  if (sigaltstack(nullptr, &current) == 0 && !(current.ss_flags & SS_DISABLE)) return;
  const size_t size = size_t(64) << 10;
  void* mem = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (mem == MAP_FAILED) return;
  stack_t alt{};
  alt.ss_sp = mem;
  alt.ss_size = size;
  sigaltstack(&alt, nullptr);
}
}  // namespace

bool Fiber::overflow_detection() {
#if EMU_ASAN || EMU_TSAN
  return false;
#else
  static std::once_flag once;
  std::call_once(once, [] {
    struct sigaction action{};
    action.sa_sigaction = [](int sig, siginfo_t* info, void* context) {
      Fiber::on_fault(sig, info, context);
    };
    // SA_NODEFER: the handler never returns for an overflow, so SIGSEGV must stay unblocked.
    action.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_NODEFER;
    sigemptyset(&action.sa_mask);
    sigaction(SIGSEGV, &action, &g_previous_segv);
  });
  ensure_alternate_stack();
  return true;
#endif
}

void Fiber::on_fault(int sig, void* info_ptr, void* context) {
  auto* info = static_cast<siginfo_t*>(info_ptr);
  Fiber* f = t_running;
  const auto addr = reinterpret_cast<uintptr_t>(info->si_addr);
  const auto base = reinterpret_cast<uintptr_t>(f ? f->stack_ : nullptr);
  if (f && addr + kOverflowReach >= base && addr < base + kPage) {
    f->overflowed_ = true;
    t_running = nullptr;
    void* abandoned;
    emu_swap_context(&abandoned, f->scheduler_sp_);
  }
  // Not an overflow of ours: hand it to whoever handled SIGSEGV before.
  if (g_previous_segv.sa_flags & SA_SIGINFO) {
    g_previous_segv.sa_sigaction(sig, info, context);
  } else if (g_previous_segv.sa_handler != SIG_IGN && g_previous_segv.sa_handler != SIG_DFL) {
    g_previous_segv.sa_handler(sig);
  } else {
    signal(sig, SIG_DFL);  // returning re-executes the access, which now ends the process
  }
}

void Fiber::start(Entry entry, void* arg) {
  const size_t page = kPage;
  if (!stack_) {
    mapped_ = fiber_stack_size() + page;
    stack_ = mmap(nullptr, mapped_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE,
                  -1, 0);
    if (stack_ == MAP_FAILED) {
      std::fprintf(stderr, "emu: cannot map a fiber stack\n");
      std::abort();
    }
    mprotect(stack_, page, PROT_NONE);  // guard page: overflow faults instead of corrupting memory
  }
#if EMU_ASAN
  __asan_unpoison_memory_region(static_cast<char*>(stack_) + page, mapped_ - page);
#endif
#if EMU_TSAN
  // A fresh fiber per run: the finished run never returned from its entry, and a reused TSan fiber
  // would keep its frames and its state from before a fork.
  if (tsan_fiber_) __tsan_destroy_fiber(tsan_fiber_);
  tsan_fiber_ = __tsan_create_fiber(0);
#endif
  overflowed_ = false;
  auto top = reinterpret_cast<uintptr_t>(stack_) + mapped_;
  top &= ~uintptr_t(15);
  auto* ret_slot = reinterpret_cast<uint64_t*>(top - 24);  // rsp % 16 == 0 after the ret
  ret_slot[0] = reinterpret_cast<uint64_t>(&emu_fiber_trampoline);
  uint64_t* frame = ret_slot - 7;
  // Kernels compute in the default floating-point environment (round to nearest, no flushing of
  // subnormals, all exceptions masked), whatever the host thread's.
  constexpr uint64_t kDefaultMxcsr = 0x1F80, kDefaultFpuControl = 0x037F;
  frame[0] = kDefaultMxcsr | (kDefaultFpuControl << 32);
  frame[1] = 0;                                  // r15
  frame[2] = 0;                                  // r14
  frame[3] = reinterpret_cast<uint64_t>(entry);  // r13
  frame[4] = reinterpret_cast<uint64_t>(arg);    // r12
  frame[5] = 0;                                  // rbx
  frame[6] = 0;                                  // rbp
  sp_ = frame;
}

void Fiber::resume() {
#if EMU_TSAN
  tsan_scheduler_ = __tsan_get_current_fiber();
  __tsan_switch_to_fiber(tsan_fiber_, 0);
#endif
#if EMU_ASAN
  void* fake = nullptr;
  const size_t page = kPage;
  __sanitizer_start_switch_fiber(&fake, static_cast<char*>(stack_) + page, mapped_ - page);
  emu_swap_context(&scheduler_sp_, sp_);
  __sanitizer_finish_switch_fiber(fake, nullptr, nullptr);
#else
  t_running = this;
  emu_swap_context(&scheduler_sp_, sp_);
  t_running = nullptr;
#endif
}

void Fiber::entered() {
#if EMU_ASAN
  __sanitizer_finish_switch_fiber(nullptr, &scheduler_stack_bottom_, &scheduler_stack_size_);
#endif
}

void Fiber::yield(bool finished) {
#if EMU_TSAN
  __tsan_switch_to_fiber(tsan_scheduler_, 0);
#endif
#if EMU_ASAN
  __sanitizer_start_switch_fiber(finished ? nullptr : &asan_fake_, scheduler_stack_bottom_,
                                 scheduler_stack_size_);
  emu_swap_context(&sp_, scheduler_sp_);
  __sanitizer_finish_switch_fiber(asan_fake_, &scheduler_stack_bottom_, &scheduler_stack_size_);
#else
  (void)finished;
  emu_swap_context(&sp_, scheduler_sp_);
#endif
}

}  // namespace emu::detail
