#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/error.h"
#include "base/file.h"
#include "base/syscall_error.h"
#include "internal/localfs/localfs.h"
#include "internal/localfs/localfs_testing.h"
#include "internal/localfs/machine.h"

namespace vantrel::localfs {
namespace {

using testing::Exists;
using ::testing::HasSubstr;
using testing::MakeDir;
using testing::MakeLink;
using testing::TempDir;
using testing::WriteFile;

std::string Read(const std::string& path) { return base::ReadFile(path).value_or("<none>"); }

TEST(MkdirTest, MakesTrimmedName) {
  TempDir d;
  base::Result<MkdirAnswer> a = Mkdir(d.path() + "/", "  new \t");
  ASSERT_TRUE(a) << a.error().Message();
  EXPECT_EQ(a->name, "new");
  EXPECT_EQ(a->path, d / "new");
  struct stat st {};
  ASSERT_EQ(stat(a->path.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(ToJson(*a), "{\"name\":\"new\",\"path\":\"" + d / "new" + "\"}");
}

TEST(MkdirTest, Refusals) {
  TempDir d;
  WriteFile(d / "file", "");
  MakeDir(d / "taken");
  struct {
    std::string place;
    std::string name;
    std::string want;
  } cases[] = {
      {d.path(), " \t", "만들 폴더 이름이 없다"},
      {d.path(), " .. ", "폴더 이름에 쓸 수 없습니다: .."},
      {d.path(), ".", "폴더 이름에 쓸 수 없습니다: ."},
      {d.path(), "a/b", "폴더 이름에 쓸 수 없습니다: a/b"},
      {d.path(), "a\\b", "폴더 이름에 쓸 수 없습니다: a\\b"},
      {d / "missing", "x",
       "자리를 못 열었다: stat " + d / "missing" + ": no such file or directory"},
      {d / "file", "x", "받는 자리가 디렉터리가 아니다"},
      {d.path(), "taken", "taken 를 못 만들었습니다: mkdir " + d / "taken" + ": file exists"},
      // A NUL must not make the folder "x".
      {d.path(), std::string("x\0y", 3),
       std::string("x\0y", 3) + " 를 못 만들었습니다: mkdir " + d / std::string("x\0y", 3) +
           ": invalid argument"},
  };
  for (const auto& c : cases) {
    base::Result<MkdirAnswer> a = Mkdir(c.place, c.name);
    ASSERT_FALSE(a) << c.name;
    EXPECT_EQ(a.error().Message(), c.want);
  }
  EXPECT_TRUE(base::Is(Mkdir(d / "file", "x").error(), kErrNotADir));
  EXPECT_FALSE(Exists(d / "x"));
}

TEST(RenameTest, RenamesWithinItsFolder) {
  TempDir d;
  WriteFile(d / "old.txt", "data");
  base::Result<RenameAnswer> a = Rename(d / "./old.txt", " new.txt ");
  ASSERT_TRUE(a) << a.error().Message();
  EXPECT_EQ(a->name, "new.txt");
  EXPECT_EQ(a->path, d / "new.txt");
  EXPECT_EQ(Read(d / "new.txt"), "data");
  EXPECT_FALSE(Exists(d / "old.txt"));

  // The same name answers at once.
  base::Result<RenameAnswer> same = Rename(d / "new.txt", "new.txt");
  ASSERT_TRUE(same);
  EXPECT_EQ(same->path, d / "new.txt");

  // A dangling link is renamed itself.
  MakeLink("nowhere", d / "dangling");
  ASSERT_TRUE(Rename(d / "dangling", "still-dangling"));
  EXPECT_TRUE(Exists(d / "still-dangling"));
}

TEST(RenameTest, NeverReplaces) {
  TempDir d;
  WriteFile(d / "a", "A");
  WriteFile(d / "b", "B");
  ASSERT_EQ(link((d / "a").c_str(), (d / "hard").c_str()), 0);
  MakeDir(d / "dir");
  struct {
    std::string path;
    std::string name;
    std::string want;
  } cases[] = {
      {d / "a", "b", "b 이(가) 이미 있습니다"},
      // The new name is a hard link to the same file: still somebody else's name.
      {d / "a", "hard", "hard 이(가) 이미 있습니다"},
      {d / "b", "dir", "dir 이(가) 이미 있습니다"},
      {d / "a", "", "새 이름이 없다"},
      {d / "a", "x/y", "이름에 쓸 수 없습니다: x/y"},
      {d / "a", "..", "이름에 쓸 수 없습니다: .."},
      {d / "missing", "z",
       "바꿀 것을 못 찾았다: lstat " + d / "missing" + ": no such file or directory"},
      {d / "a", std::string("x\0y", 3),
       std::string("x\0y", 3) + " 로 못 바꿨습니다: rename " + d / "a" + " " +
           d / std::string("x\0y", 3) + ": invalid argument"},
  };
  for (const auto& c : cases) {
    base::Result<RenameAnswer> r = Rename(c.path, c.name);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().Message(), c.want);
  }
  EXPECT_EQ(Read(d / "a"), "A");
  EXPECT_EQ(Read(d / "b"), "B");
  EXPECT_EQ(Read(d / "hard"), "A");
  EXPECT_FALSE(Exists(d / "x"));
}

TEST(DeleteTest, ChecksEveryPathFirst) {
  TempDir d;
  WriteFile(d / "keep", "k");
  base::Result<DeleteAnswer> r = Delete({d / "keep", d / "missing"}, true);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(),
            "missing 를 못 찾았다: lstat " + d / "missing" + ": no such file or directory");
  EXPECT_TRUE(Exists(d / "keep"));

  base::Result<DeleteAnswer> blank = Delete({"", "  "}, true);
  ASSERT_FALSE(blank);
  EXPECT_TRUE(base::Is(blank.error(), kErrNothingToDelete));
  EXPECT_EQ(blank.error().Message(), "지울 것이 없다");
  EXPECT_TRUE(base::Is(Delete({}, false).error(), kErrNothingToDelete));

  base::Result<DeleteAnswer> nul = Delete({d.path() + std::string("\0", 1)}, true);
  ASSERT_FALSE(nul);
  EXPECT_THAT(nul.error().Message(), HasSubstr("invalid argument"));
  EXPECT_TRUE(Exists(d.path()));
}

TEST(DeleteTest, PermanentNeverFollowsLinks) {
  TempDir d;
  TempDir outside;
  WriteFile(outside / "precious", "p");
  MakeDir(d / "tree");
  MakeDir(d / "tree/sub");
  WriteFile(d / "tree/sub/f", "f");
  MakeLink(outside.path(), d / "tree/to-outside");
  MakeLink(outside / "precious", d / "tree/sub/to-precious");
  MakeLink(outside.path(), d / "link-top");
  WriteFile(d / "file", "x");

  base::Result<DeleteAnswer> a = Delete({d / "tree", " ", d / "link-top", d / "file"}, true);
  ASSERT_TRUE(a) << a.error().Message();
  EXPECT_EQ(a->n, 3);
  EXPECT_FALSE(a->trash);
  EXPECT_EQ(ToJson(*a), "{\"n\":3,\"trash\":false}");
  EXPECT_FALSE(Exists(d / "tree"));
  EXPECT_FALSE(Exists(d / "link-top"));
  EXPECT_FALSE(Exists(d / "file"));
  EXPECT_EQ(Read(outside / "precious"), "p");
}

TEST(DeleteTest, LinkSwappedInMidWalkIsRemovedNotFollowed) {
  TempDir d;
  TempDir outside;
  WriteFile(outside / "precious", "p");
  MakeDir(d / "tree");
  MakeDir(d / "tree/victim");
  WriteFile(d / "tree/victim/f", "f");
  MakeDir(d / "moved");
  int swaps = 0;
  base::Error err = detail::RemoveAllWith(d / "tree", [&](int dir_fd, const std::string& name) {
    if (name != "victim") return;
    // After the walk saw a folder and before it goes in, the folder becomes a link out.
    ASSERT_EQ(renameat(dir_fd, "victim", AT_FDCWD, (d / "moved/victim").c_str()), 0);
    ASSERT_EQ(symlinkat(outside.path().c_str(), dir_fd, "victim"), 0);
    ++swaps;
  });
  EXPECT_FALSE(err) << err.Message();
  EXPECT_EQ(swaps, 1);
  EXPECT_FALSE(Exists(d / "tree"));
  EXPECT_EQ(Read(outside / "precious"), "p");
  EXPECT_EQ(Read(d / "moved/victim/f"), "f");
}

TEST(DeleteTest, GoneAlreadyIsNotAFailure) {
  TempDir d;
  EXPECT_FALSE(detail::RemoveAll(d / "never-was"));
  EXPECT_FALSE(detail::RemoveAll(""));
  EXPECT_EQ(base::ErrnoOf(detail::RemoveAll(d / ".")), EINVAL);
  EXPECT_EQ(base::ErrnoOf(detail::RemoveAll(d / "..")), EINVAL);
  EXPECT_TRUE(Exists(d.path()));
}

}  // namespace
}  // namespace vantrel::localfs

namespace vantrel::localfs {
namespace {

using testing::MakeDir;
using testing::TempDir;
using testing::WriteFile;

// Every folder an operation works in is opened through the opener it was given: a refusal of
// the opener's own stops the operation before it changes anything, and an opener that hands out
// another folder is where the work happens, whatever the path says.
TEST(OpenerTest, OperationsWorkOnlyWhereTheOpenerLeadsThem) {
  TempDir d;
  MakeDir(d / "real");
  WriteFile(d / "real/f", "x");
  MakeDir(d / "real/sub");
  const base::Error no = base::NewError("not beneath the offered folder");
  std::vector<std::string> asked;
  const Opener refuse = [&](const std::string& path, int) -> base::Result<base::Fd> {
    asked.push_back(path);
    return base::Fail(no);
  };
  const std::string p = d / "real";
  auto refused = [&](const base::Error& err) { return base::Is(err, no); };
  EXPECT_TRUE(refused(List(p, "", refuse).error()));
  EXPECT_EQ(DirSize(p, refuse).value_or(DirSizeAnswer{}).size, 0u);
  EXPECT_TRUE(refused(Mkdir(p, "new", refuse).error()));
  EXPECT_TRUE(refused(Rename(p + "/f", "g", refuse).error()));
  EXPECT_TRUE(refused(Delete({p + "/f"}, true, refuse).error()));
  EXPECT_TRUE(refused(Delete({p + "/sub"}, false, refuse).error()));
  EXPECT_EQ(asked, (std::vector<std::string>{p, p, p, p, p, p}));
  EXPECT_TRUE(testing::Exists(d / "real/f"));
  EXPECT_TRUE(testing::Exists(d / "real/sub"));
  EXPECT_FALSE(testing::Exists(d / "real/new"));

  // An opener's errno reads as the plain open's would, on the path the caller named.
  const Opener gone = [](const std::string&, int) -> base::Result<base::Fd> {
    return base::Fail(base::Errno(ENOENT));
  };
  EXPECT_EQ(List(p, "", gone).error().Message(),
            p + " 를 못 열었다: open " + p + ": no such file or directory");

  // Led elsewhere: the work lands in the folder the opener opened.
  MakeDir(d / "other");
  WriteFile(d / "other/f", "y");
  const Opener elsewhere = [&](const std::string&, int flags) -> base::Result<base::Fd> {
    return base::Fd(open((d / "other").c_str(), flags));
  };
  base::Result<Listing> l = List(p, "", elsewhere);
  ASSERT_TRUE(l) << l.error().Message();
  EXPECT_EQ(l->path, p);
  ASSERT_EQ(l->entries.size(), 1u);
  ASSERT_TRUE(Mkdir(p, "made", elsewhere));
  EXPECT_TRUE(testing::Exists(d / "other/made"));
  ASSERT_TRUE(Rename(p + "/f", "g", elsewhere));
  EXPECT_TRUE(testing::Exists(d / "other/g"));
  EXPECT_TRUE(testing::Exists(d / "real/f"));
  ASSERT_TRUE(Delete({p + "/g"}, true, elsewhere));
  EXPECT_FALSE(testing::Exists(d / "other/g"));

  // A name that is not one entry of the open folder would lead out of it: refused, untouched.
  base::Fd dir(open(p.c_str(), O_PATH | O_DIRECTORY));
  base::Error err = detail::RemoveAllAt(dir.get(), "sub/../f", p + "/f");
  EXPECT_EQ(base::ErrnoOf(err), EINVAL) << err.Message();
  EXPECT_TRUE(testing::Exists(d / "real/f"));
}

}  // namespace
}  // namespace vantrel::localfs
