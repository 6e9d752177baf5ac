#include "internal/logfile/logfile.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"
#include "base/file.h"
#include "base/logger.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"

extern char** environ;

namespace vantrel::logfile {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr char kChildEnv[] = "VANTREL_LOGFILE_TEST_CHILD";
constexpr char kPathEnv[] = "VANTREL_LOGFILE_TEST_PATH";

std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The text with every digit turned into 'd', to compare times and ids by their shape.
std::string MaskDigits(std::string text) {
  for (char& c : text) {
    if (c >= '0' && c <= '9') c = 'd';
  }
  return text;
}

// Whether text is a run of whole "r<n>:xxx\n" records.
bool WholeRecords(std::string_view text) {
  while (!text.empty()) {
    const size_t nl = text.find('\n');
    if (nl == std::string_view::npos) return false;
    const std::string rec(text.substr(0, nl));
    text.remove_prefix(nl + 1);
    const std::string masked = MaskDigits(rec);
    const size_t colon = masked.find(':');
    if (masked.size() < 3 || masked[0] != 'r' || colon == std::string::npos || colon < 2 ||
        masked.substr(1, colon - 1).find_first_not_of('d') != std::string::npos ||
        masked.substr(colon + 1).find_first_not_of('x') != std::string::npos) {
      return false;
    }
  }
  return true;
}

void Check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stdout, "child step failed: %s\n", what);
    std::_Exit(3);
  }
}

void WriteFd2(const char* text) { Check(write(2, text, strlen(text)) > 0, "write to fd 2"); }

// Scenarios run in a child process (this test binary started again), so that re-pointing
// descriptor 2 and dying of a signal never touch the test runner itself.
void RunChild(const std::string& scenario, const std::string& path) {
  auto file = File::Open(path, 200);
  Check(file.has_value(), "open");
  Check(!(*file)->SendStderrHere(), "stderr here");
  Check(!(*file)->SendCrashesHere(), "crashes here");
  WriteFd2("stderr before rotation\n");
  Check(!(*file)->Write(std::string(150, 'a') + "\n").err, "fill");
  Check(!(*file)->Write(std::string(100, 'b') + "\n").err, "rotate");  // 151 + 101 > 200
  WriteFd2("stderr after rotation\n");
  std::fflush(stderr);
  if (scenario == "abort") std::abort();
  if (scenario == "segv") {
    volatile int* bad = reinterpret_cast<volatile int*>(static_cast<uintptr_t>(16));
    *bad = 1;
  }
  std::_Exit(0);
}

[[maybe_unused]] const bool kChild = [] {
  const char* scenario = std::getenv(kChildEnv);
  if (scenario == nullptr) return false;
  RunChild(scenario, std::getenv(kPathEnv));
  return true;
}();

class LogFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::path(::testing::TempDir()) /
           ("logfile-" + std::to_string(getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    path_ = (dir_ / "vantrel.log").string();
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::shared_ptr<File> MustOpen(int64_t max) {
    auto file = File::Open(path_, max);
    EXPECT_TRUE(file.has_value()) << file.error().Message();
    return file.value_or(nullptr);
  }

  // Runs a child scenario and returns its wait status.
  int RunChildScenario(const char* scenario) {
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
    env.push_back(std::string(kChildEnv) + "=" + scenario);
    env.push_back(std::string(kPathEnv) + "=" + path_);
    std::vector<char*> envp;
    for (auto& s : env) envp.push_back(s.data());
    envp.push_back(nullptr);
    std::string self = fs::read_symlink("/proc/self/exe").string();
    char* argv[] = {self.data(), nullptr};
    pid_t pid = 0;
    EXPECT_EQ(posix_spawn(&pid, self.c_str(), nullptr, nullptr, argv, envp.data()), 0);
    int status = 0;
    EXPECT_EQ(waitpid(pid, &status, 0), pid);
    return status;
  }

  fs::path dir_;
  std::string path_;
};

TEST_F(LogFileTest, RotatesOnlyWhenTheCapWouldBePassed) {
  { std::ofstream(path_) << std::string(90, 'o'); }
  auto file = MustOpen(100);
  WriteResult r = file->Write(std::string(10, 'a'));
  EXPECT_EQ(r.n, 10u);
  EXPECT_FALSE(r.err);
  EXPECT_FALSE(fs::exists(path_ + ".1")) << "100 bytes is not over the cap";
  r = file->Write("b");
  EXPECT_EQ(r.n, 1u);
  EXPECT_EQ(ReadFile(path_ + ".1"), std::string(90, 'o') + std::string(10, 'a'));
  EXPECT_EQ(ReadFile(path_), "b");

  // The next rotation replaces the older ".1".
  file->Write(std::string(99, 'c'));
  file->Write("d");
  EXPECT_EQ(ReadFile(path_ + ".1"), "b" + std::string(99, 'c'));
  EXPECT_EQ(ReadFile(path_), "d");
}

TEST_F(LogFileTest, OversizeWriteIntoAnEmptyFileIsWrittenWhole) {
  auto file = MustOpen(100);
  WriteResult r = file->Write(std::string(200, 'x'));
  EXPECT_EQ(r.n, 200u);
  EXPECT_FALSE(fs::exists(path_ + ".1"));
  EXPECT_EQ(fs::file_size(path_), 200u);
  file->Write("y");
  EXPECT_EQ(fs::file_size(path_ + ".1"), 200u);
  EXPECT_EQ(ReadFile(path_), "y");
}

TEST_F(LogFileTest, ExistingSizeCountsTowardsTheCap) {
  {
    int fd = open(path_.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ftruncate(fd, 4 * 1024 * 1024), 0);
    close(fd);
  }
  auto file = MustOpen(kMaxBytes);
  file->Write(std::string(1024 * 1024, 'm'));
  EXPECT_FALSE(fs::exists(path_ + ".1"));
  EXPECT_EQ(fs::file_size(path_), static_cast<uintmax_t>(kMaxBytes));
  file->Write("n");
  EXPECT_EQ(fs::file_size(path_ + ".1"), static_cast<uintmax_t>(kMaxBytes));
  EXPECT_EQ(ReadFile(path_), "n");
}

TEST_F(LogFileTest, WritesAreNeverSplitAcrossFiles) {
  auto file = MustOpen(100);
  std::vector<std::string> records;
  for (int i = 0; i < 60; ++i) {
    records.push_back("r" + std::to_string(i) + ":" + std::string(i * 7 % 50, 'x') + "\n");
  }
  for (const std::string& rec : records) {
    ASSERT_EQ(file->Write(rec).n, rec.size());
    const std::string current = ReadFile(path_);
    ASSERT_TRUE(current.ends_with(rec));
    ASSERT_TRUE(current.size() <= 100 || current == rec) << current.size();
    ASSERT_TRUE(WholeRecords(current)) << current;
    if (fs::exists(path_ + ".1")) {
      const std::string old = ReadFile(path_ + ".1");
      ASSERT_TRUE(WholeRecords(old)) << old;
      ASSERT_LE(old.size(), 100u);
    }
  }
}

TEST_F(LogFileTest, ConcurrentWritersKeepEveryLineWhole) {
  constexpr int kThreads = 8;
  constexpr int kLines = 200;
  // About 64 KB in all, so exactly one rotation happens and nothing is dropped.
  auto file = MustOpen(40000);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&file, t] {
      for (int i = 0; i < kLines; ++i) {
        char line[64];
        std::snprintf(line, sizeof line, "thread %d line %04d %s\n", t, i, "................");
        EXPECT_FALSE(file->Write(std::string_view(line)).err);
      }
    });
  }
  for (auto& th : threads) th.join();

  const std::string all = ReadFile(path_ + ".1") + ReadFile(path_);
  std::istringstream in(all);
  std::string line;
  std::vector<int> next(kThreads, 0);
  int count = 0;
  while (std::getline(in, line)) {
    int t = -1, i = -1;
    ASSERT_EQ(std::sscanf(line.c_str(), "thread %d line %d", &t, &i), 2) << line;
    ASSERT_EQ(line.size(), 35u) << line;
    ASSERT_EQ(i, next[t]) << "thread " << t;
    ++next[t];
    ++count;
  }
  EXPECT_EQ(count, kThreads * kLines);
  EXPECT_TRUE(fs::exists(path_ + ".1"));
}

TEST_F(LogFileTest, FailedRotationKeepsWritingToTheOldFile) {
  auto file = MustOpen(100);
  // A non-empty folder named "<log>.1" cannot be replaced, so the rename fails.
  fs::create_directories(path_ + ".1/keep");
  ASSERT_FALSE(file->Write(std::string(60, 'a')).err);
  WriteResult r = file->Write(std::string(60, 'b'));
  EXPECT_EQ(r.n, 60u);
  EXPECT_FALSE(r.err);
  EXPECT_EQ(ReadFile(path_), std::string(60, 'a') + std::string(60, 'b'));

  // The next try comes a cap later, not on every write.
  fs::remove_all(path_ + ".1");
  file->Write(std::string(30, 'c'));
  EXPECT_FALSE(fs::exists(path_ + ".1"));
  file->Write(std::string(30, 'd'));
  EXPECT_EQ(fs::file_size(path_ + ".1"), 150u);
  EXPECT_EQ(ReadFile(path_), std::string(30, 'd'));
}

TEST_F(LogFileTest, ReopensAFileDeletedOrMovedAway) {
  auto file = MustOpen(1000);
  file->Write("one\n");
  fs::remove(path_);
  EXPECT_FALSE(file->Write("two\n").err);
  EXPECT_EQ(ReadFile(path_), "two\n");

  fs::rename(path_, dir_ / "moved.log");
  file->Write("three\n");
  EXPECT_EQ(ReadFile(dir_ / "moved.log"), "two\n");
  EXPECT_EQ(ReadFile(path_), "three\n");

  // The cap counts the new file from its own size.
  file->Write(std::string(990, 'x'));
  EXPECT_FALSE(fs::exists(path_ + ".1"));
}

TEST_F(LogFileTest, ClosedFileRefusesEverything) {
  auto file = MustOpen(100);
  EXPECT_FALSE(file->Close());
  EXPECT_FALSE(file->Close());
  WriteResult r = file->Write("late");
  EXPECT_EQ(r.n, 0u);
  EXPECT_TRUE(base::Is(r.err, kErrClosed));
  EXPECT_TRUE(base::Is(file->SendCrashesHere(), kErrClosed));
  EXPECT_TRUE(base::Is(file->SendStderrHere(), kErrClosed));
  EXPECT_EQ(r.err.Message(), "file already closed");
}

TEST_F(LogFileTest, OpenMakesTheFolderAndReportsFailures) {
  const fs::path nested = dir_ / "a" / "b" / "gui.log";
  auto file = File::Open(nested.string(), kMaxBytes);
  ASSERT_TRUE(file.has_value());
  EXPECT_EQ(fs::status(dir_ / "a" / "b").permissions() & fs::perms::all, fs::perms::owner_all);
  struct stat st {};
  ASSERT_EQ(stat(nested.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  { std::ofstream(dir_ / "plain") << "x"; }
  auto blocked = File::Open((dir_ / "plain" / "x.log").string(), kMaxBytes);
  ASSERT_FALSE(blocked.has_value());
  EXPECT_THAT(blocked.error().Message(), HasSubstr("log directory: mkdir "));
  EXPECT_THAT(blocked.error().Message(), HasSubstr(": not a directory"));

  auto dir_as_file = File::Open(dir_.string(), kMaxBytes);
  ASSERT_FALSE(dir_as_file.has_value());
  EXPECT_EQ(dir_as_file.error().Message(), "log file: open " + dir_.string() + ": is a directory");
  EXPECT_NE(base::As<base::PathError>(dir_as_file.error()), nullptr);
}

// Sets TZ for one test.
class ScopedTZ {
 public:
  explicit ScopedTZ(const char* tz) {
    if (const char* old = std::getenv("TZ")) old_ = old;
    setenv("TZ", tz, 1);
    tzset();
  }
  ~ScopedTZ() {
    if (old_) {
      setenv("TZ", old_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  std::optional<std::string> old_;
};

TEST(FormatLineTest, PrefixLocalTimeAndMessage) {
  const base::Time t =
      base::Time(std::chrono::sys_days(std::chrono::year(2024) / 1 / 2).time_since_epoch() +
                 std::chrono::hours(20) + std::chrono::minutes(4) + std::chrono::seconds(5) +
                 std::chrono::milliseconds(999));
  {
    ScopedTZ tz("UTC0");
    EXPECT_EQ(FormatLine("vantrel: ", t, "started"), "vantrel: 2024/01/02 20:04:05 started\n");
    EXPECT_EQ(FormatLine("vantrel: ", t, "! failed\n"), "vantrel: 2024/01/02 20:04:05 ! failed\n");
  }
  {
    ScopedTZ tz("KST-9");
    EXPECT_EQ(FormatLine("vantrel: ", t, "x"), "vantrel: 2024/01/03 05:04:05 x\n");
  }
}

TEST_F(LogFileTest, LineSinkWritesOneLinePerRecord) {
  auto file = MustOpen(kMaxBytes);
  base::Logger logger("daemon", std::make_shared<LineSink>(file, "vantrel: "));
  logger.Infof("device %q online", "nas");
  logger.Warnf("two\nlines");
  const std::string text = ReadFile(path_);
  EXPECT_EQ(MaskDigits(text),
            "vantrel: dddd/dd/dd dd:dd:dd device \"nas\" online\n"
            "vantrel: dddd/dd/dd dd:dd:dd two\nlines\n");
}

TEST_F(LogFileTest, StderrAndCrashLineFollowTheRotation) {
  const int status = RunChildScenario("abort");
  ASSERT_TRUE(WIFSIGNALED(status)) << "status " << status << "\n" << ReadFile(path_);
  EXPECT_EQ(WTERMSIG(status), SIGABRT);

  const std::string old = ReadFile(path_ + ".1");
  const std::string current = ReadFile(path_);
  EXPECT_THAT(old, HasSubstr("stderr before rotation\n"));
  EXPECT_THAT(old, Not(HasSubstr("after")));
  EXPECT_THAT(old, Not(HasSubstr("fatal signal")));
  EXPECT_THAT(current, HasSubstr("stderr after rotation\n"));
  // The crash line comes last.
  ASSERT_TRUE(current.ends_with("\n"));
  const std::string crash = MaskDigits(current.substr(current.rfind('\n', current.size() - 2) + 1));
  EXPECT_TRUE(crash.starts_with("dddd/dd/dd dd:dd:dd fatal signal SIGABRT (d) in process d"))
      << crash;
  EXPECT_THAT(crash, HasSubstr(" thread d")) << crash;
}

TEST_F(LogFileTest, FaultWritesTheCrashLine) {
  const int status = RunChildScenario("segv");
  ASSERT_TRUE(WIFSIGNALED(status)) << "status " << status << "\n" << ReadFile(path_);
  EXPECT_EQ(WTERMSIG(status), SIGSEGV);
  EXPECT_THAT(ReadFile(path_), HasSubstr(" fatal signal SIGSEGV (11) in process "));
}

}  // namespace
}  // namespace vantrel::logfile
