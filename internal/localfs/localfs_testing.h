// Test helpers: a temporary folder that goes away with everything in it, file and link makers,
// and a command runner.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "base/proc/proc.h"
#include "internal/localfs/machine.h"

namespace vantrel::localfs::testing {

class TempDir {
 public:
  // mode: the folder's own permission bits (0755 lets another user in, for tests that switch).
  // under: the folder to make it in (/dev/shm for trees that are quicker made in memory).
  explicit TempDir(mode_t mode = 0700, const std::string& under = "/tmp") {
    std::string tmpl = under + "/localfs-test-XXXXXX";
    if (mkdtemp(tmpl.data()) == nullptr) std::abort();
    path_ = tmpl;
    chmod(path_.c_str(), mode);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir() {
    // Put back what a test took away so that everything can go.
    Run({"chmod", "-R", "u+rwx", path_});
    // Best effort: a test that failed may have left something that cannot go.
    (void)detail::RemoveAll(path_);
  }
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& rel) const { return path_ + "/" + rel; }

 private:
  std::string path_;
  static void Run(std::vector<std::string> argv) {
    base::proc::Options o;
    o.argv = std::move(argv);
    (void)base::proc::Run(base::Background(), o);  // failing only leaves RemoveAll less to do
  }
};

inline void WriteFile(const std::string& path, std::string_view data) {
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0) << path;
  ASSERT_EQ(write(fd, data.data(), data.size()), static_cast<ssize_t>(data.size()));
  close(fd);
}

inline void MakeDir(const std::string& path) { ASSERT_EQ(mkdir(path.c_str(), 0755), 0) << path; }

inline void MakeLink(const std::string& target, const std::string& path) {
  ASSERT_EQ(symlink(target.c_str(), path.c_str()), 0) << path;
}

inline bool Exists(const std::string& path) {
  struct stat st {};
  return lstat(path.c_str(), &st) == 0;
}

// Runs a program and gives its standard output; a failure fails the test.
inline std::string Output(std::vector<std::string> argv,
                          std::optional<std::vector<std::string>> env = std::nullopt) {
  base::proc::Options o;
  o.argv = std::move(argv);
  o.env = std::move(env);
  o.timeout = std::chrono::seconds(60);
  base::proc::Outcome out = base::proc::Run(base::Background(), o);
  EXPECT_TRUE(out.Ok()) << out.CommandLine() << ": " << out.Failure().Message();
  return out.stdout_data;
}

// Our environment with some entries replaced or added ("KEY=value").
inline std::vector<std::string> EnvWith(const std::vector<std::string>& changes) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry = *e;
    const std::string key = entry.substr(0, entry.find('='));
    bool replaced = false;
    for (const std::string& c : changes) replaced |= c.substr(0, c.find('=')) == key;
    if (!replaced) env.push_back(entry);
  }
  env.insert(env.end(), changes.begin(), changes.end());
  return env;
}

}  // namespace vantrel::localfs::testing
