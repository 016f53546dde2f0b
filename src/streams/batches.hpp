// Batching of stream items: BatchAccumulator cuts one input's items into
// batches, and BatchReceiver hands the items of a channel of batches out one
// by one.
//
// Thread safety: neither type is thread-safe; each is used by one thread at a
// time (an accumulator belongs to the job reading its input).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "streams/channel.hpp"

namespace quorindale {

// Items per full batch of the filter and match streams.
inline constexpr uint64_t kBatchCapacity = 500;

// Collects the items of one input into batches of `capacity` items.
template <class T>
class BatchAccumulator {
 public:
  // REQUIRES: capacity >= 1.
  explicit BatchAccumulator(uint64_t capacity) : capacity_(capacity) { batch_.reserve(capacity); }

  // Appends `item`. When the batch is then full, returns it and starts an
  // empty one with room for `capacity` items.
  std::optional<std::vector<T>> push(T&& item) {
    batch_.push_back(std::move(item));
    if (batch_.size() < capacity_) return std::nullopt;
    std::vector<T> full_batch = std::exchange(batch_, {});
    batch_.reserve(capacity_);
    return full_batch;
  }

  // Whether no item has been collected since the last full batch.
  bool empty() const { return batch_.empty(); }

  // The items collected since the last full batch, if there are any.
  std::optional<std::vector<T>> flush() && {
    if (batch_.empty()) return std::nullopt;
    return std::move(batch_);
  }

 private:
  std::vector<T> batch_;
  uint64_t capacity_;
};

// The receiving end of a channel of batches, seen as a sequence of items.
// Dropping it drops the batch in hand and disconnects the channel; it may be
// dropped on any thread.
template <class T>
class BatchReceiver {
 public:
  explicit BatchReceiver(Receiver<std::vector<T>> batches) : batches_(std::move(batches)) {}

  // A receiver that hands out `items` and then ends, never waiting.
  static BatchReceiver finished(std::vector<T> items) {
    auto [tx, rx] = make_channel<std::vector<T>>(1);
    tx.reset();
    BatchReceiver receiver(std::move(rx));
    receiver.batch_ = std::move(items);
    return receiver;
  }

  // The next item if one is at hand, without waiting: from the batch in
  // hand, or else from the next batch already queued. None when nothing is
  // queued; ended() then tells whether nothing ever will be.
  std::optional<T> try_next() {
    while (next_ == batch_.size()) {
      std::optional<std::vector<T>> batch = batches_.try_recv();
      if (!batch) {
        batch_.clear();
        next_ = 0;
        return std::nullopt;
      }
      batch_ = std::move(*batch);
      next_ = 0;
    }
    return std::move(batch_[next_++]);
  }

  // True once try_next has found nothing queued and no sending end left.
  bool ended() const { return batches_.ended(); }

  // Waits until try_next has an item or the end to report.
  void wait() {
    if (next_ < batch_.size()) return;
    batches_.wait();
  }

  // As wait, for at most `timeout`: false when the time ran out first.
  [[nodiscard]] bool wait_for(std::chrono::steady_clock::duration timeout) {
    return next_ < batch_.size() || batches_.wait_for(timeout);
  }

  // The next item, receiving the next batch (and waiting for it) only once
  // the batch in hand is used up; none at the end.
  std::optional<T> next() {
    while (true) {
      if (std::optional<T> item = try_next()) return item;
      if (ended()) return std::nullopt;
      wait();
    }
  }

 private:
  Receiver<std::vector<T>> batches_;
  std::vector<T> batch_;
  size_t next_ = 0;
};

}  // namespace quorindale
