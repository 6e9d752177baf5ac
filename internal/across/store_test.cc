#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <regex>

#include "base/file.h"
#include "internal/across/across.h"
#include "internal/localfs/localfs_testing.h"

namespace vantrel::across {
namespace {

using localfs::testing::TempDir;
using localfs::testing::WriteFile;

std::vector<std::string> Names(const std::string& dir) {
  std::vector<std::string> out;
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return out;
  while (dirent* e = readdir(d)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") out.push_back(n);
  }
  closedir(d);
  std::sort(out.begin(), out.end());
  return out;
}

std::string Read(const std::string& path) { return base::ReadFile(path).value_or("<none>"); }

TEST(FarPathTest, Tables) {
  struct {
    std::string folder, name, want;
  } joins[] = {
      {R"(C:\data\)", "a.txt", R"(C:\data\a.txt)"},
      {R"(C:\data\\)", "a.txt", R"(C:\data\a.txt)"},
      {"C:", "a.txt", R"(C:\a.txt)"},
      {"/home/u/", "a.txt", "/home/u/a.txt"},
      {"/", "..", "/"},
      {"/srv//x/./y", "../z", "/srv/x/z"},
  };
  for (const auto& j : joins) EXPECT_EQ(JoinFar("d", j.folder, j.name), j.want) << j.folder;

  struct {
    std::string path, want;
  } bases[] = {
      {R"(C:\data\x)", "x"}, {R"(C:\data/x)", "x"},    {R"(C:\data\)", ""},
      {"C:x", "C:x"},        {"/srv/share/", "share"}, {"", "."},
      {"///", "/"},          {"plain", "plain"},
  };
  for (const auto& b : bases) EXPECT_EQ(BaseFar("d", b.path), b.want) << b.path;

  struct {
    std::string path;
    FarSplit want;
  } splits[] = {
      {R"(C:\x)", {R"(C:\)", "x"}},
      {R"(\x)", {R"(\x)", ""}},
      {R"(C:\data\x)", {R"(C:\data)", "x"}},
      {"C:x", {"C:x", ""}},
      {"/srv/x", {"/srv", "x"}},
      {"/srv/share/", {"/srv", "share"}},
      {"x", {".", "x"}},
      {"/x", {"/", "x"}},
  };
  for (const auto& s : splits) EXPECT_EQ(splitFar("d", s.path), s.want) << s.path;

  EXPECT_TRUE(looksWindows(R"(a\b)"));
  EXPECT_TRUE(looksWindows("z:"));
  EXPECT_FALSE(looksWindows("1:/x"));
  EXPECT_FALSE(looksWindows("/a:b"));

  struct {
    std::string folder, path;
    bool in;
  } within[] = {
      {"/a/b", "/a/b", true},
      {"/a/b", "/a/b/c", true},
      {"/a/b/", "/a/b//c", true},
      {"/a/b", "/a/bc", false},
      {"/a/b", "/a", false},
      {"/", "/x", true},
      {R"(C:\Data)", R"(c:/data\x)", true},
      {R"(C:\Data)", R"(C:\Database)", false},
  };
  for (const auto& w : within)
    EXPECT_EQ(withinFar(w.folder, w.path), w.in) << w.folder << " " << w.path;
}

TEST(StoreTest, OSStoreTexts) {
  TempDir d;
  OSStore s;
  WriteFile(d / "f", "x");
  auto created = s.Create(d / "f");
  ASSERT_FALSE(created.has_value());
  EXPECT_EQ(created.error().Message(), "이미 있습니다: f");
  auto missing = s.IsDir(d / "none");
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().Message().starts_with("none 를 못 찾았다: "))
      << missing.error().Message();
  localfs::testing::MakeDir(d / "dir");
  auto folder = s.Open(d / "dir");
  ASSERT_FALSE(folder.has_value());
  EXPECT_EQ(folder.error().Message(), "폴더는 아직 기기 사이로 못 옮깁니다: dir");
  auto opened = s.Open(d / "f");
  ASSERT_TRUE(opened.has_value());
  EXPECT_EQ(opened->size, 1);
  EXPECT_FALSE(s.RemoveAll(d / "none"));
}

TEST(OpenDstTest, WithoutReplaceAClashLeavesTheFileAlone) {
  TempDir d;
  OSStore s;
  WriteFile(d / "f", "old");
  auto dst = openDst(s, d / "f", false);
  ASSERT_FALSE(dst.has_value());
  const clashError* clash = base::As<clashError>(dst.error());
  ASSERT_NE(clash, nullptr);
  EXPECT_EQ(clash->dst(), d / "f");
  EXPECT_NE(base::As<HereError>(dst.error()), nullptr);
  EXPECT_EQ(Read(d / "f"), "old");

  // A new file is written in place; discarding it leaves nothing.
  auto fresh = openDst(s, d / "g", false);
  ASSERT_TRUE(fresh.has_value());
  ASSERT_FALSE(fresh->w->Write("part"));
  EXPECT_FALSE(fresh->finish(Finish::kDiscard));
  EXPECT_EQ(Names(d.path()), (std::vector<std::string>{"f"}));
  auto kept = openDst(s, d / "g", false);
  ASSERT_TRUE(kept.has_value());
  ASSERT_FALSE(kept->w->Write("new"));
  EXPECT_FALSE(kept->finish(Finish::kKeep));
  EXPECT_EQ(Read(d / "g"), "new");
}

TEST(OpenDstTest, ReplaceWritesAPartFileThatTakesTheName) {
  TempDir d;
  OSStore s;
  WriteFile(d / "f.txt", "old");
  auto dst = openDst(s, d / "f.txt", true);
  ASSERT_TRUE(dst.has_value());
  ASSERT_FALSE(dst->w->Write("new"));
  std::vector<std::string> names = Names(d.path());
  ASSERT_EQ(names.size(), 2u);
  EXPECT_TRUE(std::regex_match(names[0], std::regex(R"(\.f\.txt\.[0-9a-f]{8}\.vlpart)")))
      << names[0];
  EXPECT_EQ(Read(d / "f.txt"), "old");
  EXPECT_FALSE(dst->finish(Finish::kKeep));
  EXPECT_EQ(Names(d.path()), (std::vector<std::string>{"f.txt"}));
  EXPECT_EQ(Read(d / "f.txt"), "new");

  // Discarding keeps the old file and drops the part.
  auto gone = openDst(s, d / "f.txt", true);
  ASSERT_TRUE(gone.has_value());
  ASSERT_FALSE(gone->w->Write("newer"));
  EXPECT_FALSE(gone->finish(Finish::kDiscard));
  EXPECT_EQ(Names(d.path()), (std::vector<std::string>{"f.txt"}));
  EXPECT_EQ(Read(d / "f.txt"), "new");
}

TEST(OpenDstTest, ReplaceNeverRemovesAFolder) {
  TempDir d;
  OSStore s;
  localfs::testing::MakeDir(d / "x");
  auto dst = openDst(s, d / "x", true);
  ASSERT_FALSE(dst.has_value());
  EXPECT_EQ(dst.error().Message(), "같은 이름의 폴더가 있어 덮어쓰지 않았습니다: x");
  EXPECT_NE(base::As<HereError>(dst.error()), nullptr);
  EXPECT_EQ(Names(d.path()), (std::vector<std::string>{"x"}));

  // A folder that takes the name while the new file is written stays, with what it holds; the
  // received bytes stay in the part file, which the error names.
  WriteFile(d / "y", "old");
  auto racing = openDst(s, d / "y", true);
  ASSERT_TRUE(racing.has_value());
  ASSERT_FALSE(racing->w->Write("new"));
  ASSERT_EQ(unlink((d / "y").c_str()), 0);
  localfs::testing::MakeDir(d / "y");
  WriteFile(d / "y/keep", "k");
  base::Error err = racing->finish(Finish::kKeep);
  ASSERT_TRUE(err);
  EXPECT_NE(base::As<HereError>(err), nullptr);
  std::smatch m;
  const std::string text = err.Message();
  ASSERT_TRUE(std::regex_search(
      text, m,
      std::regex(
          R"(^새 y 를 받았지만 이름을 못 붙였습니다\((\.y\.[0-9a-f]{8}\.vlpart) 로 남았습니다\): )")))
      << text;
  EXPECT_EQ(Read(d / "y/keep"), "k");
  EXPECT_EQ(Read(d / m[1].str()), "new");
}

TEST(DoorsTest, AFailingDeviceIsNotRemembered) {
  int dials = 0;
  Doors doors([&](const std::string& dev) -> base::Result<filesrpc::DialFunc> {
    ++dials;
    if (dev == "gone") return base::Fail(base::NewError("no such device"));
    return filesrpc::DialFunc([](const base::Context&) {
      return base::Result<std::shared_ptr<base::net::Conn>>(base::Fail(base::NewError("x")));
    });
  });
  EXPECT_FALSE(doors.At("gone").has_value());
  EXPECT_FALSE(doors.At("gone").has_value());
  EXPECT_EQ(dials, 2);
  auto a = doors.At("a");
  auto b = doors.At("a");
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(a->get(), b->get());
  EXPECT_EQ(dials, 3);
}

}  // namespace
}  // namespace vantrel::across
