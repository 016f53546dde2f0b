#include "treebank/tree.hpp"
#include "treebank/tree_memory.hpp"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "eventually.hpp"

namespace quorindale {
namespace {

struct WordSpec {
  std::string form;
  uint32_t head;  // kNoHead for none
  std::string deprel = "dep";
  std::vector<std::pair<std::string, std::string>> feats = {};
};

TreeBuilder build(const std::vector<WordSpec>& specs, BytestringPool pool = BytestringPool()) {
  TreeBuilder tree = TreeBuilder::with_metadata(pool, std::nullopt, Metadata());
  uint64_t id = 0;
  for (const WordSpec& s : specs) {
    const uint32_t begin = static_cast<uint32_t>(tree.pairs.size());
    for (const auto& [k, v] : s.feats) {
      tree.pairs.push_back(
          {*tree.string_pool.get_or_intern(k), *tree.string_pool.get_or_intern(v)});
    }
    const uint32_t end = static_cast<uint32_t>(tree.pairs.size());
    EXPECT_TRUE(tree.add_word(id, id + 1, s.form, "lemma", "X", "_", {begin, end}, s.head, s.deprel,
                              {end, end}));
    ++id;
  }
  return tree;
}

// The finished tree of `specs`, whose heads all name words of it.
Tree make_tree(const std::vector<WordSpec>& specs) {
  TreeBuilder builder = build(specs);
  EXPECT_FALSE(builder.compile_tree().has_value());
  return builder.take_sentence();
}

std::vector<uint32_t> children_of(const Tree& tree, uint32_t pos) {
  const auto span = tree.words[pos].children_ids(tree);
  return {span.begin(), span.end()};
}

TEST(Tree, EmptyTreeHasNoRootAndNoWords) {
  const Tree tree = make_tree({});
  EXPECT_FALSE(tree.root_id.has_value());
  const auto missing = tree.word(0);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), "Word with id 0 does not exist (tree has 0 words)");
}

TEST(Tree, RootIsTheLastHeadlessWord) {
  const Tree tree = make_tree({{"a", kNoHead}, {"b", 0}, {"c", kNoHead}, {"d", 2}});
  EXPECT_EQ(tree.root_id, 2u);
}

TEST(Tree, ChildrenAscendIncludingASelfLoop) {
  const Tree tree = make_tree({{"a", 1}, {"b", 1}, {"c", 1}});
  EXPECT_EQ(children_of(tree, 1), (std::vector<uint32_t>{0, 1, 2}));
  EXPECT_TRUE(tree.check_rel(1, 1));
  EXPECT_TRUE(tree.check_rel(1, 0));
  EXPECT_FALSE(tree.check_rel(0, 1));
  EXPECT_FALSE(tree.root_id.has_value());
  EXPECT_EQ(tree.words[0].parent(tree), &tree.words[1]);
}

TEST(TreeBuilder, CompileReportsTheFirstHeadBeyondTheSentence) {
  TreeBuilder tree = build({{"a", 1}, {"b", 7}, {"c", 9}});
  EXPECT_EQ(tree.compile_tree(), 1u);
}

TEST(Tree, WordOutOfRangeNamesIdAndCount) {
  Tree tree = make_tree({{"a", kNoHead}, {"b", 0}});
  ASSERT_TRUE(tree.word(1).ok());
  EXPECT_EQ(tree.word(1).value(), &tree.words[1]);
  EXPECT_EQ(tree.word(2).error(), "Word with id 2 does not exist (tree has 2 words)");
}

TEST(Tree, ChildrenByDeprelComparesWholeBytes) {
  const Tree tree = make_tree({{"root", kNoHead, "root"},
                               {"a", 0, "nsubj"},
                               {"b", 0, "nsubj:pass"},
                               {"c", 0, "obj"},
                               {"d", 0, "nsubj"}});
  const Word& root = tree.words[0];
  const auto nsubj = root.children_by_deprel(tree, "nsubj");
  ASSERT_EQ(nsubj.size(), 2u);
  EXPECT_EQ(nsubj[0], &tree.words[1]);
  EXPECT_EQ(nsubj[1], &tree.words[4]);
  EXPECT_TRUE(root.children_by_deprel(tree, "nsub").empty());
  EXPECT_TRUE(root.children_by_deprel(tree, "NSUBJ").empty());
  EXPECT_EQ(root.children_by_deprel(tree, "nsubj:pass").size(), 1u);
  EXPECT_EQ(root.children(tree).size(), 4u);
}

// The finished tree owns its own copy of everything it shows: the builder is
// cleared and builds the next sentence in the same storage meanwhile.
TEST(TreeBuilder, TakeSentenceCopiesTheSentenceOutAndClearsTheBuilder) {
  TreeBuilder builder =
      build({{"a", kNoHead, "root", {{"Number", "Sing"}, {"Number", "Plur"}}}, {"b", 0}});
  builder.sentence_text = "a sentence text longer than a short string";
  builder.metadata.set("sent_id", "s1");
  builder.metadata.set("newpar id", "a value longer than a short string");
  ASSERT_FALSE(builder.compile_tree().has_value());
  const Tree tree = builder.take_sentence();
  EXPECT_TRUE(builder.words.empty() && builder.pairs.empty() && builder.child_ids.empty());
  EXPECT_FALSE(builder.sentence_text || builder.root_id);
  EXPECT_TRUE(builder.metadata.empty());

  builder.sentence_text = "overwritten";
  builder.metadata.set("sent_id", "s2");
  ASSERT_TRUE(builder.add_word(0, 1, "c", "c", "X", "_", {0, 0}, kNoHead, "root", {0, 0}));
  ASSERT_FALSE(builder.compile_tree().has_value());
  const Tree next = builder.take_sentence();

  EXPECT_EQ(tree.sentence_text, "a sentence text longer than a short string");
  const std::vector<TreeMetadata::Entry> entries(tree.metadata.begin(), tree.metadata.end());
  EXPECT_EQ(entries, (std::vector<TreeMetadata::Entry>{
                         {"sent_id", "s1"}, {"newpar id", "a value longer than a short string"}}));
  ASSERT_EQ(tree.words.size(), 2u);
  EXPECT_EQ(tree.string_pool.resolve(tree.words[1].form), "b");
  EXPECT_EQ(tree.root_id, 0u);
  EXPECT_EQ(children_of(tree, 0), (std::vector<uint32_t>{1}));
  const auto feats = tree.words[0].feats(tree);
  ASSERT_EQ(feats.size(), 2u);
  EXPECT_EQ(tree.string_pool.resolve(feats[1].value), "Plur");
  EXPECT_EQ(next.sentence_text, "overwritten");
  EXPECT_EQ(*next.metadata.find("sent_id"), "s2");
  EXPECT_EQ(next.metadata.find("newpar id"), nullptr);
  EXPECT_EQ(next.words.size(), 1u);
}

TEST(TreeBuilder, ASentenceWithoutWordsKeepsItsText) {
  TreeBuilder builder = build({});
  builder.sentence_text = "";
  ASSERT_FALSE(builder.compile_tree().has_value());
  const Tree tree = builder.take_sentence();
  EXPECT_EQ(tree.sentence_text, "");
  EXPECT_TRUE(tree.words.empty() && tree.metadata.empty());
  EXPECT_FALSE(tree.root_id.has_value());
}

// The copy lives in a block of its own: it stays whole once the tree it was
// copied from is gone (AddressSanitizer checks the reads).
TEST(Tree, CloneSharesThePoolAndCopiesEverythingElse) {
  TreeBuilder builder =
      build({{"a", kNoHead, "root", {{"Number", "Sing"}, {"Number", "Plur"}}}, {"b", 0}});
  builder.sentence_text = "a b";
  builder.metadata.set("sent_id", "1");
  ASSERT_FALSE(builder.compile_tree().has_value());
  std::optional<Tree> tree = builder.take_sentence();
  const BytestringPool pool = tree->string_pool;
  const Tree copy = tree->clone();
  EXPECT_NE(copy.words.data(), tree->words.data());
  tree.reset();
  EXPECT_TRUE(copy.string_pool == pool);
  EXPECT_EQ(copy.string_pool.resolve(copy.words[1].form), "b");
  EXPECT_EQ(*copy.metadata.find("sent_id"), "1");
  EXPECT_EQ(copy.sentence_text, "a b");
  EXPECT_EQ(copy.root_id, 0u);
  const auto feats = copy.words[0].feats(copy);
  ASSERT_EQ(feats.size(), 2u);
  EXPECT_EQ(copy.string_pool.resolve(feats[1].value), "Plur");
  EXPECT_EQ(children_of(copy, 0), (std::vector<uint32_t>{1}));
}

// Sharing moves the tree into the head of its own block: the words stay
// where they are, and copies of the reference count it.
TEST(SharedTree, SharesTheTreeInPlace) {
  Tree tree = make_tree({{"a", kNoHead}, {"b", 0}});
  const Word* const words = tree.words.data();
  SharedTree shared = share_tree(std::move(tree));
  EXPECT_EQ(shared->words.data(), words);
  EXPECT_EQ(shared.use_count(), 1u);
  SharedTree copy = shared;
  EXPECT_TRUE(copy == shared);
  EXPECT_EQ(copy.use_count(), 2u);
  EXPECT_EQ(copy->string_pool.resolve(copy->words[1].form), "b");
  shared = SharedTree();
  EXPECT_FALSE(shared);
  EXPECT_EQ(shared.get(), nullptr);
  EXPECT_EQ(copy.use_count(), 1u);
  EXPECT_FALSE(share_tree(make_tree({{"a", kNoHead}})) == copy);
}

// References made and dropped on several threads at once leave the count
// exact, and the last one frees the block (AddressSanitizer reports a leak or
// a use after free, ThreadSanitizer a race on the count).
TEST(SharedTree, ConcurrentCopiesAreCountedAndTheLastFreesTheTree) {
  SharedTree keep = share_tree(make_tree({{"a", kNoHead}, {"b", 0}}));
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([held = keep]() {
      for (int i = 0; i < 10000; ++i) {
        SharedTree copy = held;
        ASSERT_EQ(copy->words.size(), 2u);
      }
    });
  }
  for (std::thread& thread : threads)
    thread.join();
  EXPECT_EQ(keep.use_count(), 1u);
  EXPECT_EQ(keep->string_pool.resolve(keep->words[0].form), "a");
  std::thread([last = std::move(keep)]() mutable { last = SharedTree(); }).join();
}

// A finished tree of `words` words in a chain whose sentence text is
// `text_bytes` long; the text lies in the tree's block, so it sets the block's
// size.
Tree sized_tree(const BytestringPool& pool, uint32_t words, size_t text_bytes) {
  TreeBuilder builder = TreeBuilder::with_metadata(pool, std::string(text_bytes, 't'), Metadata());
  for (uint32_t i = 0; i < words; ++i) {
    const std::string form = "w" + std::to_string(i % 32);
    if (!builder.add_word(i, i + 1, form, form, "X", "_", {0, 0}, i == 0 ? kNoHead : i - 1, "dep",
                          {0, 0})) {
      std::abort();
    }
  }
  if (builder.compile_tree().has_value()) std::abort();
  return builder.take_sentence();
}

// A tree of a random size, mostly small, as sentences are; some take tens of
// kilobytes, and one in ten megabytes, which allocators serve from pools that
// all threads share.
Tree random_tree(const BytestringPool& pool, std::mt19937& random) {
  const uint32_t kind = random() % 100;
  if (kind < 70) return sized_tree(pool, 1 + random() % 40, random() % 200);
  if (kind < 90) return sized_tree(pool, 40 + random() % 160, random() % 60000);
  return sized_tree(pool, 1 + random() % 10, (1 << 20) + random() % (3 << 20));
}

bool has_size(const Tree& tree, uint32_t words, size_t text_bytes) {
  return tree.words.size() == words && tree.sentence_text.has_value() &&
         tree.sentence_text->size() == text_bytes;
}

// Python programs fork while streams run, and the child frees the trees it
// inherited and builds trees of its own. Here threads that start, build trees,
// free trees that other threads built and end, as a stream's producers do, run
// while this thread forks again and again; each child frees every tree the
// threads left, builds and frees trees of its own, and must end. An allocator
// that a fork can leave locked, or waiting for a thread that the child does not
// have, hangs some of the children, which the deadline of expect_child_succeeds
// turns into a failure (children that took memory from oneTBB's scalable
// allocator hung in most runs).
TEST(TreeConcurrent, ChildrenFreeAndBuildTreesWhileThreadsDidSoAtTheFork) {
  if (kSanitizerAllocatorHangsForkedChildren) {
    GTEST_SKIP() << "the sanitizer's allocator does not survive fork: its children hang";
  }
  constexpr size_t kSlots = 64;
  std::array<std::atomic<SharedTree*>, kSlots> slots{};
  std::atomic<bool> stop{false};
  std::atomic<uint32_t> seeds{0};
  // Each lane starts one short-lived thread after another.
  std::vector<std::thread> lanes;
  for (int lane = 0; lane < 8; ++lane) {
    lanes.emplace_back([&] {
      while (!stop.load(std::memory_order_relaxed)) {
        std::thread([&] {
          std::mt19937 random(seeds.fetch_add(1, std::memory_order_relaxed));
          const BytestringPool pool;
          for (int i = 0; i < 5; ++i) {
            auto* tree = new SharedTree(share_tree(random_tree(pool, random)));
            delete slots[random() % kSlots].exchange(tree, std::memory_order_acq_rel);
          }
        }).join();
      }
    });
  }
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  for (int forks = 0; forks < 400 && std::chrono::steady_clock::now() < end; ++forks) {
    expect_child_succeeds([&slots, forks] {
      for (std::atomic<SharedTree*>& slot : slots)
        delete slot.load(std::memory_order_acquire);
      // A block as large as the matches of one tree may take, which
      // allocators take from the system rather than from their pools.
      constexpr size_t kHuge = size_t{20} << 20;
      free_tree_memory(allocate_tree_memory(kHuge));
      std::mt19937 random(static_cast<uint32_t>(forks));
      const BytestringPool pool;
      std::vector<Tree> held;
      for (int i = 0; i < 8; ++i) {
        const uint32_t words = 1 + random() % 200;
        const size_t text_bytes = random() % (i % 2 == 0 ? (3 << 20) : 60000);
        held.push_back(sized_tree(pool, words, text_bytes));
        if (!has_size(held.back(), words, text_bytes)) return 1;
        if (held.size() > 4) held.erase(held.begin());
      }
      return 0;
    });
    if (HasFailure()) break;
  }
  stop.store(true);
  for (std::thread& lane : lanes)
    lane.join();
  for (std::atomic<SharedTree*>& slot : slots)
    delete slot.load();
}

TEST(TreeBuilder, FullPoolRefusesTheWord) {
  BytestringPool pool(3);
  TreeBuilder tree = TreeBuilder::with_metadata(pool, std::nullopt, Metadata());
  EXPECT_FALSE(tree.add_word(0, 1, "a", "b", "c", "d", {0, 0}, kNoHead, "e", {0, 0}));
  EXPECT_TRUE(tree.words.empty());
}

TEST(Metadata, KeepsFirstPlaceAndLastValueAtAnySize) {
  for (const int distinct : {3, 40}) {
    Metadata m;
    for (int i = 0; i < distinct; ++i)
      m.set("k" + std::to_string(i), "v");
    m.set("k1", "again");
    m.set("", "empty key");
    ASSERT_EQ(m.size(), static_cast<size_t>(distinct + 1)) << distinct;
    auto it = m.begin();
    EXPECT_EQ(it->first, "k0");
    ++it;
    EXPECT_EQ(it->first, "k1");
    EXPECT_EQ(it->second, "again");
    EXPECT_EQ(*m.find("k1"), "again");
    EXPECT_EQ(*m.find(""), "empty key");
    EXPECT_EQ(m.find("nope"), nullptr);
    m.clear();
    EXPECT_TRUE(m.empty());
    EXPECT_EQ(m.find("k1"), nullptr);
    m.set("k1", "after clear");
    ASSERT_EQ(m.size(), 1u) << distinct;
    EXPECT_EQ(m.begin()->second, "after clear");
  }
}

}  // namespace
}  // namespace quorindale
