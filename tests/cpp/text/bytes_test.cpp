/*
 * Tests the byte-string interner through BytestringPool and ByteInterner. Syms are numbered
 * densely from 1 in first-seen order within each pool, and strings compare by exact bytes. They
 * must survive table growth and honour the count and length limits without leaving a trace.
 * Concurrent readers, and children forked while a writer interns, must get consistent answers. It
 * also tests bs_atoi, which accepts only decimal digits fitting a uint64_t, and bs_split_once,
 * which splits at the first separator.
 */
#include "text/bytes.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "eventually.hpp"

namespace quorindale {
namespace {

TEST(BytestringPool, IssuesDenseSymsInFirstSeenOrder) {
  BytestringPool pool;
  // Ids start at 1, and re-interning an existing string returns its old id without taking a new
  // one.
  EXPECT_EQ(pool.get_or_intern("a")->id, 1u);
  EXPECT_EQ(pool.get_or_intern("b")->id, 2u);
  EXPECT_EQ(pool.get_or_intern("a")->id, 1u);
  EXPECT_EQ(pool.size(), 2u);
  EXPECT_EQ(pool.resolve(Sym{2}), "b");
}

TEST(BytestringPool, EmptyStringIsAStringLikeAnyOther) {
  BytestringPool pool;
  pool.get_or_intern("x");
  // The empty string gets the next id, 2, after "x" took 1, so no id is reserved for it.
  const Sym empty = *pool.get_or_intern("");
  EXPECT_EQ(empty.id, 2u);
  EXPECT_EQ(pool.resolve(empty), "");
  EXPECT_TRUE(pool.compare_bytes(empty, ""));
  EXPECT_FALSE(pool.compare_bytes(empty, "x"));
}

TEST(BytestringPool, NearlyEqualStringsAreDistinct) {
  // These differ only in case, a trailing character, an embedded NUL or non-ASCII bytes; each must
  // still get its own sym, since comparison is by bytes with no normalisation.
  const std::vector<std::string> strings = {
      "Noun",     "noun", "NOUN",     "Nou",      "Noun\r", "Noun ", std::string("Noun\0", 5),
      "\xff\xfe", "\xff", "\xc3\xa9", "e\xcc\x81"};
  BytestringPool pool;
  std::vector<Sym> syms;
  for (const std::string& s : strings)
    syms.push_back(*pool.get_or_intern(s));
  for (size_t i = 0; i < strings.size(); ++i) {
    // Ids follow vector order, i + 1, which shows that every string counted as new.
    EXPECT_EQ(syms[i].id, i + 1) << i;
    EXPECT_EQ(pool.resolve(syms[i]), strings[i]) << i;
    for (size_t j = 0; j < strings.size(); ++j) {
      // compare_bytes must be true only on the diagonal, where i == j.
      EXPECT_EQ(pool.compare_bytes(syms[i], strings[j]), i == j) << i << " vs " << j;
    }
  }
}

TEST(BytestringPool, PoolsIssueSymsIndependently) {
  BytestringPool a;
  BytestringPool b;
  a.get_or_intern("x");
  const Sym in_a = *a.get_or_intern("y");
  const Sym in_b = *b.get_or_intern("y");
  // Ids are per pool: "y" is 2 in a, where "x" took 1, but 1 in b.
  EXPECT_NE(in_a, in_b);
  EXPECT_EQ(b.resolve(Sym{1}), "y");
  EXPECT_EQ(a.resolve(Sym{1}), "x");
  EXPECT_FALSE(a == b);
  // A copy holds the same strings under the same ids and compares equal to its source.
  BytestringPool copy = a;
  EXPECT_TRUE(copy == a);
  EXPECT_EQ(*copy.get_or_intern("y"), in_a);
}

TEST(BytestringPool, GrowsPastItsReservationAndKeepsEveryString) {
  BytestringPool pool;
  constexpr int kCount = 200000;  // several table doublings and entry segments
  for (int i = 0; i < kCount; ++i) {
    ASSERT_EQ(pool.get_or_intern("s" + std::to_string(i))->id, static_cast<uint32_t>(i + 1));
  }
  // Sampling every 997th id checks strings from across the whole range without 200000 more
  // lookups.
  for (int i = 0; i < kCount; i += 997) {
    EXPECT_EQ(pool.resolve(Sym{static_cast<uint32_t>(i + 1)}), "s" + std::to_string(i));
    EXPECT_EQ(pool.find("s" + std::to_string(i))->id, static_cast<uint32_t>(i + 1));
  }
  // "s-1" was never interned, so find returns nothing and does not add it.
  EXPECT_FALSE(pool.find("s-1").has_value());
  EXPECT_EQ(pool.size(), static_cast<uint32_t>(kCount));
}

TEST(BytestringPool, LongStringsKeepTheirBytes) {
  BytestringPool pool;
  // A string of 1 << 20 bytes sits between two small ones, so the neighbours must keep their bytes
  // too.
  const std::string big(1 << 20, 'q');
  const Sym a = *pool.get_or_intern("small");
  const Sym b = *pool.get_or_intern(big);
  const Sym c = *pool.get_or_intern("after");
  EXPECT_EQ(pool.resolve(a), "small");
  EXPECT_EQ(pool.resolve(b), big);
  EXPECT_EQ(pool.resolve(c), "after");
  EXPECT_EQ(*pool.get_or_intern(big), b);
}

// Strings of one size and the same first 16 bytes, differing in one later
// byte, in a table of 16 slots, so that probes pass the slots of the others:
// a slot matches only its own string, whether the rest is compared whole or
// by its last 16 bytes.
TEST(ByteInterner, StringsDifferingOnlyAfterTheirFirst16BytesAreDistinct) {
  for (const size_t size : {17, 24, 31, 32, 33, 48}) {
    ByteInterner interner(1, ByteInterner::kMaxStrings, ByteInterner::kMaxStringSize);
    std::vector<std::string> strings = {std::string(size, 'a')};
    // Each position from 16 on gets two variants, 'b' and NUL. For size 17 that makes 1 + 2 = 3
    // strings; for size 48 it makes 1 + 2 * 32 = 65.
    for (size_t at = 16; at < size; ++at) {
      for (const char c : {'b', '\0'}) {
        strings.push_back(strings[0]);
        strings.back()[at] = c;
      }
    }
    for (size_t i = 0; i < strings.size(); ++i)
      EXPECT_EQ(interner.get_or_intern(strings[i]), Sym{static_cast<uint32_t>(i + 1)}) << size;
    for (size_t i = 0; i < strings.size(); ++i) {
      const Sym sym{static_cast<uint32_t>(i + 1)};
      // The second pass must return the first pass's syms, so no variant was mistaken for another.
      EXPECT_EQ(interner.get_or_intern(strings[i]), sym) << size << " " << i;
      EXPECT_EQ(interner.find(strings[i]), sym) << size << " " << i;
      EXPECT_EQ(interner.resolve(sym), strings[i]) << size << " " << i;
    }
  }
}

TEST(BytestringPool, FullPoolRefusesNewStringsButKeepsOldOnes) {
  // 3 is the most strings this pool accepts: the fourth is refused.
  BytestringPool pool(3);
  EXPECT_TRUE(pool.get_or_intern("a"));
  EXPECT_TRUE(pool.get_or_intern("b"));
  EXPECT_TRUE(pool.get_or_intern("c"));
  EXPECT_FALSE(pool.get_or_intern("d").has_value());
  // An existing string is still found when the pool is full, since it needs no new id.
  EXPECT_EQ(pool.get_or_intern("b")->id, 2u);
  EXPECT_EQ(pool.size(), 3u);
}

TEST(BytestringPool, StringLongerThanTheLimitIsRefusedAndLeavesNoTrace) {
  // Both lookups (plain and padded) and both hashes (up to 16 bytes and
  // longer) must refuse alike.
  struct Case {
    uint64_t limit;
    std::string at_limit;
    std::string over;
  };
  const std::vector<Case> cases = {
      {4, "abcd", "abcde"},
      {20, std::string(20, 'q'), std::string(21, 'q')},
  };
  for (const Case& c : cases) {
    BytestringPool pool(ByteInterner::kMaxStrings, c.limit);
    EXPECT_EQ(pool.max_string_size(), c.limit);
    EXPECT_EQ(pool.get_or_intern("x")->id, 1u);
    // The padded lookup reads 16 bytes from the start of the string.
    const std::string padded = c.over + std::string(16, '\0');
    EXPECT_FALSE(pool.get_or_intern(c.over).has_value()) << c.over;
    EXPECT_FALSE(pool.get_or_intern_padded(std::string_view(padded).substr(0, c.over.size())))
        << c.over;
    // Neither refusal took an id, so the size is still 1 and the next accepted string gets 2.
    EXPECT_EQ(pool.size(), 1u) << c.over;
    EXPECT_FALSE(pool.find(c.over).has_value()) << c.over;
    const Sym at_limit = *pool.get_or_intern(c.at_limit);
    EXPECT_EQ(at_limit.id, 2u) << c.at_limit;
    EXPECT_EQ(pool.resolve(at_limit), c.at_limit);
    // The limit still holds after a string exactly at the limit has been accepted.
    EXPECT_FALSE(pool.get_or_intern(c.over).has_value()) << c.over;
    EXPECT_EQ(pool.size(), 2u) << c.over;
  }
}

// One thread interns while others resolve and look up strings that were
// handed to them; run under ThreadSanitizer as well.
TEST(BytestringPool, ConcurrentReadersWhileOneThreadInterns) {
  BytestringPool pool;
  constexpr uint32_t kStrings = 60000;
  std::atomic<uint32_t> published{0};
  std::thread writer([&] {
    for (uint32_t i = 0; i < kStrings; ++i) {
      const Sym s = *pool.get_or_intern("w" + std::to_string(i));
      published.store(s.id, std::memory_order_release);
    }
  });
  std::vector<std::thread> readers;
  std::atomic<int> failures{0};
  for (int r = 0; r < 3; ++r) {
    readers.emplace_back([&, r] {
      uint32_t seen = 0;
      while (seen < kStrings) {
        // The acquire load pairs with the writer's release store, so every id up to seen has been
        // interned before it is read.
        seen = published.load(std::memory_order_acquire);
        if (seen == 0) continue;
        // Picks a published id in 1..seen, offset by r so the readers check different strings: for
        // seen 10 and r 1, 1 + (79191 % 10) = 2.
        const uint32_t id = 1 + (seen * 7919u + r) % seen;
        const std::string expected = "w" + std::to_string(id - 1);
        if (pool.resolve(Sym{id}) != expected) ++failures;
        if (!pool.compare_bytes(Sym{id}, expected)) ++failures;
        const std::optional<Sym> found = pool.find(expected);
        if (!found || found->id != id) ++failures;
        // size must already count any id a reader has been handed.
        if (pool.size() < id) ++failures;
      }
    });
  }
  writer.join();
  for (std::thread& t : readers)
    t.join();
  EXPECT_EQ(failures.load(), 0);
}

// A child forked while the writer interns may inherit the table's lock held
// by a thread that it does not have: its lookups must still answer.
TEST(BytestringPool, FindAnswersInAChildForkedWhileTheWriterInterns) {
  BytestringPool pool;
  const Sym known = *pool.get_or_intern("known");
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    // A relaxed load suffices, since stop only ends the loop and publishes no data.
    for (uint64_t i = 0; !stop.load(std::memory_order_relaxed); ++i)
      (void)pool.get_or_intern("w" + std::to_string(i));
  });
  // Forty forks make it likely that some fork lands while the writer is inside get_or_intern.
  for (int fork = 0; fork < 40; ++fork) {
    expect_child_succeeds([&] {
      // The child must find a string interned before the fork, and report a missing one as absent
      // rather than block.
      if (pool.find("known") != known) return 1;
      return pool.find("never interned").has_value() ? 2 : 0;
    });
  }
  stop = true;
  writer.join();
}

TEST(BsAtoi, Cases) {
  struct Case {
    std::string input;
    std::optional<uint64_t> expected;
  };
  // Empty input parses as 0, and leading zeros are skipped even past 20 digits.
  // 18446744073709551615 is the largest value, and one more is nullopt. Signs, spaces, '/' and ':'
  // (the bytes just below '0' and just above '9'), non-ASCII bytes and a bad byte after many
  // digits all fail.
  const std::vector<Case> cases = {
      {"", 0},
      {"0", 0},
      {"000", 0},
      {"007", 7},
      {"42", 42},
      {"9999999999999999999", 9999999999999999999ull},
      {"18446744073709551615", 18446744073709551615ull},
      {"0000000000000000000042", 42},
      {"018446744073709551615", 18446744073709551615ull},
      {"18446744073709551616", std::nullopt},
      {"99999999999999999999", std::nullopt},
      {"-1", std::nullopt},
      {"+1", std::nullopt},
      {" 1", std::nullopt},
      {"1 ", std::nullopt},
      {"1a", std::nullopt},
      {"a", std::nullopt},
      {"1.0", std::nullopt},
      {"/", std::nullopt},
      {":", std::nullopt},
      {"1\xb0", std::nullopt},
      {"123456789012345678x", std::nullopt},
      {"1234567890123456789x", std::nullopt},
  };
  for (const Case& c : cases)
    EXPECT_EQ(bs_atoi(c.input), c.expected) << "'" << c.input << "'";
}

TEST(BsSplitOnce, Cases) {
  using Parts = std::optional<std::pair<std::string_view, std::string_view>>;
  struct Case {
    std::string_view input;
    Parts expected;
  };
  // Splits at the first '=' only, so "a=b=c" keeps "b=c". Either side may be empty, and input with
  // no separator gives nullopt.
  const std::vector<Case> cases = {
      {"a=b", Parts({"a", "b"})}, {"a=b=c", Parts({"a", "b=c"})}, {"=b", Parts({"", "b"})},
      {"a=", Parts({"a", ""})},   {"=", Parts({"", ""})},         {"ab", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases)
    EXPECT_EQ(bs_split_once(c.input, '='), c.expected) << c.input;
}

}  // namespace
}  // namespace quorindale
