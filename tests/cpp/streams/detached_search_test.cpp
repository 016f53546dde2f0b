#include "streams/detached_search.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "eventually.hpp"
#include "query/compiler.hpp"
#include "treebank/conllu.hpp"

namespace quorindale {
namespace {

using namespace std::chrono_literals;

// Every solution on a sentence of words "w" is rejected, after the matcher
// has found it: on 2000 such words the search would outlast any test.
constexpr const char* kQuery = "MATCH { V0 []; V1 []; V2 []; V3 []; } EXCEPT { V0 [form=\"w\"]; }";

// One sentence of `words` words, each of form `form`.
std::string sentence(size_t words, const std::string& form) {
  std::string text;
  for (size_t i = 0; i < words; ++i) {
    text += std::to_string(i + 1) + "\t" + form + "\t" + form + "\tX\t_\t_\t" +
            (i == 0 ? "0" : "1") + "\tdep\t_\t_\n";
  }
  return text + "\n";
}

std::vector<SharedTree> read_trees(const std::string& text) {
  std::vector<SharedTree> trees;
  conllu::TreeIterator reader = conllu::TreeIterator::from_string(text);
  while (auto item = reader.next()) {
    EXPECT_TRUE(item->ok());
    if (item->ok()) trees.push_back(share_tree(std::move(*item).value()));
  }
  return trees;
}

std::shared_ptr<const Pattern> query() {
  return std::make_shared<const Pattern>(query::compile_query(kQuery).value());
}

// Each match as the position of its tree in `trees` and its word positions.
std::vector<std::string> describe(const std::vector<Match>& matches,
                                  const std::vector<SharedTree>& trees) {
  std::vector<std::string> out;
  for (const Match& match : matches) {
    std::string line =
        "tree " +
        std::to_string(std::find(trees.begin(), trees.end(), match.tree()) - trees.begin());
    for (const uint32_t position : match.positions())
      line += " " + std::to_string(position);
    out.push_back(line);
  }
  return out;
}

// Waits for the end, or a generous deadline that only turns a hang into a
// failure.
std::optional<DetachedSearchOutcome> outcome_of(DetachedSearch& search) {
  DetachedSearch::Progress progress = DetachedSearch::Progress::Running;
  if (!eventually(
          [&] { return (progress = search.wait_for(1ms)) != DetachedSearch::Progress::Running; })) {
    return std::nullopt;
  }
  if (progress != DetachedSearch::Progress::Ended) return std::nullopt;
  return search.take_outcome();
}

TEST(DetachedSearchConcurrent, FindsWhatTheCallingThreadWouldFind) {
  // Four words: 24 matches; ten words "x": 5040.
  const std::vector<SharedTree> trees =
      read_trees(sentence(4, "a") + sentence(30, "w") + sentence(10, "x") + sentence(4, "b"));
  struct Case {
    const char* name;
    size_t max_matches;
  };
  const Case cases[] = {{"every tree", SIZE_MAX}, {"the third tree past the bound", 1000}};
  for (const Case& c : cases) {
    std::vector<Match> here;
    const TreesSearched expected = search_trees(trees, *query(), {c.max_matches, SIZE_MAX}, here);
    Result<DetachedSearch, int> started =
        DetachedSearch::start(trees, query(), c.max_matches, SIZE_MAX);
    ASSERT_TRUE(started.ok()) << c.name;
    const std::optional<DetachedSearchOutcome> outcome = outcome_of(started.value());
    ASSERT_TRUE(outcome) << c.name << ": the search never ended";
    EXPECT_FALSE(outcome->out_of_memory);
    EXPECT_EQ(outcome->searched.count, expected.count) << c.name;
    EXPECT_EQ(outcome->searched.failure.has_value(), expected.failure.has_value()) << c.name;
    EXPECT_EQ(describe(outcome->matches, trees), describe(here, trees)) << c.name;
  }
}

TEST(DetachedSearchConcurrent, ADroppedSearchStopsAndLetsGoOfWhatItHeld) {
  const std::vector<SharedTree> trees = read_trees(sentence(2000, "w"));
  std::shared_ptr<const Pattern> pattern = query();
  {
    Result<DetachedSearch, int> started = DetachedSearch::start(trees, pattern, SIZE_MAX, SIZE_MAX);
    ASSERT_TRUE(started.ok());
    EXPECT_EQ(started.value().wait_for(10ms), DetachedSearch::Progress::Running);
  }
  EXPECT_TRUE(eventually([&] { return trees[0].use_count() == 1 && pattern.use_count() == 1; }))
      << "the searching thread still holds the tree or the pattern";
}

TEST(DetachedSearch, AChildForkedWhileItRunsDoesNotWaitForIt) {
  const std::vector<SharedTree> trees = read_trees(sentence(2000, "w"));
  {
    Result<DetachedSearch, int> started = DetachedSearch::start(trees, query(), SIZE_MAX, SIZE_MAX);
    ASSERT_TRUE(started.ok());
    DetachedSearch& search = started.value();
    expect_child_succeeds([&] {
      // The wait would outlast the deadline of expect_child_succeeds if it
      // waited for the parent's thread; dropping takes no lock either.
      DetachedSearch in_child = std::move(search);
      return in_child.wait_for(120s) == DetachedSearch::Progress::LeftInParent ? 0 : 1;
    });
    EXPECT_EQ(search.wait_for(1ms), DetachedSearch::Progress::Running);
  }
  EXPECT_TRUE(eventually([&] { return trees[0].use_count() == 1; }));
}

}  // namespace
}  // namespace quorindale
