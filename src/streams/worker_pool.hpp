// The process-wide worker pool: up to one thread per CPU available to the
// process, shared by every stream, running jobs from one queue in the order
// they were queued.
//
// The pool is created by the first call of worker_pool() and lives until the
// process ends; it is never shut down (it is never destroyed, so a detached
// producer may still use it while the process exits). Its fork handlers are
// registered when the code is loaded, so a fork at any moment, the pool's
// making included, leaves the child a pool of its own. A fork's after-fork
// handlers act only on the pool its prepare handler locked, even while other
// threads fork at once: a child forked while another thread published the
// pool leaves that pool to the parent and makes its own. The child's handler
// needs no memory.
//
// Threads are started as jobs need them: a job queued while no thread is idle
// starts one more, up to `threads`. When the system refuses a thread (a
// thread limit, a tight address-space limit), the pool goes on with the
// threads it has and starts one at each later job, even at a job that an
// idle thread could run, until every refused thread is made up: jobs that
// find idle threads ask for none, and the pool would stay short once
// resources return. A pool that has no thread at all runs its queue on the
// threads that queue jobs with spawn_on_pool (a producer) or wait for them in
// help_until, never on a thread that queues with queue_on_pool (a consumer's,
// which may hold a lock of its own, Python's interpreter lock, and must stay
// free to look up from its wait). Nothing ever waits for a thread that cannot
// be started, and no thread creation failure ends the process.
//
// A child forked from a process whose pool had started has none of its
// threads: the child's pool starts from no thread and grows again as above.
// It runs none of the jobs the parent had queued at the fork, and destroys
// none: they are the parent's.
//
// Jobs are fire-and-forget: spawn_on_pool queues one and returns. A job must
// never wait for a channel or for another job (that is what parking is for:
// see streams/channel.hpp), so that one stream whose consumer pauses cannot
// hold up the threads every other stream needs, and so that a caller running
// the queue itself comes back. A job must not let an exception escape.
//
// Thread safety: every function here may be called from any thread.
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <new>
#include <optional>
#include <string_view>
#include <utility>

namespace quorindale {

class WorkerPool;

// The pool, created on first use with available_cpus() threads.
WorkerPool& worker_pool();

namespace worker_pool_detail {

// A queued job: `run` runs the job held at `state` and frees it.
struct PoolJob {
  void* state;
  void (*run)(void* state) noexcept;
};

// Queues `job` on `pool`, starting a thread for it if need be; see
// spawn_on_pool, and queue_on_pool for `run_here` false.
void enqueue(WorkerPool& pool, PoolJob job, bool run_here) noexcept;

// Queues a copy of `job` on the heap with enqueue; out of memory for that
// copy, runs `job` here at once: it has nowhere else to go.
template <class F>
void queue_or_run(WorkerPool& pool, F& job, bool run_here) noexcept {
  // When the allocation fails, `job` is left as it was.
  F* state = new (std::nothrow) F(std::move(job));
  if (state == nullptr) {
    job();
    return;
  }
  enqueue(pool,
          PoolJob{state,
                  [](void* erased) noexcept {
                    F* held = static_cast<F*>(erased);
                    (*held)();
                    delete held;
                  }},
          run_here);
}

// While true, no pool starts a thread, as if the system refused every one.
// Only tests set it.
inline std::atomic<bool> refuse_threads{false};

// When set, worker_pool() calls it on the thread that makes the process-wide
// pool, after making it and before publishing it. Only tests set it, to fork
// there.
inline std::atomic<void (*)()> while_making_the_pool{nullptr};

// When set, the process pool's prepare-fork handler calls it on the forking
// thread once it holds the lock of the pool it found, or found none. Only
// tests set it, to hold a thread inside fork().
inline std::atomic<void (*)()> while_forking{nullptr};

// True when the calling thread could take `pool`'s lock at once; it lets go
// of it again. Only tests call it, to see whether another thread holds it.
bool lock_is_free(WorkerPool& pool) noexcept;

}  // namespace worker_pool_detail

class WorkerPool {
 public:
  // A pool of up to `threads` threads (at least 1), none started yet.
  explicit WorkerPool(unsigned threads);
  // Waits until the queue is empty and every thread has ended. Only pools
  // that tests make are destroyed.
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // The most threads the pool runs, at least 1.
  const unsigned threads;

  // The threads started and not yet ended: fewer than `threads` until jobs
  // have needed them all, or while the system refuses more.
  unsigned running_threads();

  // Waits until `done` reads true; meanwhile, whenever the pool has no thread
  // of its own, runs the queued jobs on the calling thread, whichever thread
  // queued them. Whoever sets `done` calls wake_helpers() afterwards. A
  // producer waiting for its jobs calls this, so that the jobs its consumer
  // wakes have a thread to run on.
  void help_until(const std::atomic<bool>& done) noexcept;
  // Makes the threads in help_until look at their flags again.
  void wake_helpers() noexcept;

 private:
  friend void worker_pool_detail::enqueue(WorkerPool&, worker_pool_detail::PoolJob, bool) noexcept;
  friend WorkerPool& worker_pool();
  friend bool worker_pool_detail::lock_is_free(WorkerPool&) noexcept;

  // Starts one more thread; false when the system refuses it.
  bool start_thread() noexcept;
  // A pool thread: runs queued jobs until the pool closes.
  void run_thread() noexcept;
  // Runs the queue on the calling thread while the pool has no thread.
  // REQUIRES: `lock` holds mutex_ and no other caller runs the queue.
  void run_queue_here(std::unique_lock<std::mutex>& lock) noexcept;

  // The fork handlers of the process-wide pool, registered when the code is
  // loaded (the result of pthread_atfork).
  static void before_fork() noexcept;
  static void after_fork_in_parent() noexcept;
  static void after_fork_in_child() noexcept;
  static const int fork_handlers_registered_;

  std::mutex mutex_;
  std::condition_variable work_;          // a job was queued, or the pool closes
  std::condition_variable ended_;         // a thread ended
  std::condition_variable helpers_wake_;  // a job for a helper, or a flag to look at
  // Guarded by mutex_:
  std::deque<worker_pool_detail::PoolJob> queue_;
  unsigned running_ = 0;      // threads started and not yet ended
  unsigned starting_ = 0;     // threads being started outside the lock
  unsigned idle_ = 0;         // threads waiting for a job
  unsigned refused_ = 0;      // threads jobs needed, refused and not made up
  unsigned helpers_ = 0;      // threads waiting in help_until
  bool caller_runs_ = false;  // a caller without a thread is running the queue
  bool closing_ = false;      // the destructor waits for the threads to end
};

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

// Queues `job` (a callable taking no arguments) on the pool. The job runs once,
// on a pool thread, or on this thread when the pool has no thread and cannot
// start one: this thread then runs the queue, one job after another, until it
// is empty or the pool has a thread again (while it does, other threads'
// jobs join that queue and return at once). A job that queues another while
// it runs therefore adds to the queue, not to the stack. Out of memory for the
// queue entry, the job runs here at once.
// REQUIRES: `job` does not throw.
template <class F>
void spawn_on_pool(WorkerPool& pool, F job) noexcept {
  worker_pool_detail::queue_or_run(pool, job, true);
}

// As spawn_on_pool, but this thread never runs the queue: when the pool has no
// thread, the job waits for the thread running the queue or for one in
// help_until. For a consumer waking its stream's jobs. Out of memory for the
// queue entry, the job still runs here at once: it has nowhere else to go.
// REQUIRES: `job` does not throw.
template <class F>
void queue_on_pool(WorkerPool& pool, F job) noexcept {
  worker_pool_detail::queue_or_run(pool, job, false);
}

}  // namespace quorindale
