#include "streams/iterators.hpp"

#include <errno.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <utility>

#include "streams/producers.hpp"

namespace quorindale {
namespace {

// The least number of ordered files in flight (the pool's size may make it
// more): the tree stream's items are whole trees that the consumer takes one
// by one, so it reads ahead less.
constexpr size_t kTreeChunk = 2;
constexpr size_t kBatchedChunk = 4;

// The error item that stands for memory the stream would not or could not
// take.
TreebankError memory_error(std::string message) {
  return TreebankError{TreebankError::Io{IoError{ENOMEM, std::move(message)}}};
}

// The per-tree steps. Each is shared read-only by every thread of a stream.
// `stop` is set once the consumer has gone: a search then ends early, and
// what it found is not wanted.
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

  Result<Reader, Item> open_file(const std::string& path) const {
    Result<Reader, IoError> reader = conllu::TreeIterator::from_file(path);
    if (!reader.ok()) {
      return unexpected(
          Item(TreebankError{TreebankError::FileOpen{path, std::move(reader).error()}}));
    }
    return std::move(reader).value();
  }

  Reader open_text(std::string_view text) const { return conllu::TreeIterator::from_string(text); }

  bool read(Reader& reader, std::vector<Item>& items, const std::atomic<bool>& stop) const {
    std::optional<Result<Tree, conllu::ParseError>> result = reader.next();
    if (!result) return false;
    if (result->ok()) {
      step(std::move(*result).value(), items, stop);
    } else {
      items.emplace_back(TreebankError{TreebankError::Parse{std::move(*result).error()}});
    }
    return true;
  }

  Item failure_item(std::string message, bool out_of_memory) const {
    if (out_of_memory) return memory_error(std::move(message));
    return TreebankError{TreebankError::Io{IoError::own(std::move(message))}};
  }
};

// A channel of trees and a receiver of batches of trees, seen alike.
std::optional<TreeItem> next_of(Receiver<TreeItem>& items) {
  return items.recv();
}
std::optional<TreeItem> next_of(BatchReceiver<TreeItem>& items) {
  return items.next();
}
std::optional<TreeItem> try_next_of(Receiver<TreeItem>& items) {
  return items.try_recv();
}
std::optional<TreeItem> try_next_of(BatchReceiver<TreeItem>& items) {
  return items.try_next();
}

}  // namespace

std::optional<TreeItem> TreeStream::next() {
  return std::visit([](auto& items) { return next_of(items); }, items_);
}

std::optional<TreeItem> TreeStream::try_next() {
  return std::visit([](auto& items) { return try_next_of(items); }, items_);
}

bool TreeStream::ended() const {
  return std::visit([](const auto& items) { return items.ended(); }, items_);
}

void TreeStream::wait() {
  std::visit([](auto& items) { items.wait(); }, items_);
}

bool TreeStream::wait_for(std::chrono::steady_clock::duration timeout) {
  return std::visit([timeout](auto& items) { return items.wait_for(timeout); }, items_);
}

MatchStream MatchStream::from_matches(std::vector<Match> matches) {
  std::vector<MatchItem> items;
  items.reserve(matches.size());
  for (Match& match : matches)
    items.emplace_back(std::move(match));
  return MatchStream(BatchReceiver<MatchItem>::finished(std::move(items)));
}

Treebank Treebank::from_string(std::string_view text) {
  return Treebank{TreeSource{TreeSource::Kind::String, std::string(text), {}}};
}

Treebank Treebank::from_path(std::string_view path) {
  return Treebank{TreeSource{TreeSource::Kind::Files, {}, {std::string(path)}}};
}

Result<TreeStream, std::string> Treebank::tree_iter(bool ordered) && {
  auto items = build_parallel_iter_batched<OneItemPerMessage<TreeItem>>(
      std::move(source), ordered, kTreeChunk, ConlluInput<EveryTree>{});
  if (!items.ok()) return unexpected(std::move(items).error());
  return TreeStream(std::move(items).value());
}

Result<TreeStream, std::string> Treebank::filter(Pattern pattern, bool ordered) && {
  auto batches = build_parallel_iter_batched<BatchesOf500<TreeItem>>(
      std::move(source), ordered, kBatchedChunk,
      ConlluInput<MatchingTrees>{MatchingTrees{std::move(pattern)}});
  if (!batches.ok()) return unexpected(std::move(batches).error());
  return TreeStream(BatchReceiver<TreeItem>(std::move(batches).value()));
}

Result<MatchStream, std::string> Treebank::match_iter(Pattern pattern, bool ordered) && {
  auto batches = build_parallel_iter_batched<BatchesOf500<MatchItem>>(
      std::move(source), ordered, kBatchedChunk,
      ConlluInput<EveryMatch>{EveryMatch{std::move(pattern)}});
  if (!batches.ok()) return unexpected(std::move(batches).error());
  return MatchStream(BatchReceiver<MatchItem>(std::move(batches).value()));
}

}  // namespace quorindale
