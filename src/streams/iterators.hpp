// Treebanks and their three result streams.
//
// A Treebank only describes where sentences come from (TreeSource); it does
// no I/O. Each stream call consumes a treebank, starts exactly one detached
// producer thread (see streams/producers.hpp for who reads what, the order of
// items, parking and shutdown) and returns the receiving end:
//   tree_iter:  every tree; one item per message, through a channel of 5000
//               items; ordered files in flight: 2, or one per pool thread if
//               that is more;
//   filter:     the trees the pattern matches (the matcher's yes/no test);
//   match_iter: every match of the pattern;
// the last two in batches of up to 500 items through a channel of 100 batches,
// ordered files in flight: 4, or one per pool thread if that is more.
//
// Errors travel as items and never end a stream: a file that cannot be opened
// gives one TreebankError::FileOpen at its place, a reader error one
// TreebankError::Parse, and a tree of the match stream whose matches pass the
// bound (kMaxMatchesPerTree matches or kMaxMatchBytesPerTree bytes of them,
// search/searcher.hpp) one TreebankError::Io with code ENOMEM in their place
// ("more than 1000000 matches in one tree"). An internal failure of the
// producer or a pool job gives a final TreebankError::Io before the end, so a
// stream never ends early as if it were complete: code ENOMEM, "stream failed:
// out of memory", for an allocation failure, and code 0, "stream failed:
// <what>", for any other.
//
// Thread rules: a Treebank is a plain value. A TreeStream or MatchStream is
// used by one thread at a time (it may move between threads) and may be
// destroyed on any thread; destroying it disconnects the stream, and its
// producer and pool jobs then stop at once: within one read from a file (one
// window of a text), or one FileSource::kWaitTurn of a wait for a FIFO's or a
// pipe's bytes (two for a gzip file's), or within kStopCheckSteps steps of a
// tree's search (search/searcher.hpp), with every file they had open closed
// and no other opened. Nothing waits for a
// producer, and the thread that destroys a stream runs none of its work.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "query/pattern.hpp"
#include "search/searcher.hpp"
#include "streams/batches.hpp"
#include "streams/channel.hpp"
#include "streams/tree_source.hpp"
#include "text/io_error.hpp"
#include "text/result.hpp"
#include "treebank/conllu.hpp"
#include "treebank/tree.hpp"

namespace quorindale {

// An error item of a stream. It has no display text of its own; the Python
// layer words each case.
struct TreebankError {
  // An error of the stream itself, never of the operating system: a tree's
  // matches past the bound or an allocation failure (code ENOMEM, with the
  // text alone to show), or another internal failure (code 0, a message
  // starting "stream failed: ").
  struct Io {
    IoError error;
  };
  // An error the reader reported: a line error, or an I/O error met while
  // reading a file that was opened (corrupt or truncated gzip data, say).
  struct Parse {
    conllu::ParseError error;
  };
  // A file that could not be opened, or whose first read failed.
  struct FileOpen {
    std::string path;  // exactly as listed
    IoError source;
  };
  using Value = std::variant<Io, Parse, FileOpen>;

  TreebankError(Io io) : value(std::make_unique<const Value>(std::move(io))) {}
  TreebankError(Parse parse) : value(std::make_unique<const Value>(std::move(parse))) {}
  TreebankError(FileOpen open) : value(std::make_unique<const Value>(std::move(open))) {}
  TreebankError(const TreebankError& other) : value(std::make_unique<const Value>(*other.value)) {}
  TreebankError(TreebankError&&) noexcept = default;
  TreebankError& operator=(TreebankError other) noexcept {
    value = std::move(other.value);
    return *this;
  }

  // Boxed: errors are rare, and this keeps an item of a stream, which its
  // channels queue by the thousand, as small as a tree or a match. Null only
  // in an error moved from.
  std::unique_ptr<const Value> value;
};

using TreeItem = std::variant<SharedTree, TreebankError>;
using MatchItem = std::variant<Match, TreebankError>;

// The receiving end of a tree or filter stream.
class TreeStream {
 public:
  // The next item, waiting while none is queued and the producer is still
  // running; none at the end, and again at every later call.
  std::optional<TreeItem> next();
  // The next item if one is at hand, without waiting; when there is none,
  // ended() tells whether the stream has ended or wait() is worth calling.
  std::optional<TreeItem> try_next();
  bool ended() const;
  // Waits until try_next has an item or the end to report.
  void wait();
  // As wait, for at most `timeout`: false when the time ran out first.
  [[nodiscard]] bool wait_for(std::chrono::steady_clock::duration timeout);

 private:
  friend struct Treebank;
  explicit TreeStream(Receiver<TreeItem> items) : items_(std::move(items)) {}
  explicit TreeStream(BatchReceiver<TreeItem> items) : items_(std::move(items)) {}

  std::variant<Receiver<TreeItem>, BatchReceiver<TreeItem>> items_;
};

// The receiving end of a match stream, or a finished list of matches.
class MatchStream {
 public:
  // The next item, as TreeStream::next.
  std::optional<MatchItem> next() { return items_.next(); }
  // As TreeStream::try_next, ended, wait and wait_for.
  std::optional<MatchItem> try_next() { return items_.try_next(); }
  bool ended() const { return items_.ended(); }
  void wait() { items_.wait(); }
  [[nodiscard]] bool wait_for(std::chrono::steady_clock::duration timeout) {
    return items_.wait_for(timeout);
  }

  // A stream that hands out `matches` in order and then ends, never waiting.
  static MatchStream from_matches(std::vector<Match> matches);

 private:
  friend struct Treebank;
  explicit MatchStream(BatchReceiver<MatchItem> items) : items_(std::move(items)) {}

  BatchReceiver<MatchItem> items_;
};

struct Treebank {
  TreeSource source;

  // A treebank over a copy of `text`, made once: its clones and their
  // streams share it. Does not parse. Throws std::bad_alloc when memory is
  // short.
  static Treebank from_string(std::string_view text);
  // A treebank over the one file `path`. Does no I/O: a path that does not
  // exist shows only as the stream's FileOpen item.
  static Treebank from_path(std::string_view path);
  // A copy that shares the text; every stream consumes a treebank, so
  // callers keep their own.
  Treebank clone() const { return Treebank{source}; }

  // The streams. The only failure is that the producer thread cannot be
  // started: "failed to spawn thread: <reason>"; no stream exists then.
  Result<TreeStream, std::string> tree_iter(bool ordered) &&;
  Result<TreeStream, std::string> filter(Pattern pattern, bool ordered) &&;
  Result<MatchStream, std::string> match_iter(Pattern pattern, bool ordered) &&;
};

}  // namespace quorindale
