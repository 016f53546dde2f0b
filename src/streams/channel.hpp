// A bounded channel of messages: any number of sending ends, one receiving end.
//
// Contract:
// - capacity: a send finds room while fewer than `capacity` messages are
//   queued. REQUIRES capacity >= 1.
// - Sender::send blocks while the channel is full. It fails at once, leaving
//   the message with the caller, when the receiving end is gone; a send that
//   is blocked when the receiving end goes wakes up and fails.
// - Sender::try_send_or_park never blocks. When the channel is full it keeps
//   the caller's Waker and returns Parked; the channel calls the waker once,
//   when the consumer has made room (the queue has drained to half its
//   capacity) or the receiving end is gone. This is how pool jobs wait
//   without holding their thread: the waker re-enqueues the job.
// - Receiver::recv blocks while nothing is queued and a sending end remains.
//   It reports the end (none) once the queue is empty and every sending end,
//   parked ones included, is gone, and keeps reporting it.
// - Dropping the receiving end disconnects: queued messages are dropped, every
//   blocked send fails and every parked waker is called.
//
// Thread rules: sending ends may be copied, moved, used and dropped on any
// threads at once. The receiving end is used by one thread at a time and may
// be dropped on any thread. Wakers are called on the thread that made room or
// dropped the receiving end, with no lock held; they must not throw.
//
// A parked waker usually owns a sending end of the same channel, so the
// channel and the parked job keep each other alive until the waker is called.
// Nothing leaks as long as the receiving end is eventually dropped.
#pragma once

#include <immintrin.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace quorindale {

// Called once by the channel when a parked send may succeed.
using Waker = std::function<void()>;

enum class SendStatus : uint8_t {
  Sent,          // the message was queued
  Parked,        // the channel is full; the waker will be called
  Disconnected,  // the receiving end is gone; the message stays with the caller
};

namespace channel_detail {

template <class T>
struct State {
  explicit State(size_t capacity) : capacity(capacity), low_water(capacity / 2) {}

  const size_t capacity;
  // Parked wakers and blocked senders are woken once the queue has drained to
  // this size, not at every receive, so that a full channel costs one wake-up
  // per half capacity instead of one per message.
  const size_t low_water;

  // Counts the changes a waiting receiver looks for (a message queued, the
  // last sending end gone), so that it can spin on them without the mutex.
  std::atomic<uint64_t> events{0};

  std::mutex mutex;
  std::condition_variable not_empty;
  std::condition_variable not_full;
  // Guarded by mutex:
  std::deque<T> queue;
  size_t senders = 1;
  bool receiver_alive = true;
  bool receiver_waiting = false;
  size_t blocked_senders = 0;
  std::vector<Waker> parked;
};

}  // namespace channel_detail

template <class T>
class Receiver;

template <class T>
class Sender {
 public:
  // An empty sending end; sends on it fail as if disconnected.
  Sender() = default;
  Sender(const Sender& other) : state_(other.state_) {
    if (state_) {
      std::lock_guard lock(state_->mutex);
      ++state_->senders;
    }
  }
  Sender(Sender&& other) noexcept = default;
  Sender& operator=(Sender other) noexcept {
    std::swap(state_, other.state_);
    return *this;
  }
  ~Sender() { reset(); }

  // Drops this sending end now. The last one to go ends the stream once the
  // receiver has taken what is queued.
  void reset() noexcept {
    if (!state_) return;
    bool wake_receiver;
    {
      std::lock_guard lock(state_->mutex);
      wake_receiver = --state_->senders == 0 && state_->receiver_waiting;
    }
    state_->events.fetch_add(1, std::memory_order_release);
    if (wake_receiver) state_->not_empty.notify_one();
    state_.reset();
  }

  // Queues `message`, waiting while the channel is full. Returns false, with
  // `message` untouched, when the receiving end is gone.
  // Never call this on a worker-pool thread: it may wait for the consumer.
  [[nodiscard]] bool send(T&& message) {
    if (!state_) return false;
    std::unique_lock lock(state_->mutex);
    while (state_->receiver_alive && state_->queue.size() >= state_->capacity) {
      ++state_->blocked_senders;
      state_->not_full.wait(lock);
      --state_->blocked_senders;
    }
    if (!state_->receiver_alive) return false;
    push_locked(std::move(message), lock);
    return true;
  }

  // Queues `message` if there is room, without waiting. When the channel is
  // full, keeps the Waker that `make_waker()` returns (called only then, under
  // the channel's lock) and returns Parked; `message` stays with the caller,
  // who must not touch anything the waker owns from then on, since the waker
  // may run at once on another thread. On Disconnected, `message` is untouched.
  // If make_waker throws, nothing is kept and the exception propagates.
  template <class MakeWaker>
  [[nodiscard]] SendStatus try_send_or_park(T&& message, MakeWaker&& make_waker) {
    if (!state_) return SendStatus::Disconnected;
    std::unique_lock lock(state_->mutex);
    if (!state_->receiver_alive) return SendStatus::Disconnected;
    if (state_->queue.size() >= state_->capacity) {
      state_->parked.push_back(Waker(make_waker()));
      return SendStatus::Parked;
    }
    push_locked(std::move(message), lock);
    return SendStatus::Sent;
  }

 private:
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> make_channel(size_t capacity);

  explicit Sender(std::shared_ptr<channel_detail::State<T>> state) : state_(std::move(state)) {}

  void push_locked(T&& message, std::unique_lock<std::mutex>& lock) {
    state_->queue.push_back(std::move(message));
    const bool wake_receiver = state_->receiver_waiting;
    lock.unlock();
    // After the unlock, so that a spinning receiver does not run into the lock.
    state_->events.fetch_add(1, std::memory_order_release);
    if (wake_receiver) state_->not_empty.notify_one();
  }

  std::shared_ptr<channel_detail::State<T>> state_;
};

template <class T>
class Receiver {
 public:
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&& other) noexcept {
    disconnect();
    state_ = std::move(other.state_);
    return *this;
  }
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  ~Receiver() { disconnect(); }

  // The sends now waiting for room; what a test looks at to know that a
  // sender has blocked.
  size_t blocked_sends() const {
    if (!state_) return 0;
    std::lock_guard lock(state_->mutex);
    return state_->blocked_senders;
  }

  // The next message, waiting while none is queued and a sending end remains;
  // none at the end.
  std::optional<T> recv() {
    if (!state_) return std::nullopt;
    std::vector<Waker> wakers;
    bool wake_senders = false;
    std::optional<T> message;
    {
      std::unique_lock lock(state_->mutex);
      if (state_->queue.empty() && state_->senders > 0) spin_for_event(lock);
      while (state_->queue.empty() && state_->senders > 0) {
        state_->receiver_waiting = true;
        state_->not_empty.wait(lock);
        state_->receiver_waiting = false;
      }
      if (state_->queue.empty()) return std::nullopt;
      message.emplace(std::move(state_->queue.front()));
      state_->queue.pop_front();
      if (state_->queue.size() <= state_->low_water) {
        wakers.swap(state_->parked);
        wake_senders = state_->blocked_senders > 0;
      }
    }
    if (wake_senders) state_->not_full.notify_all();
    for (Waker& waker : wakers)
      waker();
    return message;
  }

 private:
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> make_channel(size_t capacity);

  explicit Receiver(std::shared_ptr<channel_detail::State<T>> state) : state_(std::move(state)) {}

  // A producer that hands over a message every few microseconds would pay a
  // wake-up system call for each one if the receiver went to sleep at once;
  // waiting briefly without the lock lets the next message arrive unnoticed
  // by the sender. Returns with `lock` held again.
  void spin_for_event(std::unique_lock<std::mutex>& lock) {
    const uint64_t seen = state_->events.load(std::memory_order_relaxed);
    lock.unlock();
    const auto deadline = std::chrono::steady_clock::now() + kSpinBeforeSleeping;
    for (int i = 1; state_->events.load(std::memory_order_acquire) == seen; ++i) {
      _mm_pause();
      if (i % 64 == 0 && std::chrono::steady_clock::now() >= deadline) break;
    }
    lock.lock();
  }

  static constexpr std::chrono::microseconds kSpinBeforeSleeping{50};

  void disconnect() noexcept {
    if (!state_) return;
    std::vector<Waker> wakers;
    {
      std::lock_guard lock(state_->mutex);
      state_->receiver_alive = false;
      wakers.swap(state_->parked);
    }
    state_->not_full.notify_all();
    // Messages and wakers are released outside the lock: their destructors
    // may drop sending ends of this very channel. No sender touches the queue
    // once the receiver is gone, so it is cleared in place: a deque to move
    // it into would allocate, and this must not fail.
    state_->queue.clear();
    for (Waker& waker : wakers)
      waker();
    wakers.clear();
    state_.reset();
  }

  std::shared_ptr<channel_detail::State<T>> state_;
};

// A new channel holding at most `capacity` messages, with one sending end.
// REQUIRES: capacity >= 1.
template <class T>
std::pair<Sender<T>, Receiver<T>> make_channel(size_t capacity) {
  auto state = std::make_shared<channel_detail::State<T>>(capacity);
  return {Sender<T>(state), Receiver<T>(state)};
}

}  // namespace quorindale
