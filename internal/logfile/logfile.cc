#include "internal/logfile/logfile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>

#include "base/file.h"
#include "base/format.h"
#include "base/syscall_error.h"
#include "internal/logfile/crash.h"

namespace vantrel::logfile {
namespace {

// Append-only: every write lands at the current end, whoever else appends to or renames the
// file meanwhile.
base::Result<int> OpenAppend(const std::string& path) {
  int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return base::Fail(base::NewPathError("open", path, errno));
  return fd;
}

}  // namespace

base::Result<std::shared_ptr<File>> File::Open(const std::string& path, int64_t max_bytes) {
  const std::string dir = std::filesystem::path(path).parent_path().string();
  if (base::Error err = base::MkdirAll(dir, 0700)) {
    return base::Fail(base::Errorf("log directory: %w", err));
  }
  auto fd = OpenAppend(path);
  if (!fd) return base::Fail(base::Errorf("log file: %w", fd.error()));
  struct stat st {};
  if (fstat(*fd, &st) != 0) {
    base::Error err = base::NewPathError("stat", path, errno);
    close(*fd);
    return base::Fail(base::Errorf("log file: %w", err));
  }
  return std::shared_ptr<File>(new File(path, *fd, st.st_size, max_bytes));
}

File::~File() {
  if (fd_ >= 0) close(fd_);
}

WriteResult File::Write(std::string_view data) {
  return Write(
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(data.data()), data.size()));
}

// Someone deleted or moved the file (a clean-up, logrotate): go on in a new file at the path
// rather than in one nobody can find. When the path cannot be opened, stay with the old file.
void File::FollowPathLocked() {
  struct stat ours {
  }, named{};
  if (fstat(fd_, &ours) != 0) return;
  if (stat(path_.c_str(), &named) == 0) {
    if (named.st_dev == ours.st_dev && named.st_ino == ours.st_ino) return;
  } else if (errno != ENOENT) {
    return;
  }
  auto fd = OpenAppend(path_);
  if (!fd) return;
  struct stat fresh {};
  if (fstat(*fd, &fresh) != 0) {
    close(*fd);
    return;
  }
  close(fd_);
  fd_ = *fd;
  size_ = fresh.st_size;
  RearmLocked();
}

WriteResult File::Write(std::span<const uint8_t> data) {
  std::lock_guard lock(mu_);
  if (fd_ < 0) {
    if (!lost_) return {0, kErrClosed};
    auto fd = OpenAppend(path_);
    if (!fd) return {0, fd.error()};
    struct stat st {};
    fd_ = *fd;
    size_ = fstat(fd_, &st) == 0 ? st.st_size : 0;
    lost_ = false;
    RearmLocked();
  } else {
    FollowPathLocked();
  }

  if (size_ > 0 && size_ + static_cast<int64_t>(data.size()) > max_) {
    if (RotateLocked()) size_ = 0;
    if (fd_ < 0) return {0, kErrClosed};
  }

  WriteResult result;
  const uint8_t* p = data.data();
  size_t left = data.size();
  while (left > 0) {
    ssize_t n = write(fd_, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      result.err = base::NewPathError("write", path_, errno);
      break;
    }
    p += n;
    left -= static_cast<size_t>(n);
    result.n += static_cast<size_t>(n);
  }
  size_ += static_cast<int64_t>(result.n);
  return result;
}

base::Error File::RotateLocked() {
  // On Linux the descriptor is released even when close reports an error, so the rotation
  // goes on either way.
  close(fd_);
  fd_ = -1;
  const std::string old_path = path_ + ".1";
  if (rename(path_.c_str(), old_path.c_str()) != 0) {
    base::Error err = base::NewPathError("rename", path_ + " " + old_path, errno);
    // The file keeps its content and grows past the cap until the next try, a cap later.
    if (auto fd = OpenAppend(path_)) {
      fd_ = *fd;
      RearmLocked();
    } else {
      lost_ = true;
    }
    return err;
  }
  auto fd = OpenAppend(path_);
  if (!fd) {
    lost_ = true;
    return fd.error();
  }
  fd_ = *fd;
  size_ = 0;
  RearmLocked();
  return {};
}

void File::RearmLocked() {
  if (fd_ < 0) return;
  // Crash output keeps its old file when it cannot move to the new one.
  if (crashes_) (void)PointCrashOutput(fd_);
  if (stderr_) dup2(fd_, STDERR_FILENO);
}

base::Error File::SendCrashesHere() {
  std::lock_guard lock(mu_);
  if (fd_ < 0) return kErrClosed;
  if (base::Error err = PointCrashOutput(fd_)) return base::Errorf("crash output: %w", err);
  crashes_ = true;
  return {};
}

base::Error File::SendStderrHere() {
  std::lock_guard lock(mu_);
  if (fd_ < 0) return kErrClosed;
  if (dup2(fd_, STDERR_FILENO) < 0) return base::Errorf("stderr output: %w", base::Errno(errno));
  stderr_ = true;
  return {};
}

base::Error File::Close() {
  std::lock_guard lock(mu_);
  lost_ = false;
  if (fd_ < 0) return {};
  const int fd = fd_;
  fd_ = -1;
  if (close(fd) != 0) return base::NewPathError("close", path_, errno);
  return {};
}

std::string FormatLine(std::string_view prefix, base::Time time, std::string_view message) {
  const time_t secs = std::chrono::system_clock::to_time_t(
      std::chrono::time_point_cast<std::chrono::system_clock::duration>(time.Sys()));
  struct tm tm {};
  localtime_r(&secs, &tm);
  char stamp[80];
  std::snprintf(stamp, sizeof stamp, "%04d/%02d/%02d %02d:%02d:%02d ", tm.tm_year + 1900,
                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  std::string line;
  line.reserve(prefix.size() + 20 + message.size() + 1);
  line += prefix;
  line += stamp;
  line += message;
  if (line.back() != '\n') line += '\n';
  return line;
}

void LineSink::Write(const base::LogRecord& record) {
  file_->Write(FormatLine(prefix_, record.time, record.message));
}

}  // namespace vantrel::logfile
