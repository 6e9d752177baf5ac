#include "base/filepath.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>

namespace vantrel::base::filepath {
namespace {

TEST(FilepathTest, Clean) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"", "."},
      {"abc", "abc"},
      {"abc/def", "abc/def"},
      {".", "."},
      {"..", ".."},
      {"../..", "../.."},
      {"../../abc", "../../abc"},
      {"/abc", "/abc"},
      {"/", "/"},
      {"abc/", "abc"},
      {"/abc/def/", "/abc/def"},
      {"//", "/"},
      {"abc//def//ghi", "abc/def/ghi"},
      {"abc/./def", "abc/def"},
      {"/./abc/def", "/abc/def"},
      {"abc/.", "abc"},
      {"abc/def/ghi/../jkl", "abc/def/jkl"},
      {"abc/def/../ghi/../jkl", "abc/jkl"},
      {"abc/def/..", "abc"},
      {"abc/def/../..", "."},
      {"/abc/def/../..", "/"},
      {"abc/def/../../..", ".."},
      {"/abc/def/../../..", "/"},
      {"abc/def/../../../ghi/jkl/../../../mno", "../../mno"},
      {"/../abc", "/abc"},
      {"abc/./../def", "def"},
      {"abc//./../def", "def"},
      {"abc/../../././../def", "../../def"},
      {"/ab/cd/..", "/ab"},
      {"a\xff/../b", "b"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Clean(c.in), c.want) << c.in;
    EXPECT_EQ(Clean(c.want), c.want) << "clean is idempotent: " << c.want;
  }
}

TEST(FilepathTest, JoinBaseDir) {
  EXPECT_EQ(Join({}), "");
  EXPECT_EQ(Join({"", ""}), "");
  EXPECT_EQ(Join({"a", "b"}), "a/b");
  EXPECT_EQ(Join({"a", ""}), "a");
  EXPECT_EQ(Join({"", "b"}), "b");
  EXPECT_EQ(Join({"/", "a"}), "/a");
  EXPECT_EQ(Join({"a/", "../b"}), "b");
  EXPECT_EQ(Join({"/x", "/y/"}), "/x/y");

  struct {
    const char* in;
    const char* base;
    const char* dir;
  } cases[] = {
      {"", ".", "."},     {".", ".", "."},         {"/", "/", "/"},      {"////", "/", "/"},
      {"a", "a", "."},    {"/a", "a", "/"},        {"a/b/", "b", "a/b"}, {"/a/b", "b", "/a"},
      {"a//b", "b", "a"}, {"/a/b//", "b", "/a/b"}, {"x/../y", "y", "."}, {"../a", "a", ".."},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Base(c.in), c.base) << c.in;
    EXPECT_EQ(Dir(c.in), c.dir) << c.in;
  }
}

TEST(FilepathTest, Abs) {
  char wd[PATH_MAX];
  ASSERT_NE(getcwd(wd, sizeof wd), nullptr);
  EXPECT_EQ(Abs("/a/../b/").value(), "/b");
  EXPECT_EQ(Abs("sub/./x").value(), Join({wd, "sub/x"}));
  EXPECT_EQ(Abs("").value(), Clean(wd));
  EXPECT_TRUE(IsAbs("/x"));
  EXPECT_FALSE(IsAbs("x/"));
  EXPECT_FALSE(IsAbs(""));
}

}  // namespace
}  // namespace vantrel::base::filepath
