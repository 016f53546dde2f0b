#include "process/thread_start.hpp"

#include <errno.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <memory>
#include <thread>
#include <vector>

#include "eventually.hpp"

namespace quorindale {
namespace {

TEST(ThreadStartConcurrent, RunsTheBodyOnADetachedThreadWithTheStackAsked) {
  constexpr size_t kStack = size_t{1} << 20;
  std::promise<std::pair<std::thread::id, size_t>> ran;
  std::future<std::pair<std::thread::id, size_t>> seen = ran.get_future();
  ASSERT_EQ(start_detached_thread(
                [&ran] {
                  pthread_attr_t attr;
                  size_t stack = 0;
                  int detach = PTHREAD_CREATE_JOINABLE;
                  if (pthread_getattr_np(pthread_self(), &attr) == 0) {
                    pthread_attr_getstacksize(&attr, &stack);
                    pthread_attr_getdetachstate(&attr, &detach);
                    pthread_attr_destroy(&attr);
                  }
                  ran.set_value(
                      {std::this_thread::get_id(), detach == PTHREAD_CREATE_DETACHED ? stack : 0});
                },
                kStack),
            0);
  ASSERT_EQ(seen.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  const auto [thread, stack] = seen.get();
  EXPECT_NE(thread, std::this_thread::get_id());
  EXPECT_EQ(stack, kStack);  // 0 if the thread was not detached
}

TEST(ThreadStart, RefusedThreadLeavesItsBodyUnrunWithTheCaller) {
  auto token = std::make_shared<int>(0);
  std::weak_ptr<int> alive = token;
  bool ran = false;
  // A stack smaller than any thread can have: the system refuses the thread.
  EXPECT_EQ(start_detached_thread([&ran, token = std::move(token)] { ran = true; }, 1), EINVAL);
  EXPECT_FALSE(ran);
  EXPECT_TRUE(alive.expired());
}

// Threads claim their storage over and over, as every thread the module
// starts does first, while this one forks: each child, which has only the
// forking thread, must still start a thread (a lock that a claiming thread of
// the parent held at the fork must not be one that starting needs).
TEST(ThreadStart, AChildForkedWhileThreadsClaimTheirStorageCanStartOne) {
  if (kSanitizerAllocatorHangsForkedChildren) {
    GTEST_SKIP() << "the sanitizer's allocator does not survive fork: its children hang";
  }
  std::atomic<bool> stop{false};
  std::vector<std::thread> claimers;
  for (int i = 0; i < 4; ++i) {
    claimers.emplace_back([&stop] {
      while (!stop.load(std::memory_order_relaxed))
        (void)claim_thread_storage();
    });
  }
  for (int fork = 0; fork < 200; ++fork) {
    expect_child_succeeds([] {
      std::promise<void> ran;
      std::future<void> done = ran.get_future();
      if (start_detached_thread([&ran] { ran.set_value(); }, 0) != 0) return 1;
      return done.wait_for(std::chrono::seconds(30)) == std::future_status::ready ? 0 : 2;
    });
  }
  stop = true;
  for (std::thread& claimer : claimers)
    claimer.join();
}

// A process may exit while its threads still start others (a stream's pool
// grows as the interpreter finalizes): the threads that start meanwhile, and
// claim their storage, must not bring the process down as it ends.
TEST(ThreadStart, ThreadsThatStartWhileTheProcessExitsLeaveItsExitClean) {
  for (int run = 0; run < 20; ++run) {
    const pid_t child = fork();
    ASSERT_NE(child, -1);
    if (child == 0) {
      std::thread([] {
        for (;;)
          (void)start_detached_thread([] {}, 0);
      }).detach();
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      std::exit(0);
    }
    expect_child_exits_cleanly(child);
  }
}

}  // namespace
}  // namespace quorindale
