#include "streams/worker_pool.hpp"

#include <gtest/gtest.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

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

  // Every job waits until all of them run at once, which they can only do on
  // `threads` distinct pool threads. (Test jobs may wait; stream jobs never do.)
  std::mutex mutex;
  std::condition_variable all_running;
  unsigned running = 0;
  std::set<std::thread::id> ids;
  unsigned finished = 0;
  for (unsigned i = 0; i < pool.threads; ++i) {
    spawn_on_pool(pool, [&] {
      std::unique_lock lock(mutex);
      ++running;
      ids.insert(std::this_thread::get_id());
      all_running.notify_all();
      const bool together =
          all_running.wait_for(lock, 30s, [&] { return running == pool.threads; });
      EXPECT_TRUE(together);
      ++finished;
      all_running.notify_all();
    });
  }
  std::unique_lock lock(mutex);
  ASSERT_TRUE(all_running.wait_for(lock, 60s, [&] { return finished == pool.threads; }));
  EXPECT_EQ(ids.size(), pool.threads);
  EXPECT_EQ(ids.count(std::this_thread::get_id()), 0u);
}

// Refuses new threads to run_on_own_thread while it lives.
struct RefusedThreads {
  RefusedThreads() { worker_pool_detail::refuse_own_threads = true; }
  ~RefusedThreads() { worker_pool_detail::refuse_own_threads = false; }
};

// A job that queues the next one of a chain, as a stream's job queues its own
// next step, and records how deep in the stack each one ran.
struct Chain {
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
    if (++ran < length) worker_pool_detail::run_on_own_thread([this] { step(); });
  }
};

TEST(WorkerPool, JobsWithoutAThreadRunOneAfterAnotherNotNested) {
  RefusedThreads refused;
  Chain chain;
  chain.length = 100000;
  chain.thread = std::this_thread::get_id();
  worker_pool_detail::run_on_own_thread([&] { chain.step(); });
  // Every job ran before the first call returned, on the calling thread, at
  // the same depth: nested calls would take a hundred thousand frames.
  EXPECT_EQ(chain.ran, chain.length);
  EXPECT_LT(chain.highest - chain.lowest, 4096u);
}

TEST(WorkerPoolConcurrent, JobWithoutAThreadJoinsTheQueueAlreadyRunning) {
  RefusedThreads refused;
  std::mutex mutex;
  std::condition_variable changed;
  bool second_queued = false;
  std::vector<std::string> ran;  // guarded by mutex
  const std::thread::id runner = std::this_thread::get_id();
  std::thread other;
  worker_pool_detail::run_on_own_thread([&] {
    // While this job runs, another thread queues one: its call returns at
    // once, and the job runs here, after this one.
    other = std::thread([&] {
      worker_pool_detail::run_on_own_thread([&] {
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

}  // namespace
}  // namespace quorindale
