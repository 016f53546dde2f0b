// The process-wide worker pool: one oneTBB arena with one thread per CPU
// available to the process, shared by every stream.
//
// The pool is created by the first call of worker_pool() and lives until the
// process ends; it is never shut down (its objects are never destroyed, so a
// detached producer may still use it while the process exits).
//
// Jobs are fire-and-forget: spawn_on_pool queues one and returns. A job must
// never wait for a channel or for another job (that is what parking is for:
// see streams/channel.hpp), so that one stream whose consumer pauses cannot hold up
// the threads every other stream needs. A job must not let an exception
// escape.
//
// Thread safety: every function here may be called from any thread.
#pragma once

#include <oneapi/tbb/global_control.h>
#include <oneapi/tbb/task_arena.h>

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>

// ThreadSanitizer builds: g++ says so with __SANITIZE_THREAD__, clang only
// through __has_feature.
#if defined(__SANITIZE_THREAD__)
#define QUORINDALE_THREAD_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define QUORINDALE_THREAD_SANITIZER 1
#endif
#endif

#if defined(QUORINDALE_THREAD_SANITIZER)
#include <sanitizer/tsan_interface.h>
#endif

namespace quorindale {

struct WorkerPool {
  // Lets oneTBB run as many threads as the arena has slots.
  std::unique_ptr<tbb::global_control> parallelism;
  tbb::task_arena arena;
  // The number of pool threads, at least 1.
  unsigned threads = 1;
};

// The pool, created on first use with available_cpus() threads.
WorkerPool& worker_pool();

// The CPUs this process may use: the CPUs of its affinity mask, capped by the
// cgroup CPU quota (v2 cpu.max or v1 cpu.cfs_quota_us) of its cgroup and its
// ancestors where one is set; 1 when the affinity mask cannot be read.
unsigned available_cpus();

// The CPU count that a cgroup v2 "cpu.max" text allows ("max 100000" allows
// any; "250000 100000" allows 2), at least 1; none when it sets no limit or
// cannot be parsed.
std::optional<unsigned> cpu_limit_from_cpu_max(std::string_view cpu_max);
// The same for cgroup v1 cpu.cfs_quota_us and cpu.cfs_period_us texts; a
// quota of -1 sets no limit.
std::optional<unsigned> cpu_limit_from_cfs(std::string_view quota, std::string_view period);

namespace worker_pool_detail {

// Carries a job into the pool. oneTBB hands tasks between threads inside its
// own (uninstrumented) library, so under ThreadSanitizer the hand-off is
// announced explicitly; the payload lives on the heap so that nothing of ours
// runs while oneTBB recycles the task's memory.
template <class F>
class PoolTask {
 public:
  explicit PoolTask(F* job) : job_(job) {}
  // Runs inside oneTBB's task memory: no member initializer may write to it
  // before the announcement.
  PoolTask(PoolTask&& other) noexcept {
    announce_acquire();
    job_ = std::exchange(other.job_, nullptr);
    announce_release();
  }
  PoolTask(const PoolTask&) = delete;
  ~PoolTask() { delete job_; }

  void operator()() const {
    announce_acquire();
    F* job = std::exchange(job_, nullptr);
    announce_release();
    (*job)();
    delete job;
  }

 private:
  void announce_acquire() const {
#if defined(QUORINDALE_THREAD_SANITIZER)
    __tsan_acquire(const_cast<PoolTask*>(this));
#endif
  }
  void announce_release() const {
#if defined(QUORINDALE_THREAD_SANITIZER)
    __tsan_release(const_cast<PoolTask*>(this));
#endif
  }

  mutable F* job_;
};

}  // namespace worker_pool_detail

// True in a process forked from one whose pool had started. oneTBB's threads
// do not survive a fork and its arenas then run nothing, so such a child runs
// each job on a thread of its own instead.
bool pool_lost_to_fork();

namespace worker_pool_detail {
// Runs `job` on a new detached thread. When no thread can be started, `job`
// joins a process-wide queue of such jobs, which runs them one after another:
// on the thread already running that queue if there is one, else on the
// calling thread before this returns. A job that queues another one while it
// runs (a lane moving on to its next file) therefore adds to that queue, not
// to the stack.
void run_on_own_thread(std::function<void()> job) noexcept;

// While true, run_on_own_thread starts no thread, as if the system refused
// every one. Only tests set it.
inline std::atomic<bool> refuse_own_threads{false};
}  // namespace worker_pool_detail

// Queues `job` (a callable taking no arguments) on the pool. The job runs once
// on some pool thread. REQUIRES: `job` does not throw. Running out of memory
// while queueing ends the process, as any allocation failure outside a
// stream's own work does.
template <class F>
void spawn_on_pool(WorkerPool& pool, F job) noexcept {
  if (pool_lost_to_fork()) {
    worker_pool_detail::run_on_own_thread(
        [shared = std::make_shared<F>(std::move(job))] { (*shared)(); });
    return;
  }
  using Task = worker_pool_detail::PoolTask<F>;
  pool.arena.enqueue(Task(new F(std::move(job))));
}

}  // namespace quorindale
