#include "streams/worker_pool.hpp"

#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstdint>
#include <deque>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "process/thread_start.hpp"

namespace quorindale {
namespace {

// Pool jobs keep their data on the heap (the reader's buffers, the matcher's
// iterative search), so half the system's default stack is plenty, and the
// address space saved lets a process under a limit run more threads.
constexpr size_t kPoolThreadStackBytes = size_t{4} << 20;

std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' '))
    text.remove_suffix(1);
  while (!text.empty() && text.front() == ' ')
    text.remove_prefix(1);
  return text;
}

std::optional<int64_t> parse_int(std::string_view text) {
  text = trim(text);
  int64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::optional<unsigned> cpus_for_quota(int64_t quota, int64_t period) {
  if (quota <= 0 || period <= 0) return std::nullopt;
  // A fractional quota rounds down: a thread per started CPU would be
  // throttled for the rest of every period.
  return static_cast<unsigned>(std::max<int64_t>(1, quota / period));
}

std::optional<std::string> read_file(const std::string& path) {
  std::ifstream in(path);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::vector<std::string_view> split(std::string_view text, char delim) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (size_t i = 0; i <= text.size(); ++i) {
    if (i == text.size() || text[i] == delim) {
      parts.push_back(text.substr(start, i - start));
      start = i + 1;
    }
  }
  return parts;
}

struct CgroupMount {
  std::string point;  // where the hierarchy is mounted
  std::string root;   // the cgroup shown at that point ("/" unless namespaced)
};

// The directories of a cgroup and of its ancestors that the mount shows,
// deepest first.
std::vector<std::string> cgroup_dirs(const CgroupMount& mount, std::string_view cgroup_path) {
  std::vector<std::string> dirs;
  std::string path(trim(cgroup_path));
  if (mount.root != "/" && path.starts_with(mount.root)) path = path.substr(mount.root.size());
  if (path.empty()) path = "/";
  while (true) {
    dirs.push_back(mount.point + (path == "/" ? "" : path));
    if (path.empty() || path == "/") break;
    const size_t slash = path.rfind('/');
    path = slash == 0 ? "/" : path.substr(0, slash);
  }
  return dirs;
}

// A limit below `current`, if `candidate` is one.
void cap(std::optional<unsigned>& current, std::optional<unsigned> candidate) {
  if (candidate && (!current || *candidate < *current)) current = candidate;
}

// The tightest cgroup CPU quota on the process's cgroups, v1 or v2.
std::optional<unsigned> cgroup_cpu_limit() {
  const std::optional<std::string> cgroups = read_file("/proc/self/cgroup");
  const std::optional<std::string> mounts = read_file("/proc/self/mountinfo");
  if (!cgroups || !mounts) return std::nullopt;

  std::optional<CgroupMount> v2_mount;
  std::optional<CgroupMount> v1_cpu_mount;
  for (std::string_view line : split(*mounts, '\n')) {
    // "id parent dev root mountpoint options [optional...] - fstype source super_options"
    const size_t dash = line.find(" - ");
    if (dash == std::string_view::npos) continue;
    const std::vector<std::string_view> before = split(line.substr(0, dash), ' ');
    const std::vector<std::string_view> after = split(line.substr(dash + 3), ' ');
    if (before.size() < 5 || after.size() < 3) continue;
    const CgroupMount mount{std::string(before[4]), std::string(before[3])};
    if (after[0] == "cgroup2") {
      v2_mount = mount;
    } else if (after[0] == "cgroup") {
      for (std::string_view option : split(after[2], ',')) {
        if (option == "cpu") v1_cpu_mount = mount;
      }
    }
  }

  std::optional<unsigned> limit;
  for (std::string_view line : split(*cgroups, '\n')) {
    // "hierarchy-id:controllers:path"
    const std::vector<std::string_view> fields = split(line, ':');
    if (fields.size() < 3) continue;
    const std::string_view path = line.substr(fields[0].size() + fields[1].size() + 2);
    if (fields[0] == "0" && fields[1].empty() && v2_mount) {
      for (const std::string& dir : cgroup_dirs(*v2_mount, path)) {
        if (auto text = read_file(dir + "/cpu.max")) cap(limit, cpu_limit_from_cpu_max(*text));
      }
    }
    bool has_cpu = false;
    for (std::string_view controller : split(fields[1], ','))
      has_cpu |= controller == "cpu";
    if (has_cpu && v1_cpu_mount) {
      for (const std::string& dir : cgroup_dirs(*v1_cpu_mount, path)) {
        const auto quota = read_file(dir + "/cpu.cfs_quota_us");
        const auto period = read_file(dir + "/cpu.cfs_period_us");
        if (quota && period) cap(limit, cpu_limit_from_cfs(*quota, *period));
      }
    }
  }
  return limit;
}

}  // namespace

std::optional<unsigned> cpu_limit_from_cpu_max(std::string_view cpu_max) {
  const std::vector<std::string_view> fields = split(trim(cpu_max), ' ');
  if (fields.empty() || fields.size() > 2 || fields[0] == "max") return std::nullopt;
  const std::optional<int64_t> quota = parse_int(fields[0]);
  const std::optional<int64_t> period =
      fields.size() == 2 ? parse_int(fields[1]) : std::optional<int64_t>(100000);
  if (!quota || !period) return std::nullopt;
  return cpus_for_quota(*quota, *period);
}

std::optional<unsigned> cpu_limit_from_cfs(std::string_view quota, std::string_view period) {
  const std::optional<int64_t> q = parse_int(quota);
  const std::optional<int64_t> p = parse_int(period);
  if (!q || !p) return std::nullopt;
  return cpus_for_quota(*q, *p);
}

unsigned available_cpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof(set), &set) != 0) return 1;
  std::optional<unsigned> cpus = static_cast<unsigned>(std::max(1, CPU_COUNT(&set)));
  cap(cpus, cgroup_cpu_limit());
  return *cpus;
}

WorkerPool::WorkerPool(unsigned threads) : threads(std::max(1u, threads)) {}

WorkerPool::~WorkerPool() {
  std::unique_lock lock(mutex_);
  closing_ = true;
  work_.notify_all();
  ended_.wait(lock, [this] { return running_ == 0; });
}

unsigned WorkerPool::running_threads() {
  std::lock_guard lock(mutex_);
  return running_;
}

bool WorkerPool::start_thread() noexcept {
  if (worker_pool_detail::refuse_threads.load(std::memory_order_relaxed)) return false;
  return start_detached_thread([this] { run_thread(); }, kPoolThreadStackBytes) == 0;
}

void WorkerPool::run_thread() noexcept {
  std::unique_lock lock(mutex_);
  while (true) {
    if (!queue_.empty()) {
      const worker_pool_detail::PoolJob job = queue_.front();
      queue_.pop_front();
      lock.unlock();
      job.run(job.state);
      lock.lock();
      continue;
    }
    if (closing_) break;
    ++idle_;
    work_.wait(lock);
    --idle_;
  }
  // Under the lock: the destructor may free the pool once it has seen this.
  --running_;
  ended_.notify_all();
}

void WorkerPool::help_until(const std::atomic<bool>& done) noexcept {
  std::unique_lock lock(mutex_);
  while (true) {
    // The queue first: a helper woken for a job leaves none behind, even when
    // its own wait is over.
    if (running_ == 0 && !caller_runs_ && !queue_.empty()) {
      run_queue_here(lock);
      continue;
    }
    if (done.load(std::memory_order_acquire)) return;
    ++helpers_;
    helpers_wake_.wait(lock);
    --helpers_;
  }
}

void WorkerPool::wake_helpers() noexcept {
  {
    // Taken so that a helper between looking at its flag and waiting cannot
    // miss this.
    std::lock_guard lock(mutex_);
  }
  helpers_wake_.notify_all();
}

void WorkerPool::run_queue_here(std::unique_lock<std::mutex>& lock) noexcept {
  caller_runs_ = true;
  while (!queue_.empty() && running_ == 0) {
    const worker_pool_detail::PoolJob job = queue_.front();
    queue_.pop_front();
    lock.unlock();
    job.run(job.state);
    lock.lock();
  }
  caller_runs_ = false;
}

namespace worker_pool_detail {

void enqueue(WorkerPool& pool, PoolJob job, bool run_here) noexcept {
  std::unique_lock lock(pool.mutex_);
  try {
    pool.queue_.push_back(job);
  } catch (const std::bad_alloc&) {
    lock.unlock();
    job.run(job.state);
    return;
  }
  // queue_.size() counts this job: more jobs than idle threads need one more,
  // and so does a thread refused earlier.
  if ((pool.queue_.size() > pool.idle_ || pool.refused_ > 0) &&
      pool.running_ + pool.starting_ < pool.threads) {
    ++pool.starting_;
    lock.unlock();
    const bool started = pool.start_thread();
    lock.lock();
    --pool.starting_;
    if (started) {
      ++pool.running_;
      if (pool.refused_ > 0) --pool.refused_;
    } else {
      pool.refused_ = std::min(pool.refused_ + 1, pool.threads - pool.running_);
    }
  }
  if (pool.running_ > 0) {
    const bool wake = pool.idle_ > 0;
    lock.unlock();
    if (wake) pool.work_.notify_one();
    return;
  }
  // No thread at all. Jobs never wait for anything and each stream's jobs
  // come to an end, so the queue runs dry; a caller that may run it and found
  // nobody running it runs it, which only delays that caller. Any other
  // caller leaves the job to a helper: a job woken by a consumer belongs to
  // an unordered stream, whose producer helps until its jobs are done.
  if (pool.caller_runs_) return;
  if (run_here) {
    pool.run_queue_here(lock);
    return;
  }
  const bool wake = pool.helpers_ > 0;
  lock.unlock();
  if (wake) pool.helpers_wake_.notify_one();
}

bool lock_is_free(WorkerPool& pool) noexcept {
  if (!pool.mutex_.try_lock()) return false;
  pool.mutex_.unlock();
  return true;
}

}  // namespace worker_pool_detail

namespace {

// The process-wide pool, set once by worker_pool(); read by the fork handlers.
std::atomic<WorkerPool*> process_pool{nullptr};

// The thread whose fork holds the process pool's lock, from its prepare
// handler to its after-fork handler, or none. Forks on several threads may be
// inside their handlers at once (the C library lets go of its own lock around
// each handler), and the pool may be published between one fork's prepare
// handler and its after-fork handler: an after-fork handler acts on the pool
// only when this names its own thread. Set and cleared by that thread alone,
// while it holds the lock; any other thread sees that it is not named.
std::atomic<pthread_t> fork_holding_the_pool{};

// The process pool when the calling thread's fork locked it, or null.
WorkerPool* pool_locked_by_this_fork() noexcept {
  if (!pthread_equal(fork_holding_the_pool.load(), pthread_self())) return nullptr;
  fork_holding_the_pool.store(pthread_t{});
  return process_pool.load(std::memory_order_acquire);
}

}  // namespace

void WorkerPool::before_fork() noexcept {
  if (WorkerPool* pool = process_pool.load(std::memory_order_acquire)) {
    pool->mutex_.lock();
    fork_holding_the_pool.store(pthread_self());
  }
  if (void (*hook)() = worker_pool_detail::while_forking.load()) hook();
}

void WorkerPool::after_fork_in_parent() noexcept {
  if (WorkerPool* pool = pool_locked_by_this_fork()) pool->mutex_.unlock();
}

void WorkerPool::after_fork_in_child() noexcept {
  WorkerPool* pool = pool_locked_by_this_fork();
  if (pool == nullptr) {
    // This fork locked no pool, yet one may have been published since, and
    // parent threads may have used it before the fork copied it: its lock
    // may be held, its queue half changed. The child leaves it to the parent
    // and makes a pool of its own when it needs one, as when the fork came
    // before the pool was published.
    process_pool.store(nullptr, std::memory_order_relaxed);
    return;
  }
  // Only the forking thread lives on in the child. The condition variables
  // may still count the parent's waiters, so they start afresh; their old
  // state is dropped unfinished, as it belongs to threads that do not exist.
  // The queue is emptied, its jobs neither run nor destroyed: they are the
  // parent's, they hold the parent's channels and readers, and run here they
  // would read through file descriptions the two processes share, taking
  // those bytes from the parent's streams, or wait for locks that parent
  // threads held at the fork. Their memory stays with the child. Nothing here
  // allocates, so nothing can fail: the queue frees blocks but takes none, and
  // a condition variable is made without memory.
  pool->queue_.clear();
  new (&pool->work_) std::condition_variable;
  new (&pool->ended_) std::condition_variable;
  new (&pool->helpers_wake_) std::condition_variable;
  pool->running_ = 0;
  pool->starting_ = 0;
  pool->idle_ = 0;
  pool->refused_ = 0;
  pool->helpers_ = 0;
  pool->caller_runs_ = false;
  pool->mutex_.unlock();
}

// Registered when the code is loaded, before any thread can be making the
// pool: registered by its maker instead, they could miss a fork taken while
// it made the pool. A failed registration (out of memory) leaves a child the
// parent's pool as it was at the fork, as before the pool knew about forks.
const int WorkerPool::fork_handlers_registered_ = pthread_atfork(
    WorkerPool::before_fork, WorkerPool::after_fork_in_parent, WorkerPool::after_fork_in_child);

WorkerPool& worker_pool() {
  if (WorkerPool* pool = process_pool.load(std::memory_order_acquire)) return *pool;
  // Not a function-local static: its guard is a lock held while the pool is
  // made (reading the cgroup files takes a while), and a child forked
  // meanwhile would wait for it for ever, in every stream it starts. Threads
  // that get here at once each make a pool, unstarted, and all but the first
  // to publish delete theirs; a child forked before the pool is published
  // finds none and makes its own. Never destroyed: detached producers may use
  // the pool while the process exits, after static destructors have run.
  auto* made = new WorkerPool(available_cpus());
  if (void (*hook)() = worker_pool_detail::while_making_the_pool.load()) hook();
  WorkerPool* published = nullptr;
  if (process_pool.compare_exchange_strong(published, made, std::memory_order_acq_rel)) {
    return *made;
  }
  delete made;
  return *published;
}

}  // namespace quorindale
