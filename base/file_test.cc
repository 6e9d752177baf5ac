#include "base/file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "base/syscall_error.h"

namespace vantrel::base {
namespace {

namespace fs = std::filesystem;

class FileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/vantrel-file-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }

  static mode_t ModeOf(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(stat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
  }

  fs::path dir_;
};

TEST_F(FileTest, ReadFileReturnsTheWholeContentOrAPathError) {
  const std::string big(100000, 'x');
  { std::ofstream(dir_ / "f", std::ios::binary) << big; }
  auto data = ReadFile((dir_ / "f").string());
  ASSERT_TRUE(data.has_value()) << data.error().Message();
  EXPECT_EQ(*data, big);

  const std::string missing = (dir_ / "missing").string();
  auto gone = ReadFile(missing);
  ASSERT_FALSE(gone.has_value());
  EXPECT_EQ(gone.error().Message(), "open " + missing + ": no such file or directory");
  EXPECT_EQ(ErrnoOf(gone.error()), ENOENT);
  ASSERT_NE(As<PathError>(gone.error()), nullptr);
  EXPECT_EQ(As<PathError>(gone.error())->op, "open");

  auto folder = ReadFile(dir_.string());
  ASSERT_FALSE(folder.has_value());
  EXPECT_EQ(folder.error().Message(), "read " + dir_.string() + ": is a directory");
}

// A FIFO with no writer, a device that never ends or a file past the limit must neither block
// nor fill the memory: each fails at once with a clear error.
TEST_F(FileTest, ReadFileRefusesWhatIsNotARegularFileAndCapsTheSize) {
  const std::string fifo = (dir_ / "fifo").string();
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  for (const std::string& path : {fifo, std::string("/dev/zero"), std::string("/dev/urandom")}) {
    auto r = ReadFile(path);
    ASSERT_FALSE(r.has_value()) << path;
    EXPECT_TRUE(Is(r.error(), kErrNotRegularFile)) << r.error().Message();
    EXPECT_EQ(r.error().Message(), "open " + path + ": not a regular file");
  }

  const std::string file = (dir_ / "f").string();
  { std::ofstream(file, std::ios::binary) << std::string(50000, 'y'); }
  EXPECT_TRUE(ReadFile(file, 50000).has_value());
  auto big = ReadFile(file, 49999);
  ASSERT_FALSE(big.has_value());
  EXPECT_TRUE(Is(big.error(), kErrFileTooLarge));
  EXPECT_EQ(big.error().Message(), "read " + file + ": file too large");

  // Files that report no size are read to their end as before.
  auto status = ReadFile("/proc/self/status");
  ASSERT_TRUE(status.has_value()) << status.error().Message();
  EXPECT_NE(status->find("Name:"), std::string::npos);
}

TEST_F(FileTest, MkdirAllMakesExactModesAndLeavesExistingFoldersAlone) {
  const mode_t old_umask = umask(077);
  const fs::path nested = dir_ / "a" / "b" / "c";
  EXPECT_FALSE(MkdirAll(nested.string() + "//", 0750));
  umask(old_umask);
  for (const fs::path& p : {dir_ / "a", dir_ / "a" / "b", nested}) EXPECT_EQ(ModeOf(p), 0750u);

  chmod((dir_ / "a").c_str(), 0755);
  EXPECT_FALSE(MkdirAll(nested.string(), 0700));
  EXPECT_EQ(ModeOf(dir_ / "a"), 0755u);
  EXPECT_FALSE(MkdirAll("", 0700));
}

TEST_F(FileTest, MkdirAllNamesTheFileInTheWay) {
  { std::ofstream(dir_ / "plain") << "x"; }
  Error err = MkdirAll((dir_ / "plain" / "sub" / "x").string(), 0700);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "mkdir " + (dir_ / "plain").string() + ": not a directory");
  EXPECT_EQ(ErrnoOf(err), ENOTDIR);
}

TEST_F(FileTest, TryLockFileIsHeldByOneProcessAtATime) {
  const std::string path = (dir_ / "x.lock").string();
  FileLock first = TryLockFile(path);
  ASSERT_GE(first.fd, 0);
  EXPECT_EQ(ModeOf(path), 0600u);
  // Another process is refused while it is held, and takes it once it is let go.
  auto other = [&] {
    const pid_t pid = fork();
    if (pid == 0) _exit(TryLockFile(path).fd >= 0 ? 0 : TryLockFile(path).held ? 1 : 2);
    int st = 0;
    waitpid(pid, &st, 0);
    return WEXITSTATUS(st);
  };
  EXPECT_EQ(other(), 1);
  close(first.fd);
  EXPECT_EQ(other(), 0);
  // A lock that cannot be had for another reason is not someone else's.
  FileLock none = TryLockFile((dir_ / "no" / "such.lock").string());
  EXPECT_EQ(none.fd, -1);
  EXPECT_FALSE(none.held);
}

}  // namespace
}  // namespace vantrel::base
