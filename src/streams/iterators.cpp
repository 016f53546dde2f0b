/*
 * Implements the stream receivers and the Treebank calls that start them. TreeStream holds either
 * a Receiver, one tree per message for tree_iter, or a BatchReceiver for filter, and dispatches
 * each call with std::visit. Each stream call moves the treebank's source into
 * build_parallel_iter_batched, together with a framing, an ordered read-ahead count and a
 * ConlluInput carrying the per-tree step, and then wraps the receiver it returns. A refused thread
 * becomes the error string, while std::bad_alloc propagates.
 */
#include "streams/iterators.hpp"

#include <memory>
#include <utility>

#include "streams/conllu_input.hpp"
#include "streams/producers.hpp"

namespace quorindale {
namespace {

// The least number of ordered files in flight (the pool's size may make it
// more): the tree stream's items are whole trees that the consumer takes one
// by one, so it reads ahead less.
constexpr size_t kTreeChunk = 2;
// Used by filter and match. process_files_ordered_batched takes the pool's thread count instead
// when that is larger: with 8 threads, 8 files are in flight.
constexpr size_t kBatchedChunk = 4;

// A channel of trees and a receiver of batches of trees, seen alike.
std::optional<TreeItem> next_of(Receiver<TreeItem>& items) {
  // Same-named overloads let the generic visit lambdas below call one function for either
  // receiver, which name these operations differently.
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
  // ended, wait and wait_for have the same names on both receivers, so these lambdas call them
  // directly.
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
  // The vector was reserved to matches.size(), so emplacing never reallocates.
  for (Match& match : matches)
    items.emplace_back(std::move(match));
  // The receiver is already finished: no producer thread exists, and the stream ends after the
  // last match.
  return MatchStream(BatchReceiver<MatchItem>::finished(std::move(items)));
}

Treebank Treebank::from_string(std::string_view text) {
  // The text is copied once into SharedText, and clone() copies only the handle to it. The path
  // list stays empty.
  return Treebank{TreeSource{TreeSource::Kind::String, SharedText::copy_of(text), {}}};
}

Treebank Treebank::from_path(std::string_view path) {
  return Treebank{TreeSource{TreeSource::Kind::Files, {}, {std::string(path)}}};
}

Result<TreeStream, std::string> Treebank::tree_iter(bool ordered) && {
  // Moving the source leaves this rvalue treebank consumed, so callers use clone() to keep one.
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
  // The BatchReceiver unpacks batches of up to 500, so consumers still see one item at a time.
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
