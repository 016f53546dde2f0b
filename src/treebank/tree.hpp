// The tree and word model: one sentence of a treebank and its token lines.
//
// A word is identified by its position, its 0-based index in Tree::words.
// Heads, children, root_id, match bindings and indexing from Python use
// positions.
//
// Storage is flat per sentence: a Word holds ranges into its tree's `pairs`
// (FEATS and MISC) and `child_ids` arrays instead of lists of its own, so that
// building a word costs no heap allocation. A Word therefore means something
// only together with its tree.
//
// A sentence is built in a TreeBuilder, which a reader reuses from sentence to
// sentence, and finished into a Tree, which holds its words, pairs, children,
// text and metadata in one heap block: a finished tree is one allocation and
// is freed with one call, wherever it is freed. The block keeps room at its
// head for a reference count and the Tree itself, so that sharing a tree
// (SharedTree) allocates nothing more.
//
// Thread safety: a builder belongs to one thread. A Tree is immutable once
// made, and may be read from any number of threads without locking. Copies of
// a SharedTree may be made and dropped on any thread.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "text/bytes.hpp"
#include "text/result.hpp"

namespace quorindale {

// The `head` of a word without a head.
inline constexpr uint32_t kNoHead = 0xFFFFFFFFu;
// The most words a sentence may hold; positions are below it and kNoHead.
inline constexpr uint32_t kMaxWords = 0xFFFFFFFEu;

struct SymPair {
  Sym key;
  Sym value;

  friend bool operator==(SymPair, SymPair) = default;
};

class Tree;
class SharedTree;

// One token line. Column Syms were issued by the pool of the word's tree.
struct Word {
  // The count of the sentence's token lines before this word, multiword range
  // lines included; equals the position only while no range line precedes it.
  uint64_t id = 0;
  // The number written in the ID column (0 when the column is empty).
  uint64_t token_id = 0;
  Sym form;
  Sym lemma;
  Sym upos;
  Sym xpos;
  Sym deprel;
  // Position of the head word, or kNoHead (HEAD "0" or "_").
  uint32_t head = kNoHead;
  // Ranges into Tree::pairs and Tree::child_ids; see the accessors below.
  uint32_t feats_begin = 0;
  uint32_t feats_end = 0;
  uint32_t misc_begin = 0;
  uint32_t misc_end = 0;
  uint32_t children_begin = 0;
  uint32_t children_end = 0;

  bool has_head() const { return head != kNoHead; }

  // REQUIRES for every accessor below: `tree` is the word's own tree.
  // FEATS / MISC pairs in column order, repeated keys kept.
  std::span<const SymPair> feats(const Tree& tree) const;
  std::span<const SymPair> misc(const Tree& tree) const;
  // Positions of the word's dependents, ascending. Filled by compile_tree.
  std::span<const uint32_t> children_ids(const Tree& tree) const;

  // The head word, or null when the word has no head.
  const Word* parent(const Tree& tree) const;
  // The words at the positions in children_ids, in that order.
  std::vector<const Word*> children(const Tree& tree) const;
  // The children whose DEPREL bytes equal `deprel` exactly (no subtype
  // stripping, no case folding), in children order.
  std::vector<const Word*> children_by_deprel(const Tree& tree, std::string_view deprel) const;
};

// The key = value comments of a sentence being built, other than "text", in
// file order. A repeated key keeps the place of its first occurrence and takes
// the last value.
class Metadata {
 public:
  using Entry = std::pair<std::string, std::string>;

  void set(std::string_view key, std::string_view value);
  // The value of `key`, or null.
  const std::string* find(std::string_view key) const;
  // Forgets every entry; the strings' storage is kept for the next sentence.
  void clear();

  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  std::vector<Entry>::const_iterator begin() const { return entries_.begin(); }
  std::vector<Entry>::const_iterator end() const {
    return entries_.begin() + static_cast<ptrdiff_t>(size_);
  }

 private:
  // Past this many keys, lookups go through `index_` instead of a scan.
  static constexpr size_t kScanLimit = 16;
  // The first size_ entries are the sentence's; the rest are spare storage.
  std::vector<Entry> entries_;
  size_t size_ = 0;
  std::unordered_map<std::string, size_t> index_;
};

// The metadata of a finished tree, in the tree's block: the entries of the
// Metadata it was built from, in the same order.
class TreeMetadata {
 public:
  using Entry = std::pair<std::string_view, std::string_view>;

  // The value of `key`, or null. A scan: finished trees are only read.
  const std::string_view* find(std::string_view key) const;

  size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  const Entry* begin() const { return entries_.data(); }
  const Entry* end() const { return entries_.data() + entries_.size(); }

 private:
  friend class Tree;
  friend class TreeBuilder;
  std::span<const Entry> entries_;
};

// One finished sentence. Every view below points into the tree's own block,
// which moves with the tree and lives as long as it.
class Tree {
 public:
  // The sentence's words in line order; the index is the word's position.
  std::span<const Word> words;
  // The position of the last word without a head; empty when every word has
  // a head or the tree has no words.
  std::optional<uint32_t> root_id;
  // The value of the sentence's "text" comment.
  std::optional<std::string_view> sentence_text;
  TreeMetadata metadata;
  // The pool that issued every Sym of this tree, shared with its reader and
  // every other tree of that input.
  BytestringPool string_pool;
  // Flat storage behind Word::feats and Word::misc.
  std::span<const SymPair> pairs;
  // Flat storage behind Word::children_ids.
  std::span<const uint32_t> child_ids;

  Tree(Tree&&) noexcept = default;
  Tree& operator=(Tree&&) noexcept = default;

  // A deep copy in a block of its own; the pool is shared, not copied.
  // REQUIRES (here and for every member below): the tree was not moved from.
  Tree clone() const;

  // The word at position `id`, or the error text "Word with id <id> does not
  // exist (tree has <n> words)".
  Result<const Word*, std::string> word(uint64_t id) const;

  // True when `to_id` is a child of the word at `from_id`.
  // REQUIRES: from_id < words.size().
  bool check_rel(uint32_t from_id, uint32_t to_id) const;

 private:
  friend class TreeBuilder;
  friend class SharedTree;
  friend SharedTree share_tree(Tree tree);

  // The tree's heap block: the room for sharing the tree, then its arrays.
  class Block {
   public:
    Block() = default;
    explicit Block(size_t size);
    Block(Block&& other) noexcept
        : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)) {}
    Block& operator=(Block&& other) noexcept {
      std::swap(data_, other.data_);
      std::swap(size_, other.size_);
      return *this;
    }
    ~Block();

    std::byte* data() const { return data_; }
    size_t size() const { return size_; }

   private:
    std::byte* data_ = nullptr;
    size_t size_ = 0;
  };

  // Where each array starts in a block laid out for the given counts; the
  // words follow the room for sharing the tree.
  struct Layout {
    size_t words = 0;
    size_t entries = 0;
    size_t pairs = 0;
    size_t child_ids = 0;
    size_t chars = 0;
    size_t size = 0;
  };
  static Layout layout(size_t words, size_t entries, size_t pairs, size_t child_ids, size_t chars);

  explicit Tree(BytestringPool pool) : string_pool(std::move(pool)) {}

  Block block_;
};

// A sentence being built, by the reader or by hand. Not thread-safe.
//
// Words are added with add_word (or pushed straight into `words` with their
// pair ranges), comments set `sentence_text` and `metadata`, compile_tree links
// the words, and take_sentence makes the finished Tree. The builder keeps its
// storage between sentences.
class TreeBuilder {
 public:
  std::vector<Word> words;
  std::optional<uint32_t> root_id;
  std::optional<std::string> sentence_text;
  Metadata metadata;
  BytestringPool string_pool;
  std::vector<SymPair> pairs;
  std::vector<uint32_t> child_ids;

  // A new empty sentence with room for 50 words.
  static TreeBuilder with_metadata(const BytestringPool& pool,
                                   std::optional<std::string_view> sentence_text,
                                   Metadata metadata);

  // Interns form, lemma, upos, xpos and deprel, in that order, and appends a
  // word whose FEATS and MISC are the given ranges of `pairs`.
  // Returns false, adding nothing, when the pool is full or the sentence
  // already holds kMaxWords words.
  // REQUIRES: feats and misc ranges lie within `pairs`.
  [[nodiscard]] bool add_word(uint64_t word_id, uint64_t token_id, std::string_view form,
                              std::string_view lemma, std::string_view upos, std::string_view xpos,
                              std::pair<uint32_t, uint32_t> feats, uint32_t head,
                              std::string_view deprel, std::pair<uint32_t, uint32_t> misc);

  // Fills every word's children and sets root_id. Run once, when the sentence
  // ends. Returns the position of the first word whose head names no word of
  // the sentence, and then leaves it unfinished: such a sentence must be
  // dropped. Allocates nothing once child_ids has room for the sentence.
  std::optional<uint32_t> compile_tree();

  // The compiled sentence as a finished Tree (one allocation); leaves the
  // builder as clear_sentence does.
  // REQUIRES: compile_tree has run and found every head.
  Tree take_sentence();
  // Drops the sentence: no words, pairs, children, root, text or metadata. The
  // storage is kept for the next sentence.
  void clear_sentence();

 private:
  explicit TreeBuilder(BytestringPool pool) : string_pool(std::move(pool)) {}
};

// Drops one of the references that `refs` counts; true when it was the last,
// and the caller then frees what they referred to. Used by every block that
// counts its own references (shared trees, the matches of one tree).
inline bool drop_reference(std::atomic<size_t>& refs) noexcept {
  // A sole owner needs no atomic write: nobody else can make a reference.
  return refs.load(std::memory_order_acquire) == 1 ||
         refs.fetch_sub(1, std::memory_order_acq_rel) == 1;
}

// What a shared tree keeps at the head of its own block.
struct SharedTreeHeader {
  explicit SharedTreeHeader(Tree&& from) : tree(std::move(from)) {}

  std::atomic<size_t> refs{1};
  Tree tree;
};

// A finished tree shared immutably by every reader of it: a counted reference
// to the tree in the head of its own block. The last reference to go frees
// the block, on whatever thread drops it.
class SharedTree {
 public:
  // No tree.
  SharedTree() = default;
  SharedTree(const SharedTree& other) noexcept : shared_(other.shared_) {
    if (shared_ != nullptr) shared_->refs.fetch_add(1, std::memory_order_relaxed);
  }
  SharedTree(SharedTree&& other) noexcept : shared_(std::exchange(other.shared_, nullptr)) {}
  SharedTree& operator=(SharedTree other) noexcept {
    std::swap(shared_, other.shared_);
    return *this;
  }
  ~SharedTree() {
    if (shared_ != nullptr) release(shared_);
  }

  // REQUIRES for the two below: there is a tree.
  const Tree& operator*() const { return shared_->tree; }
  const Tree* operator->() const { return &shared_->tree; }
  // The tree, or null.
  const Tree* get() const { return shared_ == nullptr ? nullptr : &shared_->tree; }

  explicit operator bool() const { return shared_ != nullptr; }
  // The number of references to the tree; exact only while no other thread
  // makes or drops one.
  size_t use_count() const {
    return shared_ == nullptr ? 0 : shared_->refs.load(std::memory_order_relaxed);
  }

  friend bool operator==(const SharedTree& a, const SharedTree& b) {
    return a.shared_ == b.shared_;
  }

 private:
  friend SharedTree share_tree(Tree tree);
  explicit SharedTree(SharedTreeHeader* shared) : shared_(shared) {}
  static void release(SharedTreeHeader* shared) noexcept;

  SharedTreeHeader* shared_ = nullptr;
};

// Moves a finished tree into the head of its own block and returns the first
// reference to it. Allocates nothing. REQUIRES: `tree` was not moved from.
SharedTree share_tree(Tree tree);

inline std::span<const SymPair> Word::feats(const Tree& tree) const {
  return tree.pairs.subspan(feats_begin, feats_end - feats_begin);
}
inline std::span<const SymPair> Word::misc(const Tree& tree) const {
  return tree.pairs.subspan(misc_begin, misc_end - misc_begin);
}
inline std::span<const uint32_t> Word::children_ids(const Tree& tree) const {
  return tree.child_ids.subspan(children_begin, children_end - children_begin);
}

}  // namespace quorindale
