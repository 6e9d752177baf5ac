#include "base/file.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/format.h"
#include "base/syscall_error.h"

namespace vantrel::base {

void Fd::Reset() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

Result<size_t> FileReader::DoRead(std::span<uint8_t> p) {
  if (p.empty()) return 0;
  for (;;) {
    ssize_t n = ::read(fd_.get(), p.data(), p.size());
    if (n > 0) return static_cast<size_t>(n);
    if (n == 0) return Fail(kEOF);
    if (errno != EINTR) return Fail(Errorf("read: %w", Errno(errno)));
  }
}

std::string PathError::Text() const { return op + " " + path + ": " + ErrnoError::ErrnoText(code); }

PathError::PathError(std::string op, std::string path, int code)
    : op(std::move(op)), path(std::move(path)), code(code), cause_(Errno(code)) {}

std::vector<Error> PathError::Unwrap() const { return {cause_}; }

Error NewPathError(std::string op, std::string path, int code) {
  return MakeError<PathError>(std::move(op), std::move(path), code);
}

Result<Fd> OpenRegularFile(const std::string& path) {
  // Without O_NONBLOCK, opening a FIFO waits for a writer that may never come.
  Fd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (!fd.valid()) return Fail(NewPathError("open", path, errno));
  struct stat st {};
  if (fstat(fd.get(), &st) != 0) return Fail(NewPathError("open", path, errno));
  if (S_ISDIR(st.st_mode)) return Fail(NewPathError("read", path, EISDIR));  // what a read says
  if (!S_ISREG(st.st_mode)) return Fail(Errorf("open %s: %w", path, kErrNotRegularFile));
  // Reads of a regular file never wait anyway; the flag goes so that callers see a plain file.
  const int flags = fcntl(fd.get(), F_GETFL);
  if (flags >= 0) (void)fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK);
  return fd;
}

Result<std::string> ReadFile(const std::string& path, size_t limit) {
  Result<Fd> opened = OpenRegularFile(path);
  if (!opened) return Fail(opened.error());
  const int fd = opened->Release();
  std::string data;
  char buf[16384];
  for (;;) {
    // A regular file can still grow while it is read (or claim no size, as /proc files do):
    // the limit ends the reading either way.
    if (data.size() > limit) {
      close(fd);
      return Fail(Errorf("read %s: %w", path, kErrFileTooLarge));
    }
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int code = errno;
      close(fd);
      return Fail(NewPathError("read", path, code));
    }
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  close(fd);
  return data;
}

Error MkdirAll(const std::string& dir, mode_t mode) {
  std::string d = dir;
  while (d.size() > 1 && d.back() == '/') d.pop_back();
  if (d.empty()) return {};
  struct stat st {};
  if (stat(d.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return NewPathError("mkdir", d, ENOTDIR);
  }
  if (const size_t slash = d.rfind('/'); slash != std::string::npos && slash > 0) {
    if (Error err = MkdirAll(d.substr(0, slash), mode)) return err;
  }
  if (mkdir(d.c_str(), mode) != 0) {
    const int code = errno;
    // Someone else made it meanwhile.
    if (code == EEXIST && stat(d.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return NewPathError("mkdir", d, code);
  }
  // The umask may have taken bits away.
  chmod(d.c_str(), mode);
  return {};
}

FileLock TryLockFile(const std::string& path) {
  const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return {};
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const bool held = errno == EWOULDBLOCK;
    close(fd);
    return {-1, held};
  }
  return {fd, false};
}

}  // namespace vantrel::base
