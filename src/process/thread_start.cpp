#include "process/thread_start.hpp"

#include <errno.h>
#include <pthread.h>

#include <condition_variable>
#include <mutex>
#include <utility>

namespace quorindale {
namespace {

// What the starting thread and the new one share until the new one has
// decided; lives on the starting thread's stack.
struct Handshake {
  std::function<void()> body;
  std::mutex mutex;
  std::condition_variable decided;
  int outcome = -1;  // guarded by mutex: -1 until decided, then 0 or ENOMEM
};

void* thread_entry(void* arg) {
  auto* handshake = static_cast<Handshake*>(arg);
  std::function<void()> body;
  const bool claimed = claim_thread_storage();
  if (claimed) body = std::move(handshake->body);
  {
    // Notified under the lock: the starting thread frees the handshake as
    // soon as it sees the outcome, and this thread touches it no more.
    std::lock_guard lock(handshake->mutex);
    handshake->outcome = claimed ? 0 : ENOMEM;
    handshake->decided.notify_one();
  }
  if (claimed) body();
  return nullptr;
}

}  // namespace

int start_detached_thread(std::function<void()> body, size_t stack_bytes) noexcept {
  Handshake handshake;
  handshake.body = std::move(body);
  pthread_attr_t attr;
  int error = pthread_attr_init(&attr);
  if (error != 0) return error;
  error = pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  if (error == 0 && stack_bytes != 0) error = pthread_attr_setstacksize(&attr, stack_bytes);
  pthread_t thread;
  if (error == 0) error = pthread_create(&thread, &attr, thread_entry, &handshake);
  pthread_attr_destroy(&attr);
  if (error != 0) return error;
  std::unique_lock lock(handshake.mutex);
  handshake.decided.wait(lock, [&] { return handshake.outcome != -1; });
  return handshake.outcome;
}

}  // namespace quorindale
