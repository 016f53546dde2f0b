// The CoNLL-U input of the treebank streams: how their producers open and
// read a file or a text (a StreamInput, see streams/producers.hpp), with the
// per-tree step of each stream. Kept apart from the streams themselves so
// that the producers can be driven with the real reader and matcher under
// other channel bounds (fuzz/streams_fuzz.cpp).
//
// Thread safety: a ConlluInput and its step are shared read-only by every
// thread of a stream; each reader belongs to one thread at a time.
#pragma once

#include <errno.h>

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "query/pattern.hpp"
#include "search/searcher.hpp"
#include "streams/iterators.hpp"
#include "streams/producers.hpp"
#include "text/io_error.hpp"
#include "text/result.hpp"
#include "treebank/conllu.hpp"
#include "treebank/shared_text.hpp"
#include "treebank/tree.hpp"

namespace quorindale {

// The error item that stands for memory the stream would not or could not
// take.
inline TreebankError memory_error(std::string message) {
  return TreebankError{TreebankError::Io{IoError{ENOMEM, std::move(message)}}};
}

// The per-tree steps: what one tree contributes to each stream. Each is
// shared read-only by every thread of a stream. `stop` is set once the
// consumer has gone: a search then ends early, and what it found is not
// wanted.
struct EveryTree {
  using Item = TreeItem;
  void operator()(Tree tree, std::vector<Item>& items, const std::atomic<bool>& /*stop*/) const {
    items.emplace_back(share_tree(std::move(tree)));
  }
};

struct MatchingTrees {
  using Item = TreeItem;
  Pattern pattern;
  void operator()(Tree tree, std::vector<Item>& items, const std::atomic<bool>& stop) const {
    Result<bool, SearchError> matches = tree_matches(tree, pattern, {SIZE_MAX, SIZE_MAX, &stop});
    if (matches.ok() && matches.value()) items.emplace_back(share_tree(std::move(tree)));
  }
};

// A tree whose matches pass the bound gives one out-of-memory item in their
// place, and the stream goes on with the next tree.
struct EveryMatch {
  using Item = MatchItem;
  Pattern pattern;
  void operator()(Tree tree, std::vector<Item>& items, const std::atomic<bool>& stop) const {
    Result<std::vector<Match>, SearchError> matches =
        search_tree(std::move(tree), pattern, {kMaxMatchesPerTree, kMaxMatchBytesPerTree, &stop});
    if (!matches.ok()) {
      if (matches.error().kind == SearchError::Kind::Stopped) return;
      items.emplace_back(memory_error(to_string(matches.error())));
      return;
    }
    for (Match& match : matches.value())
      items.emplace_back(std::move(match));
  }
};

// CoNLL-U input read with conllu::TreeIterator, each tree passed through `Step`.
template <class Step>
struct ConlluInput {
  using Item = typename Step::Item;
  using Reader = conllu::TreeIterator;

  Step step;

  Result<Reader, Item> open_file(const std::string& path, const std::atomic<bool>& stop) const {
    Result<Reader, IoError> reader = conllu::TreeIterator::from_file(path, &stop);
    if (!reader.ok()) {
      return unexpected(
          Item(TreebankError{TreebankError::FileOpen{path, std::move(reader).error()}}));
    }
    return std::move(reader).value();
  }

  Reader open_text(const SharedText& text, const std::atomic<bool>& stop) const {
    return conllu::TreeIterator::from_text(text, &stop);
  }

  InputRead read(Reader& reader, std::vector<Item>& items, const std::atomic<bool>& stop,
                 bool may_wait) const {
    std::optional<Result<Tree, conllu::ParseError>> result =
        may_wait ? reader.next() : reader.next_at_hand();
    if (!result) return reader.later() ? InputRead::kLater : InputRead::kEnd;
    if (result->ok()) {
      step(std::move(*result).value(), items, stop);
    } else {
      items.emplace_back(TreebankError{TreebankError::Parse{std::move(*result).error()}});
    }
    return InputRead::kResult;
  }

  Item failure_item(std::string message, bool out_of_memory) const {
    if (out_of_memory) return memory_error(std::move(message));
    return TreebankError{TreebankError::Io{IoError::own(std::move(message))}};
  }
};

}  // namespace quorindale
