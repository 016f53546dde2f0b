// The scheduling of the stream producers, driven through a fake input whose
// "files" are token lists, so that order, batching, parking and shutdown can
// be checked exactly. Tokens of a fake file or text, one reader result each:
//   "x"          a tree whose step gives the one item "x"
//   "!x"         a reader error, the item "error:x"
//   "*N:x"       a tree whose step gives N items "x0" .. "x<N-1>"
//   "gen:N:x"    N trees, read one at a time, giving "x0" .. "x<N-1>"
//   "none:N"     N trees, read one at a time, giving no item (a selective search)
//   "spin"       a tree whose step runs until the stream's stop flag is set,
//                giving no item (a search too long to wait for)
//   "throw"      the reader fails with std::bad_alloc
//   "break"      the reader fails with std::logic_error("broken")
//   "hold"       the reader waits until the test opens the gate; no items
//   "pipe"       a pipe whose writer has not sent the next result yet: a read
//                that may not wait gives kLater and stays before the token;
//                one that may wait waits until the test lets the writer send
//                once more (FakeStats::send), or the stop flag is set, and
//                goes on with the next token
// A path the fake does not know cannot be opened: the item "open:<path>". One
// that starts with "fifo" is opened only once the stream's consumer has gone,
// as a FIFO that no writer opens, and then cannot be opened either.
#include "streams/producers.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "eventually.hpp"
#include "pool_threads.hpp"

namespace quorindale {
namespace {

using namespace std::chrono_literals;
using Tokens = std::vector<std::string>;

struct FakeStats {
  std::atomic<int> opens{0};
  std::atomic<int> open_now{0};
  std::atomic<int> max_open{0};
  std::atomic<int> closes{0};
  std::atomic<int> reads{0};
  // Once set, failure_item throws std::bad_alloc after the first read.
  bool no_memory_once_reading = false;
  std::mutex mutex;
  std::map<std::string, std::thread::id> reader_thread;  // by item
  std::vector<std::string> opened;                       // paths, in order
  bool gate_open = false;
  std::condition_variable gate;
  // The writer's sends so far, and those that "pipe" tokens have taken.
  int sends = 0;
  int sends_taken = 0;

  void open_gate() {
    std::lock_guard lock(mutex);
    gate_open = true;
    gate.notify_all();
  }

  void send() {
    std::lock_guard lock(mutex);
    ++sends;
    gate.notify_all();
  }
};

struct FakeInput {
  using Item = std::string;

  class Reader {
   public:
    Reader(std::shared_ptr<const Tokens> tokens, std::shared_ptr<FakeStats> stats)
        : tokens_(std::move(tokens)), stats_(std::move(stats)) {
      const int now = ++stats_->open_now;
      int seen = stats_->max_open.load();
      while (now > seen && !stats_->max_open.compare_exchange_weak(seen, now)) {
      }
    }
    Reader(Reader&& other) noexcept
        : tokens_(std::move(other.tokens_)),
          stats_(std::move(other.stats_)),
          next_(other.next_),
          gen_left_(other.gen_left_),
          gen_done_(other.gen_done_),
          gen_quiet_(other.gen_quiet_),
          gen_name_(std::move(other.gen_name_)) {}
    Reader& operator=(Reader&&) = delete;
    ~Reader() {
      if (!stats_) return;
      --stats_->open_now;
      ++stats_->closes;
    }

    InputRead read(std::vector<std::string>& items, const std::atomic<bool>& stop, bool may_wait) {
      if (next_ < tokens_->size() && gen_left_ == 0 && (*tokens_)[next_] == "pipe") {
        if (!may_wait) return InputRead::kLater;
        ++next_;
        std::unique_lock lock(stats_->mutex);
        while (stats_->sends == stats_->sends_taken) {
          if (stop.load(std::memory_order_relaxed)) return InputRead::kEnd;
          stats_->gate.wait_for(lock, 1ms);
        }
        ++stats_->sends_taken;
      }
      const size_t before = items.size();
      const bool more = read_next(items, stop);
      std::lock_guard lock(stats_->mutex);
      for (size_t i = before; i < items.size(); ++i) {
        stats_->reader_thread[items[i]] = std::this_thread::get_id();
      }
      return more ? InputRead::kResult : InputRead::kEnd;
    }

   private:
    bool read_next(std::vector<std::string>& items, const std::atomic<bool>& stop) {
      if (gen_left_ > 0) {
        ++stats_->reads;
        --gen_left_;
        if (!gen_quiet_) items.push_back(gen_name_ + std::to_string(gen_done_++));
        return true;
      }
      if (next_ == tokens_->size()) return false;
      const std::string& token = (*tokens_)[next_++];
      if (token.starts_with("gen:") || token.starts_with("none:")) {
        gen_quiet_ = token.starts_with("none:");
        const size_t count_at = token.find(':') + 1;
        const size_t colon = token.find(':', count_at);
        gen_left_ = std::stoull(token.substr(count_at, colon - count_at));
        gen_done_ = 0;
        gen_name_ = colon == std::string::npos ? "" : token.substr(colon + 1);
        return read_next(items, stop);
      }
      ++stats_->reads;
      if (token == "throw") throw std::bad_alloc();
      if (token == "break") throw std::logic_error("broken");
      if (token == "spin") {
        while (!stop.load(std::memory_order_relaxed))
          std::this_thread::sleep_for(100us);
        return true;
      }
      if (token == "hold") {
        std::unique_lock lock(stats_->mutex);
        stats_->gate.wait(lock, [&] { return stats_->gate_open; });
        return true;
      }
      if (token.starts_with("!")) {
        items.push_back("error:" + token.substr(1));
      } else if (token.starts_with("*")) {
        const size_t colon = token.find(':');
        const int n = std::stoi(token.substr(1, colon - 1));
        for (int i = 0; i < n; ++i)
          items.push_back(token.substr(colon + 1) + std::to_string(i));
      } else {
        items.push_back(token);
      }
      return true;
    }

    std::shared_ptr<const Tokens> tokens_;
    std::shared_ptr<FakeStats> stats_;
    size_t next_ = 0;
    size_t gen_left_ = 0;
    size_t gen_done_ = 0;
    bool gen_quiet_ = false;
    std::string gen_name_;
  };

  std::shared_ptr<const std::map<std::string, std::shared_ptr<const Tokens>>> files;
  std::shared_ptr<FakeStats> stats = std::make_shared<FakeStats>();
  // Expires once every copy of the input is gone: the producer and all its
  // pool jobs have ended.
  std::shared_ptr<int> alive = std::make_shared<int>(0);

  Result<Reader, Item> open_file(const std::string& path, const std::atomic<bool>& stop) const {
    if (path.starts_with("fifo")) {
      while (!stop.load(std::memory_order_relaxed))
        std::this_thread::sleep_for(100us);
    }
    const auto found = files->find(path);
    if (found == files->end()) return unexpected("open:" + path);
    ++stats->opens;
    {
      std::lock_guard lock(stats->mutex);
      stats->opened.push_back(path);
    }
    return Reader(found->second, stats);
  }
  Reader open_text(const SharedText& text, const std::atomic<bool>& /*stop*/) const {
    auto tokens = std::make_shared<Tokens>();
    std::istringstream in{std::string(text.view())};
    for (std::string token; in >> token;)
      tokens->push_back(token);
    return Reader(std::move(tokens), stats);
  }
  InputRead read(Reader& reader, std::vector<Item>& items, const std::atomic<bool>& stop,
                 bool may_wait) const {
    return reader.read(items, stop, may_wait);
  }
  Item failure_item(std::string message, bool out_of_memory) const {
    if (stats->no_memory_once_reading && stats->reads > 0) throw std::bad_alloc();
    return (out_of_memory ? "memory:" : "failure:") + message;
  }
};
static_assert(StreamInput<FakeInput>);

FakeInput fake(std::map<std::string, Tokens> files) {
  auto shared = std::make_shared<std::map<std::string, std::shared_ptr<const Tokens>>>();
  for (auto& [path, tokens] : files) {
    (*shared)[path] = std::make_shared<const Tokens>(std::move(tokens));
  }
  FakeInput input;
  input.files = std::move(shared);
  return input;
}

TreeSource text_source(std::string_view text) {
  return {TreeSource::Kind::String, SharedText::copy_of(text), {}};
}
TreeSource file_source(std::vector<std::string> paths) {
  return {TreeSource::Kind::Files, {}, std::move(paths)};
}

using Trees = OneItemPerMessage<std::string>;
using Batches = BatchesOf500<std::string>;

template <class F>
Receiver<typename F::Message> start(TreeSource source, bool ordered, size_t chunk_size,
                                    const FakeInput& input) {
  auto rx = build_parallel_iter_batched<F>(std::move(source), ordered, chunk_size, input);
  if (!rx.ok()) throw std::runtime_error(rx.error());
  return std::move(rx).value();
}

std::vector<std::string> drain(Receiver<std::string>& rx) {
  std::vector<std::string> items;
  while (auto item = rx.recv())
    items.push_back(std::move(*item));
  return items;
}

std::vector<std::vector<std::string>> drain(Receiver<std::vector<std::string>>& rx) {
  std::vector<std::vector<std::string>> batches;
  while (auto batch = rx.recv())
    batches.push_back(std::move(*batch));
  return batches;
}

std::vector<std::string> flatten(const std::vector<std::vector<std::string>>& batches) {
  std::vector<std::string> items;
  for (const auto& batch : batches)
    items.insert(items.end(), batch.begin(), batch.end());
  return items;
}

std::vector<size_t> sizes(const std::vector<std::vector<std::string>>& batches) {
  std::vector<size_t> result;
  for (const auto& batch : batches)
    result.push_back(batch.size());
  return result;
}

// Runs `body` and gives up the whole test binary if it has not returned within
// the deadline: a deadlocked stream cannot be cleaned up any other way.
void within_deadline(const char* what, std::function<void()> body) {
  auto done = std::make_shared<std::promise<void>>();
  std::future<void> finished = done->get_future();
  std::thread([body = std::move(body), done] {
    body();
    done->set_value();
  }).detach();
  if (finished.wait_for(120s) != std::future_status::ready) {
    std::fprintf(stderr, "%s did not finish: the streams are deadlocked\n", what);
    std::abort();
  }
}

// The items a file contributes, in file order, picked out of a stream by
// their prefix.
std::vector<std::string> with_prefix(const std::vector<std::string>& items,
                                     const std::string& prefix) {
  std::vector<std::string> picked;
  for (const std::string& item : items) {
    if (item.starts_with(prefix)) picked.push_back(item);
  }
  return picked;
}

const std::map<std::string, Tokens> kThreeFiles = {
    {"a", {"a1", "!a-bad", "a2"}},
    {"c", {"c1", "*3:c-match"}},
    {"empty", {}},
};

TEST(StreamProducers, ItemOrderOfEverySourceAndMode) {
  struct Case {
    const char* name;
    TreeSource source;
    std::vector<std::string> expected;  // exact order when ordered or text
  };
  const std::vector<std::string> a_then_c = {"a1", "error:a-bad", "a2",       "open:b",
                                             "c1", "c-match0",    "c-match1", "c-match2"};
  const Case cases[] = {
      {"text", text_source("t1 !t-bad *2:t-m t2"), {"t1", "error:t-bad", "t-m0", "t-m1", "t2"}},
      {"empty text", text_source(""), {}},
      {"missing file between two", file_source({"a", "b", "c"}), a_then_c},
      {"empty file and empty list", file_source({"empty"}), {}},
      {"no files", file_source({}), {}},
      {"same path twice",
       file_source({"a", "a"}),
       {"a1", "error:a-bad", "a2", "a1", "error:a-bad", "a2"}},
      {"one missing file", file_source({"nowhere"}), {"open:nowhere"}},
      {"five files, last alone",
       file_source({"a", "empty", "c", "b", "a"}),
       {"a1", "error:a-bad", "a2", "c1", "c-match0", "c-match1", "c-match2", "open:b", "a1",
        "error:a-bad", "a2"}},
  };
  for (const Case& c : cases) {
    for (size_t chunk : {1u, 2u, 4u}) {
      SCOPED_TRACE(std::string(c.name) + ", chunk " + std::to_string(chunk));
      auto rx = start<Trees>(c.source, true, chunk, fake(kThreeFiles));
      EXPECT_EQ(drain(rx), c.expected);
      auto batch_rx = start<Batches>(c.source, true, chunk, fake(kThreeFiles));
      EXPECT_EQ(flatten(drain(batch_rx)), c.expected);
    }
    SCOPED_TRACE(std::string(c.name) + ", unordered");
    auto rx = start<Trees>(c.source, false, 4, fake(kThreeFiles));
    std::vector<std::string> items = drain(rx);
    auto batch_rx = start<Batches>(c.source, false, 4, fake(kThreeFiles));
    std::vector<std::string> batched = flatten(drain(batch_rx));
    if (c.source.kind == TreeSource::Kind::String) {
      EXPECT_EQ(items, c.expected);
      EXPECT_EQ(batched, c.expected);
      continue;
    }
    for (const std::vector<std::string>* got : {&items, &batched}) {
      std::vector<std::string> sorted_got = *got;
      std::vector<std::string> sorted_expected = c.expected;
      std::sort(sorted_got.begin(), sorted_got.end());
      std::sort(sorted_expected.begin(), sorted_expected.end());
      EXPECT_EQ(sorted_got, sorted_expected);
      // Each file keeps its own order (a file listed twice may interleave with
      // itself, so only lists without repeats are checked).
      std::vector<std::string> paths = c.source.paths;
      std::sort(paths.begin(), paths.end());
      if (std::adjacent_find(paths.begin(), paths.end()) == paths.end()) {
        for (const char* prefix : {"a", "c", "open:", "error:"}) {
          EXPECT_EQ(with_prefix(*got, prefix), with_prefix(c.expected, prefix)) << prefix;
        }
      }
    }
  }
}

TEST(StreamProducers, OneFileIsReadInTheProducerThreadAndMoreOnThePool) {
  // Every pool thread.
  const std::set<std::thread::id> pool_threads = run_together(worker_pool(), worker_pool().threads);
  struct Case {
    const char* name;
    TreeSource source;
    bool ordered;
    size_t chunk_size;
    std::set<std::string> on_pool;  // the other items are read in the producer thread
  };
  const std::map<std::string, Tokens> files = {{"a", {"a1", "a2"}}, {"b", {"b1"}}, {"c", {"c1"}}};
  const Case cases[] = {
      {"text", text_source("t1 t2"), false, 2, {}},
      {"one file, ordered", file_source({"a"}), true, 2, {}},
      {"one file, unordered", file_source({"a"}), false, 2, {}},
      {"two files, unordered", file_source({"a", "b"}), false, 2, {"a1", "a2", "b1"}},
      {"two files, ordered", file_source({"a", "b"}), true, 2, {"a1", "a2", "b1"}},
      // With as many files in flight as pool threads, the last file is read
      // in the producer thread only when nothing is left to read ahead.
      {"ordered, three files", file_source({"a", "b", "c"}), true, 1,
       pool_threads.size() == 1 ? std::set<std::string>{"a1", "a2", "b1"}
                                : std::set<std::string>{"a1", "a2", "b1", "c1"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeInput input = fake(files);
    auto stats = input.stats;
    auto rx = start<Trees>(c.source, c.ordered, c.chunk_size, input);
    drain(rx);
    std::lock_guard lock(stats->mutex);
    std::set<std::thread::id> producer;
    for (const auto& [item, thread] : stats->reader_thread) {
      EXPECT_EQ(pool_threads.count(thread), c.on_pool.count(item)) << item;
      if (!c.on_pool.count(item)) producer.insert(thread);
    }
    EXPECT_LE(producer.size(), 1u);
    EXPECT_EQ(producer.count(std::this_thread::get_id()), 0u);
  }
}

TEST(StreamProducers, BatchSizes) {
  struct Case {
    const char* name;
    TreeSource source;
    bool ordered;
    std::vector<size_t> sizes;
  };
  const std::map<std::string, Tokens> files = {
      {"500", {"gen:500:x"}},
      {"501", {"gen:501:y"}},
      {"450+600", {"gen:450:p", "*600:q"}},
      {"1200", {"gen:1200:z"}},
  };
  const Case cases[] = {
      {"text of 500", text_source("gen:500:t"), true, {500}},
      {"text of 501", text_source("gen:501:t"), false, {500, 1}},
      {"text of 1000", text_source("gen:1000:t"), true, {500, 500}},
      {"one file, 450 items then a tree of 600", file_source({"450+600"}), false, {500, 500, 50}},
      {"ordered, 450 items then a tree of 600",
       file_source({"450+600", "501"}),
       true,
       {500, 500, 50, 500, 1}},
      {"ordered, a batch per 500 of one file",
       file_source({"1200", "500", "nowhere"}),
       true,
       {500, 500, 200, 500, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto rx = start<Batches>(c.source, c.ordered, 4, fake(files));
    EXPECT_EQ(sizes(drain(rx)), c.sizes);
  }

  // Unordered batches interleave freely, but each file's batches are 500
  // items until its last, and a file that cannot be opened gives a batch of 1.
  auto rx = start<Batches>(file_source({"1200", "501", "nowhere", "500"}), false, 4, fake(files));
  std::map<char, std::vector<size_t>> per_file;
  for (const auto& batch : drain(rx)) {
    ASSERT_FALSE(batch.empty());
    const char file = batch.front()[0];
    for (const std::string& item : batch)
      ASSERT_EQ(item[0], file) << "a batch mixes files";
    per_file[file].push_back(batch.size());
  }
  EXPECT_EQ(per_file['z'], (std::vector<size_t>{500, 500, 200}));
  EXPECT_EQ(per_file['y'], (std::vector<size_t>{500, 1}));
  EXPECT_EQ(per_file['x'], (std::vector<size_t>{500}));
  EXPECT_EQ(per_file['o'], (std::vector<size_t>{1}));
}

TEST(StreamProducers, BatchAccumulatorCutsFullBatches) {
  BatchAccumulator<int> accumulator(3);
  EXPECT_EQ(accumulator.push(1), std::nullopt);
  EXPECT_EQ(accumulator.push(2), std::nullopt);
  EXPECT_EQ(accumulator.push(3), (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(accumulator.push(4), std::nullopt);
  EXPECT_EQ(std::move(accumulator).flush(), (std::vector<int>{4}));
  EXPECT_EQ(BatchAccumulator<int>(3).flush(), std::nullopt);
}

TEST(StreamProducersConcurrent, OrderedStreamHandsOutTheHeadFileWhileReadingIt) {
  // One long file ahead of another: the first items arrive while the file is
  // still being read, and read-ahead stays bounded while the consumer pauses.
  FakeInput input = fake({{"long", {"gen:1000000:l"}}, {"next", {"gen:1000000:n"}}});
  std::weak_ptr<int> alive = input.alive;
  auto stats = input.stats;
  {
    auto rx = start<Trees>(file_source({"long", "next"}), true, 2, input);
    input = FakeInput();
    for (int i = 0; i < 10; ++i)
      ASSERT_EQ(rx.recv(), "l" + std::to_string(i));
    std::this_thread::sleep_for(200ms);  // room for any runaway read-ahead to show
    // What was taken, the channel and the half of it the receiver may hold,
    // the batch the producer is handing on and the half of the head file's
    // read-ahead channel that its receiver may hold, and for each of the two
    // files its read-ahead channel and one unsent batch: some ten thousand
    // trees, nowhere near the file's million.
    const size_t bound = 10 + Trees::channel_capacity(true) * 3 / 2 + Trees::kReadAheadBatch +
                         Trees::kReadAheadBatches / 2 * Trees::kReadAheadBatch +
                         2 * (Trees::kReadAheadBatches + 1) * Trees::kReadAheadBatch;
    EXPECT_LE(static_cast<size_t>(stats->reads.load()), bound);
    EXPECT_TRUE(eventually([&] { return stats->opens.load() == 2; }));
  }
  EXPECT_TRUE(eventually([&] { return alive.expired(); }));
  EXPECT_EQ(stats->open_now.load(), 0);
}

// A consumer that waits is woken for messages in batches, yet gets a tree as
// soon as it is read when the input is slow (a pipe, say): here the reader
// stops after "a" until the gate opens.
TEST(StreamProducersConcurrent, WaitingConsumerGetsEachTreeOfASlowInputAsItIsRead) {
  struct Case {
    const char* name;
    TreeSource source;
    bool ordered;
  };
  const Case cases[] = {
      {"text", text_source("a hold b"), true},
      {"one file", file_source({"slow"}), true},
      {"unordered files", file_source({"slow", "other"}), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeInput input = fake({{"slow", {"a", "hold", "b"}}, {"other", {"c"}}});
    auto stats = input.stats;
    auto rx = start<Trees>(c.source, c.ordered, 2, input);
    std::mutex mutex;
    std::vector<std::string> received;
    std::thread consumer([&] {
      while (std::optional<std::string> item = rx.recv()) {
        std::lock_guard lock(mutex);
        received.push_back(*item);
      }
    });
    EXPECT_TRUE(eventually([&] {
      std::lock_guard lock(mutex);
      return std::find(received.begin(), received.end(), "a") != received.end();
    }));
    stats->open_gate();
    consumer.join();
    EXPECT_EQ(with_prefix(received, "a"), std::vector<std::string>{"a"});
    EXPECT_EQ(with_prefix(received, "b"), std::vector<std::string>{"b"});
  }
}

// The items of a stream's next message: none when the stream has ended, or
// an error when it gave nothing within a generous deadline, which only turns
// a hang into a failure.
template <class Message>
Result<std::optional<std::vector<std::string>>, std::string> next_message(Receiver<Message>& rx) {
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (true) {
    if (std::optional<Message> message = rx.try_recv()) {
      if constexpr (std::is_same_v<Message, std::string>) {
        return std::optional(std::vector<std::string>{std::move(*message)});
      } else {
        return std::optional(std::move(*message));
      }
    }
    if (rx.ended()) return std::optional<std::vector<std::string>>();
    if (!rx.wait_for(deadline - std::chrono::steady_clock::now())) {
      return unexpected(std::string("no message within the deadline"));
    }
  }
}

// A pipe's writer that sends one tree and waits for what the stream makes of
// it before it sends the next (a lock-step tool): each item must leave before
// the reader waits for the writer, however the stream packs its items and
// wherever the pipe stands in the file list. A hang gives up, drops the
// stream and fails.
template <class F>
void expect_lock_step_writer_goes_on() {
  struct Case {
    const char* name;
    std::vector<std::string> paths;
    bool ordered;
  };
  const Case cases[] = {
      {"one file, ordered", {"pipe"}, true},
      {"one file, unordered", {"pipe"}, false},
      {"ordered, the pipe at the head", {"pipe", "other"}, true},
      {"ordered, the pipe read ahead behind the head", {"other", "pipe", "last"}, true},
      {"unordered files", {"pipe", "other"}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeInput input = fake(
        {{"pipe", {"a", "pipe", "*2:b", "pipe", "c"}}, {"other", {"gen:3:o"}}, {"last", {"l"}}});
    auto stats = input.stats;
    auto rx = start<F>(file_source(c.paths), c.ordered, 2, input);
    std::vector<std::string> received;
    std::string failure;
    while (true) {
      auto message = next_message(rx);
      if (!message.ok()) {
        failure = message.error() + " after " + std::to_string(received.size()) + " items";
        break;
      }
      if (!message.value()) break;
      for (std::string& item : *message.value()) {
        // The writer sends the next tree once it has what it sent last.
        if (item == "a" || item == "b1") stats->send();
        received.push_back(std::move(item));
      }
    }
    EXPECT_EQ(failure, "");
    if (!failure.empty()) continue;
    EXPECT_EQ(with_prefix(received, "a"), std::vector<std::string>{"a"});
    EXPECT_EQ(with_prefix(received, "b"), (std::vector<std::string>{"b0", "b1"}));
    EXPECT_EQ(with_prefix(received, "c"), std::vector<std::string>{"c"});
    if (c.ordered) {
      std::vector<std::string> expected;
      for (const std::string& path : c.paths) {
        if (path == "pipe") expected.insert(expected.end(), {"a", "b0", "b1", "c"});
        if (path == "other") expected.insert(expected.end(), {"o0", "o1", "o2"});
        if (path == "last") expected.push_back("l");
      }
      EXPECT_EQ(received, expected);
    }
  }
}

TEST(StreamProducersConcurrent, LockStepWriterGoesOnWithTheTreeStream) {
  expect_lock_step_writer_goes_on<Trees>();
}

TEST(StreamProducersConcurrent, LockStepWriterGoesOnWithTheBatchedStreams) {
  expect_lock_step_writer_goes_on<Batches>();
}

// Items wait in a batch for as long as the input never would wait, and a
// pipe's partial batch leaves only when the reader would wait for its writer.
TEST(StreamProducers, APartialBatchLeavesOnlyWhenTheReaderWouldWait) {
  FakeInput input = fake({{"pipe", {"gen:3:a", "pipe", "none:5", "pipe", "*501:b", "c"}}});
  auto stats = input.stats;
  stats->send();
  stats->send();
  auto rx = start<Batches>(file_source({"pipe"}), true, 2, input);
  EXPECT_EQ(sizes(drain(rx)), (std::vector<size_t>{3, 500, 2}));
}

TEST(StreamProducersConcurrent, ConsumerGoneStopsTextAndOrderedProducersAtTheirNextSend) {
  for (const bool ordered : {true, false}) {
    SCOPED_TRACE(ordered ? "ordered" : "unordered");
    FakeInput input = fake({});
    std::weak_ptr<int> alive = input.alive;
    auto stats = input.stats;
    {
      auto rx = start<Batches>(text_source("gen:100000000:t"), ordered, 4, input);
      input = FakeInput();
      ASSERT_TRUE(rx.recv().has_value());
    }
    ASSERT_TRUE(eventually([&] { return alive.expired(); }));
    // The 100 queued batches, the at most 50 the receiver took with the
    // first item, the batch being read and the one whose send failed.
    EXPECT_LT(stats->reads.load(), 100 * 500 + 50 * 500 + 2 * 500 + 1);
  }

  // Ordered files: no file behind the window is opened once the consumer has
  // gone, and the files in flight are closed.
  std::map<std::string, Tokens> files;
  std::vector<std::string> paths;
  for (int i = 0; i < 50; ++i) {
    paths.push_back("f" + std::to_string(i));
    files[paths.back()] = {"gen:100000:" + paths.back() + "-"};
  }
  FakeInput input = fake(files);
  std::weak_ptr<int> alive = input.alive;
  auto stats = input.stats;
  {
    auto rx = start<Trees>(file_source(paths), true, 4, input);
    input = FakeInput();
    ASSERT_EQ(rx.recv(), "f0-0");
  }
  ASSERT_TRUE(eventually([&] { return alive.expired(); }));
  EXPECT_LE(stats->opens.load(), static_cast<int>(std::max(4u, worker_pool().threads)));
  EXPECT_EQ(stats->open_now.load(), 0);
}

TEST(StreamProducersConcurrent, UnorderedConsumerGoneOpensNoFurtherFile) {
  const int threads = static_cast<int>(worker_pool().threads);
  std::map<std::string, Tokens> files;
  std::vector<std::string> paths;
  for (int i = 0; i < 40; ++i) {
    paths.push_back("f" + std::to_string(i));
    files[paths.back()] = {"gen:100000:" + paths.back() + "-"};
  }
  paths.push_back("missing");
  FakeInput input = fake(files);
  std::weak_ptr<int> alive = input.alive;
  auto stats = input.stats;
  {
    auto rx = start<Trees>(file_source(paths), false, 4, input);
    input = FakeInput();
    ASSERT_TRUE(rx.recv().has_value());
  }
  ASSERT_TRUE(eventually([&] { return alive.expired(); }));
  // One file per lane, each read no further than its lane's last send: the
  // 5000 queued items, the at most 2500 the receiver took with the first and
  // one item per lane whose send failed.
  EXPECT_LE(stats->opens.load(), threads);
  EXPECT_LE(stats->reads.load(), 5000 + 5000 / 2 + threads);
  EXPECT_EQ(stats->open_now.load(), 0);
}

// A stream that sends nothing for long stretches (a selective search, a tree
// whose search would never end, files that wait for a writer) cannot wait for
// a failed send to learn that its consumer has gone: its producer and pool
// jobs look for it between trees, and the step and each file's opening get it
// as their stop flag. None of these streams could ever end by itself.
TEST(StreamProducersConcurrent, ConsumerGoneStopsAStreamThatSendsNothing) {
  const unsigned threads = worker_pool().threads;
  const std::string endless = "none:1000000000000";
  std::map<std::string, Tokens> files = {{"first", {"*500:f"}},
                                         {"spin", {"spin"}},
                                         {"first, then quiet", {"*500:f", endless}},
                                         {"first, then spin", {"*500:f", "spin"}}};
  std::vector<std::string> quiet = {"first"};
  std::vector<std::string> spinning = {"first"};
  std::vector<std::string> unwritten = {"first"};
  for (unsigned i = 0; i < 2 * threads + 4; ++i) {
    quiet.push_back("quiet" + std::to_string(i));
    files[quiet.back()] = {endless};
    spinning.push_back("spin");
    unwritten.push_back("fifo" + std::to_string(i));
  }
  struct Case {
    const char* name;
    TreeSource source;
    bool ordered;
  };
  const Case cases[] = {
      {"text, selective", text_source("*500:f " + endless), true},
      {"text, endless tree", text_source("*500:f spin"), true},
      {"one file, selective", file_source({"first, then quiet"}), false},
      {"one file, endless tree", file_source({"first, then spin"}), true},
      {"ordered files, selective", file_source(quiet), true},
      {"unordered files, selective", file_source(quiet), false},
      {"ordered files, endless trees", file_source(spinning), true},
      {"unordered files, endless trees", file_source(spinning), false},
      {"ordered files, no writer", file_source(unwritten), true},
      {"unordered files, no writer", file_source(unwritten), false},
  };
  for (const Case& c : cases) {
    for (const bool take_first : {true, false}) {
      SCOPED_TRACE(std::string(c.name) + (take_first ? ", first item taken" : ", nothing taken"));
      FakeInput input = fake(files);
      std::weak_ptr<int> alive = input.alive;
      auto stats = input.stats;
      {
        auto rx = start<Batches>(c.source, c.ordered, 4, input);
        input = FakeInput();
        if (take_first) {
          ASSERT_EQ(rx.recv().value().front(), "f0");
        }
      }
      ASSERT_TRUE(eventually([&] { return alive.expired(); }));
      EXPECT_EQ(stats->open_now.load(), 0);
      // The files in flight when the consumer went, and no other.
      EXPECT_LE(stats->opens.load(), static_cast<int>(std::max(4u, threads)) + 1);
    }
  }
}

TEST(StreamProducersConcurrent, FilesInFlightAreBoundedWhileTheConsumerPauses) {
  std::map<std::string, Tokens> files;
  std::vector<std::string> paths;
  for (int i = 0; i < 300; ++i) {
    paths.push_back("f" + std::to_string(i));
    files[paths.back()] = {"gen:40:x"};
  }
  for (const bool ordered : {true, false}) {
    SCOPED_TRACE(ordered ? "ordered" : "unordered");
    FakeInput input = fake(files);
    auto stats = input.stats;
    auto rx = start<Trees>(file_source(paths), ordered, 2, input);
    ASSERT_TRUE(rx.recv().has_value());
    std::this_thread::sleep_for(200ms);  // the stream fills its channels and parks
    // Ordered streams keep the chunk size or one file per pool thread in
    // flight, whichever is more; unordered ones one file per pool thread.
    const int bound =
        static_cast<int>(ordered ? std::max(2u, worker_pool().threads) : worker_pool().threads);
    EXPECT_LE(stats->max_open.load(), bound);
    EXPECT_EQ(static_cast<int>(drain(rx).size()), 300 * 40 - 1);
    EXPECT_LE(stats->max_open.load(), bound);
  }
}

// A framing whose channel fills after two messages, so that its pool jobs
// park at almost every send.
template <class T>
struct TinyChannel : OneItemPerMessage<T> {
  static size_t channel_capacity(bool) { return 2; }
};

TEST(StreamProducersConcurrent, PausedConsumerHoldsNoPoolThread) {
  WorkerPool& pool = worker_pool();
  std::map<std::string, Tokens> files;
  std::vector<std::string> paths;
  for (unsigned i = 0; i < 3 * pool.threads; ++i) {
    paths.push_back("f" + std::to_string(i));
    files[paths.back()] = {"gen:20000:x"};
  }
  auto unordered = start<Trees>(file_source(paths), false, 4, fake(files));
  auto ordered = start<Batches>(file_source(paths), true, 4, fake(files));
  ASSERT_TRUE(unordered.recv().has_value());
  ASSERT_TRUE(ordered.recv().has_value());
  // Both consumers now pause with full channels. Every pool thread must still
  // be free: `threads` jobs that wait for each other can only all finish if
  // none of the threads is held by a stream.
  EXPECT_EQ(run_together(pool, pool.threads).size(), pool.threads);
}

TEST(StreamProducersConcurrent, NestedStreamCompletesInsideEachStepOfAnUnorderedStream) {
  const unsigned threads = worker_pool().threads;
  std::map<std::string, Tokens> files;
  std::vector<std::string> outer_paths;
  std::vector<std::string> inner_paths;
  for (unsigned i = 0; i < 2 * threads + 2; ++i) {
    outer_paths.push_back("outer" + std::to_string(i));
    files[outer_paths.back()] = {"gen:20:o"};
    inner_paths.push_back("inner" + std::to_string(i));
    files[inner_paths.back()] = {"gen:3:i", "!bad"};
  }
  const FakeInput input = fake(files);
  within_deadline("the nested streams", [&] {
    auto outer = start<TinyChannel<std::string>>(file_source(outer_paths), false, 4, input);
    size_t outer_items = 0;
    while (auto item = outer.recv()) {
      ++outer_items;
      for (const bool ordered : {false, true}) {
        auto inner = start<TinyChannel<std::string>>(file_source(inner_paths), ordered, 4, input);
        EXPECT_EQ(drain(inner).size(), inner_paths.size() * 4);
      }
    }
    EXPECT_EQ(outer_items, outer_paths.size() * 20);
  });
}

TEST(StreamProducersConcurrent, ReceiverDroppedOnAnotherThreadEndsTheProducer) {
  for (const bool ordered : {true, false}) {
    SCOPED_TRACE(ordered ? "ordered" : "unordered");
    FakeInput input =
        fake({{"a", {"gen:1000000:a"}}, {"b", {"gen:1000000:b"}}, {"c", {"gen:1000000:c"}}});
    std::weak_ptr<int> alive = input.alive;
    auto stats = input.stats;
    auto rx = start<Trees>(file_source({"a", "b", "c"}), ordered, 2, input);
    input = FakeInput();
    ASSERT_TRUE(rx.recv().has_value());
    std::thread([rx = std::move(rx)]() mutable { auto dropped = std::move(rx); }).join();
    EXPECT_TRUE(eventually([&] { return alive.expired(); }));
    EXPECT_EQ(stats->open_now.load(), 0);
  }
}

TEST(StreamProducersConcurrent, InternalFailureIsTheLastItemNeverASilentEnd) {
  // An allocation failure is reported as such; any other keeps its text.
  const std::string failure = "memory:stream failed: out of memory";
  const std::map<std::string, Tokens> files = {
      {"ok", {"k1", "k2"}},
      {"fails", {"f1", "throw", "f2"}},
      {"breaks", {"b1", "break", "b2"}},
      {"after", {"a1"}},
  };
  struct Case {
    const char* name;
    TreeSource source;
    bool ordered;
    size_t chunk_size;
    std::vector<std::string> expected;  // before the failure item
    std::string last = "memory:stream failed: out of memory";
  };
  const Case cases[] = {
      {"text", text_source("t1 throw t2"), true, 2, {"t1"}},
      {"text, another failure",
       text_source("t1 break t2"),
       true,
       2,
       {"t1"},
       "failure:stream failed: broken"},
      {"ordered, another failure read ahead",
       file_source({"ok", "breaks", "after"}),
       true,
       2,
       {"k1", "k2", "b1"},
       "failure:stream failed: broken"},
      {"ordered, head file", file_source({"fails", "ok"}), true, 2, {"f1"}},
      {"ordered, file read ahead",
       file_source({"ok", "fails", "after"}),
       true,
       2,
       {"k1", "k2", "f1"}},
      {"ordered, last file in the producer",
       file_source({"ok", "after", "fails"}),
       true,
       1,
       {"k1", "k2", "a1", "f1"}},
      {"unordered, one file", file_source({"fails"}), false, 2, {"f1"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto rx = start<Trees>(c.source, c.ordered, c.chunk_size, fake(files));
    std::vector<std::string> expected = c.expected;
    expected.push_back(c.last);
    EXPECT_EQ(drain(rx), expected);
    auto batch_rx = start<Batches>(c.source, c.ordered, c.chunk_size, fake(files));
    EXPECT_EQ(flatten(drain(batch_rx)), expected);
  }

  // Unordered over the pool: whatever was sent first, the failure comes last.
  auto rx = start<Trees>(file_source({"ok", "fails", "after", "ok"}), false, 2, fake(files));
  std::vector<std::string> items = drain(rx);
  ASSERT_FALSE(items.empty());
  EXPECT_EQ(items.back(), failure);
  EXPECT_EQ(std::count(items.begin(), items.end(), failure), 1);
  EXPECT_EQ(with_prefix(items, "f"), (std::vector<std::string>{"f1"}));
}

// Memory so short that not even the failure item can be made once the
// stream has started: the stream still ends with it, never as if complete.
TEST(StreamProducersConcurrent, FailureIsReportedWhenItsItemCannotBeMade) {
  const std::map<std::string, Tokens> files = {
      {"ok", {"k1", "k2"}},
      {"fails", {"f1", "throw"}},
      {"breaks", {"b1", "break"}},
  };
  struct Case {
    const char* name;
    TreeSource source;
    bool ordered;
    std::vector<std::string> expected;  // before the failure item
  };
  const Case cases[] = {
      {"text, allocation failure", text_source("t1 throw t2"), true, {"t1"}},
      {"text, another failure", text_source("t1 break t2"), true, {"t1"}},
      {"ordered files", file_source({"ok", "breaks", "ok"}), true, {"k1", "k2", "b1"}},
      {"unordered, one file", file_source({"breaks"}), false, {"b1"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> expected = c.expected;
    expected.push_back("memory:stream failed: out of memory");
    FakeInput input = fake(files);
    input.stats->no_memory_once_reading = true;
    auto rx = start<Trees>(c.source, c.ordered, 2, input);
    EXPECT_EQ(drain(rx), expected);
    FakeInput batch_input = fake(files);
    batch_input.stats->no_memory_once_reading = true;
    auto batch_rx = start<Batches>(c.source, c.ordered, 2, batch_input);
    EXPECT_EQ(flatten(drain(batch_rx)), expected);
  }
}

// A framing of batches whose channel holds one message.
template <class T>
struct OneBatchChannel : BatchesOf500<T> {
  static size_t channel_capacity(bool) { return 1; }
};

TEST(StreamProducersConcurrent, UnorderedFailureStopsEveryLaneFromStartingAnotherFile) {
  const unsigned threads = worker_pool().threads;
  if (threads < 2) GTEST_SKIP() << "needs two pool threads, one lane beside the failing one";
  // One lane fails after filling the channel and parks with the batch it had
  // begun; every other lane holds a file until the failure has happened.
  std::map<std::string, Tokens> files = {{"fails", {"*500:f", "g", "throw"}}};
  std::vector<std::string> paths = {"fails"};
  for (unsigned i = 1; i < threads; ++i) {
    paths.push_back("held" + std::to_string(i));
    files[paths.back()] = {"hold"};
  }
  for (int i = 0; i < 2 * static_cast<int>(threads); ++i) {
    paths.push_back("later" + std::to_string(i));
    files[paths.back()] = {"l"};
  }
  FakeInput input = fake(files);
  auto stats = input.stats;
  auto rx = start<OneBatchChannel<std::string>>(file_source(paths), false, 4, input);
  // The failing lane closes its file once it has recorded the failure; the
  // held files are still open then.
  const bool failed = eventually([&] { return stats->closes.load() >= 1; });
  stats->open_gate();
  ASSERT_TRUE(failed);
  // The held files end while the failing lane is still parked.
  ASSERT_TRUE(eventually([&] { return stats->closes.load() == stats->opens.load(); }));

  std::vector<std::string> expected;
  for (int i = 0; i < 500; ++i)
    expected.push_back("f" + std::to_string(i));
  expected.push_back("g");
  expected.push_back("memory:stream failed: out of memory");
  EXPECT_EQ(flatten(drain(rx)), expected);
  std::lock_guard lock(stats->mutex);
  for (const std::string& path : stats->opened)
    EXPECT_FALSE(path.starts_with("later")) << path << " was opened after the failure";
}

// Where no pool thread can be started, a stream still gives every item in
// both modes: its pool jobs run on the producer thread, also those that its
// consumer wakes by taking items (the consumer may hold a lock of its own,
// Python's, and must stay free to look up from its wait).
TEST(StreamProducers, WithoutPoolThreadsJobsRunOnTheProducerThread) {
  std::map<std::string, Tokens> files;
  std::vector<std::string> paths;
  std::vector<std::string> expected;
  for (int i = 0; i < 12; ++i) {
    paths.push_back("f" + std::to_string(i));
    files[paths.back()] = {"gen:30:" + paths.back() + "-"};
    for (int k = 0; k < 30; ++k)
      expected.push_back(paths.back() + "-" + std::to_string(k));
  }
  worker_pool();
  expect_child_succeeds([&] {
    worker_pool_detail::refuse_threads = true;
    for (const bool ordered : {true, false}) {
      FakeInput input = fake(files);
      auto rx = start<TinyChannel<std::string>>(file_source(paths), ordered, 4, input);
      std::vector<std::string> items = drain(rx);
      if (!ordered) std::sort(items.begin(), items.end());
      std::set<std::thread::id> readers;
      for (const auto& [item, thread] : input.stats->reader_thread)
        readers.insert(thread);
      std::vector<std::string> sorted = expected;
      if (!ordered) std::sort(sorted.begin(), sorted.end());
      if (items != sorted) return 1;
      if (readers.size() != 1 || readers.count(std::this_thread::get_id()) != 0) return 2;
    }
    return worker_pool().running_threads() == 0 ? 0 : 3;
  });
}

// Where no pool thread can be started, dropping an unordered stream of many
// files stops it at once, and the dropping thread runs none of its work.
TEST(StreamProducers, DroppedStreamOfManyFilesWithoutPoolThreads) {
  constexpr int kFiles = 100000;
  std::map<std::string, Tokens> files;
  std::vector<std::string> paths;
  for (int i = 0; i < kFiles; ++i) {
    paths.push_back("f" + std::to_string(i));
    files[paths.back()] = {"gen:10:x"};
  }
  FakeInput input = fake(files);
  worker_pool();  // started, so that the child's pool starts from no thread
  expect_child_succeeds([&] {
    worker_pool_detail::refuse_threads = true;
    std::weak_ptr<int> alive = input.alive;
    auto stats = input.stats;
    {
      auto rx = start<TinyChannel<std::string>>(file_source(paths), false, 4, input);
      input = FakeInput();
      for (int i = 0; i < 25; ++i) {
        if (!rx.recv()) return 2;
      }
    }
    if (!eventually([&] { return alive.expired(); })) return 3;
    // The 25 items taken, the 3 queued or in hand and one unsent per lane
    // fill at most 3 whole files of 10, besides the one each lane was on.
    if (stats->opens.load() > 3 + static_cast<int>(worker_pool().threads)) return 4;
    if (stats->open_now.load() != 0) return 5;
    std::lock_guard lock(stats->mutex);
    for (const auto& [item, thread] : stats->reader_thread) {
      if (thread == std::this_thread::get_id()) return 6;
    }
    return 0;
  });
}

TEST(StreamProducers, FailureToStartTheProducerIsReported) {
  // In a fresh child process (no thread stacks cached from earlier tests)
  // whose address space cannot take another thread stack.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        struct rlimit limit;
        getrlimit(RLIMIT_AS, &limit);
        std::FILE* statm = std::fopen("/proc/self/statm", "r");
        unsigned long pages = 0;
        if (!statm || std::fscanf(statm, "%lu", &pages) != 1) std::_Exit(2);
        limit.rlim_cur = pages * 4096 + (4 << 20);
        setrlimit(RLIMIT_AS, &limit);
        auto rx = build_parallel_iter_batched<Trees>(text_source("a"), true, 2, fake({}));
        const bool reported = !rx.ok() && rx.error().starts_with("failed to spawn thread: ") &&
                              rx.error().size() > std::string("failed to spawn thread: ").size();
        std::fprintf(stderr, "%s\n", rx.ok() ? "started" : rx.error().c_str());
        std::_Exit(reported ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "failed to spawn thread: ");
}

}  // namespace
}  // namespace quorindale
