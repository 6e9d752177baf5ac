#include "internal/atomicfile/atomicfile.h"

#include <fcntl.h>
#include <linux/capability.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"
#include "base/syscall_error.h"
#include "gtest/gtest.h"

extern char** environ;

namespace vantrel::atomicfile {
namespace {

namespace fs = std::filesystem;

constexpr char kCounterEnv[] = "VANTREL_ATOMICFILE_TEST_COUNTER";
constexpr char kRoundsEnv[] = "VANTREL_ATOMICFILE_TEST_ROUNDS";

std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// One locked increment of the number in `path` (a missing file counts as 0).
base::Error Increment(const std::string& path) {
  auto unlock = Lock(path);
  if (!unlock) return unlock.error();
  const std::string text = ReadFile(path);
  const long n = text.empty() ? 0 : std::stol(text);
  base::Error err = Write(path, std::to_string(n + 1), 0600);
  (*unlock)();
  return err;
}

// When this test binary is started as a helper process it runs its share of increments here,
// before the test runner starts, and exits.
[[maybe_unused]] const bool kHelper = [] {
  const char* counter = std::getenv(kCounterEnv);
  if (counter == nullptr) return false;
  const int rounds = std::atoi(std::getenv(kRoundsEnv));
  for (int i = 0; i < rounds; ++i) {
    if (base::Error err = Increment(counter)) {
      std::fprintf(stderr, "increment: %s\n", err.Message().c_str());
      std::_Exit(1);
    }
  }
  std::_Exit(0);
}();

// The lock tests make thousands of flushed writes. On a memory file system a flush costs
// nothing, so they measure turn-taking rather than a busy disk.
fs::path TempRoot(bool memory) {
  if (memory && access("/dev/shm", W_OK) == 0) return "/dev/shm";
  return ::testing::TempDir();
}

class AtomicFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    dir_ = TempRoot(OnMemoryFileSystem()) / ("atomicfile-" + std::to_string(getpid()) + "-" + name);
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override {
    fs::permissions(dir_, fs::perms::owner_all, fs::perm_options::add);
    fs::remove_all(dir_);
  }

  // Names in the folder other than the ones given.
  std::vector<std::string> Extra(std::initializer_list<std::string> expected) {
    std::vector<std::string> extra;
    for (const auto& e : fs::directory_iterator(dir_)) {
      const std::string name = e.path().filename().string();
      if (std::find(expected.begin(), expected.end(), name) == expected.end()) {
        extra.push_back(name);
      }
    }
    return extra;
  }

  virtual bool OnMemoryFileSystem() const { return false; }

  fs::path dir_;
};

class ContentionTest : public AtomicFileTest {
 protected:
  bool OnMemoryFileSystem() const override { return true; }
};

TEST_F(AtomicFileTest, WriteReplacesWithExactMode) {
  const fs::path target = dir_ / "settings.json";
  const mode_t old_mask = umask(077);
  ASSERT_FALSE(Write(target, "first", 0644));
  umask(old_mask);
  EXPECT_EQ(ReadFile(target), "first");
  struct stat st {};
  ASSERT_EQ(stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);

  ASSERT_FALSE(Write(target, std::string("sec\0nd", 6), 0600));
  EXPECT_EQ(ReadFile(target), std::string("sec\0nd", 6));
  ASSERT_EQ(stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  ASSERT_FALSE(Write(target, "", 0600));
  EXPECT_EQ(ReadFile(target), "");
  EXPECT_TRUE(Extra({"settings.json"}).empty());
}

TEST_F(AtomicFileTest, MissingFolderIsNotCreated) {
  const fs::path target = dir_ / "absent" / "session.json";
  base::Error err = Write(target, "x", 0600);
  EXPECT_EQ(err.Message(), "write session.json: no such file or directory");
  EXPECT_EQ(base::ErrnoOf(err), ENOENT);
  EXPECT_FALSE(fs::exists(dir_ / "absent"));
}

TEST_F(AtomicFileTest, FailedRenameKeepsTheTargetAndLeavesNoTemp) {
  // A non-empty folder in the target's place cannot be replaced by a file.
  const fs::path target = dir_ / "session.json";
  fs::create_directories(target / "inside");
  base::Error err = Write(target, "new", 0600);
  EXPECT_EQ(err.Message(), "replace session.json: is a directory");
  EXPECT_TRUE(fs::is_directory(target / "inside"));
  EXPECT_TRUE(Extra({"session.json"}).empty());
}

TEST_F(AtomicFileTest, FailedWriteKeepsTheOldFileAndLeavesNoTemp) {
  const fs::path target = dir_ / "settings.json";
  ASSERT_FALSE(Write(target, "old content", 0600));

  // A file size limit makes the data write itself fail, as a full disk would.
  struct rlimit old_limit {};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old_limit), 0);
  struct sigaction ignore {
  }, old_action{};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(sigaction(SIGXFSZ, &ignore, &old_action), 0);
  struct rlimit small = old_limit;
  small.rlim_cur = 4;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  base::Error err = Write(target, "much longer new content", 0600);
  setrlimit(RLIMIT_FSIZE, &old_limit);
  sigaction(SIGXFSZ, &old_action, nullptr);

  EXPECT_EQ(err.Message(), "write settings.json: file too large");
  EXPECT_EQ(ReadFile(target), "old content");
  EXPECT_TRUE(Extra({"settings.json"}).empty());
}

// Root writes into read-only folders, and reads unreadable ones, through CAP_DAC_OVERRIDE and
// CAP_DAC_READ_SEARCH. Capabilities are per thread, so
// dropping it from this thread's effective set makes the test thread an ordinary user for the
// test's length, and the set it had comes back afterwards.
class WithoutFileOverride {
 public:
  WithoutFileOverride() {
    header_.version = _LINUX_CAPABILITY_VERSION_3;
    if (syscall(SYS_capget, &header_, saved_) != 0) return;
    __user_cap_data_struct lowered[2] = {saved_[0], saved_[1]};
    lowered[0].effective &= ~((1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH));
    ok_ = syscall(SYS_capset, &header_, lowered) == 0;
  }
  ~WithoutFileOverride() {
    if (ok_) syscall(SYS_capset, &header_, saved_);
  }

 private:
  __user_cap_header_struct header_{};
  __user_cap_data_struct saved_[2]{};
  bool ok_ = false;
};

TEST_F(AtomicFileTest, ReadOnlyFolderNamesOnlyTheBaseName) {
  const fs::path target = dir_ / "settings.json";
  ASSERT_FALSE(Write(target, "old", 0600));
  fs::permissions(dir_, fs::perms::owner_read | fs::perms::owner_exec);
  WithoutFileOverride as_a_user;
  const fs::path probe = dir_ / "probe";
  if (int fd = open(probe.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600); fd >= 0) {
    close(fd);
    GTEST_SKIP() << "this user writes into read-only folders (root)";
  }
  base::Error err = Write(target, "new", 0600);
  EXPECT_EQ(err.Message(), "write settings.json: permission denied");
  EXPECT_EQ(err.Message().find(dir_.string()), std::string::npos);
  EXPECT_EQ(ReadFile(target), "old");
}

TEST_F(AtomicFileTest, FolderWeMayWriteButNotReadStillTakesTheWrite) {
  const fs::path target = dir_ / "session.json";
  ASSERT_FALSE(Write(target, "old", 0600));
  fs::permissions(dir_, fs::perms::owner_write | fs::perms::owner_exec);
  {
    WithoutFileOverride as_a_user;
    if (int fd = open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); fd >= 0) {
      close(fd);
      GTEST_SKIP() << "this user reads unreadable folders";
    }
    // The new content is in place even though the folder cannot be opened for its flush.
    EXPECT_FALSE(Write(target, "new", 0600));
  }
  fs::permissions(dir_, fs::perms::owner_all);
  EXPECT_EQ(ReadFile(target), "new");
}

// Whether some other open file of the lock file would be refused the lock right now.
bool LockedElsewhere(const fs::path& lock_file) {
  int fd = open(lock_file.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return false;
  struct flock fl {};
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  EXPECT_EQ(fcntl(fd, F_OFD_GETLK, &fl), 0);
  close(fd);
  return fl.l_type != F_UNLCK;
}

TEST_F(AtomicFileTest, LockFileIsCreatedKeptAndReleased) {
  const fs::path target = dir_ / "session.json";
  const fs::path lock_file = dir_ / "session.json.lock";
  auto unlock = Lock(target);
  ASSERT_TRUE(unlock.has_value()) << unlock.error().Message();
  struct stat st {};
  ASSERT_EQ(stat(lock_file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(st.st_size, 0);
  EXPECT_TRUE(LockedElsewhere(lock_file));
  (*unlock)();
  EXPECT_FALSE(LockedElsewhere(lock_file));
  EXPECT_TRUE(fs::exists(lock_file));

  // A left-over lock file by itself blocks nobody.
  auto again = Lock(target);
  ASSERT_TRUE(again.has_value());
  (*again)();
}

TEST_F(AtomicFileTest, SecondUnlockDoesNothing) {
  const fs::path a = dir_ / "a.json";
  const fs::path b = dir_ / "b.json";
  auto unlock_a = Lock(a);
  ASSERT_TRUE(unlock_a.has_value());
  (*unlock_a)();
  // b's lock may well reuse the descriptor number that a's lock had.
  auto unlock_b = Lock(b);
  ASSERT_TRUE(unlock_b.has_value());
  (*unlock_a)();
  EXPECT_TRUE(LockedElsewhere(dir_ / "b.json.lock"));

  // b still holds the process's turn: another thread waits until b is released.
  std::atomic<bool> got{false};
  std::thread other([&] {
    auto unlock_a2 = Lock(a);
    got = true;
    if (unlock_a2) (*unlock_a2)();
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(got.load());
  (*unlock_b)();
  other.join();
  EXPECT_TRUE(got.load());
}

TEST_F(AtomicFileTest, FailedLockLeavesNothingHeld) {
  auto failed = Lock(dir_ / "absent" / "session.json");
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().Message(), "open lock: no such file or directory");
  // The process's turn was handed back: this would wait forever otherwise.
  auto unlock = Lock(dir_ / "session.json");
  ASSERT_TRUE(unlock.has_value());
  (*unlock)();
}

TEST_F(ContentionTest, ThreadsNeverLoseAnUpdate) {
  const std::string counter = dir_ / "counter";
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 50; ++i) EXPECT_FALSE(Increment(counter));
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ReadFile(counter), "200");
}

TEST_F(ContentionTest, ProcessesNeverLoseAnUpdate) {
  constexpr int kProcesses = 8;
  constexpr int kRounds = 500;
  const std::string counter = dir_ / "counter";

  std::vector<std::string> env_strings;
  for (char** e = environ; *e != nullptr; ++e) env_strings.emplace_back(*e);
  env_strings.push_back(std::string(kCounterEnv) + "=" + counter);
  env_strings.push_back(std::string(kRoundsEnv) + "=" + std::to_string(kRounds));
  std::vector<char*> envp;
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::string self = fs::read_symlink("/proc/self/exe").string();
  char* argv[] = {self.data(), nullptr};

  std::vector<pid_t> pids;
  for (int i = 0; i < kProcesses; ++i) {
    pid_t pid = 0;
    ASSERT_EQ(posix_spawn(&pid, self.c_str(), nullptr, nullptr, argv, envp.data()), 0);
    pids.push_back(pid);
  }
  for (pid_t pid : pids) {
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
  }
  EXPECT_EQ(ReadFile(counter), std::to_string(kProcesses * kRounds));
  EXPECT_TRUE(Extra({"counter", "counter.lock"}).empty());
}

}  // namespace
}  // namespace vantrel::atomicfile
