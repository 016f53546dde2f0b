/*
 * Tests start_detached_thread. One case has the body read its own thread's attributes through
 * pthread_getattr_np and report its id and stack size, checking that it ran on another thread,
 * detached, with exactly the stack asked for. The other asks for a one-byte stack, expects EINVAL,
 * and checks that the body neither ran nor was kept alive.
 */
#include "streams/thread_start.hpp"

#include <errno.h>
#include <gtest/gtest.h>
#include <pthread.h>

#include <chrono>
#include <future>
#include <memory>
#include <thread>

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
                  // A joinable thread reports a stack of 0, so the one equality check on the stack
                  // covers both the size and the detached state.
                  ran.set_value(
                      {std::this_thread::get_id(), detach == PTHREAD_CREATE_DETACHED ? stack : 0});
                },
                kStack),
            0);
  // The wait is bounded so that a body that never runs fails the test instead of hanging it.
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
  // The weak pointer expires only if the refused call destroyed the lambda, and with it the
  // moved-in token, before returning.
  EXPECT_TRUE(alive.expired());
}

}  // namespace
}  // namespace quorindale
