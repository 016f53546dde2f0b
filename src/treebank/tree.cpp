#include "treebank/tree.hpp"

#include <algorithm>
#include <cstring>
#include <type_traits>

namespace quorindale {
namespace {

static_assert(std::is_trivially_copyable_v<Word> && std::is_trivially_copyable_v<SymPair>);

constexpr size_t kInitialWords = 50;

}  // namespace

const Word* Word::parent(const Tree& tree) const {
  return has_head() ? &tree.words[head] : nullptr;
}

std::vector<const Word*> Word::children(const Tree& tree) const {
  std::vector<const Word*> out;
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
  if (entries_.size() <= kScanLimit) {
    for (Entry& e : entries_) {
      if (e.first == key) {
        e.second.assign(value);
        return;
      }
    }
    if (entries_.size() == kScanLimit) {
      for (size_t i = 0; i < entries_.size(); ++i)
        index_.emplace(std::string(entries_[i].first), i);
    }
  } else if (auto it = index_.find(std::string(key)); it != index_.end()) {
    entries_[it->second].second.assign(value);
    return;
  }
  if (!index_.empty() || entries_.size() == kScanLimit) {
    index_.emplace(std::string(key), entries_.size());
  }
  entries_.emplace_back(TreeString(key), TreeString(value));
}

const TreeString* Metadata::find(std::string_view key) const {
  if (entries_.size() <= kScanLimit) {
    for (const Entry& e : entries_) {
      if (e.first == key) return &e.second;
    }
    return nullptr;
  }
  auto it = index_.find(std::string(key));
  return it == index_.end() ? nullptr : &entries_[it->second].second;
}

Tree Tree::with_metadata(const BytestringPool& pool, std::optional<std::string_view> sentence_text,
                         Metadata metadata) {
  Tree tree(pool);
  tree.words.reserve(kInitialWords);
  if (sentence_text) tree.sentence_text.emplace(*sentence_text);
  tree.metadata = std::move(metadata);
  return tree;
}

bool Tree::add_word(uint64_t word_id, uint64_t token_id, std::string_view form,
                    std::string_view lemma, std::string_view upos, std::string_view xpos,
                    std::pair<uint32_t, uint32_t> feats, uint32_t head, std::string_view deprel,
                    std::pair<uint32_t, uint32_t> misc) {
  if (words.size() >= kMaxWords) return false;
  const std::optional<Sym> form_sym = string_pool.get_or_intern(form);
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

std::optional<uint32_t> Tree::compile_tree() {
  const uint32_t n = static_cast<uint32_t>(words.size());
  // A counting sort by head, counting in children_end: visiting positions in
  // ascending order leaves every children range ascending.
  for (Word& w : words)
    w.children_end = 0;
  for (uint32_t i = 0; i < n; ++i) {
    const uint32_t head = words[i].head;
    if (head == kNoHead) continue;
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

Tree Tree::take_sentence() {
  Tree out(string_pool);
  // Fresh vectors sized at once allocate exactly their size. Words and pairs
  // are plain data, copied in one block rather than one by one.
  out.words.resize(words.size());
  if (!words.empty()) std::memcpy(out.words.data(), words.data(), words.size() * sizeof(Word));
  out.pairs.resize(pairs.size());
  if (!pairs.empty()) std::memcpy(out.pairs.data(), pairs.data(), pairs.size() * sizeof(SymPair));
  out.child_ids.assign(child_ids.begin(), child_ids.end());
  out.root_id = root_id;
  out.sentence_text = std::move(sentence_text);
  out.metadata = std::move(metadata);
  clear_sentence();
  return out;
}

void Tree::clear_sentence() {
  words.clear();
  pairs.clear();
  child_ids.clear();
  root_id.reset();
  sentence_text.reset();
  metadata = Metadata();
}

Result<const Word*, std::string> Tree::word(uint64_t id) const {
  if (id < words.size()) return &words[id];
  return unexpected("Word with id " + std::to_string(id) + " does not exist (tree has " +
                    std::to_string(words.size()) + " words)");
}

bool Tree::check_rel(uint32_t from_id, uint32_t to_id) const {
  const std::span<const uint32_t> kids = words[from_id].children_ids(*this);
  return std::find(kids.begin(), kids.end(), to_id) != kids.end();
}

}  // namespace quorindale
