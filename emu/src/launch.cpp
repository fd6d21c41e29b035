// emu::launch: the launch's configuration checks, then its blocks on the worker pool, the
// launching thread's wait (progress line, host cancellation), and the merge of block records in
// launch order.
//
// Every worker owns fibers, a window buffer and shadow cells, and runs one block at a time; the
// blocks of a launch are handed out one by one in launch order (BlockOrder::block: x fastest,
// or shuffled by the block order seed). A block's record (faults, printf output, traffic by
// buffer, the bytes it stored) is merged only when every earlier block has been merged, and the
// merge stops at the first block with a fault: its fault is the launch's, and the records of all
// later blocks are dropped. So the errors, diagnostics, output and counts of a launch are those of a run on one
// worker, which stops at the first faulting block; only global memory written by later blocks
// that were already running may differ (they are abandoned at their next switch, and blocks past
// a known fault are not started).
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "emu/runtime.h"
#include "internal.h"

namespace emu::detail {
namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kPollInterval = std::chrono::milliseconds(20);
constexpr auto kProgressInterval = std::chrono::milliseconds(200);

// One launch while its blocks run.
struct Job {
  const LaunchState* launch;
  GlobalLaunch* global;               // takes the merged blocks' traffic and stores
  uint64_t total;                     // blocks in the grid
  std::atomic<uint64_t> next{0};      // next block to hand out
  std::atomic<uint64_t> cutoff;       // LaunchState::cutoff
  std::atomic<uint64_t> finished{0};  // blocks run to their end, for the progress line
  // Guarded by the pool's mutex.
  bool queued = false;  // in the pool's queue: workers may still join
  int workers = 0;     // workers running its blocks
  std::condition_variable left;
  // Guarded by merge_mu.
  std::mutex merge_mu;
  uint64_t merged = 0;                       // blocks [0, merged) are merged
  bool faulted = false;                      // the last merged block faulted
  std::map<uint64_t, BlockRecord> finished_records;  // records waiting for an earlier block

  bool exhausted() const {
    return next.load(std::memory_order_relaxed) >=
           std::min(total, cutoff.load(std::memory_order_relaxed));
  }
  void lower_cutoff(uint64_t to) {
    uint64_t c = cutoff.load();
    while (to < c && !cutoff.compare_exchange_weak(c, to)) {
    }
  }
};

// A worker's own resources; fibers and their stacks outlive launches (mapping stacks is the
// expensive part of a block), and every shadow cell is empty between blocks.
struct Worker {
  std::vector<std::unique_ptr<ThreadState>> threads;
  std::vector<Cell> chunks, granules;
  std::unique_ptr<std::byte, decltype(&std::free)> window{nullptr, &std::free};
  size_t window_size = 0;
};

struct Pool {
  std::vector<std::unique_ptr<Worker>> workers;  // workers[i] is the resources of threads[i]
  std::vector<std::thread> threads;
  Pool* parent = nullptr;  // in a forked child: the parent's pool, whose threads were running
  std::mutex mu;
  std::condition_variable work;  // a launch was queued, the thread count changed, or stop
  std::deque<Job*> queue;        // launches with blocks left to hand out, oldest first
  int running = 0;               // workers inside a launch
  bool stopping = false;         // the threads are to end
  int target = 0;                // workers that take blocks; 0 until first chosen
  std::optional<double> progress_after;  // seconds; negative: off
  InterruptPoll poll = nullptr;
};

Pool*& pool_ptr();

// A fork while the pool is idle stops its threads first, so that the child (which would have none
// of them) and the parent go on with the same, consistent pool; both start threads again at their
// next launch. A fork while launches run leaves the child a new pool, the parent's kept reachable
// (the memory of its workers is no leak).
void stop_idle_threads_before_fork() {
  Pool& pool = *pool_ptr();
  std::unique_lock<std::mutex> lock(pool.mu);
  if (pool.running == 0 && pool.queue.empty() && !pool.threads.empty()) {
    pool.stopping = true;
    pool.work.notify_all();
    lock.unlock();
    for (std::thread& t : pool.threads) t.join();
    lock.lock();
    pool.threads.clear();
    pool.stopping = false;
  }
  lock.release();  // held across the fork, so that no launch changes the pool meanwhile
}

void after_fork_in_parent() { pool_ptr()->mu.unlock(); }

void after_fork_in_child() {
  Pool& pool = *pool_ptr();
  if (pool.threads.empty()) {
    pool.mu.unlock();
    return;
  }
  Pool* child = new Pool;
  child->parent = &pool;
  child->target = pool.target;
  child->progress_after = pool.progress_after;
  child->poll = pool.poll;
  pool_ptr() = child;
}

// Never destroyed: workers wait on it until the process ends.
Pool*& pool_ptr() {
  static Pool* pool = [] {
    pthread_atfork(&stop_idle_threads_before_fork, &after_fork_in_parent, &after_fork_in_child);
    return new Pool;
  }();
  return pool;
}

thread_local bool t_cancelled = false;  // a launch of this host thread was cancelled

int default_threads() {
  if (const char* env = std::getenv("DAPPLE_EMU_THREADS")) {
    char* end = nullptr;
    const long n = std::strtol(env, &end, 10);
    if (*env != '\0' && *end == '\0' && n >= 1 && n <= 1024) return int(n);
    std::fprintf(stderr, "emu: DAPPLE_EMU_THREADS=%s is not a thread count (1-1024); ignored\n",
                 env);
  }
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) == 0) return std::max(1, CPU_COUNT(&set));
  return std::max(1u, std::thread::hardware_concurrency());
}

double default_progress_after() {
  if (const char* env = std::getenv("DAPPLE_EMU_PROGRESS")) {
    char* end = nullptr;
    const double s = std::strtod(env, &end);
    if (*env != '\0' && *end == '\0' && s >= 0) return s == 0 ? -1 : s;
    std::fprintf(stderr, "emu: DAPPLE_EMU_PROGRESS=%s is not 0 or a number of seconds; ignored\n",
                 env);
  }
  return 2.0;
}

// Takes the job out of the queue, if still there: no worker joins it any more (pool.mu held).
void unqueue(Pool& pool, Job& job) {
  if (!job.queued) return;
  pool.queue.erase(std::find(pool.queue.begin(), pool.queue.end(), &job));
  job.queued = false;
}

// Merges the records of block `i` and every block after it that is ready, in launch order.
void finish(Job& job, uint64_t i, BlockRecord&& record) {
  std::lock_guard<std::mutex> lock(job.merge_mu);
  if (i >= job.cutoff.load()) return;
  if (!record.faults.empty()) job.lower_cutoff(i + 1);  // an earlier block may still fault
  job.finished_records.emplace(i, std::move(record));
  while (!job.finished_records.empty() && job.finished_records.begin()->first == job.merged &&
         job.merged < job.cutoff.load()) {
    auto node = job.finished_records.extract(job.finished_records.begin());
    const BlockRecord& record = node.mapped();
    merge_record(record);
    job.global->add_traffic(record.buffer_traffic);
    job.global->add_stores(record.stores);
    ++job.merged;
    if (!record.faults.empty()) {
      job.faulted = true;
      job.finished_records.clear();
      break;
    }
  }
}

// Runs blocks of the job until none is left to hand out. `tick` (the launching thread's) is called
// between blocks and between fiber switches.
void run_blocks(Job& job, Worker& w, BlockTick* tick = nullptr) {
  const LaunchState& launch = *job.launch;
  const size_t chunks = (launch.window_size - kDynamicWindowBase) / kChunk;
  if (w.chunks.size() < chunks) {
    w.chunks.resize(chunks, kEmptyCell);
    w.granules.resize(chunks * kGranulesPerChunk);
  }
  if (w.window_size < launch.window_size) {
    w.window.reset(static_cast<std::byte*>(std::aligned_alloc(1024, launch.window_size)));
    w.window_size = launch.window_size;
  }
  BlockRun run(launch, w.threads, w.window.get(), w.chunks.data(), w.granules.data());
  run.tick = tick;
  for (;;) {
    if (tick) tick->tick();
    const uint64_t i = job.next.fetch_add(1, std::memory_order_relaxed);
    if (i >= job.total || i >= job.cutoff.load(std::memory_order_relaxed)) return;
    run.begin_block(i);
    run_block(run);
    run.end_block();
    job.finished.fetch_add(1, std::memory_order_relaxed);
    finish(job, i, std::move(run.record));
  }
}

void work(Pool* pool, Worker* self, int index) {
  Fiber::overflow_detection();
  std::unique_lock<std::mutex> lock(pool->mu);
  for (;;) {
    pool->work.wait(lock, [&] {
      return pool->stopping || (index < pool->target - 1 && !pool->queue.empty());
    });
    if (pool->stopping) return;
    Job& job = *pool->queue.front();
    ++job.workers;
    ++pool->running;
    lock.unlock();
    run_blocks(job, *self);
    lock.lock();
    --pool->running;
    unqueue(*pool, job);
    if (--job.workers == 0) job.left.notify_all();
  }
}

// Starts workers to make the target with the launching thread; they block the signals a host
// handles (Ctrl-C goes to the host's threads), not the faults of their own code.
void spawn_workers(Pool& pool) {
  sigset_t all, previous;
  sigfillset(&all);
  for (int sig : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGSYS}) sigdelset(&all, sig);
  pthread_sigmask(SIG_BLOCK, &all, &previous);
  while (int(pool.threads.size()) < pool.target - 1) {
    const int index = int(pool.threads.size());
    if (int(pool.workers.size()) == index) pool.workers.push_back(std::make_unique<Worker>());
    pool.threads.emplace_back(&work, &pool, pool.workers[size_t(index)].get(), index);
  }
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
}

// The progress line of a long launch, when stderr is a terminal; one launch at a time owns it.
class Progress {
 public:
  Progress(const char* kernel, uint64_t total, double after)
      : total_(total), after_(after), start_(Clock::now()) {
    const std::string name(kernel);
    name_ = name.substr(0, std::min<size_t>(name.find('<'), 60));
  }
  ~Progress() {
    if (!shown_) return;
    std::fputs("\r\033[K", stderr);
    std::fflush(stderr);
    owner().store(nullptr);
  }
  void update(uint64_t done) {
    const Clock::time_point now = Clock::now();
    if (after_ < 0 || now - start_ < std::chrono::duration<double>(after_)) return;
    if (!shown_) {
      if (!isatty(STDERR_FILENO)) return;
      const Progress* none = nullptr;
      if (!owner().compare_exchange_strong(none, this)) return;
      shown_ = true;
    } else if (now - last_ < kProgressInterval) {
      return;
    }
    last_ = now;
    std::fprintf(stderr, "\remu: %s: %llu of %llu blocks, %.0f s", name_.c_str(),
                 static_cast<unsigned long long>(done), static_cast<unsigned long long>(total_),
                 std::chrono::duration<double>(now - start_).count());
    std::fflush(stderr);
  }

 private:
  static std::atomic<const Progress*>& owner() {
    static std::atomic<const Progress*> line{nullptr};
    return line;
  }
  std::string name_;
  uint64_t total_;
  double after_;
  Clock::time_point start_, last_;
  bool shown_ = false;
};

// The launching thread's share of its launch: the progress line and the host's poll, about every
// kPollInterval while it runs blocks or waits for the workers.
class Waiter final : public BlockTick {
 public:
  Waiter(Pool& pool, Job& job, const char* kernel_name, InterruptPoll poll, double progress_after)
      : pool_(pool), job_(job), poll_(poll), progress_(kernel_name, job.total, progress_after),
        last_(Clock::now()) {}
  void tick() override {
    const Clock::time_point now = Clock::now();
    if (now - last_ < kPollInterval) return;
    last_ = now;
    progress_.update(job_.finished.load(std::memory_order_relaxed));
    if (cancelled || !poll_ || !poll_()) return;
    cancelled = t_cancelled = true;
    job_.lower_cutoff(0);
    std::lock_guard<std::mutex> lock(pool_.mu);
    unqueue(pool_, job_);
  }
  bool cancelled = false;

 private:
  Pool& pool_;
  Job& job_;
  InterruptPoll poll_;
  Progress progress_;
  Clock::time_point last_;
};

// The resources of a host thread that launches: it runs blocks of its launches too. A launch from
// a host poll inside another (a Python signal handler) gets resources of its own.
thread_local std::vector<std::unique_ptr<Worker>> t_host_workers;
thread_local size_t t_launch_depth = 0;

}  // namespace

bool launches_cancelled() { return t_cancelled; }

bool run_launch(LaunchState& launch, GlobalLaunch& global, const char* kernel_name) {
  Pool& pool = *pool_ptr();
  Fiber::overflow_detection();
  Job job;
  job.launch = &launch;
  job.global = &global;
  job.total = uint64_t(launch.grid.x) * launch.grid.y * launch.grid.z;
  job.cutoff = UINT64_MAX;
  launch.cutoff = &job.cutoff;
  InterruptPoll poll;
  double progress_after;
  {
    std::lock_guard<std::mutex> lock(pool.mu);
    if (pool.target == 0) pool.target = default_threads();
    if (!pool.progress_after) pool.progress_after = default_progress_after();
    job.queued = job.total > 1 && pool.target > 1;
    if (job.queued) {
      spawn_workers(pool);
      pool.queue.push_back(&job);
    }
    poll = pool.poll;
    progress_after = *pool.progress_after;
  }
  if (job.queued) pool.work.notify_all();
  Waiter waiter(pool, job, kernel_name, poll, progress_after);
  if (t_host_workers.size() == t_launch_depth) t_host_workers.push_back(std::make_unique<Worker>());
  ++t_launch_depth;
  run_blocks(job, *t_host_workers[t_launch_depth - 1], &waiter);
  --t_launch_depth;
  std::unique_lock<std::mutex> lock(pool.mu);
  unqueue(pool, job);
  while (job.workers > 0) {
    job.left.wait_for(lock, kPollInterval, [&] { return job.workers == 0; });
    lock.unlock();
    waiter.tick();
    lock.lock();
  }
  return job.merged == job.total && !job.faulted;
}

}  // namespace emu::detail

namespace emu {
namespace {

constexpr size_t align_up(size_t v, size_t a) { return (v + a - 1) / a * a; }

cudaError_t check_config(int max_threads_per_block, dim3 grid, dim3 block, size_t dynamic_smem,
                         const void* func_key) {
  if (grid.x == 0 || grid.y == 0 || grid.z == 0 || block.x == 0 || block.y == 0 || block.z == 0)
    return cudaErrorInvalidConfiguration;
  if (grid.x > 0x7FFFFFFFu || grid.y > 65535 || grid.z > 65535)
    return cudaErrorInvalidConfiguration;
  const uint64_t threads = uint64_t(block.x) * block.y * block.z;
  if (block.x > 1024 || block.y > 1024 || block.z > 64 || threads > 1024)
    return cudaErrorInvalidConfiguration;
  if (max_threads_per_block > 0 && threads > uint64_t(max_threads_per_block))
    return cudaErrorLaunchOutOfResources;
  if (dynamic_smem > size_t(func_max_dynamic_smem(func_key))) return cudaErrorInvalidValue;
  return cudaSuccess;
}

}  // namespace

cudaError_t launch(const char* kernel_name, int max_threads_per_block, dim3 grid, dim3 block,
                   size_t dynamic_smem, const void* func_key, const void* param_bytes, size_t param_size,
                   std::function<void()> body) {
  if (detail::launches_cancelled()) return cudaSuccess;
  // Returned, and kept as the last error: what the launch itself is refused for.
  if (cudaError_t e = check_config(max_threads_per_block, grid, block, dynamic_smem, func_key)) {
    detail::refuse_launch(e);
    return e;
  }
  LaunchRecord record{kernel_name, grid, block, dynamic_smem, {}};
  if (param_bytes && param_size) {
    const auto* p = static_cast<const unsigned char*>(param_bytes);
    record.params.assign(p, p + param_size);
  }
  if (!detail::log_launch(std::move(record))) return cudaSuccess;
  // Built on the launching thread: it takes that thread's buffer registrations and block order.
  detail::GlobalLaunch global(kernel_name, grid);
  const detail::BlockOrder order(grid);
  detail::LaunchState state;
  state.body = &body;
  state.global = &global;
  state.order = &order;
  state.schedule = schedule();
  state.grid = grid;
  state.block = block;
  state.nthreads = int(block.x * block.y * block.z);
  state.dynamic_smem = dynamic_smem;
  state.static_base = uint32_t(kDynamicWindowBase + align_up(dynamic_smem, 128));
  state.window_size = align_up(state.static_base + kMaxStaticSmem, 1024);
  global.finish(detail::run_launch(state, global, kernel_name));
  return cudaSuccess;
}

void set_threads(int n) {
  detail::Pool& pool = *detail::pool_ptr();
  {
    std::lock_guard<std::mutex> lock(pool.mu);
    pool.target = n > 0 ? n : detail::default_threads();
  }
  pool.work.notify_all();
}

int threads() {
  detail::Pool& pool = *detail::pool_ptr();
  std::lock_guard<std::mutex> lock(pool.mu);
  if (pool.target == 0) pool.target = detail::default_threads();
  return pool.target;
}

void set_progress(double after_seconds) {
  detail::Pool& pool = *detail::pool_ptr();
  std::lock_guard<std::mutex> lock(pool.mu);
  pool.progress_after = after_seconds < 0 ? -1 : after_seconds;
}

void set_interrupt_poll(InterruptPoll poll) {
  detail::Pool& pool = *detail::pool_ptr();
  std::lock_guard<std::mutex> lock(pool.mu);
  pool.poll = poll;
}

void resume_launches() { detail::t_cancelled = false; }

}  // namespace emu
