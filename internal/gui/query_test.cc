#include "internal/gui/query.h"

#include <gtest/gtest.h>

namespace vantrel::gui {
namespace {

TEST(WithProduct, SetsProdAndSortsTheKeys) {
  struct Case {
    std::string query, letter, want;
  } cases[] = {
      {"", "v", "?prod=v"},
      {"?", "v", "?prod=v"},
      {"?mode=files&dev=nas", "c", "?dev=nas&mode=files&prod=c"},
      {"mode=files&dev=nas", "c", "?dev=nas&mode=files&prod=c"},
      {"?prod=f&settings=1", "c", "?prod=c&settings=1"},
      {"?prod=f&prod=v", "c", "?prod=c"},
      // A query that does not parse is dropped whole: no dev, no diag is seen.
      {"%", "v", "?prod=v"},
      {"?dev=x&diag=1&bad=%zz", "v", "?prod=v"},
      {"?a=1;b=2", "v", "?prod=v"},
      // Values keep their order and are escaped as a URL query escapes them.
      {"?dev=%EB%82%B4+PC&dev=b", "c", "?dev=%EB%82%B4+PC&dev=b&prod=c"},
      {"?org=move%3Aacc-1&&x", "c", "?org=move%3Aacc-1&prod=c&x="},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(WithProduct(c.query, c.letter), c.want) << c.query;
  }
}

TEST(TitleFor, ByLetter) {
  EXPECT_EQ(TitleFor("f"), "Vantrel for File Manager");
  EXPECT_EQ(TitleFor("v"), "Vantrel for VPN");
  EXPECT_EQ(TitleFor("c"), "Vantrel for Claude");
  EXPECT_EQ(TitleFor(""), "Vantrel for Claude");
  EXPECT_EQ(TitleFor("vv"), "Vantrel for Claude");
}

TEST(Query, WhatTheProgramReads) {
  EXPECT_TRUE(diagOnly("?diag=1"));
  EXPECT_TRUE(diagOnly("diag=yes&diag="));
  EXPECT_FALSE(diagOnly("?diag="));
  EXPECT_FALSE(diagOnly("?diag"));
  EXPECT_FALSE(diagOnly("?diag=1&%"));
  EXPECT_EQ(filesDevice("?mode=files&dev=x"), "x");
  EXPECT_EQ(filesDevice("?dev=%ED%95%9C&dev=b"), "한");
  EXPECT_EQ(filesDevice("?dev="), std::nullopt);
  EXPECT_EQ(filesDevice("?mode=files"), std::nullopt);
  EXPECT_EQ(filesDevice("?dev=x&y=%"), std::nullopt);
}

}  // namespace
}  // namespace vantrel::gui
