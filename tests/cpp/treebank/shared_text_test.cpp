/*
 * Tests that SharedTextWriter builds a text from appended pieces and hands it off as a SharedText,
 * and that SharedText::copy_of copies a given string. Every check ends in expect_text, which
 * compares the bytes and then reads the kPadding bytes just past the text, which must all be zero.
 * The writer tests also check how capacity grows, that reserve never shrinks it, and that a
 * finished text lives on in its copies.
 */
#include "treebank/shared_text.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <new>
#include <string>
#include <vector>

namespace quorindale {
namespace {

// The text and whether the kPadding bytes after it are all zero.
void expect_text(const SharedText& text, std::string_view expected) {
  EXPECT_EQ(text.view(), expected);
  // Points just past the view's end, so this reads only if the text is followed by kPadding bytes
  // of its own.
  const char* padding = text.view().data() + text.view().size();
  EXPECT_EQ(std::string(padding, SharedText::kPadding), std::string(SharedText::kPadding, '\0'));
}

TEST(SharedTextWriter, AppendedPiecesMakeTheTextWhateverTheRoom) {
  const std::string long_piece(100000, 'x');
  struct Case {
    const char* name;
    size_t capacity;
    std::vector<std::string> pieces;
  } cases[] = {
      {"nothing written", 0, {}},
      {"empty pieces", 0, {"", "", ""}},
      {"the room filled exactly", 6, {"ab", "cd", "ef"}},
      {"room to spare", 1000, {"ab", "cd"}},
      {"a piece past the room", 3, {"ab", "cdefgh"}},
      {"from no room", 0, {"a", "bc", "def", "ghij"}},
      {"a piece far past an eighth more", 8, {"12345678", long_piece, "9"}},
      {"multi-byte characters", 1, {"\xd0\xb4", "\xe4\xb8\xad", "\xf0\x9f\x98\x80", "\n"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A capacity of 0, or a piece longer than the room left, forces the writer to grow during
    // append.
    SharedTextWriter writer(c.capacity);
    std::string expected;
    for (const std::string& piece : c.pieces) {
      writer.append(piece);
      expected += piece;
      EXPECT_EQ(writer.size(), expected.size());
      EXPECT_GE(writer.capacity(), writer.size());
    }
    const SharedText text = writer.finish();
    expect_text(text, expected);
    // finish hands the block over and leaves the writer empty, with no room of its own.
    EXPECT_EQ(writer.size(), 0u);
    EXPECT_EQ(writer.capacity(), 0u);
  }
}

// Writing a large text in small pieces must not reallocate once per piece.
TEST(SharedTextWriter, GrowsByAnEighthAtLeast) {
  SharedTextWriter writer(16);
  size_t grown = 0;
  std::string expected;
  for (int i = 0; i < 100000; ++i) {
    const size_t before = writer.capacity();
    const std::string piece = std::to_string(i) + ",";
    writer.append(piece);
    expected += piece;
    if (writer.capacity() != before) {
      ++grown;
      // Starting from 16, a growth must reach at least 18.
      EXPECT_GE(writer.capacity(), before + before / 8) << "at piece " << i;
    }
  }
  // The pieces total about 589,000 bytes, and growing by an eighth from 16 reaches that in about
  // 89 steps, under this bound.
  EXPECT_LT(grown, 120u);
  expect_text(writer.finish(), expected);
}

TEST(SharedTextWriter, ReserveKeepsTheText) {
  SharedTextWriter writer(2);
  writer.append("ab");
  writer.reserve(1);
  EXPECT_EQ(writer.capacity(), 2u);
  writer.reserve(1 << 20);
  EXPECT_EQ(writer.capacity(), size_t{1} << 20);
  writer.append("cd");
  // The failed reserve throws but keeps both the capacity and the text, so the next append still
  // succeeds.
  EXPECT_THROW(writer.reserve(std::numeric_limits<size_t>::max()), std::bad_alloc);
  EXPECT_EQ(writer.capacity(), size_t{1} << 20);
  writer.append("ef");
  expect_text(writer.finish(), "abcdef");
}

// The block is freed with the last copy, whichever thread or scope drops it.
TEST(SharedTextWriter, TheTextOutlivesTheWriterInItsCopies) {
  SharedText copy;
  {
    SharedTextWriter writer(0);
    writer.append("1\tw\tw\tX\t_\t_\t0\troot\t_\t_\n\n");
    const SharedText text = writer.finish();
    // The copy keeps the block alive after the writer and the first handle leave the scope.
    copy = text;
  }
  expect_text(copy, "1\tw\tw\tX\t_\t_\t0\troot\t_\t_\n\n");
}

TEST(SharedText, CopyOfKeepsTheBytesAndPadsThem) {
  // The empty string checks that padding exists even with no text.
  for (const std::string& text : {std::string(), std::string("a"), std::string(1000, '\xff')}) {
    SCOPED_TRACE(text.size());
    expect_text(SharedText::copy_of(text), text);
  }
}

}  // namespace
}  // namespace quorindale
