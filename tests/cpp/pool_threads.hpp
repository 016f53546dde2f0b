// Running test jobs on as many threads of a worker pool at once.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

#include "streams/worker_pool.hpp"

namespace quorindale {

// Runs `count` jobs on `pool` that each wait until all of them run at once
// (test jobs may wait; stream jobs never do), and returns the threads they ran
// on: they can only all finish on `count` distinct threads. A job that waits
// in vain fails the test after 30 s instead of hanging it.
inline std::set<std::thread::id> run_together(WorkerPool& pool, unsigned count) {
  using namespace std::chrono_literals;
  std::mutex mutex;
  std::condition_variable changed;
  unsigned running = 0;
  unsigned finished = 0;
  std::set<std::thread::id> ids;
  for (unsigned i = 0; i < count; ++i) {
    spawn_on_pool(pool, [&] {
      std::unique_lock lock(mutex);
      ++running;
      ids.insert(std::this_thread::get_id());
      changed.notify_all();
      EXPECT_TRUE(changed.wait_for(lock, 30s, [&] { return running == count; }));
      ++finished;
      changed.notify_all();
    });
  }
  std::unique_lock lock(mutex);
  EXPECT_TRUE(changed.wait_for(lock, 60s, [&] { return finished == count; }));
  return ids;
}

}  // namespace quorindale
