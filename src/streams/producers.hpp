// The producers behind the treebank streams: one producer thread per stream,
// which reads a text itself, and spreads a file list over the worker pool.
//
// Everything here is generic over two things:
// - the input (a StreamInput): how a file or a text is opened and how the
//   reader's next result becomes stream items (the per-tree step lives
//   there), so that the scheduling can be tested without real files;
// - the framing: OneItemPerMessage for the tree stream, BatchesOf500 for the
//   filter and match streams.
//
// Items held back in a partial batch (a stream's own, or a file's read
// ahead) leave before their reader waits for a writer (a FIFO, a pipe), who
// may be waiting for them before it sends more: the reader is asked for what
// its file has at hand while a batch holds items, and when it would wait the
// batch is sent first, through the same sends (a pool job's parks) as a full
// one. A regular file never makes it wait, so its batches stay full.
//
// Order of items:
// - text: document order, read in the producer thread;
// - files, ordered: list order. The head-of-order file's items are handed on
//   as they are read; the files behind it (at most `chunk_size` or as many
//   files as the pool has threads in flight, whichever is more, head
//   included) are read ahead on the pool into bounded per-file channels. Memory therefore does not
//   grow with file size. A list's last file is read in the producer thread when nothing is left to
//   read ahead;
// - files, unordered: each file's items in file order, files interleaved
//   freely. Up to one file per pool thread is read at a time, by "lanes" that
//   send their files' items themselves. A one-file list is read in the
//   producer thread.
//
// No pool thread ever waits on a channel: a pool job that finds its channel
// full parks (its reader and unsent messages stay in the job) and gives its
// thread back; the channel re-enqueues it when the consumer has made room or
// has gone. Only the producer thread blocks, in its own sends and receives.
// When the pool has no thread, the producer runs the jobs (streams/
// worker_pool.hpp): those it starts or wakes itself, and, while it waits for
// an unordered stream's lanes, those the consumer wakes; the consumer's
// thread runs none.
//
// Consumer gone: the producer and every job of the stream stop at once, with
// no further item read and no further file opened. They look for it before
// each reader result (a selective search sends nothing for long stretches),
// the per-tree step gets it as its stop flag (a single tree's search may run
// long), so does each file's reader (one result may take long: a FIFO whose
// writer never comes, a line that never ends), and every send fails from then
// on. Each reader is dropped, closing its file, by the thread that stops.
//
// An internal failure (an exception such as std::bad_alloc) in the producer or
// a pool job never ends a stream as if it were complete: the stream stops
// reading (unordered: lanes finish the files they are on and start no other)
// and its last item is input.failure_item("stream failed: <what>", false), or
// input.failure_item("stream failed: out of memory", true) when an allocation
// failed.
#pragma once

#include <errno.h>

#include <algorithm>
#include <atomic>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "process/thread_start.hpp"
#include "streams/batches.hpp"
#include "streams/channel.hpp"
#include "streams/tree_source.hpp"
#include "streams/worker_pool.hpp"
#include "text/io_error.hpp"
#include "text/result.hpp"
#include "treebank/shared_text.hpp"

namespace quorindale {

// What StreamInput::read gives.
enum class InputRead : uint8_t { kResult, kEnd, kLater };

// How a stream reads its inputs. One object serves every file of a stream
// and is used from several threads at once, so its member functions must be
// safe to call concurrently (each reader is used by one thread at a time).
//   open_file(path, stop): a reader, or the one item that stands in the file's
//     place when it cannot be opened; `stop` is set once the consumer has
//     gone, and the reader may keep it: opening and every read from the file
//     give up then, however long they would wait for its bytes;
//   open_text(text, stop): a reader over the text, which it shares, with
//     `stop` as above;
//   read(reader, items, stop, may_wait): appends the items of the reader's
//     next result (a tree's step items or one error item) and returns
//     kResult; kEnd at the end. `stop` is set once the consumer has gone: a
//     step that may run long reads it and gives up, with its items unwanted.
//     Unless `may_wait`, a reader whose file would make it wait for bytes
//     that a writer has not sent yet returns kLater instead, with nothing
//     appended and nothing lost: the next call goes on where it stopped. Its
//     end, too, may first give kLater;
//   failure_item(message, out_of_memory): the item that reports an internal
//     failure, flagged when it was an allocation failure.
template <class I>
concept StreamInput = std::move_constructible<typename I::Reader> &&
    std::move_constructible<typename I::Item> &&
    requires(const I& input, typename I::Reader& reader, const std::string& path,
             const SharedText& text, std::vector<typename I::Item>& items, std::string message,
             const std::atomic<bool>& stop) {
  { input.open_file(path, stop) } -> std::same_as<Result<typename I::Reader, typename I::Item>>;
  { input.open_text(text, stop) } -> std::same_as<typename I::Reader>;
  { input.read(reader, items, stop, true) } -> std::same_as<InputRead>;
  { input.failure_item(std::move(message), true) } -> std::same_as<typename I::Item>;
};

// The tree stream: one item per channel message.
template <class T>
struct OneItemPerMessage {
  using Item = T;
  using Message = T;

  // Ordered read-ahead per file: batches of 64 trees, at most 16 of them
  // queued. Every item is a whole tree, so a file read ahead soon waits for
  // its turn: memory, not parallelism, is what this stream must bound.
  static constexpr size_t kReadAheadBatch = 64;
  static constexpr size_t kReadAheadBatches = 16;

  // The same in both modes. A consumer that is woken for every few dozen
  // trees costs its producer a wake-up each time, and a producer that can get
  // only a few dozen trees ahead stops as soon as its consumer waits for
  // something else (another Python thread's turn with the interpreter lock):
  // 5000 trees ride out either, at a few megabytes.
  static size_t channel_capacity(bool /*ordered*/) { return 5000; }

  // One item is one message: nothing to collect.
  struct Packer {};
  static Packer packer() { return {}; }
  static void push(Packer&, T&& item, std::vector<Message>& messages) {
    messages.push_back(std::move(item));
  }
  static void flush(Packer&&, std::vector<Message>&) {}
  static bool holds(const Packer&) { return false; }

  // Hands on a read-ahead batch. False when the receiver is gone.
  static bool send_batch(Sender<Message>& tx, std::vector<T>&& batch) { return tx.send_all(batch); }
};

// The filter and match streams: batches of up to kBatchCapacity items, all
// from one input, never empty; cut short only at the input's end or when its
// reader would wait for a writer.
template <class T>
struct BatchesOf500 {
  using Item = T;
  using Message = std::vector<T>;

  // Ordered read-ahead per file: at most 20 batches (10,000 items) queued,
  // enough for a selective query to finish the files behind the head while
  // the head is handed on, so that they are read in parallel.
  static constexpr size_t kReadAheadBatch = kBatchCapacity;
  static constexpr size_t kReadAheadBatches = 20;

  static size_t channel_capacity(bool /*ordered*/) { return 100; }

  using Packer = BatchAccumulator<T>;
  static Packer packer() { return Packer(kBatchCapacity); }
  // Appends the batch that `item` completes, if it completes one.
  static void push(Packer& packer, T&& item, std::vector<Message>& messages) {
    if (auto full = packer.push(std::move(item))) messages.push_back(std::move(*full));
  }
  // Appends the last, partial batch, if there is one.
  static void flush(Packer&& packer, std::vector<Message>& messages) {
    if (auto last = std::move(packer).flush()) messages.push_back(std::move(*last));
  }
  // Whether items wait in a partial batch.
  static bool holds(const Packer& packer) { return !packer.empty(); }

  static bool send_batch(Sender<Message>& tx, std::vector<T>&& batch) {
    return tx.send(std::move(batch));
  }
};

namespace producers_detail {

template <class F>
typename F::Message single_message(typename F::Item item) {
  std::vector<typename F::Message> messages;
  typename F::Packer packer = F::packer();
  F::push(packer, std::move(item), messages);
  F::flush(std::move(packer), messages);
  return std::move(messages.front());
}

// An internal failure as pool jobs keep it: what it says, and whether it was
// an allocation failure, which the stream reports as such. Jobs keep this
// rather than the exception itself, so that no exception object is shared
// between threads.
struct Failure {
  std::string what;
  bool out_of_memory = false;
};

// The exception being handled; call it only inside a catch block. The fixed
// texts are short enough to need no allocation.
inline Failure current_failure() noexcept {
  try {
    throw;
  } catch (const std::bad_alloc&) {
    return {"out of memory", true};
  } catch (const std::exception& e) {
    try {
      return {e.what(), false};
    } catch (...) {
      return {"unknown error", false};
    }
  } catch (...) {
    return {"unknown error", false};
  }
}

// Throws a job's failure on in the producer, as the kind of failure it was.
[[noreturn]] inline void throw_failure(const Failure& failure) {
  if (failure.out_of_memory) throw std::bad_alloc();
  throw std::runtime_error(failure.what);
}

// How a file read ahead is packed for the producer: batches of
// F::kReadAheadBatch items, whatever the stream's own framing.
template <class F>
struct ReadAheadBatches : BatchesOf500<typename F::Item> {
  static BatchAccumulator<typename F::Item> packer() {
    return BatchAccumulator<typename F::Item>(F::kReadAheadBatch);
  }
};

// One input (a file or a text) being read into messages of framing P: its
// reader, the message being packed and the messages ready to send, which the
// owner takes from outbox() in order. Not thread-safe: it belongs to one job
// or thread at a time. The `input` passed to its functions must be the same
// each time.
template <class P, StreamInput I>
class InputCursor {
 public:
  using Item = typename I::Item;
  using Message = typename P::Message;

  // Starts on `reader`. REQUIRES: not reading().
  void start(typename I::Reader reader) {
    reader_.emplace(std::move(reader));
    packer_.emplace(P::packer());
  }

  // Opens the file at `path` and starts on it; when it cannot be opened, the
  // item that stands in its place becomes the one message. The reader may
  // keep `stop`, the consumer's flag (see StreamInput). REQUIRES: not
  // reading(); `stop` outlives the cursor.
  void open(const I& input, const std::string& path, const std::atomic<bool>& stop) {
    Result<typename I::Reader, Item> opened = input.open_file(path, stop);
    if (!opened.ok()) {
      outbox_.push_back(single_message<P>(std::move(opened).error()));
      return;
    }
    start(std::move(opened).value());
  }

  // True until the input has been read to its end or given up.
  bool reading() const { return reader_.has_value(); }

  // Reads the reader's next result into the outbox, the consumer being gone
  // once `stop` is set. At the end, drops the reader first, then packs the
  // last message. While a partial message holds items back, the reader may
  // not wait for a writer, who may be waiting for them: when it would, the
  // partial message goes to the outbox instead, and the next call, with
  // nothing held back, reads with waiting. REQUIRES: reading().
  void read_next(const I& input, const std::atomic<bool>& stop) {
    items_.clear();
    switch (input.read(*reader_, items_, stop, !P::holds(*packer_))) {
      case InputRead::kResult:
        for (Item& item : items_)
          P::push(*packer_, std::move(item), outbox_);
        return;
      case InputRead::kLater:
        hand_on_held();
        return;
      case InputRead::kEnd:
        finish();
        return;
    }
  }

  // Stops reading after an internal failure; what was read before it stays
  // to be sent. False, with nothing left to send, when even that fails.
  bool fail() noexcept {
    try {
      finish();
      return true;
    } catch (...) {
      abandon();
      return false;
    }
  }

  // Stops reading and drops everything not yet sent.
  void abandon() noexcept {
    reader_.reset();
    packer_.reset();
    outbox_.clear();
    items_.clear();
  }

  std::vector<Message>& outbox() { return outbox_; }

 private:
  void hand_on_held() {
    typename P::Packer held = std::exchange(*packer_, P::packer());
    P::flush(std::move(held), outbox_);
  }

  void finish() {
    reader_.reset();
    if (!packer_) return;
    typename P::Packer last = std::move(*packer_);
    packer_.reset();
    P::flush(std::move(last), outbox_);
  }

  std::optional<typename I::Reader> reader_;
  std::optional<typename P::Packer> packer_;
  std::vector<Message> outbox_;
  std::vector<Item> items_;
};

// Whether the consumer behind `gone` has gone.
inline bool consumer_gone(const std::atomic<bool>& gone) {
  return gone.load(std::memory_order_relaxed);
}

// Reads the cursor's input to its end in the calling thread, sending each
// message as it is complete. False when the receiver is gone. After an
// internal failure, what was read before it is still sent, then the failure
// is thrown on.
template <class F, StreamInput I>
bool drain_here(InputCursor<F, I>& cursor, Sender<typename F::Message>& tx, const I& input) {
  const GoneFlag gone = tx.gone_flag();
  std::exception_ptr failure;
  while (true) {
    if (!cursor.outbox().empty() && !tx.send_all(cursor.outbox())) return false;
    if (!cursor.reading()) break;
    if (consumer_gone(*gone)) return false;
    try {
      cursor.read_next(input, *gone);
    } catch (...) {
      failure = std::current_exception();
      if (!cursor.fail()) break;
    }
  }
  if (failure) std::rethrow_exception(failure);
  return true;
}

// Reads one file in the calling (producer) thread. False when a send failed.
template <class F, StreamInput I>
bool process_file_here(const std::string& path, Sender<typename F::Message>& tx, const I& input) {
  const GoneFlag gone = tx.gone_flag();
  InputCursor<F, I> cursor;
  cursor.open(input, path, *gone);
  return drain_here(cursor, tx, input);
}

// Runs Job::step(job) on the job's pool.
template <class Job>
void resume(std::shared_ptr<Job> job) {
  WorkerPool& pool = job->pool();
  spawn_on_pool(pool, [job = std::move(job)]() mutable { Job::step(std::move(job)); });
}

// What the waker of a parked job does, on the thread that made room in the
// job's channel or dropped its receiver. A job that parks on the stream's own
// channel is woken by the consumer, whose thread never runs a job: when the
// pool has no thread, the producer does (it helps while it waits).
template <class Job>
void wake(std::shared_ptr<Job> job) {
  if constexpr (Job::kWokenByTheConsumer) {
    WorkerPool& pool = job->pool();
    queue_on_pool(pool, [job = std::move(job)]() mutable { Job::step(std::move(job)); });
  } else {
    resume(std::move(job));
  }
}

// Sends the messages of `outbox` in order without waiting. Sent: the outbox
// is empty. Parked: the channel is full and will resume `job` once it has
// room; until then the job belongs to the channel and the caller must return
// without touching it. Disconnected: the receiver is gone; the unsent
// messages stay in the outbox.
template <class Job, class Message>
SendStatus send_or_park(Sender<Message>& tx, std::vector<Message>& outbox,
                        const std::shared_ptr<Job>& job) {
  if (outbox.empty()) return SendStatus::Sent;
  return tx.try_send_all_or_park(outbox, [&job] { return [job] { wake(job); }; });
}

// The state that one file of an ordered stream leaves for the producer.
struct FileOutcome {
  // An internal failure of the job. Set before the job drops its sending end,
  // so the producer sees it once the file's channel has ended.
  std::optional<Failure> failure;
};

// The producer's end of one file read ahead on the pool.
template <class Item>
struct ReadAheadSlot {
  Receiver<std::vector<Item>> batches;
  std::shared_ptr<FileOutcome> outcome;
};

// Reads one file of an ordered stream on the pool into its own bounded
// channel, parking whenever that channel is full. It stops when the stream's
// consumer (`stream_gone`) or the producer (its own channel's receiver) has
// gone.
template <class F, StreamInput I>
class ReadAheadJob {
 public:
  using Item = typename I::Item;
  using Batch = std::vector<Item>;

  // It parks on its own file's channel, which the producer receives.
  static constexpr bool kWokenByTheConsumer = false;

  static ReadAheadSlot<Item> start(std::string path, std::shared_ptr<const I> input,
                                   WorkerPool& pool, GoneFlag stream_gone) {
    auto [tx, rx] = make_channel<Batch>(F::kReadAheadBatches);
    auto outcome = std::make_shared<FileOutcome>();
    resume(std::make_shared<ReadAheadJob>(std::move(path), std::move(input), pool, std::move(tx),
                                          std::move(stream_gone), outcome));
    return {std::move(rx), std::move(outcome)};
  }

  ReadAheadJob(std::string path, std::shared_ptr<const I> input, WorkerPool& pool, Sender<Batch> tx,
               GoneFlag stream_gone, std::shared_ptr<FileOutcome> outcome)
      : path_(std::move(path)),
        input_(std::move(input)),
        pool_(pool),
        tx_(std::move(tx)),
        stream_gone_(std::move(stream_gone)),
        outcome_(std::move(outcome)) {}

  WorkerPool& pool() const { return pool_; }

  // Runs on the pool until the file is done, the channel is full (the job
  // parks) or nobody wants the rest.
  static void step(std::shared_ptr<ReadAheadJob> self) noexcept {
    ReadAheadJob& job = *self;
    while (true) {
      try {
        // Parked: the waker owns the job now. Disconnected: nobody wants the rest.
        if (send_or_park(job.tx_, job.cursor_.outbox(), self) != SendStatus::Sent) return;
        if (consumer_gone(*job.stream_gone_) || job.tx_.receiver_gone()) {
          job.cursor_.abandon();
          return;
        }
        if (!job.opened_) {
          job.opened_ = true;
          job.cursor_.open(*job.input_, job.path_, *job.stream_gone_);
        } else if (job.cursor_.reading()) {
          job.cursor_.read_next(*job.input_, *job.stream_gone_);
        } else {
          return;
        }
      } catch (...) {
        job.opened_ = true;
        if (job.outcome_->failure) {
          // A second failure leaves nothing to send.
          job.cursor_.abandon();
          return;
        }
        // Recorded before the sending end is dropped, which is what publishes it.
        job.outcome_->failure = current_failure();
        if (!job.cursor_.fail()) return;
      }
    }
  }

 private:
  const std::string path_;
  const std::shared_ptr<const I> input_;
  WorkerPool& pool_;
  Sender<Batch> tx_;
  // Before the cursor, whose reader keeps a reference to the flag.
  const GoneFlag stream_gone_;
  const std::shared_ptr<FileOutcome> outcome_;
  bool opened_ = false;
  InputCursor<ReadAheadBatches<F>, I> cursor_;
};

// What the lanes of one unordered stream share.
template <StreamInput I>
class UnorderedRun {
 public:
  UnorderedRun(std::vector<std::string> paths, std::shared_ptr<const I> input, WorkerPool& pool,
               size_t lanes)
      : paths_(std::move(paths)), input_(std::move(input)), pool_(pool), lanes_running_(lanes) {}

  const I& input() const { return *input_; }
  WorkerPool& pool() const { return pool_; }
  const std::string& path(size_t index) const { return paths_[index]; }

  // The next file to read; none when the list is done or a lane has failed.
  std::optional<size_t> claim() {
    if (failed_.load(std::memory_order_relaxed)) return std::nullopt;
    const size_t index = next_.fetch_add(1, std::memory_order_relaxed);
    if (index >= paths_.size()) return std::nullopt;
    return index;
  }

  // Records a lane's internal failure, at once, so that no lane claims
  // another file; the first failure is the one reported.
  void fail(Failure failure) noexcept {
    std::lock_guard lock(mutex_);
    failed_.store(true, std::memory_order_relaxed);
    if (!failure_) failure_ = std::move(failure);
  }

  // A lane's last call.
  void lane_finished() {
    if (lanes_running_.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
    all_finished_.store(true, std::memory_order_release);
    pool_.wake_helpers();
  }

  // Waits until every lane has finished, running the pool's jobs meanwhile if
  // the pool has no thread; the first lane failure, if any.
  std::optional<Failure> wait() {
    pool_.help_until(all_finished_);
    std::lock_guard lock(mutex_);
    return failure_;
  }

 private:
  const std::vector<std::string> paths_;
  const std::shared_ptr<const I> input_;
  WorkerPool& pool_;
  std::atomic<size_t> next_{0};
  std::atomic<bool> failed_{false};
  std::atomic<size_t> lanes_running_;
  std::atomic<bool> all_finished_{false};

  std::mutex mutex_;
  std::optional<Failure> failure_;  // guarded by mutex_
};

// One pool worker's share of an unordered stream: it takes whole files in
// list order, reads each and sends its messages itself, parking when the
// channel is full. Between files it re-enqueues itself, so that the jobs of
// other streams get their turn. Once the consumer has gone it stops: it drops
// its file and takes no other.
template <class F, StreamInput I>
class UnorderedLane {
 public:
  using Message = typename F::Message;

  // It parks on the stream's channel, which the consumer receives.
  static constexpr bool kWokenByTheConsumer = true;

  static void start(std::shared_ptr<UnorderedRun<I>> run, Sender<Message> tx) {
    resume(std::make_shared<UnorderedLane>(std::move(run), std::move(tx)));
  }

  UnorderedLane(std::shared_ptr<UnorderedRun<I>> run, Sender<Message> tx)
      : run_(std::move(run)), tx_(std::move(tx)), gone_(tx_.gone_flag()) {}

  WorkerPool& pool() const { return run_->pool(); }

  // Runs on the pool until the lane's file is done (the lane re-enqueues
  // itself), the channel is full (the lane parks) or no file is left for it.
  static void step(std::shared_ptr<UnorderedLane> self) noexcept {
    UnorderedLane& lane = *self;
    while (true) {
      try {
        const SendStatus status = send_or_park(lane.tx_, lane.cursor_.outbox(), self);
        if (status == SendStatus::Parked) return;  // the waker owns the lane now
        if (status == SendStatus::Disconnected || consumer_gone(*lane.gone_)) {
          lane.cursor_.abandon();
          break;
        }
        if (lane.cursor_.reading()) {
          lane.cursor_.read_next(lane.run_->input(), *lane.gone_);
          continue;
        }
        if (lane.in_file_) {
          lane.in_file_ = false;
          resume(std::move(self));
          return;
        }
        if (lane.failed_) break;
        const std::optional<size_t> index = lane.run_->claim();
        if (!index) break;
        lane.in_file_ = true;
        lane.cursor_.open(lane.run_->input(), lane.run_->path(*index), *lane.gone_);
      } catch (...) {
        if (lane.failed_) {
          // A second failure leaves nothing to send.
          lane.cursor_.abandon();
          break;
        }
        lane.failed_ = true;
        lane.run_->fail(current_failure());
        if (!lane.cursor_.fail()) break;
      }
    }
    std::shared_ptr<UnorderedRun<I>> run = std::move(lane.run_);
    lane.tx_.reset();
    run->lane_finished();
  }

 private:
  std::shared_ptr<UnorderedRun<I>> run_;
  Sender<Message> tx_;
  // Before the cursor, whose reader keeps a reference to the flag.
  const GoneFlag gone_;
  bool failed_ = false;
  bool in_file_ = false;
  InputCursor<F, I> cursor_;
};

}  // namespace producers_detail

// The producer's work for a text source, in the calling thread, whatever the
// mode. Returns once the consumer has gone.
template <class F, StreamInput I>
void process_string_source_batched(const SharedText& text, Sender<typename F::Message>& tx,
                                   const I& input) {
  const GoneFlag gone = tx.gone_flag();
  producers_detail::InputCursor<F, I> cursor;
  cursor.start(input.open_text(text, *gone));
  (void)producers_detail::drain_here(cursor, tx, input);
}

// The producer's work for a file list in ordered mode; see the file comment.
// Returns once the consumer has gone. Throws the internal failure of a pool job
// (std::bad_alloc or std::runtime_error) once the items before it have been
// sent.
// REQUIRES: chunk_size >= 1.
template <class F, StreamInput I>
void process_files_ordered_batched(const std::vector<std::string>& paths,
                                   Sender<typename F::Message>& tx,
                                   const std::shared_ptr<const I>& input, size_t chunk_size) {
  using Item = typename I::Item;
  if (paths.empty()) return;
  WorkerPool& pool = worker_pool();
  // Each file is read by one thread, so fewer files in flight than pool
  // threads would leave threads idle; every read-ahead is bounded anyway.
  const size_t in_flight = std::max<size_t>(chunk_size, pool.threads);
  const GoneFlag gone = tx.gone_flag();
  std::deque<producers_detail::ReadAheadSlot<Item>> window;
  size_t next = 0;
  while (true) {
    // The head file's job ends at once when the consumer goes, so this is
    // seen before another file is opened.
    if (producers_detail::consumer_gone(*gone)) return;
    while (window.size() < in_flight && next < paths.size()) {
      if (window.empty() && next + 1 == paths.size()) {
        // Nothing to read ahead: the last file costs no hand-off to the pool.
        if (!producers_detail::process_file_here<F>(paths[next++], tx, *input)) return;
        continue;
      }
      window.push_back(
          producers_detail::ReadAheadJob<F, I>::start(paths[next++], input, pool, gone));
    }
    if (window.empty()) return;
    producers_detail::ReadAheadSlot<Item>& head = window.front();
    while (std::optional<std::vector<Item>> batch = head.batches.recv()) {
      if (!F::send_batch(tx, std::move(*batch))) return;
    }
    if (head.outcome->failure) producers_detail::throw_failure(*head.outcome->failure);
    window.pop_front();
  }
}

// The producer's work for a file list in unordered mode; see the file comment.
// Waits until every lane is done, running the pool's jobs meanwhile while the
// pool has no thread. Throws the first internal failure of a lane
// (std::bad_alloc or std::runtime_error) once every lane has finished.
template <class F, StreamInput I>
void process_files_unordered_batched(std::vector<std::string> paths,
                                     Sender<typename F::Message>& tx,
                                     const std::shared_ptr<const I>& input) {
  WorkerPool& pool = worker_pool();
  if (paths.empty()) return;
  if (paths.size() == 1) {
    (void)producers_detail::process_file_here<F>(paths[0], tx, *input);
    return;
  }
  const size_t lanes = std::min<size_t>(pool.threads, paths.size());
  auto run =
      std::make_shared<producers_detail::UnorderedRun<I>>(std::move(paths), input, pool, lanes);
  size_t started = 0;
  try {
    for (; started < lanes; ++started)
      producers_detail::UnorderedLane<F, I>::start(run, tx);
  } catch (...) {
    // The lanes already started must finish before the failure is reported,
    // or their items would follow the stream's last one.
    run->fail(producers_detail::current_failure());
    for (; started < lanes; ++started)
      run->lane_finished();
  }
  if (std::optional<producers_detail::Failure> failure = run->wait()) {
    producers_detail::throw_failure(*failure);
  }
}

// The body of a producer thread: the work for `source`, then, after an
// internal failure, the failure item. `out_of_memory` is that item for a
// failed allocation, made before the work began: when memory is short, the
// report of it may be the one thing that cannot be made then.
template <class F, StreamInput I>
void run_producer(TreeSource source, Sender<typename F::Message>& tx,
                  const std::shared_ptr<const I>& input, bool ordered, size_t chunk_size,
                  typename F::Message& out_of_memory) noexcept {
  try {
    if (source.kind == TreeSource::Kind::String) {
      process_string_source_batched<F>(source.text, tx, *input);
    } else if (ordered) {
      process_files_ordered_batched<F>(source.paths, tx, input, chunk_size);
    } else {
      process_files_unordered_batched<F>(std::move(source.paths), tx, input);
    }
  } catch (...) {
    std::optional<typename F::Message> report;
    try {
      producers_detail::Failure failure = producers_detail::current_failure();
      if (!failure.out_of_memory) {
        report.emplace(producers_detail::single_message<F>(
            input->failure_item("stream failed: " + failure.what, false)));
      }
    } catch (...) {
      // No memory to tell this failure: it is reported as what stopped that.
    }
    // The channel's last slot takes it even when its queue could not grow.
    (void)tx.send_last(report ? std::move(*report) : std::move(out_of_memory));
  }
}

// Starts a stream: creates its channel and one detached producer thread that
// owns `source` and `input`, and returns the receiving end. The failure value
// is that the system refused the thread: "failed to spawn thread: <reason>".
// Throws std::bad_alloc when memory is short, also when the thread started
// but had none for its thread-local storage; no stream exists then either.
// REQUIRES: chunk_size >= 1.
template <class F, StreamInput I>
Result<Receiver<typename F::Message>, std::string> build_parallel_iter_batched(TreeSource source,
                                                                               bool ordered,
                                                                               size_t chunk_size,
                                                                               I input) {
  typename F::Message out_of_memory =
      producers_detail::single_message<F>(input.failure_item("stream failed: out of memory", true));
  auto [tx, rx] = make_channel<typename F::Message>(F::channel_capacity(ordered));
  const int error = start_detached_thread(
      [source = std::move(source), tx = std::move(tx),
       input = std::make_shared<const I>(std::move(input)), ordered, chunk_size,
       out_of_memory = std::move(out_of_memory)]() mutable {
        run_producer<F>(std::move(source), tx, input, ordered, chunk_size, out_of_memory);
      },
      0);
  if (error == ENOMEM) throw std::bad_alloc();
  if (error != 0) return unexpected("failed to spawn thread: " + IoError::from_os(error).message);
  return std::move(rx);
}

}  // namespace quorindale
