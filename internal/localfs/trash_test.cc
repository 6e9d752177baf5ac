#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <climits>
#include <set>

#include "base/file.h"
#include "base/text.h"
#include "internal/config/scoped_env_testing.h"
#include "internal/localfs/localfs.h"
#include "internal/localfs/localfs_testing.h"
#include "internal/localfs/machine.h"

namespace vantrel::localfs {
namespace {

using config::ScopedEnv;
using ::testing::ElementsAre;
using testing::EnvWith;
using testing::Exists;
using ::testing::HasSubstr;
using testing::MakeDir;
using testing::MakeLink;
using ::testing::MatchesRegex;
using testing::Output;
using ::testing::StartsWith;
using testing::TempDir;
using ::testing::UnorderedElementsAre;
using testing::WriteFile;

std::string Read(const std::string& path) { return base::ReadFile(path).value_or("<none>"); }

std::vector<std::string> Entries(const std::string& dir) {
  std::vector<std::string> names;
  base::Fd fd(open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.valid()) return names;
  for (detail::DirEntry& e :
       detail::ReadDirFd(fd.get()).value_or(std::vector<detail::DirEntry>{})) {
    names.push_back(e.name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

// The home trash in a home of the test's own, on the same file system as the files trashed.
class TrashTest : public ::testing::Test {
 protected:
  std::string Trash() const { return home_ / "data/Trash"; }
  std::vector<std::string> Env() const {
    return EnvWith({"HOME=" + home_.path(), "XDG_DATA_HOME=" + home_ / "data"});
  }
  // The original paths trash-list reads from every trash it knows.
  std::set<std::string> Listed() const {
    std::set<std::string> paths;
    const std::string out = Output({"trash-list"}, Env());
    size_t start = 0;
    while (start < out.size()) {
      size_t nl = out.find('\n', start);
      if (nl == std::string::npos) nl = out.size();
      const std::string line = out.substr(start, nl - start);
      start = nl + 1;
      // "YYYY-MM-DD HH:MM:SS /original/path"
      if (line.size() > 20) paths.insert(line.substr(20));
    }
    return paths;
  }
  TempDir home_;
  TempDir work_;
  ScopedEnv h_{"HOME", home_.path().c_str()};
  ScopedEnv d_{"XDG_DATA_HOME", (home_ / "data").c_str()};
};

TEST_F(TrashTest, TrashListSeesWhatWeTrashedBesideTrashPut) {
  MakeDir(work_ / "one");
  MakeDir(work_ / "two");
  MakeDir(work_ / "three");
  WriteFile(work_ / "one/f.txt", "one");
  WriteFile(work_ / "two/f.txt", "two");
  WriteFile(work_ / "three/f.txt", "three");
  const std::string odd = work_ / "a b %#?사진.jpg";
  WriteFile(odd, "odd");
  ASSERT_FALSE(MoveToTrash({work_ / "one/f.txt", work_ / "two/./f.txt", odd}));
  Output({"trash-put", work_ / "three/f.txt"}, Env());

  EXPECT_FALSE(Exists(work_ / "one/f.txt"));
  EXPECT_FALSE(Exists(work_ / "two/f.txt"));
  EXPECT_FALSE(Exists(odd));
  EXPECT_EQ(Read(Trash() + "/files/f.txt"), "one");
  EXPECT_EQ(Read(Trash() + "/files/f.2.txt"), "two");
  EXPECT_EQ(Read(Trash() + "/files/a b %#?사진.jpg"), "odd");
  EXPECT_THAT(
      Read(Trash() + "/info/f.2.txt.trashinfo"),
      MatchesRegex("\\[Trash Info\\]\nPath=" + work_ / "two/f.txt" +
                   "\nDeletionDate=[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}\n"));
  EXPECT_THAT(Read(Trash() + "/info/a b %#?사진.jpg.trashinfo"),
              HasSubstr("Path=" + work_ / "a%20b%20%25%23%3F%EC%82%AC%EC%A7%84.jpg\n"));

  const std::set<std::string> listed = Listed();
  for (const std::string& p :
       {work_ / "one/f.txt", work_ / "two/f.txt", work_ / "three/f.txt", odd}) {
    EXPECT_TRUE(listed.contains(p)) << p;
  }
}

TEST_F(TrashTest, LongNamesFitTheInfoFile) {
  const std::string name = std::string(240, 'n') + "\xea\xb0\x80.txt";  // 247 bytes
  WriteFile(work_ / name, "long");
  ASSERT_FALSE(MoveToTrash({work_ / name}));
  const std::vector<std::string> info = Entries(Trash() + "/info");
  ASSERT_EQ(info.size(), 1u);
  EXPECT_LE(info[0].size(), static_cast<size_t>(NAME_MAX));
  EXPECT_TRUE(base::text::ValidUTF8(info[0])) << "cut inside a character";
  EXPECT_TRUE(Listed().contains(work_ / name));
}

TEST_F(TrashTest, NothingMovesWhenAPathFails) {
  WriteFile(work_ / "keep", "k");
  base::Error err = MoveToTrash({work_ / "keep", work_ / "missing"});
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "휴지통으로 못 보냈습니다 (lstat " + work_ / "missing" +
                               ": no such file or directory)");
  EXPECT_EQ(Read(work_ / "keep"), "k");
  EXPECT_TRUE(Entries(Trash() + "/files").empty());

  base::Error nul = MoveToTrash({work_ / "keep", work_.path() + std::string("\0", 1)});
  ASSERT_TRUE(nul);
  EXPECT_EQ(nul.Message(), "경로를 못 옮겼습니다: " + work_.path() + std::string("\0", 1));
  EXPECT_EQ(Read(work_ / "keep"), "k");
}

TEST_F(TrashTest, AFileThatCannotGoToTheTrashStays) {
  WriteFile(work_ / "f", "f");
  MakeDir(home_ / "data");
  MakeDir(Trash());
  // files/ is no folder, then info/ is a link to elsewhere: either way the trash cannot take it.
  WriteFile(Trash() + "/files", "");
  base::Error err = MoveToTrash({work_ / "f"});
  ASSERT_TRUE(err);
  EXPECT_THAT(err.Message(), StartsWith("휴지통으로 못 보냈습니다 (open " + Trash() + "/files: "));
  ASSERT_EQ(unlink((Trash() + "/files").c_str()), 0);
  TempDir elsewhere;
  MakeLink(elsewhere.path(), Trash() + "/info");
  err = MoveToTrash({work_ / "f"});
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "휴지통으로 못 보냈습니다 (open " + Trash() + "/info: not a directory)");
  EXPECT_EQ(Read(work_ / "f"), "f");
  EXPECT_TRUE(Entries(elsewhere.path()).empty());

  // Delete to the trash never falls back to deleting for good.
  base::Result<DeleteAnswer> d = Delete({work_ / "f"}, false);
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().Message(), err.Message());
  EXPECT_EQ(Read(work_ / "f"), "f");
}

TEST_F(TrashTest, DeleteToTrashMovesLinksThemselves) {
  TempDir target;
  WriteFile(target / "inside", "i");
  MakeLink(target.path(), work_ / "link");
  MakeDir(work_ / "folder");
  WriteFile(work_ / "folder/x", "x");
  base::Result<DeleteAnswer> d = Delete({work_ / "link", "", work_ / "folder"}, false);
  ASSERT_TRUE(d) << d.error().Message();
  EXPECT_EQ(d->n, 2);
  EXPECT_TRUE(d->trash);
  EXPECT_EQ(ToJson(*d), "{\"n\":2,\"trash\":true}");
  EXPECT_THAT(Entries(Trash() + "/files"), ElementsAre("folder", "link"));
  EXPECT_EQ(Read(Trash() + "/files/folder/x"), "x");
  EXPECT_EQ(Read(target / "inside"), "i");
  EXPECT_THAT(Entries(Trash() + "/info"),
              UnorderedElementsAre("folder.trashinfo", "link.trashinfo"));
}

TEST(TrashNameTest, EscapePath) {
  EXPECT_EQ(detail::EscapePath("/a b/100%/~x-y_z.\xff"), "/a%20b/100%25/~x-y_z.%FF");
}

}  // namespace
}  // namespace vantrel::localfs
