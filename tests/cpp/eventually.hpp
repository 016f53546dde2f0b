// Waiting in tests for what another thread or process is about to do.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <thread>

namespace quorindale {

// The sanitizers' own allocators (GCC 12's) have no fork handlers: a child
// forked while another thread is inside one of them may wait for its lock for
// ever. Tests that fork while other threads allocate skip under them.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool kSanitizerAllocatorHangsForkedChildren = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
inline constexpr bool kSanitizerAllocatorHangsForkedChildren = true;
#else
inline constexpr bool kSanitizerAllocatorHangsForkedChildren = false;
#endif
#else
inline constexpr bool kSanitizerAllocatorHangsForkedChildren = false;
#endif

// Polls `done` until it holds or a generous deadline passes; the deadline only
// turns a hang into a failure. False when the deadline passed.
template <class Pred>
bool eventually(Pred done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// Expects the forked `child` to exit with status 0 before the deadline of
// eventually(); kills it when it has not ended by then.
inline void expect_child_exits_cleanly(pid_t child) {
  int status = 0;
  const bool ended = eventually([&] { return waitpid(child, &status, WNOHANG) == child; });
  if (!ended) {
    kill(child, SIGKILL);
    waitpid(child, &status, 0);
  }
  ASSERT_TRUE(ended) << "the child did not end";
  ASSERT_TRUE(WIFEXITED(status)) << "the child died of signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// Runs `body` in a forked child, which exits with what `body` returns, and
// expects the child to exit with status 0 before the deadline of eventually().
inline void expect_child_succeeds(const std::function<int()>& body) {
  const pid_t child = fork();
  ASSERT_NE(child, -1);
  if (child == 0) _exit(body());
  expect_child_exits_cleanly(child);
}

}  // namespace quorindale
