#include "term/ansi/width.h"

#include <gtest/gtest.h>

#include <string>

namespace vantrel::ansi {
namespace {

struct Case {
  std::string text;
  std::string cluster;
  int wc;  // WcWidth
  int gr;  // GraphemeWidth
};

TEST(FirstGraphemeCluster, Table) {
  const Case cases[] = {
      {"", "", 0, 0},
      {"ab", "a", 1, 1},
      {"\r\nx", "\r\n", 0, 0},
      {"\x07z", "\x07", 0, 0},
      {"e\xCC\x81x", "e\xCC\x81", 1, 1},                   // e + combining acute
      {"\xE4\xB8\xAD\xE6\x96\x87", "\xE4\xB8\xAD", 2, 2},  // 中文
      {"\xF0\x9F\x98\x80!", "\xF0\x9F\x98\x80", 2, 2},     // 😀
      // Man, ZWJ, woman, ZWJ, girl: one cluster; the characters sum to 6, the cluster is 2.
      {"\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA7",
       "\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA7", 6, 2},
      // Heavy heart with the emoji presentation selector.
      {"\xE2\x9D\xA4\xEF\xB8\x8F", "\xE2\x9D\xA4\xEF\xB8\x8F", 1, 2},
      // A flag: two regional indicators; a third starts a new cluster.
      {"\xF0\x9F\x87\xB0\xF0\x9F\x87\xB7\xF0\x9F\x87\xAF", "\xF0\x9F\x87\xB0\xF0\x9F\x87\xB7", 2,
       2},
      // Conjoining Hangul jamo: leading consonant, vowel, final consonant.
      {"\xE1\x84\x80\xE1\x85\xA1\xE1\x86\xA8", "\xE1\x84\x80\xE1\x85\xA1\xE1\x86\xA8", 2, 2},
      {"\xEA\xB0\x80", "\xEA\xB0\x80", 2, 2},  // 가
      // Bytes that are not UTF-8 stand alone, one cell each.
      {"\xFF\xCC\x81", "\xFF", 1, 1},
      {"a\xFF", "a", 1, 1},
      {"\xC3", "\xC3", 1, 1},
      {"\xCC\x81", "\xCC\x81", 0, 0},  // a lone combining mark
  };
  for (const Case& c : cases) {
    GraphemeCluster wc = FirstGraphemeCluster(c.text, WcWidth);
    GraphemeCluster gr = FirstGraphemeCluster(c.text, GraphemeWidth);
    EXPECT_EQ(wc.cluster, c.cluster) << c.text;
    EXPECT_EQ(gr.cluster, c.cluster) << c.text;
    EXPECT_EQ(wc.width, c.wc) << c.text;
    EXPECT_EQ(gr.width, c.gr) << c.text;
  }
}

TEST(FirstGraphemeCluster, AmbiguousSwitch) {
  bool was = AmbiguousWide();
  const std::string circle = "\xE2\x97\x8B";  // ○, ambiguous
  SetAmbiguousWide(false);
  EXPECT_EQ(FirstGraphemeCluster(circle, WcWidth).width, 1);
  EXPECT_EQ(RuneWidth(0x00A1), 1);
  SetAmbiguousWide(true);
  EXPECT_EQ(FirstGraphemeCluster(circle, WcWidth).width, 2);
  EXPECT_EQ(FirstGraphemeCluster(circle, GraphemeWidth).width, 2);
  EXPECT_EQ(RuneWidth(0x00A1), 2);
  EXPECT_EQ(RuneWidth('a'), 1);
  EXPECT_EQ(RuneWidth(0x0301), 0);  // combining marks stay zero-width
  SetAmbiguousWide(was);
}

}  // namespace
}  // namespace vantrel::ansi
