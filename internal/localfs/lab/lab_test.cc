// What needs root: a file system image loop-mounted in this process's own mount namespace (ctest
// starts us under `unshare -m`), and a listing made as the user nobody, who cannot read the
// details of what it lists.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <iterator>
#include <set>
#include <sstream>

#include "base/file.h"
#include "base/filepath.h"
#include "base/proc/proc.h"
#include "base/text.h"
#include "internal/config/scoped_env_testing.h"
#include "internal/localfs/localfs.h"
#include "internal/localfs/localfs_testing.h"
#include "internal/localfs/machine.h"

namespace vantrel::localfs {
namespace {

namespace fp = base::filepath;
using config::ScopedEnv;
using ::testing::ElementsAre;
using testing::EnvWith;
using testing::Exists;
using testing::MakeDir;
using testing::MakeLink;
using testing::Output;
using testing::TempDir;
using testing::WriteFile;

base::proc::Outcome RunCmd(std::vector<std::string> argv,
                           std::optional<std::vector<std::string>> env = std::nullopt) {
  base::proc::Options o;
  o.argv = std::move(argv);
  o.env = std::move(env);
  o.timeout = std::chrono::seconds(60);
  return base::proc::Run(base::Background(), o);
}

// The second line of `df -B1 --output=avail,size DIR`: bytes free to us and the size.
std::pair<uint64_t, uint64_t> Df(const std::string& dir) {
  const std::string out = Output({"df", "-B1", "--output=avail,size", dir});
  const std::string line = out.substr(out.find('\n') + 1);
  std::istringstream words(line);
  std::vector<std::string> f{std::istream_iterator<std::string>(words),
                             std::istream_iterator<std::string>()};
  if (f.size() != 2) {
    ADD_FAILURE() << out;
    return {};
  }
  return {std::stoull(f[0]), std::stoull(f[1])};
}

bool Root() { return geteuid() == 0; }

// An ext4 image labelled "Lab Disk", loop-mounted on "<tmp>/mnt point" for the test's length.
class LoopVolume : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!Root()) GTEST_SKIP() << "needs root to loop-mount an image";
    const std::string image = images_ / "disk.img";
    WriteFile(image, "");
    ASSERT_EQ(truncate(image.c_str(), 16 << 20), 0);
    base::proc::Outcome mkfs = RunCmd({"mkfs.ext4", "-q", "-F", "-L", "Lab Disk", image});
    if (!mkfs.Ok()) GTEST_SKIP() << "no mkfs.ext4 here: " << mkfs.Failure().Message();
    MakeDir(point_);
    base::proc::Outcome mount = RunCmd({"mount", "-o", "loop", image, point_});
    if (!mount.Ok()) GTEST_SKIP() << "cannot loop-mount here: " << mount.Failure().Message();
    mounted_ = true;
    // The image's root belongs to root with mode 0755; a little content makes its space move.
    WriteFile(point_ + "/data.bin", std::string(300000, 'x'));
    MakeDir(point_ + "/sub");
    WriteFile(point_ + "/sub/more", std::string(1000, 'y'));
  }
  void TearDown() override {
    if (mounted_) {
      EXPECT_EQ(umount2(point_.c_str(), MNT_DETACH), 0) << point_;
    }
  }

  // The kernel's name of the loop device behind the mount ("loop3").
  std::string DeviceName() {
    std::optional<detail::Mount> m = detail::MountOf(
        detail::ParseMountInfo(base::ReadFile("/proc/self/mountinfo").value_or("")), point_);
    if (!m) return "";
    char buf[PATH_MAX] = {};
    const std::string link =
        "/sys/dev/block/" + std::to_string(m->major) + ":" + std::to_string(m->minor);
    if (readlink(link.c_str(), buf, sizeof buf - 1) <= 0) return "";
    return fp::Base(buf);
  }

  TempDir images_;
  TempDir dir_{0755};
  const std::string point_ = dir_ / "mnt point";
  bool mounted_ = false;
};

TEST_F(LoopVolume, ShowsInMountsWithItsLabelAndSpace) {
  // udev may not run here: the label links are a fixture naming the real loop device.
  TempDir labels;
  const std::string dev = DeviceName();
  ASSERT_FALSE(dev.empty());
  MakeLink("../../" + dev, labels / "Lab\\x20Disk");
  detail::Machine machine;
  machine.by_label = labels.path();

  std::optional<std::vector<Place>> mounts = detail::Volumes(machine);
  ASSERT_TRUE(mounts.has_value());
  const Place* found = nullptr;
  for (const Place& p : *mounts) {
    if (p.path == point_) found = &p;
  }
  ASSERT_NE(found, nullptr) << "the loop mount is not among the drives";
  EXPECT_EQ(found->name, point_ + " Lab Disk");
  EXPECT_EQ(found->label, "Lab Disk");
  const auto [avail, size] = Df(point_);
  EXPECT_EQ(found->free, avail);
  EXPECT_EQ(found->total, size);

  // Without a label the volume is named and labelled by its mount point alone.
  machine.by_label = labels / "none";
  mounts = detail::Volumes(machine);
  ASSERT_TRUE(mounts.has_value());
  for (const Place& p : *mounts) {
    if (p.path == point_) {
      EXPECT_EQ(p.name + "|" + p.label, point_ + "|" + point_);
    }
  }
  // The places a front end asks for show it too.
  Places places = PlacesOf();
  ASSERT_TRUE(places.mounts.has_value());
  EXPECT_TRUE(std::any_of(places.mounts->begin(), places.mounts->end(),
                          [&](const Place& p) { return p.path == point_; }));
}

TEST_F(LoopVolume, ListingAndSizeStayOnTheVolume) {
  base::Result<Listing> l = List("sub/..", point_);
  ASSERT_TRUE(l) << l.error().Message();
  EXPECT_EQ(l->path, point_);
  const auto [avail, size] = Df(point_);
  EXPECT_EQ(l->free, avail);
  EXPECT_EQ(l->total, size);
  EXPECT_TRUE(l->label == point_ || l->label == "Lab Disk") << l->label;
  std::vector<std::string> names;
  for (const Entry& e : l->entries) names.push_back(e.name);
  EXPECT_THAT(names, ElementsAre("lost+found", "sub", "data.bin"));

  base::Result<DirSizeAnswer> s = DirSize(point_);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->size, 301000u);
  // Measured from the folder holding the mount point, the mounted volume counts nothing.
  WriteFile(dir_ / "beside", "12345");
  s = DirSize(dir_.path());
  ASSERT_TRUE(s);
  EXPECT_EQ(s->size, 5u);
}

// A permanent delete stops at the first path it cannot remove, here one on the volume made
// read-only, and says how far it got; what came before is gone and the rest is untouched.
TEST_F(LoopVolume, PermanentDeleteStopsAtTheFirstFailure) {
  TempDir work;
  WriteFile(work / "one", "1");
  MakeDir(work / "two");
  WriteFile(work / "two/inner", "2");
  WriteFile(work / "four", "4");
  ASSERT_TRUE(Output({"mount", "-o", "remount,ro", point_}).empty());
  base::Result<DeleteAnswer> r =
      Delete({work / "one", work / "two", point_ + "/sub", work / "four"}, true);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(),
            "2 개까지 지웠습니다 — unlinkat " + point_ + "/sub: read-only file system");
  EXPECT_FALSE(Exists(work / "one"));
  EXPECT_FALSE(Exists(work / "two"));
  EXPECT_TRUE(Exists(point_ + "/sub/more"));
  EXPECT_TRUE(Exists(work / "four"));

  r = Delete({point_ + "/data.bin", work / "four"}, true);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(),
            "data.bin 를 못 지웠습니다: unlinkat " + point_ + "/data.bin: read-only file system");
  EXPECT_TRUE(Exists(work / "four"));
}

// A file on the volume goes to the volume's own trash, which trash-list finds, under the
// top-folder rules: a sticky .Trash is shared, anything else called .Trash is passed over, and a
// .Trash-$uid that is not our own folder is refused, leaving the file where it was.
TEST_F(LoopVolume, TrashOnTheVolume) {
  TempDir home;
  ScopedEnv h("HOME", home.path().c_str());
  ScopedEnv d("XDG_DATA_HOME", (home / "data").c_str());
  const std::vector<std::string> env =
      EnvWith({"HOME=" + home.path(), "XDG_DATA_HOME=" + home / "data"});
  const std::string uid = std::to_string(geteuid());
  TempDir elsewhere;
  ASSERT_EQ(chmod(elsewhere.path().c_str(), 01777), 0);

  struct Case {
    std::string what;
    std::function<void()> prepare;
    std::string trash;  // where it must land, relative to the mount point
  } cases[] = {
      {"no .Trash", [] {}, ".Trash-" + uid},
      {"sticky .Trash",
       [&] {
         MakeDir(point_ + "/.Trash");
         ASSERT_EQ(chmod((point_ + "/.Trash").c_str(), 01777), 0);
       },
       ".Trash/" + uid},
      {".Trash without the sticky bit", [&] { MakeDir(point_ + "/.Trash"); }, ".Trash-" + uid},
      {".Trash a link to a sticky folder", [&] { MakeLink(elsewhere.path(), point_ + "/.Trash"); },
       ".Trash-" + uid},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    c.prepare();
    const std::string file = point_ + "/sub/note.txt";
    WriteFile(file, c.what);
    ASSERT_FALSE(MoveToTrash({file}));
    EXPECT_FALSE(Exists(file));
    const std::string trash = point_ + "/" + c.trash;
    EXPECT_EQ(base::ReadFile(trash + "/files/note.txt").value_or(""), c.what);
    // The volume's trash records the path from the volume's top folder.
    EXPECT_THAT(base::ReadFile(trash + "/info/note.txt.trashinfo").value_or(""),
                ::testing::HasSubstr("\nPath=sub/note.txt\n"));
    EXPECT_THAT(Output({"trash-list"}, env), ::testing::HasSubstr(" " + file + "\n"));
    // Empty it for the next case.
    ASSERT_FALSE(detail::RemoveAll(point_ + "/.Trash"));
    ASSERT_FALSE(detail::RemoveAll(point_ + "/.Trash-" + uid));
  }
  EXPECT_TRUE(base::ReadFile(elsewhere / (uid + "/files/note.txt")).error());

  // Someone else's folder (or a link) in place of our .Trash-$uid: the file stays.
  const std::string own = point_ + "/.Trash-" + uid;
  const std::string file = point_ + "/keep.txt";
  WriteFile(file, "keep");
  MakeLink(elsewhere.path(), own);
  base::Error err = MoveToTrash({file});
  ASSERT_TRUE(err);
  EXPECT_THAT(err.Message(), ::testing::StartsWith("휴지통으로 못 보냈습니다 ("));
  ASSERT_EQ(unlink(own.c_str()), 0);
  MakeDir(own);
  ASSERT_EQ(chown(own.c_str(), 65534, 65534), 0);
  err = MoveToTrash({file});
  ASSERT_TRUE(err);
  EXPECT_THAT(err.Message(), ::testing::HasSubstr("is not this user's own"));
  EXPECT_EQ(base::ReadFile(file).value_or(""), "keep");
}

// Entries whose details the lister may not read: nobody can read the folder's names but not
// look inside it, so every entry keeps its name and the kind the folder read gives, and nothing
// else, which is what find(1) as nobody fails to stat.
TEST(Nobody, ListsWhatItCannotStat) {
  if (!Root()) GTEST_SKIP() << "needs root to run as nobody";
  const char* built = getenv("FSPROBE");
  ASSERT_NE(built, nullptr) << "FSPROBE names the fsprobe program";
  // A copy that nobody may run, wherever the build tree lies (a home folder is often closed).
  TempDir bin(0755);
  const std::string fsprobe = bin / "fsprobe";
  std::error_code ec;
  ASSERT_TRUE(std::filesystem::copy_file(built, fsprobe, ec)) << ec.message();
  ASSERT_EQ(chmod(fsprobe.c_str(), 0755), 0);
  TempDir dir(0755);
  const std::string locked = dir / "locked";
  MakeDir(locked);
  WriteFile(locked + "/file", "12345");
  WriteFile(locked + "/.hidden", "");
  MakeDir(locked + "/Folder");
  MakeLink("file", locked + "/link");
  ASSERT_EQ(chmod(locked.c_str(), 0744), 0);
  const std::vector<std::string> as_nobody = {"setpriv", "--reuid=65534", "--regid=65534",
                                              "--clear-groups"};

  auto with = [&](std::vector<std::string> argv) {
    std::vector<std::string> all = as_nobody;
    all.insert(all.end(), argv.begin(), argv.end());
    return RunCmd(all, EnvWith({"LC_ALL=C"}));  // find's messages in plain ASCII quotes
  };
  base::proc::Outcome listed = with({fsprobe, "list", locked});
  ASSERT_TRUE(listed.Ok()) << listed.Failure().Message();
  base::Result<Listing> l = DecodeListing(listed.stdout_data);
  ASSERT_TRUE(l) << l.error().Message();

  // find as nobody names every entry it cannot stat.
  base::proc::Outcome found =
      with({"find", locked, "-mindepth", "1", "-maxdepth", "1", "-printf", "%f %s\\n"});
  std::set<std::string> unstatable;
  std::istringstream lines(found.stderr_data);
  for (std::string line; std::getline(lines, line);) {
    const size_t open = line.find(locked + "/");
    const size_t close = line.rfind(": Permission denied");
    if (open == std::string::npos || close == std::string::npos) continue;
    const size_t from = open + locked.size() + 1;
    unstatable.insert(line.substr(from, close - from - 1));  // without the closing quote
  }
  EXPECT_EQ(unstatable, (std::set<std::string>{".hidden", "Folder", "file", "link"}));

  std::vector<std::string> names;
  for (const Entry& e : l->entries) {
    names.push_back(e.name);
    EXPECT_TRUE(unstatable.contains(e.name)) << e.name;
    EXPECT_EQ(e.attr, "") << e.name;
    EXPECT_EQ(e.size, 0) << e.name;
    EXPECT_EQ(e.mtime, 0) << e.name;
    EXPECT_EQ(e.dir, e.name == "Folder") << e.name;
    EXPECT_EQ(e.link, e.name == "link") << e.name;
    EXPECT_EQ(e.hidden, e.name == ".hidden") << e.name;
  }
  EXPECT_THAT(names, ElementsAre("Folder", ".hidden", "file", "link"));

  // The folder holding it is readable to nobody, and lists it with its details.
  listed = with({fsprobe, "list", dir.path()});
  ASSERT_TRUE(listed.Ok()) << listed.Failure().Message();
  l = DecodeListing(listed.stdout_data);
  ASSERT_TRUE(l);
  ASSERT_EQ(l->entries.size(), 1u);
  EXPECT_EQ(l->entries[0].attr, "----");
  EXPECT_TRUE(l->entries[0].dir);
}

}  // namespace
}  // namespace vantrel::localfs
