#include "process/fork_generation.hpp"

#include <pthread.h>

#include <atomic>

namespace quorindale {
namespace {

std::atomic<uint64_t> generation{0};

void enter_child() noexcept {
  generation.fetch_add(1, std::memory_order_relaxed);
}

// Registered when the module is loaded, before any object can record a
// generation. A failed registration (out of memory) leaves every child
// believing it is its parent, as before the module knew about forks.
[[maybe_unused]] const int registered = pthread_atfork(nullptr, nullptr, enter_child);

}  // namespace

uint64_t fork_generation() noexcept {
  return generation.load(std::memory_order_relaxed);
}

}  // namespace quorindale
