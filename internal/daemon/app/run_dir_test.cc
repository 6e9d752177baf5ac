// The control socket's run directory.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "internal/daemon/app/daemon.h"

namespace vantrel::app {
namespace {

namespace fs = std::filesystem;

struct TempDir {
  std::string path;
  TempDir() {
    std::string tmpl = ::testing::TempDir() + "rundir-XXXXXX";
    path = mkdtemp(tmpl.data());
  }
  ~TempDir() { fs::remove_all(path); }
};

struct stat Stat(const std::string& p) {
  struct stat st {};
  EXPECT_EQ(lstat(p.c_str(), &st), 0) << p;
  return st;
}

TEST(RunDir, MadeWithTheRightModeAndGroup) {
  TempDir t;
  // The caller's run directory: made 0700, left in the caller's group.
  const std::string mine = t.path + "/run";
  auto got = prepareRunDir(mine, false, gid_t{65534});
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(*got, std::nullopt);
  EXPECT_EQ(Stat(mine).st_mode & 07777, 0700u);
  // Used again as it stands.
  chmod(mine.c_str(), 0750);
  ASSERT_TRUE(prepareRunDir(mine, false, std::nullopt));
  EXPECT_EQ(Stat(mine).st_mode & 07777, 0750u);

  // The machine's: 0750, in the run group when there is one, else in the daemon's own group.
  const std::string machine = t.path + "/vantrel";
  got = prepareRunDir(machine, true, std::nullopt);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(*got, std::nullopt);
  EXPECT_EQ(Stat(machine).st_mode & 07777, 0750u);
  EXPECT_EQ(Stat(machine).st_gid, getegid());
  if (geteuid() != 0) GTEST_SKIP() << "handing the directory to another group needs root";
  chmod(machine.c_str(), 0700);
  got = prepareRunDir(machine, true, gid_t{65534});
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(*got, std::optional<gid_t>(65534));
  EXPECT_EQ(Stat(machine).st_mode & 07777, 0750u);
  EXPECT_EQ(Stat(machine).st_gid, 65534u);
}

TEST(RunDir, UnsafeDirectoriesAreRefused) {
  TempDir t;
  struct Case {
    std::string name;
    std::function<void(const std::string&)> make;
    std::string want;  // the end of the error
    bool root_only = false;
  };
  const std::vector<Case> cases = {
      {"symbolic link",
       [&](const std::string& p) {
         fs::create_directory(t.path + "/elsewhere");
         fs::create_directory_symlink(t.path + "/elsewhere", p);
       },
       "is a symbolic link; refusing to use it"},
      {"writable by every user",
       [](const std::string& p) {
         fs::create_directory(p);
         chmod(p.c_str(), 0777);
       },
       "is writable by every user; refusing to use it"},
      {"a file", [](const std::string& p) { close(creat(p.c_str(), 0600)); }, "is not a directory"},
      {"another user's",
       [](const std::string& p) {
         fs::create_directory(p);
         EXPECT_EQ(chown(p.c_str(), 65534, 65534), 0);
       },
       "not to this daemon's user 0; refusing to use it", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.root_only && geteuid() != 0) continue;
    const std::string p = t.path + "/run";
    c.make(p);
    for (bool machine : {false, true}) {
      auto got = prepareRunDir(p, machine, std::nullopt);
      ASSERT_FALSE(got);
      EXPECT_TRUE(got.error().Message().starts_with("run directory " + p)) << got.error().Message();
      EXPECT_TRUE(got.error().Message().ends_with(c.want)) << got.error().Message();
    }
    fs::remove(p);
  }
  EXPECT_TRUE(fs::exists(t.path + "/elsewhere"));
}

}  // namespace
}  // namespace vantrel::app
