// Runs the treebank streams over a fuzzed CoNLL-U text and a fuzzed query and
// compares them with the reader and the matcher run on this thread. The
// producers run with the real input and per-tree steps (conllu_input.hpp) but,
// unless the header asks for Treebank's own streams, with every channel, batch
// and read-ahead bounded to 1 to 3 messages, so that sends find their channel
// full and pool jobs park with inputs of a few sentences.
// - The tree, filter or match stream (one of them per input), ordered, gives
//   exactly the reference items in order; unordered, an interleaving of the
//   inputs' items that keeps each input's items in its order.
// - The same stream dropped after a fuzzed number of items ends: its producer
//   and every pool job let go of the input. One that never does is a timeout.
// The text is a text source, or is cut into 1 to 4 in-memory files, gzip
// compressed or not, the last one possibly cut short, with possibly a path
// that cannot be opened among them.
//
// Input: kHeader bytes (see read_setup), the query, a NUL byte, the text.
// Without a NUL byte, or with a query that does not compile, the tree stream
// runs. Work is bounded as in search_fuzz: kMaxWork per tree, and at most
// kMaxItems items per stream.
#include <sys/mman.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <future>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "dump.hpp"
#include "query/compiler.hpp"
#include "reference_search.hpp"
#include "streams/conllu_input.hpp"
#include "streams/producers.hpp"

namespace {

using namespace quorindale;

constexpr size_t kHeader = 6;
constexpr uint64_t kMaxWork = uint64_t{1} << 12;
constexpr size_t kMaxItems = 2000;

void require(bool condition) {
  if (!condition) __builtin_trap();
}

struct Setup {
  bool as_users_do;   // the complete runs go through Treebank's own streams
  size_t bound;       // else 1 to 3: every channel, batch and read-ahead bound
  bool gzip;          // the files are gzip-compressed
  bool cut;           // the last file loses its last few bytes
  size_t files;       // 0: a text source; else the text cut into that many files
  bool missing;       // a path that cannot be opened stands among the files
  size_t chunk;       // ordered files in flight, at least
  uint8_t splits[3];  // where the text is cut, in 256ths of its size
  size_t kind;        // the stream: 0 trees, 1 filter, 2 matches
  bool drop_ordered;  // the stream dropped early is the ordered one
  size_t drop_after;  // items taken before the drop
};

Setup read_setup(const uint8_t* header) {
  Setup s;
  s.as_users_do = (header[0] & 3) == 0;
  s.bound = s.as_users_do ? 1 : header[0] & 3;
  s.gzip = (header[0] >> 2) & 1;
  s.cut = (header[0] >> 3) & 1;
  s.files = ((header[0] >> 4) & 7) % 5;
  s.missing = (header[0] >> 7) & 1;
  s.chunk = 1 + (header[1] & 3);
  std::copy(header + 2, header + 5, s.splits);
  s.kind = (header[1] >> 2 & 3) % 3;
  s.drop_ordered = (header[1] >> 4) & 1;
  s.drop_after = header[5];
  return s;
}

// An in-memory file, reachable by path while it lives.
class MemoryFile {
 public:
  explicit MemoryFile(std::string_view bytes) : fd_(memfd_create("streams_fuzz", 0)) {
    require(fd_ >= 0);
    require(write(fd_, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size()));
  }
  MemoryFile(const MemoryFile&) = delete;
  MemoryFile& operator=(const MemoryFile&) = delete;
  ~MemoryFile() { close(fd_); }
  std::string path() const { return "/proc/self/fd/" + std::to_string(fd_); }

 private:
  int fd_;
};

std::string gzip(std::string_view text) {
  z_stream z{};
  require(deflateInit2(&z, 1, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) == Z_OK);
  std::string out(deflateBound(&z, text.size()), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  z.avail_in = static_cast<uInt>(text.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  require(deflate(&z, Z_FINISH) == Z_STREAM_END);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

// The treebank's inputs: the source the streams read, and the files behind it.
struct Inputs {
  TreeSource source;
  std::vector<std::unique_ptr<MemoryFile>> files;
};

Inputs make_inputs(const Setup& s, std::string_view text) {
  Inputs inputs;
  if (s.files == 0) {
    inputs.source = TreeSource{TreeSource::Kind::String, SharedText::copy_of(text), {}};
    return inputs;
  }
  std::vector<size_t> cuts{0, text.size()};
  for (size_t i = 0; i + 1 < s.files; ++i)
    cuts.push_back(text.size() * s.splits[i] / 256);
  std::sort(cuts.begin(), cuts.end());
  inputs.source.kind = TreeSource::Kind::Files;
  for (size_t i = 0; i + 1 < cuts.size(); ++i) {
    std::string bytes(text.substr(cuts[i], cuts[i + 1] - cuts[i]));
    if (s.gzip) bytes = gzip(bytes);
    if (s.cut && i + 2 == cuts.size())
      bytes.resize(bytes.size() - std::min<size_t>(bytes.size(), 1 + s.splits[0] % 16));
    inputs.files.push_back(std::make_unique<MemoryFile>(bytes));
    inputs.source.paths.push_back(inputs.files.back()->path());
  }
  if (s.missing) {
    const size_t at = s.splits[1] % (inputs.source.paths.size() + 1);
    inputs.source.paths.insert(inputs.source.paths.begin() + at, "/dev/null/missing");
  }
  return inputs;
}

// What each input gives the stream of `kind` (0 trees, 1 filter, 2 matches),
// read on this thread: by input, the items' dumps. None when the input is
// beyond the work bounds.
using Expected = std::vector<std::vector<std::string>>;

std::optional<Expected> expected_items(const TreeSource& source, const Pattern* pattern,
                                       size_t kind) {
  Expected expected;
  size_t items = 0;
  const auto add = [&](std::string item) {
    expected.back().push_back(std::move(item));
    return ++items <= kMaxItems;
  };
  const size_t inputs = source.kind == TreeSource::Kind::String ? 1 : source.paths.size();
  for (size_t i = 0; i < inputs; ++i) {
    expected.emplace_back();
    auto reader =
        source.kind == TreeSource::Kind::String
            ? Result<conllu::TreeIterator, IoError>(conllu::TreeIterator::from_text(source.text))
            : conllu::TreeIterator::from_file(source.paths[i]);
    if (!reader.ok()) {
      add(fuzz::dump(TreebankError{TreebankError::FileOpen{source.paths[i], reader.error()}}));
      continue;
    }
    while (auto result = reader->next()) {
      if (!result->ok()) {
        if (!add(fuzz::dump(result->error()))) return std::nullopt;
        continue;
      }
      const Tree& tree = result->value();
      if (kind == 0) {
        if (!add(fuzz::dump(tree))) return std::nullopt;
        continue;
      }
      if (fuzz::reference_work(fuzz::make_reference(tree, *pattern)) > kMaxWork) {
        return std::nullopt;
      }
      if (kind == 1) {
        if (tree_matches(tree, *pattern) && !add(fuzz::dump(tree))) return std::nullopt;
        continue;
      }
      for (const Match& match : search_tree(tree.clone(), *pattern)) {
        if (!add(fuzz::dump(match))) return std::nullopt;
      }
    }
  }
  return expected;
}

// Whether `merged` interleaves `parts`, keeping each part's items in order.
// Depth-first over which part each item came from; `dead` holds the positions
// from which no interleaving completes, so each is tried once.
bool interleaves(const std::vector<std::string>& merged,
                 const std::vector<std::vector<std::string>>& parts) {
  size_t total = 0;
  for (const auto& part : parts)
    total += part.size();
  if (total != merged.size()) return false;
  std::vector<size_t> at(parts.size(), 0);
  std::set<std::vector<size_t>> dead;
  std::vector<size_t> chosen;  // by item of `merged`: the part it was taken from
  size_t next_part = 0;
  while (chosen.size() < merged.size()) {
    const std::string& item = merged[chosen.size()];
    size_t k = next_part;
    if (k == 0 && dead.count(at) != 0) k = parts.size();
    while (k < parts.size() && (at[k] == parts[k].size() || parts[k][at[k]] != item))
      ++k;
    if (k < parts.size()) {
      ++at[k];
      chosen.push_back(k);
      next_part = 0;
      continue;
    }
    dead.insert(at);
    if (chosen.empty()) return false;
    --at[chosen.back()];
    next_part = chosen.back() + 1;
    chosen.pop_back();
  }
  return true;
}

}  // namespace

// What the stream's producer and pool threads run of this file. Apart from
// the rest so that the ThreadSanitizer build can leave it out of libFuzzer's
// coverage counters (see fuzz/tsan_coverage.allowlist).
namespace on_stream_threads {

using quorindale::BatchAccumulator;
using quorindale::BatchesOf500;
using quorindale::ConlluInput;
using quorindale::OneItemPerMessage;

// The stream's input, with a token whose release, once the producer and
// every pool job have let go of the input, fulfils `released`.
template <class Step>
struct WatchedInput : ConlluInput<Step> {
  std::shared_ptr<const bool> alive;
};

// The production framings with every bound cut to kBound messages.
template <class T, size_t kBound>
struct TightItems : OneItemPerMessage<T> {
  static constexpr size_t kReadAheadBatch = kBound;
  static constexpr size_t kReadAheadBatches = kBound;
  static size_t channel_capacity(bool) { return kBound; }
};

template <class T, size_t kBound>
struct TightBatches : BatchesOf500<T> {
  static constexpr size_t kReadAheadBatch = kBound;
  static constexpr size_t kReadAheadBatches = kBound;
  static size_t channel_capacity(bool) { return kBound; }
  static BatchAccumulator<T> packer() { return BatchAccumulator<T>(kBound); }
};

}  // namespace on_stream_threads

namespace {

using on_stream_threads::TightBatches;
using on_stream_threads::TightItems;
using on_stream_threads::WatchedInput;

template <class T>
std::optional<T> take(Receiver<T>& items) {
  return items.recv();
}
template <class T>
std::optional<T> take(BatchReceiver<T>& items) {
  return items.next();
}

// Runs one stream: every item's dump when `limit` is none, else the first
// `*limit` items before the stream is dropped; returns once the producer and
// its pool jobs have let go of the input.
template <class F, class Step>
std::vector<std::string> run_stream(const Inputs& inputs, bool ordered, size_t chunk, Step step,
                                    std::optional<size_t> limit) {
  std::promise<void> released;
  std::future<void> ended = released.get_future();
  WatchedInput<Step> input;
  input.step = std::move(step);
  input.alive = std::shared_ptr<const bool>(new bool(true), [&released](const bool* token) {
    delete token;
    released.set_value();
  });
  auto started = build_parallel_iter_batched<F>(inputs.source, ordered, chunk, std::move(input));
  require(started.ok());
  std::vector<std::string> items;
  {
    auto stream = [&] {
      if constexpr (std::is_same_v<typename F::Message, typename F::Item>) {
        return std::move(started).value();
      } else {
        return BatchReceiver<typename F::Item>(std::move(started).value());
      }
    }();
    while (!limit || items.size() < *limit) {
      std::optional<typename F::Item> item = take(stream);
      if (!item) {
        require(!take(stream));
        break;
      }
      items.push_back(fuzz::dump(*item));
    }
  }
  ended.wait();
  return items;
}

// Every item of one of Treebank's own streams, run as users run them.
std::vector<std::string> run_treebank(const TreeSource& source, size_t kind, const Pattern* pattern,
                                      bool ordered) {
  std::vector<std::string> items;
  const auto drain = [&](auto started) {
    require(started.ok());
    auto& stream = started.value();
    while (auto item = stream.next())
      items.push_back(fuzz::dump(*item));
    require(!stream.next());
  };
  Treebank treebank{source};
  switch (kind) {
    case 0:
      drain(std::move(treebank).tree_iter(ordered));
      break;
    case 1:
      drain(std::move(treebank).filter(*pattern, ordered));
      break;
    default:
      drain(std::move(treebank).match_iter(*pattern, ordered));
      break;
  }
  return items;
}

template <size_t kBound>
void check_streams(const Setup& s, const Inputs& inputs, const Pattern* pattern,
                   const Expected& expected) {
  using Trees = TightItems<TreeItem, kBound>;
  using Filtered = TightBatches<TreeItem, kBound>;
  using Matches = TightBatches<MatchItem, kBound>;
  const bool text = inputs.source.kind == TreeSource::Kind::String;
  const auto run = [&](bool ordered, std::optional<size_t> limit) {
    if (s.as_users_do && !limit) return run_treebank(inputs.source, s.kind, pattern, ordered);
    switch (s.kind) {
      case 0:
        return run_stream<Trees>(inputs, ordered, s.chunk, EveryTree{}, limit);
      case 1:
        return run_stream<Filtered>(inputs, ordered, s.chunk, MatchingTrees{*pattern}, limit);
      default:
        return run_stream<Matches>(inputs, ordered, s.chunk, EveryMatch{*pattern}, limit);
    }
  };
  std::vector<std::string> in_order;
  for (const auto& per_input : expected)
    in_order.insert(in_order.end(), per_input.begin(), per_input.end());
  require(run(true, std::nullopt) == in_order);
  const std::vector<std::string> unordered = run(false, std::nullopt);
  require(text ? unordered == in_order : interleaves(unordered, expected));
  require(run(s.drop_ordered, s.drop_after).size() <= s.drop_after);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < kHeader) return 0;
  Setup setup = read_setup(data);
  const std::string_view rest(reinterpret_cast<const char*>(data) + kHeader, size - kHeader);
  const size_t separator = rest.find('\0');
  std::optional<Pattern> pattern;
  std::string_view text = rest;
  if (separator != std::string_view::npos) {
    auto compiled = query::compile_query(rest.substr(0, separator));
    if (compiled.ok()) pattern = std::move(compiled).value();
    text = rest.substr(separator + 1);
  }
  const Inputs inputs = make_inputs(setup, text);
  const Pattern* query = pattern ? &*pattern : nullptr;
  if (query == nullptr) setup.kind = 0;
  const std::optional<Expected> expected = expected_items(inputs.source, query, setup.kind);
  if (!expected) return 0;
  switch (setup.bound) {
    case 1:
      check_streams<1>(setup, inputs, query, *expected);
      break;
    case 2:
      check_streams<2>(setup, inputs, query, *expected);
      break;
    default:
      check_streams<3>(setup, inputs, query, *expected);
      break;
  }
  return 0;
}
