/*
 * Builds, copies and shares sentences whose words, pairs, children, text and metadata all live in
 * one heap block. A TreeBuilder gathers words and metadata, and compile_tree links children by
 * head. take_sentence then sizes a Layout, copies each array and text into a new Block, and points
 * the Tree's views there. share_tree later constructs a SharedTreeHeader in the room left at the
 * block's start, and release destroys it, freeing the block last. clone copies everything past
 * that room and shifts each view by the distance between the two blocks.
 */
#include "treebank/tree.hpp"

#include "treebank/tree_memory.hpp"

#include <algorithm>
#include <cstring>
#include <new>
#include <type_traits>

namespace quorindale {
namespace {

// take_sentence and clone copy words and pairs with memcpy, which is only valid for trivially
// copyable types.
static_assert(std::is_trivially_copyable_v<Word> && std::is_trivially_copyable_v<SymPair>);

constexpr size_t kInitialWords = 50;

}  // namespace

const Word* Word::parent(const Tree& tree) const {
  return has_head() ? &tree.words[head] : nullptr;
}

std::vector<const Word*> Word::children(const Tree& tree) const {
  std::vector<const Word*> out;
  // The range length is the exact number of children, so the vector never grows inside the loop.
  out.reserve(children_end - children_begin);
  for (const uint32_t c : children_ids(tree))
    out.push_back(&tree.words[c]);
  return out;
}

std::vector<const Word*> Word::children_by_deprel(const Tree& tree, std::string_view deprel) const {
  std::vector<const Word*> out;
  for (const uint32_t c : children_ids(tree)) {
    const Word& child = tree.words[c];
    if (tree.string_pool.compare_bytes(child.deprel, deprel)) out.push_back(&child);
  }
  return out;
}

void Metadata::set(std::string_view key, std::string_view value) {
  if (size_ <= kScanLimit) {
    for (size_t i = 0; i < size_; ++i) {
      if (entries_[i].first == key) {
        entries_[i].second.assign(value);
        return;
      }
    }
    if (size_ == kScanLimit) {
      for (size_t i = 0; i < size_; ++i)
        index_.emplace(entries_[i].first, i);
    }
  } else if (auto it = index_.find(std::string(key)); it != index_.end()) {
    entries_[it->second].second.assign(value);
    return;
  }
  // The index stays empty below 16 keys. Once it is built, every new key goes in with its
  // position.
  if (!index_.empty() || size_ == kScanLimit) index_.emplace(std::string(key), size_);
  // Entries past size_ are left over from earlier sentences; assign reuses their string storage.
  if (size_ == entries_.size()) entries_.emplace_back();
  entries_[size_].first.assign(key);
  entries_[size_].second.assign(value);
  ++size_;
}

const std::string* Metadata::find(std::string_view key) const {
  // Uses the same threshold as set: above 16 keys, the index holds every key.
  if (size_ <= kScanLimit) {
    for (size_t i = 0; i < size_; ++i) {
      if (entries_[i].first == key) return &entries_[i].second;
    }
    return nullptr;
  }
  auto it = index_.find(std::string(key));
  return it == index_.end() ? nullptr : &entries_[it->second].second;
}

void Metadata::clear() {
  // The entry strings are kept, so the next sentence's assigns reuse their capacity.
  size_ = 0;
  index_.clear();
}

const std::string_view* TreeMetadata::find(std::string_view key) const {
  for (const Entry& e : entries_) {
    if (e.first == key) return &e.second;
  }
  return nullptr;
}

Tree::Block::Block(size_t size) : size_(size) {
  data_ = static_cast<std::byte*>(allocate_tree_memory(size));
}

Tree::Block::~Block() {
  free_tree_memory(data_);
}

Tree::Layout Tree::layout(size_t words, size_t entries, size_t pairs, size_t child_ids,
                          size_t chars) {
  // Widest alignment first, so that every array starts aligned.
  static_assert(alignof(Word) >= alignof(TreeMetadata::Entry) &&
                alignof(TreeMetadata::Entry) >= alignof(SymPair) &&
                alignof(SymPair) >= alignof(uint32_t) && sizeof(Word) % alignof(Word) == 0 &&
                sizeof(TreeMetadata::Entry) % alignof(SymPair) == 0 &&
                sizeof(SymPair) % alignof(uint32_t) == 0);
  static_assert(alignof(SharedTreeHeader) <= alignof(Word));
  Layout l;
  // The header room is rounded up to Word's alignment, e.g. a 70-byte header with 8-byte alignment
  // gives (70 + 7) / 8 * 8 = 72.
  l.words = (sizeof(SharedTreeHeader) + alignof(Word) - 1) / alignof(Word) * alignof(Word);
  l.entries = l.words + words * sizeof(Word);
  l.pairs = l.entries + entries * sizeof(TreeMetadata::Entry);
  l.child_ids = l.pairs + pairs * sizeof(SymPair);
  l.chars = l.child_ids + child_ids * sizeof(uint32_t);
  // Chars come last because they need no alignment, so no padding follows the uint32_t array.
  l.size = l.chars + chars;
  return l;
}

Tree Tree::clone() const {
  Tree out(string_pool);
  out.root_id = root_id;
  out.block_ = Block(block_.size());
  std::byte* const base = out.block_.data();
  // Everything after the room for sharing, which holds no object of the copy.
  const size_t arrays = layout(0, 0, 0, 0, 0).size;
  std::memcpy(base + arrays, block_.data() + arrays, block_.size() - arrays);
  // The same layout in the copy: every view moves by the distance between
  // the blocks.
  const auto moved = [&](const auto* p) {
    using T = std::remove_cv_t<std::remove_pointer_t<decltype(p)>>;
    return reinterpret_cast<const T*>(base +
                                      (reinterpret_cast<const std::byte*>(p) - block_.data()));
  };
  const auto moved_text = [&](std::string_view text) {
    return std::string_view(moved(text.data()), text.size());
  };
  // Empty spans are left default rather than rebased, since their data pointer need not point into
  // the old block.
  if (!words.empty()) out.words = {moved(words.data()), words.size()};
  if (!pairs.empty()) out.pairs = {moved(pairs.data()), pairs.size()};
  if (!child_ids.empty()) out.child_ids = {moved(child_ids.data()), child_ids.size()};
  if (sentence_text) out.sentence_text = moved_text(*sentence_text);
  if (!metadata.empty()) {
    // The memcpy copied entries whose views still point into the old block, so each one is rebuilt
    // in place with views into the copy.
    auto* entries = const_cast<TreeMetadata::Entry*>(moved(metadata.begin()));
    for (size_t i = 0; i < metadata.size(); ++i) {
      const TreeMetadata::Entry& e = metadata.entries_[i];
      new (entries + i) TreeMetadata::Entry(moved_text(e.first), moved_text(e.second));
    }
    out.metadata.entries_ = {entries, metadata.size()};
  }
  return out;
}

TreeBuilder TreeBuilder::with_metadata(const BytestringPool& pool,
                                       std::optional<std::string_view> sentence_text,
                                       Metadata metadata) {
  TreeBuilder tree(pool);
  tree.words.reserve(kInitialWords);
  if (sentence_text) tree.sentence_text.emplace(*sentence_text);
  tree.metadata = std::move(metadata);
  return tree;
}

bool TreeBuilder::add_word(uint64_t word_id, uint64_t token_id, std::string_view form,
                           std::string_view lemma, std::string_view upos, std::string_view xpos,
                           std::pair<uint32_t, uint32_t> feats, uint32_t head,
                           std::string_view deprel, std::pair<uint32_t, uint32_t> misc) {
  // Keeps every position below kNoHead.
  if (words.size() >= kMaxWords) return false;
  const std::optional<Sym> form_sym = string_pool.get_or_intern(form);
  // Each string is interned only if the one before it succeeded. Strings interned before a failure
  // stay in the pool, though no word is added.
  const std::optional<Sym> lemma_sym = form_sym ? string_pool.get_or_intern(lemma) : std::nullopt;
  const std::optional<Sym> upos_sym = lemma_sym ? string_pool.get_or_intern(upos) : std::nullopt;
  const std::optional<Sym> xpos_sym = upos_sym ? string_pool.get_or_intern(xpos) : std::nullopt;
  const std::optional<Sym> deprel_sym = xpos_sym ? string_pool.get_or_intern(deprel) : std::nullopt;
  if (!deprel_sym) return false;

  Word& w = words.emplace_back();
  w.id = word_id;
  w.token_id = token_id;
  w.form = *form_sym;
  w.lemma = *lemma_sym;
  w.upos = *upos_sym;
  w.xpos = *xpos_sym;
  w.deprel = *deprel_sym;
  w.head = head;
  w.feats_begin = feats.first;
  w.feats_end = feats.second;
  w.misc_begin = misc.first;
  w.misc_end = misc.second;
  return true;
}

// Example: heads [1, none, 1] count 2 for word 1. The prefix pass gives word 1 the range [0, 2)
// and word 2 the range starting at 2. Placement then writes child_ids = [0, 2] and sets root_id to
// 1.
std::optional<uint32_t> TreeBuilder::compile_tree() {
  const uint32_t n = static_cast<uint32_t>(words.size());
  // A counting sort by head, counting in children_end: visiting positions in
  // ascending order leaves every children range ascending.
  for (Word& w : words)
    w.children_end = 0;
  for (uint32_t i = 0; i < n; ++i) {
    const uint32_t head = words[i].head;
    if (head == kNoHead) continue;
    // Returns before offsets are built, leaving children fields partly counted; this is why such a
    // sentence must be dropped.
    if (head >= n) return i;
    ++words[head].children_end;
  }
  uint32_t next = 0;
  for (Word& w : words) {
    w.children_begin = next;
    next += w.children_end;
    w.children_end = w.children_begin;
  }
  child_ids.resize(next);
  // Reset so a stale root cannot survive; the last headless word seen is kept.
  root_id.reset();
  for (uint32_t i = 0; i < n; ++i) {
    const Word& w = words[i];
    if (w.has_head()) {
      child_ids[words[w.head].children_end++] = i;
    } else {
      root_id = i;
    }
  }
  return std::nullopt;
}

Tree TreeBuilder::take_sentence() {
  Tree out(string_pool);
  out.root_id = root_id;
  // Counts the text bytes in the order copy_text writes them: the sentence text, then each key
  // followed by its value.
  size_t chars = sentence_text ? sentence_text->size() : 0;
  for (const Metadata::Entry& e : metadata)
    chars += e.first.size() + e.second.size();
  const Tree::Layout l =
      Tree::layout(words.size(), metadata.size(), pairs.size(), child_ids.size(), chars);
  out.block_ = Tree::Block(l.size);
  std::byte* const base = out.block_.data();
  // Words, pairs and children are plain data, copied in one go each.
  const auto copy = [base](size_t offset, const auto& from) {
    using T = typename std::remove_cvref_t<decltype(from)>::value_type;
    // An empty vector's data() may be null, which memcpy must not be given.
    if (!from.empty()) std::memcpy(base + offset, from.data(), from.size() * sizeof(T));
    return std::span<const T>(reinterpret_cast<const T*>(base + offset), from.size());
  };
  out.words = copy(l.words, words);
  out.pairs = copy(l.pairs, pairs);
  out.child_ids = copy(l.child_ids, child_ids);
  char* text = reinterpret_cast<char*>(base + l.chars);
  const auto copy_text = [&text](std::string_view from) {
    if (!from.empty()) std::memcpy(text, from.data(), from.size());
    const std::string_view copied(text, from.size());
    text += from.size();
    return copied;
  };
  if (sentence_text) out.sentence_text = copy_text(*sentence_text);
  // The block is raw memory, so entries are created with placement new rather than assigned.
  auto* entries = reinterpret_cast<TreeMetadata::Entry*>(base + l.entries);
  size_t i = 0;
  for (const Metadata::Entry& e : metadata) {
    const std::string_view key = copy_text(e.first);
    new (entries + i++) TreeMetadata::Entry(key, copy_text(e.second));
  }
  out.metadata.entries_ = {entries, metadata.size()};
  // The Tree's views already point into its own block, so clearing the builder's vectors leaves
  // them intact.
  clear_sentence();
  return out;
}

void TreeBuilder::clear_sentence() {
  words.clear();
  pairs.clear();
  child_ids.clear();
  root_id.reset();
  sentence_text.reset();
  metadata.clear();
}

SharedTree share_tree(Tree tree) {
  std::byte* const base = tree.block_.data();
  // The header is built in the room reserved at the block's start. The tree moved into it still
  // owns block_, so the block holds the object that owns it.
  return SharedTree(::new (base) SharedTreeHeader(std::move(tree)));
}

void SharedTree::release(SharedTreeHeader* shared) noexcept {
  if (!drop_reference(shared->refs)) return;
  // The tree lives in the block it owns: take the block out first, so that it
  // is freed after the tree's own destruction.
  Tree::Block block = std::move(shared->tree.block_);
  shared->~SharedTreeHeader();
}

Result<const Word*, std::string> Tree::word(uint64_t id) const {
  // `id` is a position, compared with the word count, not with Word::id.
  if (id < words.size()) return &words[id];
  return unexpected("Word with id " + std::to_string(id) + " does not exist (tree has " +
                    std::to_string(words.size()) + " words)");
}

bool Tree::check_rel(uint32_t from_id, uint32_t to_id) const {
  // A linear search over the word's children, which compile_tree placed in ascending order.
  const std::span<const uint32_t> kids = words[from_id].children_ids(*this);
  return std::find(kids.begin(), kids.end(), to_id) != kids.end();
}

}  // namespace quorindale
