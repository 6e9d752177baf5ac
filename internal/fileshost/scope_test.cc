#include "internal/fileshost/scope.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "base/syscall_error.h"
#include "internal/localfs/localfs_testing.h"

namespace vantrel::fileshost {
namespace {

using localfs::testing::MakeDir;
using localfs::testing::MakeLink;
using localfs::testing::TempDir;
using localfs::testing::WriteFile;

TEST(UnderTest, ByteForByteOnSlashBoundaries) {
  struct {
    std::string path, root;
    bool under;
  } cases[] = {
      {"/srv/share", "/srv/share", true},
      {"/srv/share/a/b", "/srv/share", true},
      {"/srv/share/a", "/srv/share/", true},
      {"/srv/shared", "/srv/share", false},
      {"/srv/share", "/srv/share/a", false},
      // Letter case counts here: another spelling is another folder.
      {"/srv/Share", "/srv/share", false},
      {"/srv/share/x", "/srv/Share", false},
      {"/anything", "/", true},
      {"/", "/", true},
      {"/srv", "", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Under(c.path, c.root), c.under) << c.path << " under " << c.root;
  }
}

TEST(RealTest, ResolvesTheLongestExistingPartAndKeepsTheRest) {
  TempDir d;
  MakeDir(d / "target");
  MakeLink(d / "target", d / "link");
  MakeLink("/nowhere/at/all", d / "dangling");
  EXPECT_EQ(Real(d / "link"), d / "target");
  EXPECT_EQ(Real(d / "link/new/file.txt"), d / "target/new/file.txt");
  EXPECT_EQ(Real(d / "./link/../target//x/"), d / "target/x");
  // A link whose target is missing cannot be resolved: it is judged where it stands.
  EXPECT_EQ(Real(d / "dangling/x"), d / "dangling/x");
  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  ASSERT_EQ(chdir(d.path().c_str()), 0);
  EXPECT_EQ(Real("link/y"), d / "target/y");
  ASSERT_EQ(chdir(cwd), 0);
}

// The scope half of the check, and the private folders before it, on real folders.
TEST(AccessTest, ScopesAndPrivateFolders) {
  TempDir d;
  for (const char* dir : {"share", "share/sub", "other", "a", "a/b", "app", "app/state"}) {
    MakeDir(d / dir);
  }
  MakeLink("/etc", d / "share/etc");
  MakeLink(d / "share/sub", d / "other/into-share");
  MakeLink(d / "app/state", d / "share/to-state");
  MakeDir(d / "share/.vlupload");
  MakeLink(".vlupload", d / "share/spool");
  const FilesPreamble share{.roots = {{.path = d / "share"}}};
  const FilesPreamble nested{.roots = {{.path = d / "a", .ro = true}, {.path = d / "a/b"}}};
  const FilesPreamble read_only{.roots = {{.path = d / "share", .ro = true}}};
  const FilesPreamble nothing{};
  const FilesPreamble relative{.roots = {{.path = ""}, {.path = "share"}}};
  const FilesPreamble upper{.roots = {{.path = d / "SHARE"}}};
  Access access({d / "app/state", ""});

  struct {
    const FilesPreamble* scope;
    std::string path;
    bool write;
    base::Error want;  // empty: allowed
  } cases[] = {
      {nullptr, d / "other", true, {}},
      {&share, d / "share/sub", false, {}},
      {&share, d / "share/new.txt", true, {}},
      {&share, d / "share", false, {}},
      {&share, d / "share", true, kErrOutside},
      {&share, d / "share/sub/..", true, kErrOutside},
      {&share, d / "other", false, kErrOutside},
      {&share, d / "shared", false, kErrOutside},
      {&share, "", false, kErrOutside},
      {&share, "share/sub", false, kErrOutside},
      // A link inside the root to a folder outside it leads outside; one from outside in does not.
      {&share, d / "share/etc", false, kErrOutside},
      {&share, d / "share/etc/passwd", false, kErrOutside},
      {&share, d / "other/into-share/x", true, {}},
      // The case of a letter makes another folder on this system.
      {&share, d / "SHARE/sub", false, kErrOutside},
      {&upper, d / "share/sub", false, kErrOutside},
      {&nested, d / "a/b/x", true, {}},
      {&nested, d / "a/y", true, kErrReadOnly},
      {&nested, d / "a/y", false, {}},
      {&nested, d / "a/b", true, kErrReadOnly},
      {&read_only, d / "share/sub", true, kErrReadOnly},
      {&nothing, d / "share", false, kErrOutside},
      {&nothing, "", false, kErrOutside},
      // A root that is not absolute admits nothing, not the working folder.
      {&relative, d / "share/sub", false, kErrOutside},
      {nullptr, d / "app/state", false, kErrPrivate},
      {nullptr, d / "app/state/x/y", true, kErrPrivate},
      {&share, d / "app/state", false, kErrPrivate},
      {nullptr, d / "app", false, {}},
      {nullptr, d / "app", true, kErrPrivate},
      {&share, d / "share/sub", true, {}},
      {nullptr, d / "app/statex", false, {}},
      // A write acts on a link itself: deleting one that points outside removes the link alone.
      {&share, d / "share/etc", true, {}},
      {&read_only, d / "share/etc", true, kErrReadOnly},
      {&share, d / "share/etc/passwd", true, kErrOutside},
      {nullptr, d / "share/to-state", true, {}},
      {nullptr, d / "share/to-state", false, kErrPrivate},
      {nullptr, d / "share/to-state/x", true, kErrPrivate},
      // What the upload spool, part files and write checks hold is never offered, whatever the
      // connection, and however the path reaches it.
      {&share, d / "share/.vlupload", false, kErrPrivate},
      {&share, d / "share/.vlupload/0123456789abcdef0123456789abcdef.json", false, kErrPrivate},
      {nullptr, d / "share/sub/.vlupload/x", true, kErrPrivate},
      {&share, d / "share/.a.txt.123.vlpart", false, kErrPrivate},
      {&share, d / "share/.vantrel-write-check-42", true, kErrPrivate},
      {&share, d / "share/spool/x.json", false, kErrPrivate},
      {&share, d / "share/.vlupload-not", false, {}},
  };
  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  ASSERT_EQ(chdir(d.path().c_str()), 0);
  for (const auto& c : cases) {
    Grant g = access.Check(c.scope, c.path, c.write);
    EXPECT_EQ(g.refusal, c.want) << c.path << (c.write ? " (write): " : " (read): ")
                                 << g.refusal.Message();
  }
  ASSERT_EQ(chdir(cwd), 0);

  EXPECT_EQ(access.Check(&share, d / "share/sub/f", false).root, d / "share");
  EXPECT_EQ(access.Check(&nested, d / "a/b/x", true).root, d / "a/b");
  EXPECT_EQ(access.Check(&nested, d / "a/b/x", false).root, d / "a");
  EXPECT_EQ(access.Check(nullptr, d / "other", true).root, "");

  EXPECT_EQ(access.InScope(&share, {d / "share/sub", d / "other", d / "share", d / "share/etc"}),
            (std::vector<std::string>{d / "share/sub", d / "share"}));
}

// The opener the work uses opens only beneath a granted root and follows no link on the way,
// even one to a folder inside the root: the checked path was real, so a link there now was
// swapped in since.
TEST(OpenerForTest, OpensBeneathTheRootAndFollowsNoLink) {
  TempDir d;
  MakeDir(d / "share");
  MakeDir(d / "share/sub");
  WriteFile(d / "share/sub/f", "x");
  MakeDir(d / "outside");
  MakeLink(d / "outside", d / "share/out");
  MakeLink("sub", d / "share/in");
  const FilesPreamble share{.roots = {{.path = d / "share"}}};
  EXPECT_FALSE(OpenerFor(nullptr, {d / "share"}));

  localfs::Opener open = OpenerFor(&share, {d / "share"});
  ASSERT_TRUE(open);
  EXPECT_TRUE(open(d / "share", O_RDONLY | O_DIRECTORY).has_value());
  EXPECT_TRUE(open(d / "share/sub", O_RDONLY | O_DIRECTORY).has_value());
  // A path through a link inside is opened at its real place.
  EXPECT_TRUE(open(d / "share/in", O_PATH | O_DIRECTORY).has_value());
  EXPECT_TRUE(base::Is(open(d / "share/out", O_PATH).error(), kErrOutside));
  EXPECT_TRUE(base::Is(open(d / "outside", O_PATH).error(), kErrOutside));
  EXPECT_TRUE(base::Is(open("share/sub", O_PATH).error(), kErrOutside));
  EXPECT_EQ(base::ErrnoOf(open(d / "share/missing", O_PATH).error()), ENOENT);

  // Something the check saw as a folder and that is a link by the time of the open.
  localfs::Opener narrow = OpenerFor(&share, {d / "share/sub"});
  ASSERT_EQ(rename((d / "share/sub").c_str(), (d / "share/was-sub").c_str()), 0);
  MakeLink(d / "outside", d / "share/sub");
  EXPECT_TRUE(base::Is(narrow(d / "share/sub", O_PATH).error(), kErrOutside));
}

localfs::Place PlaceAt(std::string name, std::string path, uint64_t total = 0) {
  localfs::Place p;
  p.name = std::move(name);
  p.path = std::move(path);
  p.total = total;
  return p;
}

TEST(ScopedPlacesTest, RootsBecomeTheFoldersAndMountsGo) {
  localfs::Places machine;
  machine.home = "/home/u";
  machine.folders = {PlaceAt("Downloads", "/home/u/Downloads")};
  machine.mounts = std::vector<localfs::Place>{PlaceAt("/", "/", 10)};
  machine.name = "host";
  machine.os = "linux";
  machine.trash = true;
  machine.pins = std::vector<std::string>{"/pinned"};
  const FilesPreamble scope{.roots = {{.path = "/srv/share"}, {.path = "/", .ro = true}}};
  localfs::Places p = ScopedPlaces(machine, scope);
  EXPECT_EQ(p.home, "/srv/share");
  ASSERT_EQ(p.folders.size(), 2u);
  EXPECT_EQ(p.folders[0], PlaceAt("share", "/srv/share"));
  EXPECT_EQ(p.folders[1], PlaceAt("/", "/"));
  ASSERT_TRUE(p.mounts.has_value());
  EXPECT_TRUE(p.mounts->empty());
  EXPECT_EQ(p.name, "host");
  EXPECT_EQ(p.os, "linux");
  EXPECT_TRUE(p.trash);
  EXPECT_EQ(p.pins, machine.pins);
  EXPECT_EQ(ScopedPlaces(machine, FilesPreamble{}).home, "");
}

}  // namespace
}  // namespace vantrel::fileshost
