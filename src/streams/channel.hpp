// A bounded channel of messages: any number of sending ends, one receiving end.
//
// Messages are queued one by one as they are sent, so that the receiver can
// always take what has been sent, but a waiting receiver is woken in batches:
// once half the capacity is queued, or once it has not been woken for
// kWakeDelay (so the first message after a pause wakes it at once). The
// receiver takes up to half the capacity at a time under one lock and hands
// those out one by one without touching the lock; a receiver that has been
// woken within kWakeDelay waits no longer than until kWakeDelay has passed,
// which is what lets the senders defer its wake-up. A sender that queues a run
// of messages (send_all) takes the lock once for the run.
//
// Contract:
// - capacity: a send finds room while fewer than `capacity` messages are
//   queued. The receiver holds at most half as many more, taken and not yet
//   handed out. REQUIRES capacity >= 1.
// - Sender::send and send_all block while the channel is full. They fail at
//   once, leaving the unsent messages with the caller, when the receiving end
//   is gone; a send that is blocked when the receiving end goes wakes up and
//   fails.
// - Sender::try_send_or_park and try_send_all_or_park never block. When the
//   channel is full they keep the caller's Waker and return Parked; the channel
//   calls the waker once, when the consumer has made room (the queue has
//   drained to half its capacity) or the receiving end is gone. This is how
//   pool jobs wait without holding their thread: the waker re-enqueues the job.
// - Sender::send_last never blocks and allocates nothing: it puts one message
//   in a slot of its own, which the receiver hands out after everything
//   queued. It is for the message that must get through when nothing else
//   can (the report of a failed allocation); nothing may be sent after it.
// - Receiver::try_recv never blocks; Receiver::wait blocks until try_recv has
//   a message or the end to report (Receiver::wait_for for at most a given
//   time); Receiver::recv is the two together. The end comes once nothing is
//   queued and every sending end, parked ones included, is gone, and stays.
// - Dropping the receiving end disconnects: queued messages are dropped, every
//   blocked send fails and every parked waker is called. Senders that go long
//   without sending (a selective search) see it sooner through
//   Sender::receiver_gone or the flag of Sender::gone_flag, read without the
//   lock.
//
// Thread rules: sending ends may be copied, moved, used and dropped on any
// threads at once. The receiving end is used by one thread at a time and may
// be dropped on any thread. Wakers are called on the thread that made room or
// dropped the receiving end, with no lock held; they must not throw.
//
// A parked waker usually owns a sending end of the same channel, so the
// channel and the parked job keep each other alive until the waker is called.
// Nothing leaks as long as the receiving end is eventually dropped.
//
// Fork: in a child forked while a channel existed, the channel belongs to the
// parent's threads (one may have held its lock at the fork, and its parked
// jobs would read the parent's files). Every end the child inherited is
// inert there: sends fail as if disconnected, the receiving end reports the
// end once its batch in hand is used up, nothing waits, locks or calls a
// waker, and dropping an end leaves the channel to the parent (see
// process/fork_generation.hpp).
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

#include "process/fork_generation.hpp"

namespace quorindale {

// Called once by the channel when a parked send may succeed.
using Waker = std::function<void()>;

// Set once the receiving end of a channel is gone, and never cleared; read it
// with a relaxed load, from any thread. Holding it keeps the flag alive, not
// the channel open: it is no sending end.
using GoneFlag = std::shared_ptr<const std::atomic<bool>>;

enum class SendStatus : uint8_t {
  Sent,          // every message was queued
  Parked,        // the channel is full; the waker will be called
  Disconnected,  // the receiving end is gone; unsent messages stay with the caller
};

namespace channel_detail {

using Clock = std::chrono::steady_clock;

// The longest a sender defers waking a waiting receiver for messages it has
// queued: a receiver faster than its senders is woken about once per
// kWakeDelay rather than once per message.
inline constexpr std::chrono::milliseconds kWakeDelay{1};

template <class T>
struct State {
  explicit State(size_t capacity)
      : capacity(capacity),
        low_water(capacity / 2),
        batch(std::max<size_t>(1, capacity / 2)),
        wake_run(std::max<size_t>(1, capacity / 2)) {}

  const size_t capacity;
  // The process that made the channel; every other one inherited it.
  const uint64_t generation = fork_generation();
  // Parked wakers and blocked senders are woken once the queue has drained
  // to this, not at every receive, so that a full channel costs one wake-up
  // per half capacity instead of one per message.
  const size_t low_water;
  // The most messages the receiver takes at a time: half the capacity, so
  // that the senders can fill the other half meanwhile.
  const size_t batch;
  // Queued messages that wake a waiting receiver at once.
  const size_t wake_run;

  std::mutex mutex;
  std::condition_variable not_empty;
  std::condition_variable not_full;
  // Guarded by mutex:
  std::vector<T> queue;
  // The message of Sender::send_last, handed out after the queue.
  std::optional<T> last;
  size_t senders = 1;
  // Written under mutex, read with or without it.
  std::atomic<bool> receiver_gone{false};
  bool receiver_waiting = false;
  // When a sender last woke the receiver for messages.
  Clock::time_point woken;
  size_t blocked_senders = 0;
  std::vector<Waker> parked;

  // Room for more messages. REQUIRES: mutex held.
  size_t room() const { return queue.size() < capacity ? capacity - queue.size() : 0; }

  bool inherited() const { return inherited_from_parent(generation); }
};

// A usable state: none for an empty end, and none in a child for an
// inherited channel.
template <class T>
State<T>* usable(const std::shared_ptr<State<T>>& state) {
  return state && !state->inherited() ? state.get() : nullptr;
}

}  // namespace channel_detail

template <class T>
class Receiver;

template <class T>
class Sender {
 public:
  // An empty sending end; sends on it fail as if disconnected.
  Sender() = default;
  // A copy of an inherited end, in the child, is an empty end.
  Sender(const Sender& other) {
    if (channel_detail::State<T>* s = channel_detail::usable(other.state_)) {
      std::lock_guard lock(s->mutex);
      ++s->senders;
      state_ = other.state_;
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
    if (state_->inherited()) {
      leave_to_parent(std::move(state_));
      return;
    }
    bool wake_receiver;
    {
      std::lock_guard lock(state_->mutex);
      wake_receiver = --state_->senders == 0 && state_->receiver_waiting;
    }
    if (wake_receiver) state_->not_empty.notify_one();
    state_.reset();
  }

  // True once the receiving end is gone (always, for an empty end). Takes no
  // lock, so a sender may look between every two pieces of its work.
  bool receiver_gone() const noexcept {
    return !state_ || state_->receiver_gone.load(std::memory_order_relaxed) || state_->inherited();
  }

  // The flag behind receiver_gone(), for whoever must read it without a
  // sending end (a job that sends elsewhere, a search's stop flag).
  GoneFlag gone_flag() const noexcept {
    static const std::atomic<bool> kAlwaysGone{true};
    if (!state_) return GoneFlag(GoneFlag(), &kAlwaysGone);
    return GoneFlag(state_, &state_->receiver_gone);
  }

  // Queues `message`, waiting while the channel is full. Returns false, with
  // `message` untouched, when the receiving end is gone.
  // Never call this on a worker-pool thread: it may wait for the consumer.
  [[nodiscard]] bool send(T&& message) { return send_run(&message, 1) == 1; }

  // Queues `messages` in order and clears it, waiting whenever the channel is
  // full. Returns false when the receiving end is gone: the messages not
  // queued are then what is left in `messages`.
  // Never call this on a worker-pool thread: it may wait for the consumer.
  [[nodiscard]] bool send_all(std::vector<T>& messages) {
    const size_t sent = send_run(messages.data(), messages.size());
    messages.erase(messages.begin(), messages.begin() + static_cast<ptrdiff_t>(sent));
    return messages.empty();
  }

  // Queues `message` if there is room, without waiting. When the channel is
  // full, keeps the Waker that `make_waker()` returns (called only then, under
  // the channel's lock) and returns Parked; `message` stays with the caller,
  // who must not touch anything the waker owns from then on, since the waker
  // may run at once on another thread. On Disconnected, `message` is untouched.
  // If make_waker throws, nothing is kept and the exception propagates.
  template <class MakeWaker>
  [[nodiscard]] SendStatus try_send_or_park(T&& message, MakeWaker&& make_waker) {
    if (!channel_detail::usable(state_)) return SendStatus::Disconnected;
    std::unique_lock lock(state_->mutex);
    if (state_->receiver_gone) return SendStatus::Disconnected;
    if (push_locked(&message, 1, lock) == 1) return SendStatus::Sent;
    state_->parked.push_back(Waker(make_waker()));
    return SendStatus::Parked;
  }

  // As try_send_or_park for a run of messages: queues as many of `messages`,
  // in order, as there is room for and removes them from it, under the lock,
  // so that a parked caller's `messages` already holds only the unsent ones
  // when its waker runs. Sent: `messages` is empty. Disconnected: `messages`
  // holds what was not queued.
  template <class MakeWaker>
  [[nodiscard]] SendStatus try_send_all_or_park(std::vector<T>& messages, MakeWaker&& make_waker) {
    if (!channel_detail::usable(state_)) return SendStatus::Disconnected;
    std::unique_lock lock(state_->mutex);
    if (state_->receiver_gone) return SendStatus::Disconnected;
    size_t sent = 0;
    while (true) {
      sent += push_locked(messages.data() + sent, messages.size() - sent, lock);
      if (lock.owns_lock()) break;
      // The receiver was woken and may have made room already.
      lock.lock();
      if (sent == messages.size() || state_->receiver_gone) break;
    }
    messages.erase(messages.begin(), messages.begin() + static_cast<ptrdiff_t>(sent));
    if (messages.empty()) return SendStatus::Sent;
    if (state_->receiver_gone) return SendStatus::Disconnected;
    state_->parked.push_back(Waker(make_waker()));
    return SendStatus::Parked;
  }

  // Puts `message` in the channel's slot for its last message, whether or not
  // the channel is full, and wakes a waiting receiver. Returns false, with
  // `message` untouched, when the receiving end is gone. Allocates nothing.
  // REQUIRES: no message is sent on this channel after it, from any end.
  [[nodiscard]] bool send_last(T&& message) noexcept {
    static_assert(std::is_nothrow_move_constructible_v<T>);
    if (!channel_detail::usable(state_)) return false;
    bool wake_receiver;
    {
      std::lock_guard lock(state_->mutex);
      if (state_->receiver_gone) return false;
      state_->last.emplace(std::move(message));
      wake_receiver = std::exchange(state_->receiver_waiting, false);
    }
    if (wake_receiver) state_->not_empty.notify_one();
    return true;
  }

 private:
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> make_channel(size_t capacity);

  explicit Sender(std::shared_ptr<channel_detail::State<T>> state) : state_(std::move(state)) {}

  // Queues messages[0..n) in order, waiting whenever the channel is full.
  // Returns how many were queued: n, or fewer when the receiving end is gone.
  size_t send_run(T* messages, size_t n) {
    if (!channel_detail::usable(state_) || n == 0) return 0;
    size_t sent = 0;
    std::unique_lock lock(state_->mutex);
    while (!state_->receiver_gone) {
      sent += push_locked(messages + sent, n - sent, lock);
      if (sent == n) break;
      if (!lock.owns_lock()) {
        // The receiver was woken and may have made room already.
        lock.lock();
        continue;
      }
      ++state_->blocked_senders;
      state_->not_full.wait(lock);
      --state_->blocked_senders;
    }
    return sent;
  }

  // Queues as many of messages[0..n) as fit. Wakes a waiting receiver when
  // the queue holds a run worth it or the receiver has waited kWakeDelay since
  // it was last woken (its own deadline covers the messages deferred until
  // then); the wake-up comes after releasing `lock`, so that the receiver
  // does not wake into a held lock. `lock` stays held when there is no one to
  // wake. Returns how many were queued. REQUIRES: `lock` holds the mutex.
  size_t push_locked(T* messages, size_t n, std::unique_lock<std::mutex>& lock) {
    channel_detail::State<T>& s = *state_;
    n = std::min(n, s.room());
    for (size_t i = 0; i < n; ++i)
      s.queue.push_back(std::move(messages[i]));
    if (n == 0 || !s.receiver_waiting) return n;
    if (s.queue.size() < s.wake_run) {
      const channel_detail::Clock::time_point now = channel_detail::Clock::now();
      if (now - s.woken < channel_detail::kWakeDelay) return n;
      s.woken = now;
    } else {
      s.woken = channel_detail::Clock::now();
    }
    // Once woken, it is no longer waiting for a wake-up.
    s.receiver_waiting = false;
    lock.unlock();
    s.not_empty.notify_one();
    return n;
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
    batch_ = std::move(other.batch_);
    next_ = std::exchange(other.next_, 0);
    last_ = std::exchange(other.last_, std::nullopt);
    ended_ = other.ended_;
    return *this;
  }
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  ~Receiver() { disconnect(); }

  // The sends now waiting for room; what a test looks at to know that a
  // sender has blocked.
  size_t blocked_sends() const {
    if (!channel_detail::usable(state_)) return 0;
    std::lock_guard lock(state_->mutex);
    return state_->blocked_senders;
  }

  // The next message if one is at hand, without waiting: from the batch in
  // hand, or else from a new batch taken from the queue. None when nothing is
  // queued; ended() then tells whether nothing ever will be.
  std::optional<T> try_recv() {
    if (next_ == batch_.size() && !take_batch()) return std::exchange(last_, std::nullopt);
    std::optional<T> message(std::move(batch_[next_++]));
    return message;
  }

  // True once try_recv has found nothing queued and no sending end left.
  bool ended() const { return ended_; }

  // Waits until try_recv has a message or the end to report.
  void wait() { (void)wait_until(std::nullopt); }

  // As wait, for at most `timeout`: false when the time ran out with nothing
  // to report yet.
  [[nodiscard]] bool wait_for(channel_detail::Clock::duration timeout) {
    return wait_until(channel_detail::Clock::now() + timeout);
  }

  // The next message, waiting while none is queued and a sending end
  // remains; none at the end.
  std::optional<T> recv() {
    while (true) {
      if (std::optional<T> message = try_recv()) return message;
      if (ended()) return std::nullopt;
      wait();
    }
  }

 private:
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> make_channel(size_t capacity);

  explicit Receiver(std::shared_ptr<channel_detail::State<T>> state) : state_(std::move(state)) {}

  // wait, giving up at `deadline` if there is one; false when it did.
  bool wait_until(std::optional<channel_detail::Clock::time_point> deadline) {
    using channel_detail::Clock;
    if (next_ < batch_.size() || last_ || ended_ || !channel_detail::usable(state_)) return true;
    channel_detail::State<T>& s = *state_;
    std::unique_lock lock(s.mutex);
    while (s.queue.empty() && !s.last && s.senders > 0) {
      if (deadline && Clock::now() >= *deadline) return false;
      s.receiver_waiting = true;
      // A sender that woke this receiver less than kWakeDelay ago defers the
      // next wake-up, so the receiver looks again by itself when that time is
      // up.
      const Clock::time_point look_again = s.woken + channel_detail::kWakeDelay;
      if (Clock::now() < look_again) {
        // Having looked by itself counts as a wake-up: the senders go on
        // deferring, and the receiver looks again after kWakeDelay.
        const Clock::time_point until = deadline ? std::min(look_again, *deadline) : look_again;
        if (s.not_empty.wait_until(lock, until) == std::cv_status::timeout && !s.queue.empty()) {
          s.woken = Clock::now();
        }
      } else if (deadline) {
        s.not_empty.wait_until(lock, *deadline);
      } else {
        s.not_empty.wait(lock);
      }
      s.receiver_waiting = false;
    }
    lock.unlock();
    // Taken now, while the caller may still be without a lock of its own
    // (Python's), so that the senders have room again at once.
    take_batch();
    return true;
  }

  // Replaces the used-up batch in hand with up to State::batch queued
  // messages, and wakes the senders if that leaves them room enough. False
  // when nothing was queued.
  bool take_batch() {
    // The messages handed out are only moved-from shells: dropping them here
    // keeps their buffers for the senders.
    batch_.clear();
    next_ = 0;
    if (!channel_detail::usable(state_)) {
      ended_ = true;
      return false;
    }
    channel_detail::State<T>& s = *state_;
    std::vector<Waker> wakers;
    bool wake_senders = false;
    {
      std::lock_guard lock(s.mutex);
      if (s.queue.size() <= s.batch) {
        // All of it: the two buffers change places, nothing is moved.
        batch_.swap(s.queue);
      } else {
        const auto end = s.queue.begin() + static_cast<ptrdiff_t>(s.batch);
        batch_.assign(std::make_move_iterator(s.queue.begin()), std::make_move_iterator(end));
        s.queue.erase(s.queue.begin(), end);
      }
      const size_t n = batch_.size();
      if (s.queue.size() <= s.low_water) {
        wakers.swap(s.parked);
        wake_senders = s.blocked_senders > 0;
      }
      // The last message comes after every queued one.
      if (s.queue.empty() && s.last) last_.emplace(*std::exchange(s.last, std::nullopt));
      ended_ = n == 0 && !last_ && s.senders == 0;
    }
    if (wake_senders) s.not_full.notify_all();
    for (Waker& waker : wakers)
      waker();
    return !batch_.empty();
  }

  void disconnect() noexcept {
    if (!state_) return;
    if (state_->inherited()) {
      leave_to_parent(std::move(state_));
      return;
    }
    std::vector<Waker> wakers;
    {
      std::lock_guard lock(state_->mutex);
      state_->receiver_gone = true;
      wakers.swap(state_->parked);
    }
    state_->not_full.notify_all();
    // Messages and wakers are released outside the lock: their destructors
    // may drop sending ends of this very channel. No sender touches the queue
    // once the receiver is gone, so it is cleared in place, and so is the
    // batch in hand: nothing here allocates, and this must not fail.
    state_->queue.clear();
    state_->last.reset();
    last_.reset();
    batch_.clear();
    next_ = 0;
    for (Waker& waker : wakers)
      waker();
    wakers.clear();
    state_.reset();
  }

  std::shared_ptr<channel_detail::State<T>> state_;
  // The batch in hand: messages before next_ have been handed out.
  std::vector<T> batch_;
  size_t next_ = 0;
  // The channel's last message, once everything queued has been taken.
  std::optional<T> last_;
  bool ended_ = false;
};

// A new channel holding at most `capacity` messages, with one sending end.
// REQUIRES: capacity >= 1.
template <class T>
std::pair<Sender<T>, Receiver<T>> make_channel(size_t capacity) {
  auto state = std::make_shared<channel_detail::State<T>>(capacity);
  return {Sender<T>(state), Receiver<T>(state)};
}

}  // namespace quorindale
