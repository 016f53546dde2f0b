// Waiting in tests for what another thread or process is about to do.
#pragma once

#include <chrono>
#include <thread>

namespace quorindale {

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

}  // namespace quorindale
