#include "internal/tui/text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vantrel::tui {
namespace {

using Lines = std::vector<std::string>;

TEST(Text, WidthPadAndCutByCluster) {
  EXPECT_EQ(Width("abc"), 3);
  EXPECT_EQ(Width("日本語"), 6);
  EXPECT_EQ(Width("e\u0301"), 1);
  EXPECT_EQ(Width("👍🏽"), 2);  // an emoji with a skin tone is one cluster
  EXPECT_EQ(Cut("日本語", 5), "日本");
  EXPECT_EQ(Pad(Cut("日本語", 5), 5), "日本 ");
  EXPECT_EQ(Pad("abcdef", 3), "abcdef");
  EXPECT_EQ(Cut("abcdef", 3), "abc");
  EXPECT_EQ(Cut("ae\u0301z", 2), "ae\u0301");  // the mark stays with its letter
  EXPECT_EQ(Cut("👍🏽x", 1), "");
  EXPECT_EQ(Cut("abc", 0), "");
  EXPECT_EQ(Cut("abc", -2), "");
  EXPECT_EQ(Pad("", 2), "  ");
}

TEST(Text, WrapByWords) {
  struct Case {
    std::string in;
    int n;
    Lines out;
  } cases[] = {
      {"a bb ccc", 4, {"a bb", "ccc"}},
      {"abcdefgh", 3, {"abc", "def", "gh"}},
      {"", 5, {}},
      {"  \t \n ", 5, {}},
      {"  one   two  ", 20, {"one two"}},
      {"ab cdefgh ij", 4, {"ab", "cdef", "gh", "ij"}},  // a broken word's last piece takes the next
      {"xx abcdefg", 5, {"xx", "abcde", "fg"}},
      {"日本語 テキスト", 5, {"日本", "語", "テキ", "スト"}},
      {"un\u00a0deux", 5, {"un", "deux"}},  // Unicode white space splits words too
  };
  for (const Case& c : cases) EXPECT_EQ(Wrap(c.in, c.n), c.out) << c.in << " at " << c.n;
}

// A cluster wider than the wrap width cannot be cut: it takes a line alone, and wrapping ends.
TEST(Text, WrapEndsWhenAClusterIsWiderThanTheWidth) {
  EXPECT_EQ(Wrap("日本", 1), (Lines{"日", "本"}));
  EXPECT_EQ(Wrap("a 日 b", 1), (Lines{"a", "日", "b"}));
  EXPECT_EQ(Wrap("abc", 0), (Lines{"a", "b", "c"}));
}

}  // namespace
}  // namespace vantrel::tui
