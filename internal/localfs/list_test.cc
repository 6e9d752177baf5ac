#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <climits>
#include <map>

#include "base/filepath.h"
#include "base/format.h"
#include "base/json.h"
#include "base/syscall_error.h"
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
using ::testing::HasSubstr;
using testing::MakeDir;
using testing::MakeLink;
using testing::Output;
using ::testing::StartsWith;
using testing::TempDir;
using testing::WriteFile;

std::string Cwd() {
  char buf[PATH_MAX];
  return getcwd(buf, sizeof buf);
}

std::vector<std::string> Names(const Listing& l) {
  std::vector<std::string> out;
  for (const Entry& e : l.entries) out.push_back(e.name);
  return out;
}

TEST(ResolveDirTest, Table) {
  const std::string cwd = Cwd();
  struct {
    std::string path;
    std::string base;
    std::string want;
  } cases[] = {
      {"", "", "/"},
      {" \t\n", "/work", "/"},
      {"d:", "", cwd + "/d:"},  // no drive letters here: just a relative name
      {"sub", "/work", "/work/sub"},
      {"sub", " ", cwd + "/sub"},
      {"sub/../x/", "/a/b", "/a/b/x"},
      {"/abs//y/.", "/ignored", "/abs/y"},
      {" x ", "/w", "/w/ x "},  // not trimmed
      {"../..", "/a", "/"},
  };
  for (const auto& c : cases) {
    base::Result<std::string> got = ResolveDir(c.path, c.base);
    ASSERT_TRUE(got) << c.path;
    EXPECT_EQ(*got, c.want) << "path " << base::Quote(c.path) << " base " << c.base;
  }
}

// One entry as find(1) sees it, without following links.
struct Found {
  char type;
  int64_t size;
  int64_t mtime;
};

std::map<std::string, Found> FindEntries(const std::string& dir) {
  const std::string out =
      Output({"find", dir, "-mindepth", "1", "-maxdepth", "1", "-printf", "%f\\0%y\\0%s\\0%T@\\0"});
  std::vector<std::string> fields;
  size_t start = 0;
  for (size_t i = 0; i < out.size(); ++i) {
    if (out[i] == 0) {
      fields.push_back(out.substr(start, i - start));
      start = i + 1;
    }
  }
  std::map<std::string, Found> found;
  for (size_t i = 0; i + 3 < fields.size(); i += 4) {
    found[fields[i]] = {fields[i + 1][0], std::stoll(fields[i + 2]), std::stoll(fields[i + 3])};
  }
  return found;
}

class FixtureTree : public ::testing::Test {
 protected:
  void SetUp() override {
    MakeDir(dir_ / "Zeta");
    MakeDir(dir_ / "alpha");
    MakeDir(dir_ / ".config");
    WriteFile(dir_ / "a", "12345");
    WriteFile(dir_ / "B", "");
    WriteFile(dir_ / "b", "xy");
    WriteFile(dir_ / ".env", "K=V\n");
    WriteFile(dir_ / "\xff\xfe-not-utf8", "...");
    WriteFile(dir_ / "\xc3\x89t\xc3\xa9.txt", "e");  // Été.txt sorts under its lower case
    MakeLink("a", dir_ / "to-file");
    MakeLink("alpha", dir_ / "to-dir");
    MakeLink("nowhere", dir_ / "dangling");
    MakeLink("loop2", dir_ / "loop1");
    MakeLink("loop1", dir_ / "loop2");
  }
  TempDir dir_;
};

TEST_F(FixtureTree, ListsAsFindSees) {
  base::Result<Listing> l = List(dir_.path(), "");
  ASSERT_TRUE(l) << l.error().Message();
  EXPECT_EQ(l->path, dir_.path());
  const std::map<std::string, Found> found = FindEntries(dir_.path());
  ASSERT_EQ(l->entries.size(), found.size());
  for (const Entry& e : l->entries) {
    auto it = found.find(e.name);
    ASSERT_NE(it, found.end()) << base::Quote(e.name);
    const Found& f = it->second;
    EXPECT_EQ(e.dir, f.type == 'd') << e.name;
    EXPECT_EQ(e.link, f.type == 'l') << e.name;
    EXPECT_EQ(e.size, f.size) << e.name;
    EXPECT_EQ(e.mtime, f.mtime) << e.name;
    EXPECT_EQ(e.attr, "----") << e.name;
    EXPECT_EQ(e.hidden, e.name[0] == '.') << e.name;
  }
  // Folders first (links to folders are not folders), then files; by lower case, then bytes.
  EXPECT_THAT(Names(*l), ElementsAre(".config", "alpha", "Zeta", ".env", "a", "B", "b", "dangling",
                                     "loop1", "loop2", "to-dir", "to-file", "\xc3\x89t\xc3\xa9.txt",
                                     "\xff\xfe-not-utf8"));
  // The volume of a folder under /tmp is the mount holding it, named by its mount point where
  // udev gives no file-system labels (the loop-mount lab test covers labels).
  const std::string target = Output({"df", "--output=target", dir_.path()});
  if (!testing::Exists("/dev/disk/by-label")) {
    EXPECT_EQ(l->label + "\n", target.substr(target.find('\n') + 1));
  }
  EXPECT_FALSE(l->label.empty());
  EXPECT_GT(l->total, 0u);
  EXPECT_GT(l->free, 0u);
  EXPECT_LE(l->free, l->total);
}

TEST_F(FixtureTree, LinksAndLoops) {
  // A link to a folder is listed through; a loop of links cannot be.
  base::Result<Listing> through = List("to-dir", dir_.path());
  ASSERT_TRUE(through) << through.error().Message();
  EXPECT_EQ(through->path, dir_ / "to-dir");
  EXPECT_TRUE(through->entries.empty());
  EXPECT_EQ(ToJson(*through).find("\"entries\":[]"), ToJson(*through).find("\"entries\""));

  base::Result<Listing> loop = List(dir_ / "loop1", "");
  ASSERT_FALSE(loop);
  EXPECT_EQ(loop.error().Message(), dir_ / "loop1" + " 를 못 열었다: open " + dir_ / "loop1" +
                                        ": too many levels of symbolic links");
  EXPECT_EQ(base::ErrnoOf(loop.error()), ELOOP);

  base::Result<Listing> missing = List("missing", dir_.path());
  ASSERT_FALSE(missing);
  EXPECT_EQ(base::ErrnoOf(missing.error()), ENOENT);
}

TEST_F(FixtureTree, NulInPathFailsInsteadOfListingTheShorterPath) {
  // dir_ exists: a C string would stop at the NUL and list it.
  const std::string with_nul = dir_.path() + std::string("\0/alpha", 7);
  base::Result<Listing> l = List(with_nul, "");
  ASSERT_FALSE(l);
  EXPECT_EQ(base::ErrnoOf(l.error()), EINVAL);
  EXPECT_THAT(l.error().Message(), HasSubstr("invalid argument"));
  base::Result<DirSizeAnswer> s = DirSize(with_nul);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->size, 0u);
  EXPECT_TRUE(KeepDirs({with_nul}).empty());
}

TEST(ListTest, OrderOfCaseTies) {
  TempDir d;
  MakeDir(d / "B");
  WriteFile(d / "b", "");
  WriteFile(d / "a", "");
  EXPECT_THAT(Names(*List(d.path(), "")), ElementsAre("B", "a", "b"));
  TempDir e;
  WriteFile(e / "b", "");
  WriteFile(e / "B", "");
  WriteFile(e / "A", "");
  EXPECT_THAT(Names(*List(e.path(), "")), ElementsAre("A", "B", "b"));
}

TEST(DirSizeTest, SumsRegularFilesWithoutFollowingLinks) {
  TempDir d;
  TempDir outside;
  WriteFile(outside / "big", std::string(10000, 'x'));
  MakeDir(d / "sub");
  MakeDir(d / "sub/deeper");
  WriteFile(d / "one", std::string(100, 'x'));
  WriteFile(d / "sub/two", std::string(20, 'x'));
  WriteFile(d / "sub/deeper/three", std::string(3, 'x'));
  MakeLink(outside.path(), d / "sub/to-outside");
  MakeLink(outside / "big", d / "to-big");
  MakeLink("loop-b", d / "loop-a");
  MakeLink("loop-a", d / "loop-b");
  MakeLink("..", d / "sub/deeper/up");
  base::Result<DirSizeAnswer> s = DirSize(d.path());
  ASSERT_TRUE(s);
  EXPECT_EQ(s->path, d.path());
  EXPECT_EQ(s->size, 123u);
  EXPECT_EQ(ToJson(*s), "{\"path\":" + base::json::Quote(d.path()) + ",\"size\":123}");

  base::Result<DirSizeAnswer> missing = DirSize(d / "missing");
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->size, 0u);
  EXPECT_EQ(missing->path, d / "missing");
}

// A tree deeper than a path can be long and than the descriptors a process may open, built
// and checked through descriptors.
class DeepTree : public ::testing::Test {
 protected:
  static constexpr int kDepth = 200;
  static constexpr size_t kFdLimit = 48;
  // 200 levels of 30 characters: far past PATH_MAX (4096).
  const std::string level_ = std::string(30, 'd');
  void SetUp() override {
    int fd = open(dir_.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    for (int i = 0; i < kDepth; ++i) {
      ASSERT_EQ(mkdirat(fd, level_.c_str(), 0755), 0);
      const int next = openat(fd, level_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      close(fd);
      fd = next;
      const int f = openat(fd, "f", O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
      ASSERT_EQ(write(f, "xy", 2), 2);
      close(f);
    }
    close(fd);
  }
  // Runs fn with few descriptors to spare: a walk holding one per level would run out.
  template <typename F>
  void WithFewDescriptors(F fn) {
    static_assert(detail::kWalkOpenMax + 8 < kFdLimit && kFdLimit < kDepth);
    rlimit old{};
    getrlimit(RLIMIT_NOFILE, &old);
    rlimit low = old;
    low.rlim_cur = kFdLimit;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
    fn();
    setrlimit(RLIMIT_NOFILE, &old);
  }
  TempDir dir_;
};

TEST_F(DeepTree, DirSizeEndsWithBoundedDescriptors) {
  base::Result<DirSizeAnswer> s;
  WithFewDescriptors([&] { s = DirSize(dir_.path()); });
  ASSERT_TRUE(s);
  EXPECT_EQ(s->size, 2u * kDepth);
}

TEST_F(DeepTree, PermanentDeleteRemovesItAll) {
  base::Result<DeleteAnswer> a;
  WithFewDescriptors([&] { a = Delete({dir_ / level_}, true); });
  ASSERT_TRUE(a) << a.error().Message();
  EXPECT_EQ(a->n, 1);
  EXPECT_FALSE(testing::Exists(dir_ / level_));
}

TEST(KeepDirsTest, KeepsExistingFoldersInOrder) {
  TempDir d;
  MakeDir(d / "x");
  WriteFile(d / "file", "");
  MakeLink("x", d / "to-x");
  MakeLink("self", d / "self");
  EXPECT_THAT(KeepDirs({"", d / "to-x", d / "missing", d / "file", d / "self", d / "x", " "}),
              ElementsAre(d / "to-x", d / "x"));
  EXPECT_TRUE(KeepDirs({"", d / "missing"}).empty());
}

TEST(PlacesTest, StandardFoldersFromUserDirs) {
  TempDir home;
  TempDir elsewhere;
  MakeDir(home / ".config");
  MakeDir(home / "Documents");
  MakeDir(home / "Pictures");
  MakeDir(home / "Desktop");
  MakeDir(elsewhere / "Dl \"x\"");
  // Downloads moved elsewhere; Documents redirected to a folder that is gone (its default path
  // exists); Pictures switched off (pointing at home) but present at its default; Desktop
  // pointing at the same folder as Downloads, so it shows once under the first name.
  WriteFile(home / ".config/user-dirs.dirs",
            "# xdg-user-dirs\n"
            "XDG_DOWNLOAD_DIR=\"" +
                elsewhere.path() +
                "/Dl \\\"x\\\"\"\n"
                "XDG_DOCUMENTS_DIR=\"$HOME/gone\"\n"
                "  XDG_PICTURES_DIR=\"$HOME\"\n"
                "XDG_DESKTOP_DIR=\"" +
                elsewhere.path() +
                "/Dl \\\"x\\\"/\"\n"
                "XDG_MUSIC_DIR=\"$HOME/Music\"\n");
  ScopedEnv h("HOME", home.path().c_str());
  ScopedEnv c("XDG_CONFIG_HOME", nullptr);
  Places p = PlacesOf();
  EXPECT_EQ(p.home, home.path());
  std::vector<std::pair<std::string, std::string>> folders;
  for (const Place& f : p.folders) {
    folders.emplace_back(f.name, f.path);
    EXPECT_EQ(f.label, "");
    EXPECT_EQ(f.free, 0u);
    EXPECT_EQ(f.total, 0u);
  }
  EXPECT_THAT(folders, ElementsAre(std::pair{"Dl \"x\"", elsewhere / "Dl \"x\""},
                                   std::pair{"Documents", home / "Documents"},
                                   std::pair{"Pictures", home / "Pictures"}));
  EXPECT_EQ(p.os, "linux");
  EXPECT_TRUE(p.trash);
  EXPECT_FALSE(p.pins.has_value());
  ASSERT_TRUE(p.mounts.has_value());
  EXPECT_FALSE(p.name.empty());
  char host[256] = {};
  gethostname(host, sizeof host - 1);
  EXPECT_EQ(p.name, host);

  // Without the file the folders are the defaults that exist.
  ScopedEnv c2("XDG_CONFIG_HOME", (home / "nothing-here").c_str());
  std::vector<std::string> names;
  for (const Place& f : PlacesOf().folders) names.push_back(f.name);
  EXPECT_THAT(names, ElementsAre("Documents", "Pictures", "Desktop"));
}

// A fake /sys/dev/block and /dev/disk/by-label for the mount table fixtures.
class MountFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    MakeDir(root_ / "block");
    MakeDir(root_ / "by-label");
    machine_.sys_block = root_ / "block";
    machine_.by_label = root_ / "by-label";
    for (auto [num, name] : std::map<std::string, std::string>{{"254:0", "vda"},
                                                               {"8:1", "sda1"},
                                                               {"8:2", "sda2"},
                                                               {"8:3", "sda3"},
                                                               {"7:3", "loop3"},
                                                               {"11:0", "sr0"},
                                                               {"1:0", "ram0"},
                                                               {"252:0", "zram0"},
                                                               {"7:9", "loop9"}}) {
      MakeLink("../../devices/virtual/block/" + name, root_ / "block/" + num);
    }
    MakeLink("../../sda1", root_ / "by-label/My\\x20Data");
    MakeLink("../../sda2", root_ / "by-label/BACKUP");
    MakeLink("../../sda3", root_ / "by-label/backup");
  }
  TempDir root_;
  detail::Machine machine_;
};

TEST_F(MountFixture, ParsesMountInfo) {
  const std::string text =
      "27 1 254:0 / / rw,relatime - ext4 /dev/vda rw\n"
      "45 27 254:0 /run/netns /run/netns rw shared:1 master:2 - ext4 /dev/vda rw\n"
      "60 27 7:3 / /media/me/My\\040Disk\\011tab rw - vfat /dev/loop3 rw,x\n"
      "bad line\n"
      "61 27 x:3 / /y rw - vfat /dev/loop3 rw\n"
      "62 27 7:4 / relative rw - vfat /dev/loop4 rw\n"
      "63 27 7:5 / /no-dash rw ext4 /dev/loop5 rw\n"
      "64 27 7:6 / /last rw - ext4 /dev/a\\134b rw";  // no final newline
  std::vector<detail::Mount> m = detail::ParseMountInfo(text);
  ASSERT_EQ(m.size(), 4u);
  EXPECT_EQ(m[0], (detail::Mount{27, 1, 254, 0, "/", "/", "ext4", "/dev/vda"}));
  EXPECT_EQ(m[1], (detail::Mount{45, 27, 254, 0, "/run/netns", "/run/netns", "ext4", "/dev/vda"}));
  EXPECT_EQ(m[2].point, "/media/me/My Disk\ttab");
  EXPECT_EQ(m[2].fstype, "vfat");
  EXPECT_EQ(m[3].source, "/dev/a\\b");
}

TEST_F(MountFixture, DrivesAreNamedByMountPointAndLabel) {
  const std::string text =
      "21 27 0:20 / /proc rw - proc proc rw\n"
      "23 27 0:6 / /dev rw - devtmpfs devtmpfs rw\n"
      "27 1 254:0 / / rw - ext4 /dev/vda rw\n"
      "45 27 254:0 /run/netns /run/netns rw shared:1 - ext4 /dev/vda rw\n"
      "46 27 254:0 /srv/x /a rw - ext4 /dev/vda rw\n"
      "50 27 8:1 / /mnt/data rw - ext4 /dev/sda1 rw\n"
      "51 27 8:2 / /media/me/BACKUP rw - vfat /dev/sda2 rw\n"
      "52 27 8:3 / /media/me/Backup2/backup rw - exfat /dev/sda3 rw\n"
      "53 27 7:3 / /media/me/My\\040Disk rw - ext4 /dev/loop3 rw\n"
      "54 27 11:0 / /media/me/CDROM ro - iso9660 /dev/sr0 ro\n"
      "55 27 1:0 / /ramdisk rw - ext2 /dev/ram0 rw\n"
      "56 27 252:0 / /zram rw - ext4 /dev/zram0 rw\n"
      "57 27 7:9 / /snap/core/1 ro - squashfs /dev/loop9 ro\n"
      "58 27 0:45 / /net rw - nfs4 server:/export rw\n"
      "59 27 0:46 / /tmpfs rw - tmpfs tmpfs rw\n"
      "60 27 0:47 / /home rw - btrfs /dev/missing-node rw\n";
  std::vector<std::pair<std::string, std::string>> got;
  for (const Place& p : detail::SelectVolumes(machine_, detail::ParseMountInfo(text))) {
    got.emplace_back(p.name, p.path);
    EXPECT_FALSE(p.label.empty()) << p.path;
  }
  EXPECT_THAT(got,
              ElementsAre(std::pair{"/", "/"}, std::pair{"/media/me/BACKUP", "/media/me/BACKUP"},
                          std::pair{"/media/me/Backup2/backup", "/media/me/Backup2/backup"},
                          std::pair{"/media/me/My Disk", "/media/me/My Disk"},
                          std::pair{"/mnt/data My Data", "/mnt/data"}));
  // A device seen only through a bind mount is shown there.
  std::vector<Place> bind = detail::SelectVolumes(
      machine_, detail::ParseMountInfo("46 27 8:1 /srv/x /b rw - ext4 /dev/sda1 rw\n"
                                       "47 27 8:1 /srv /a/b/c rw - ext4 /dev/sda1 rw\n"));
  ASSERT_EQ(bind.size(), 1u);
  EXPECT_EQ(bind[0].path, "/b");
  EXPECT_EQ(bind[0].label, "My Data");
}

TEST(VolumeTest, MatchesDfAndFailsOnNul) {
  base::Result<detail::Volume> v = detail::VolumeOf(detail::Machine{}, "/");
  ASSERT_TRUE(v) << v.error().Message();
  EXPECT_EQ(v->root, "/");
  const std::string df = Output({"df", "-B1", "--output=size", "/"});
  EXPECT_EQ(std::to_string(v->total), base::text::TrimSpace(df.substr(df.find('\n') + 1)));

  base::Result<detail::Volume> nul = detail::VolumeOf(detail::Machine{}, std::string("/\0x", 3));
  ASSERT_FALSE(nul);
  EXPECT_THAT(nul.error().Message(), StartsWith(std::string("/\0x", 3) + " 를 못 읽었다: "));

  detail::Machine broken;
  broken.mountinfo = "/nonexistent/mountinfo";
  EXPECT_FALSE(detail::VolumeOf(broken, "/"));
  EXPECT_FALSE(detail::Volumes(broken).has_value());
  Places p;
  EXPECT_THAT(ToJson(p), HasSubstr("\"mounts\":null"));
}

}  // namespace
}  // namespace vantrel::localfs
