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
// Thread safety: a tree is built on one thread and shared only once finished
// (Tree::compile_tree has run). A finished tree never changes and may be read
// from any number of threads without locking.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

// Sanitizers cannot see into oneTBB's scalable allocator (see TreeAllocator).
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
#define QUORINDALE_TREES_ON_DEFAULT_ALLOCATOR 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer) || __has_feature(address_sanitizer)
#define QUORINDALE_TREES_ON_DEFAULT_ALLOCATOR 1
#endif
#endif

#if !defined(QUORINDALE_TREES_ON_DEFAULT_ALLOCATOR)
#include <oneapi/tbb/scalable_allocator.h>
#endif

#include "text/bytes.hpp"
#include "text/result.hpp"

namespace quorindale {

// Trees are built on one thread (their reader) and mostly freed on another
// (the consumer of a stream). With the C library's allocator every such free
// takes the building thread's arena lock, which that thread needs for its
// next sentence; oneTBB's scalable allocator hands memory back to its owner
// without that contention. ThreadSanitizer cannot see how that allocator
// reuses memory between threads, nor AddressSanitizer the bounds of its
// blocks, so sanitizer builds keep the default.
#if defined(QUORINDALE_TREES_ON_DEFAULT_ALLOCATOR)
template <class T>
using TreeAllocator = std::allocator<T>;
#else
template <class T>
using TreeAllocator = tbb::scalable_allocator<T>;
#endif
template <class T>
using TreeVector = std::vector<T, TreeAllocator<T>>;
using TreeString = std::basic_string<char, std::char_traits<char>, TreeAllocator<char>>;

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

// The key = value comments of a sentence other than "text", in file order. A
// repeated key keeps the place of its first occurrence and takes the last value.
class Metadata {
 public:
  using Entry = std::pair<TreeString, TreeString>;

  void set(std::string_view key, std::string_view value);
  // The value of `key`, or null.
  const TreeString* find(std::string_view key) const;

  size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  std::vector<Entry>::const_iterator begin() const { return entries_.begin(); }
  std::vector<Entry>::const_iterator end() const { return entries_.end(); }

 private:
  // Past this many keys, lookups go through `index_` instead of a scan.
  static constexpr size_t kScanLimit = 16;
  std::vector<Entry> entries_;
  std::unordered_map<std::string, size_t> index_;
};

// One sentence.
class Tree {
 public:
  // The sentence's words in line order; the index is the word's position.
  TreeVector<Word> words;
  // The position of the last word without a head; empty when every word has
  // a head or the tree has no words.
  std::optional<uint32_t> root_id;
  // The value of the sentence's "text" comment.
  std::optional<TreeString> sentence_text;
  Metadata metadata;
  // The pool that issued every Sym of this tree, shared with its reader and
  // every other tree of that input.
  BytestringPool string_pool;
  // Flat storage behind Word::feats and Word::misc.
  TreeVector<SymPair> pairs;
  // Flat storage behind Word::children_ids.
  TreeVector<uint32_t> child_ids;

  // A new empty tree with room for 50 words.
  static Tree with_metadata(const BytestringPool& pool,
                            std::optional<std::string_view> sentence_text, Metadata metadata);

  Tree(Tree&&) = default;
  Tree& operator=(Tree&&) = default;

  // A deep copy; the pool is shared, not copied.
  Tree clone() const { return Tree(*this); }

  // Building, by the reader only.
  //
  // Interns form, lemma, upos, xpos and deprel, in that order, and appends a
  // word whose FEATS and MISC are the given ranges of `pairs`.
  // Returns false, adding nothing, when the pool is full or the tree already
  // holds kMaxWords words.
  // REQUIRES: feats and misc ranges lie within `pairs`.
  [[nodiscard]] bool add_word(uint64_t word_id, uint64_t token_id, std::string_view form,
                              std::string_view lemma, std::string_view upos, std::string_view xpos,
                              std::pair<uint32_t, uint32_t> feats, uint32_t head,
                              std::string_view deprel, std::pair<uint32_t, uint32_t> misc);

  // Fills every word's children and sets root_id. Run once, when the sentence
  // ends. Returns the position of the first word whose head names no word of
  // the tree, and then leaves the tree unfinished: such a tree must be dropped.
  // Allocates nothing once child_ids has room for the sentence.
  std::optional<uint32_t> compile_tree();

  // For a reader that builds every sentence in one tree, so that words cost no
  // allocation: moves the compiled sentence out into a new tree whose storage
  // holds exactly its words, pairs and children, and leaves this tree as
  // clear_sentence does.
  Tree take_sentence();
  // Drops the sentence: no words, pairs, children, root, text or metadata. The
  // storage is kept for the next sentence.
  void clear_sentence();

  // The word at position `id`, or the error text "Word with id <id> does not
  // exist (tree has <n> words)".
  Result<const Word*, std::string> word(uint64_t id) const;

  // True when `to_id` is a child of the word at `from_id`.
  // REQUIRES: from_id < words.size().
  bool check_rel(uint32_t from_id, uint32_t to_id) const;

 private:
  explicit Tree(BytestringPool pool) : string_pool(std::move(pool)) {}
  Tree(const Tree&) = default;
  Tree& operator=(const Tree&) = default;
};

// A finished tree, shared immutably by every reader of it.
using SharedTree = std::shared_ptr<const Tree>;

// Moves a finished tree into a new shared reference.
inline SharedTree share_tree(Tree tree) {
  return std::allocate_shared<const Tree>(TreeAllocator<Tree>(), std::move(tree));
}

inline std::span<const SymPair> Word::feats(const Tree& tree) const {
  return {tree.pairs.data() + feats_begin, tree.pairs.data() + feats_end};
}
inline std::span<const SymPair> Word::misc(const Tree& tree) const {
  return {tree.pairs.data() + misc_begin, tree.pairs.data() + misc_end};
}
inline std::span<const uint32_t> Word::children_ids(const Tree& tree) const {
  return {tree.child_ids.data() + children_begin, tree.child_ids.data() + children_end};
}

}  // namespace quorindale
