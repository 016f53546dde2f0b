#include "streams/worker_pool.hpp"

#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "eventually.hpp"
#include "pool_threads.hpp"
#include "streams/channel.hpp"

// The thread whose heap allocations fail, if any, so that a test can take all
// memory from the thread that forks, in the parent and in the child alike.
namespace {
std::atomic<pthread_t> no_memory_for{};
}  // namespace

// Out of line, so that the compiler does not pair an inlined free() with new.
// The pool's nothrow allocations are replaced too: the sanitizers' own would
// not pair with the free() below.
[[gnu::noinline]] void* operator new(size_t size, const std::nothrow_t&) noexcept {
  if (pthread_equal(no_memory_for.load(), pthread_self())) return nullptr;
  return std::malloc(size == 0 ? 1 : size);
}
[[gnu::noinline]] void* operator new(size_t size) {
  if (void* p = operator new(size, std::nothrow)) return p;
  throw std::bad_alloc();
}
[[gnu::noinline]] void operator delete(void* p) noexcept {
  std::free(p);
}
[[gnu::noinline]] void operator delete(void* p, size_t) noexcept {
  std::free(p);
}

namespace quorindale {
namespace {

using namespace std::chrono_literals;

TEST(CpuLimit, ReadsCgroupQuotas) {
  struct Case {
    const char* cpu_max;
    std::optional<unsigned> cpus;
  };
  const Case cases[] = {
      {"max 100000\n", std::nullopt}, {"max", std::nullopt},
      {"200000 100000\n", 2u},        {"250000 100000", 2u},  // a fractional CPU rounds down
      {"50000 100000", 1u},                                   // but never below one
      {"800000 100000", 8u},          {"", std::nullopt},
      {"garbage", std::nullopt},      {"100000 0", std::nullopt},
  };
  for (const Case& c : cases)
    EXPECT_EQ(cpu_limit_from_cpu_max(c.cpu_max), c.cpus) << c.cpu_max;

  EXPECT_EQ(cpu_limit_from_cfs("-1\n", "100000\n"), std::nullopt);
  EXPECT_EQ(cpu_limit_from_cfs("300000\n", "100000\n"), 3u);
  EXPECT_EQ(cpu_limit_from_cfs("150000", "100000"), 1u);
  EXPECT_EQ(cpu_limit_from_cfs("x", "100000"), std::nullopt);
}

TEST(AvailableCpus, FollowsTheAffinityMask) {
  cpu_set_t original;
  ASSERT_EQ(sched_getaffinity(0, sizeof(original), &original), 0);
  const unsigned all = available_cpus();
  EXPECT_GE(all, 1u);
  EXPECT_LE(all, static_cast<unsigned>(CPU_COUNT(&original)));
  if (CPU_COUNT(&original) < 2) GTEST_SKIP() << "needs two CPUs in the affinity mask";

  cpu_set_t one;
  CPU_ZERO(&one);
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(cpu, &original)) {
      CPU_SET(cpu, &one);
      break;
    }
  }
  ASSERT_EQ(sched_setaffinity(0, sizeof(one), &one), 0);
  const unsigned restricted = available_cpus();
  ASSERT_EQ(sched_setaffinity(0, sizeof(original), &original), 0);
  EXPECT_EQ(restricted, 1u);
}

TEST(WorkerPoolConcurrent, RunsOneThreadPerAvailableCpu) {
  WorkerPool& pool = worker_pool();
  EXPECT_EQ(&pool, &worker_pool());
  EXPECT_EQ(pool.threads, available_cpus());
  // The jobs can only all run at once on `threads` distinct pool threads.
  const std::set<std::thread::id> ids = run_together(pool, pool.threads);
  EXPECT_EQ(ids.size(), pool.threads);
  EXPECT_EQ(ids.count(std::this_thread::get_id()), 0u);
  EXPECT_EQ(pool.running_threads(), pool.threads);
}

// Refuses every new pool thread while it lives.
struct RefusedThreads {
  RefusedThreads() { worker_pool_detail::refuse_threads = true; }
  ~RefusedThreads() { worker_pool_detail::refuse_threads = false; }
};

// A job that queues the next one of a chain, as a stream's job queues its own
// next step, and records how deep in the stack each one ran.
struct Chain {
  WorkerPool* pool = nullptr;
  int length = 0;
  int ran = 0;
  std::thread::id thread;
  uintptr_t lowest = UINTPTR_MAX;
  uintptr_t highest = 0;

  void step() {
    const int here = 0;
    const auto address = reinterpret_cast<uintptr_t>(&here);
    lowest = std::min(lowest, address);
    highest = std::max(highest, address);
    EXPECT_EQ(std::this_thread::get_id(), thread);
    if (++ran < length) spawn_on_pool(*pool, [this] { step(); });
  }
};

TEST(WorkerPool, JobsWithoutAThreadRunOneAfterAnotherNotNested) {
  RefusedThreads refused;
  WorkerPool pool(4);
  Chain chain;
  chain.pool = &pool;
  chain.length = 100000;
  chain.thread = std::this_thread::get_id();
  spawn_on_pool(pool, [&] { chain.step(); });
  // Every job ran before the first call returned, on the calling thread, at
  // the same depth: nested calls would take a hundred thousand frames.
  EXPECT_EQ(chain.ran, chain.length);
  EXPECT_LT(chain.highest - chain.lowest, 4096u);
  EXPECT_EQ(pool.running_threads(), 0u);
}

TEST(WorkerPoolConcurrent, JobWithoutAThreadJoinsTheQueueAlreadyRunning) {
  RefusedThreads refused;
  WorkerPool pool(4);
  std::mutex mutex;
  std::condition_variable changed;
  bool second_queued = false;
  std::vector<std::string> ran;  // guarded by mutex
  const std::thread::id runner = std::this_thread::get_id();
  std::thread other;
  spawn_on_pool(pool, [&] {
    // While this job runs, another thread queues one: its call returns at
    // once, and the job runs here, after this one.
    other = std::thread([&] {
      spawn_on_pool(pool, [&] {
        EXPECT_EQ(std::this_thread::get_id(), runner);
        std::lock_guard lock(mutex);
        ran.push_back("second");
      });
      std::lock_guard lock(mutex);
      second_queued = true;
      changed.notify_all();
    });
    std::unique_lock lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, 60s, [&] { return second_queued; }));
    ran.push_back("first");
  });
  other.join();
  EXPECT_EQ(ran, (std::vector<std::string>{"first", "second"}));
}

// Without a pool thread, queue_on_pool (a consumer's) only queues its job:
// the job runs on a thread waiting in help_until, and that thread's wait ends
// once its flag is set.
TEST(WorkerPoolConcurrent, WithoutAThreadAQueuedJobRunsOnAHelper) {
  RefusedThreads refused;
  WorkerPool pool(4);
  std::atomic<bool> done{false};
  std::thread::id ran_on;
  queue_on_pool(pool, [&] {
    ran_on = std::this_thread::get_id();
    done.store(true, std::memory_order_release);
    pool.wake_helpers();
  });
  EXPECT_FALSE(done.load());
  std::thread::id helper_id;
  std::thread helper([&] {
    helper_id = std::this_thread::get_id();
    pool.help_until(done);
  });
  helper.join();
  EXPECT_EQ(ran_on, helper_id);

  // A helper whose flag is already set still takes a job that is waiting.
  bool second_ran = false;
  queue_on_pool(pool, [&] { second_ran = true; });
  EXPECT_FALSE(second_ran);
  std::thread([&] { pool.help_until(done); }).join();
  EXPECT_TRUE(second_ran);
  EXPECT_EQ(pool.running_threads(), 0u);
}

TEST(WorkerPoolConcurrent, RefusedThreadsLeaveThePoolWithWhatItHasUntilTheyAreBack) {
  WorkerPool pool(3);
  // One thread, kept busy until the gate opens.
  std::mutex mutex;
  std::condition_variable changed;
  bool gate_open = false;
  std::vector<std::thread::id> ran_on;  // guarded by mutex
  spawn_on_pool(pool, [&] {
    std::unique_lock lock(mutex);
    ran_on.push_back(std::this_thread::get_id());
    changed.notify_all();
    changed.wait(lock, [&] { return gate_open; });
  });
  {
    std::unique_lock lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, 60s, [&] { return ran_on.size() == 1; }));
  }
  {
    // No second thread: the job waits for the busy one instead of running
    // here, and runs on it once the gate opens.
    RefusedThreads refused;
    spawn_on_pool(pool, [&] {
      std::lock_guard lock(mutex);
      ran_on.push_back(std::this_thread::get_id());
      changed.notify_all();
    });
    EXPECT_EQ(pool.running_threads(), 1u);
    std::unique_lock lock(mutex);
    EXPECT_EQ(ran_on.size(), 1u);
    gate_open = true;
    changed.notify_all();
    ASSERT_TRUE(changed.wait_for(lock, 60s, [&] { return ran_on.size() == 2; }));
    EXPECT_EQ(ran_on[1], ran_on[0]);
  }
  // Threads are back: jobs that need the whole pool get it.
  const std::set<std::thread::id> ids = run_together(pool, pool.threads);
  EXPECT_EQ(ids.size(), pool.threads);
  EXPECT_EQ(ids.count(std::this_thread::get_id()), 0u);
  EXPECT_EQ(pool.running_threads(), pool.threads);
}

// Threads refused while jobs needed them are started at later jobs, even at
// jobs that come one at a time to an idle thread and would never ask for
// one: the pool grows back to the size its jobs asked for.
TEST(WorkerPoolConcurrent, ThreadsRefusedWhileJobsNeededThemStartAtLaterJobs) {
  WorkerPool pool(3);
  std::mutex mutex;
  std::condition_variable changed;
  bool gate_open = false;
  int ran = 0;  // guarded by mutex
  auto job = [&] {
    std::lock_guard lock(mutex);
    ++ran;
    changed.notify_all();
  };
  // One thread, kept busy while two more jobs need two more threads.
  spawn_on_pool(pool, [&] {
    std::unique_lock lock(mutex);
    ++ran;
    changed.notify_all();
    changed.wait(lock, [&] { return gate_open; });
  });
  {
    std::unique_lock lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, 60s, [&] { return ran == 1; }));
  }
  {
    RefusedThreads refused;
    spawn_on_pool(pool, job);
    spawn_on_pool(pool, job);
  }
  {
    std::unique_lock lock(mutex);
    gate_open = true;
    changed.notify_all();
    ASSERT_TRUE(changed.wait_for(lock, 60s, [&] { return ran == 3; }));
  }
  ASSERT_EQ(pool.running_threads(), 1u);
  for (int expected = 4; expected <= 5; ++expected) {
    spawn_on_pool(pool, job);
    std::unique_lock lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, 60s, [&] { return ran == expected; }));
  }
  EXPECT_EQ(pool.running_threads(), 3u);
}

// At a fork, every thread of the process pool is busy, three jobs wait in its
// queue and one is parked on a full channel. The child runs none of them, and
// destroys none, but runs a job of its own; the parent runs each exactly once.
TEST(WorkerPool, AChildRunsNoneOfTheJobsItsParentHadQueuedOrParked) {
  WorkerPool& pool = worker_pool();
  std::mutex mutex;
  std::condition_variable changed;
  unsigned busy = 0;     // guarded by mutex
  bool release = false;  // guarded by mutex
  for (unsigned i = 0; i < pool.threads; ++i) {
    spawn_on_pool(pool, [&] {
      std::unique_lock lock(mutex);
      ++busy;
      changed.notify_all();
      changed.wait(lock, [&] { return release; });
    });
  }
  {
    std::unique_lock lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, 60s, [&] { return busy == pool.threads; }));
  }

  // Counts each job's runs, and whether its state was destroyed.
  struct Tally {
    std::atomic<int> runs{0};
    std::atomic<int> destroyed{0};
  };
  struct Job {
    Tally* tally;
    bool ran = false;
    explicit Job(Tally* t) : tally(t) {}
    Job(Job&& other) noexcept : tally(std::exchange(other.tally, nullptr)) {}
    ~Job() {
      if (tally != nullptr && !ran) tally->destroyed.fetch_add(1);
    }
    void operator()() {
      ran = true;
      tally->runs.fetch_add(1);
    }
  };
  Tally queued[3];
  for (Tally& tally : queued)
    spawn_on_pool(pool, Job(&tally));

  // The parked job: its waker queues it on the pool once the channel has room.
  auto [tx, rx] = make_channel<int>(1);
  ASSERT_EQ(tx.try_send_or_park(1, [] { return [] {}; }), SendStatus::Sent);
  Tally parked;
  ASSERT_EQ(tx.try_send_or_park(
                2, [&] { return [&pool, &parked] { spawn_on_pool(pool, Job(&parked)); }; }),
            SendStatus::Parked);

  expect_child_succeeds([&] {
    // The child's own job queues behind whatever the queue still holds.
    std::atomic<bool> own_ran{false};
    spawn_on_pool(pool, [&] { own_ran.store(true); });
    if (!eventually([&] { return own_ran.load(); })) return 1;
    for (Tally& tally : queued) {
      if (tally.runs.load() != 0 || tally.destroyed.load() != 0) return 2;
    }
    // The inherited channel is inert: a send fails, and dropping its
    // receiving end wakes nobody.
    if (tx.try_send_or_park(3, [] { return [] {}; }) != SendStatus::Disconnected) return 3;
    { auto dropped = std::move(rx); }
    if (parked.runs.load() != 0 || parked.destroyed.load() != 0) return 4;
    return 0;
  });

  {
    std::lock_guard lock(mutex);
    release = true;
  }
  changed.notify_all();
  EXPECT_EQ(rx.recv(), 1);
  EXPECT_TRUE(eventually([&] { return parked.runs.load() == 1; }));
  for (Tally& tally : queued)
    EXPECT_TRUE(eventually([&] { return tally.runs.load() == 1; }));
  for (Tally& tally : queued)
    EXPECT_EQ(tally.runs.load(), 1);
  EXPECT_EQ(parked.runs.load(), 1);
}

// Whether a job queued on the process pool runs on one of its threads.
bool a_pool_thread_runs_a_job() {
  const std::thread::id caller = std::this_thread::get_id();
  // Shared with the job, which may outlive a failed wait.
  auto ran_on = std::make_shared<std::atomic<int>>(0);  // 1: a pool thread, 2: the caller
  spawn_on_pool(worker_pool(),
                [caller, ran_on] { ran_on->store(std::this_thread::get_id() == caller ? 2 : 1); });
  return eventually([&] { return ran_on->load() != 0; }) && ran_on->load() == 1;
}

// Hold the first thread that makes the process pool until the test has forked.
std::atomic<int> makers_held{0};
std::atomic<bool> forked{false};

void hold_the_first_maker_until_forked() {
  if (makers_held.fetch_add(1) > 0) return;
  while (!forked.load())
    std::this_thread::sleep_for(1ms);
}

// Run in a fresh process, where no pool has been made: forks while another
// thread is in the middle of making the pool, and exits with 0 when the
// parent and the child each run a job on a thread of their own pool.
[[noreturn]] void fork_while_another_thread_makes_the_pool() {
  worker_pool_detail::while_making_the_pool.store(hold_the_first_maker_until_forked);
  std::thread maker([] { worker_pool(); });
  while (makers_held.load() == 0)
    std::this_thread::sleep_for(1ms);
  const pid_t child = fork();
  if (child == 0) {
    alarm(30);  // a child waiting for the parent's maker dies of it
    _exit(a_pool_thread_runs_a_job() ? 0 : 1);
  }
  forked.store(true);
  maker.join();
  const bool parent_ran = a_pool_thread_runs_a_job();
  int status = 0;
  waitpid(child, &status, 0);
  if (!WIFEXITED(status)) _exit(3);
  _exit(parent_ran && WEXITSTATUS(status) == 0 ? 0 : 2);
}

TEST(WorkerPool, AChildForkedWhileAnotherThreadMakesThePoolHasAPoolOfItsOwn) {
  // Runs the body in a process of its own, started afresh, since this one may
  // have made its pool already.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(fork_while_another_thread_makes_the_pool(), testing::ExitedWithCode(0), "");
}

// Hold the two forks of fork_while_another_thread_publishes_the_pool_and_forks
// inside fork(), after their prepare handlers.
std::atomic<int> forks_held{0};
std::atomic<bool> second_fork_holds_the_pool{false};
std::atomic<bool> first_fork_looked{false};

void hold_two_forks() {
  const int fork = forks_held.fetch_add(1);
  if (fork == 0) {
    // The first fork found no pool: let the maker publish it and fork too.
    forked.store(true);
    while (!second_fork_holds_the_pool.load())
      std::this_thread::sleep_for(1ms);
  } else if (fork == 1) {
    // The second fork holds the pool's lock until the first has looked at it.
    second_fork_holds_the_pool.store(true);
    while (!first_fork_looked.load())
      std::this_thread::sleep_for(1ms);
  }
}

// A child of a fork in fork_while_another_thread_publishes_the_pool_and_forks:
// exits with 0 when it runs a job on a thread of its pool.
[[noreturn]] void run_a_job_in_the_child() {
  alarm(30);  // a child waiting for a lock that a parent thread held dies of it
  _exit(a_pool_thread_runs_a_job() ? 0 : 1);
}

// Run in a fresh process, where no pool has been made: one thread forks while
// no pool is published; inside that fork, another thread publishes the pool
// and forks in turn, its prepare handler taking the pool's lock. Exits with 0
// when the first fork's return leaves that lock to the second fork, and the
// parent and both children each run a job on a thread of their own pool.
[[noreturn]] void fork_while_another_thread_publishes_the_pool_and_forks() {
  worker_pool_detail::while_making_the_pool.store(hold_the_first_maker_until_forked);
  worker_pool_detail::while_forking.store(hold_two_forks);
  std::atomic<pid_t> second_child{-1};
  std::thread maker([&] {
    worker_pool();
    const pid_t child = fork();
    if (child == 0) run_a_job_in_the_child();
    second_child.store(child);
  });
  while (makers_held.load() == 0)
    std::this_thread::sleep_for(1ms);
  const pid_t first_child = fork();
  if (first_child == 0) run_a_job_in_the_child();
  const bool got_in = worker_pool_detail::lock_is_free(worker_pool());
  first_fork_looked.store(true);
  maker.join();
  if (got_in) {
    std::fprintf(stderr, "a thread got into the pool's lock that another thread's fork held\n");
    _exit(2);
  }
  const bool parent_ran = a_pool_thread_runs_a_job();
  for (const pid_t child : {first_child, second_child.load()}) {
    int status = 0;
    waitpid(child, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      std::fprintf(stderr, "the %s child failed: status %d\n",
                   child == first_child ? "first" : "second", status);
      _exit(3);
    }
  }
  _exit(parent_ran ? 0 : 4);
}

TEST(WorkerPool, AForkUnlocksOnlyThePoolItLocked) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(fork_while_another_thread_publishes_the_pool_and_forks(), testing::ExitedWithCode(0),
              "");
}

// The thread that forks has no memory from just before fork() until just after
// it, in the parent and in the child: the child's fork handler still leaves
// the child a pool that runs its jobs on a thread of its own.
TEST(WorkerPool, TheChildsForkHandlerNeedsNoMemory) {
  ASSERT_TRUE(a_pool_thread_runs_a_job());
  no_memory_for.store(pthread_self());
  const pid_t child = fork();
  if (child == 0) {
    no_memory_for.store(pthread_t{});
    _exit(a_pool_thread_runs_a_job() ? 0 : 1);
  }
  no_memory_for.store(pthread_t{});
  ASSERT_NE(child, -1);
  expect_child_exits_cleanly(child);
}

}  // namespace
}  // namespace quorindale
