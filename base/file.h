// Whole-file reads and folder creation with Go's *fs.PathError texts ("open /x/y: permission
// denied"), shared by every package that keeps files of its own.
#pragma once

#include <sys/types.h>

#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/io.h"

namespace vantrel::base {

// A file descriptor that is closed when it goes out of scope.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      Reset();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  ~Fd() { Reset(); }
  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  void Reset();
  // Gives the descriptor up without closing it.
  int Release() { return std::exchange(fd_, -1); }

 private:
  int fd_ = -1;
};

// Reads an open file from where its offset stands, to kEOF; owns the descriptor.
class FileReader final : public Reader {
 public:
  explicit FileReader(Fd fd) : fd_(std::move(fd)) {}

 protected:
  Result<size_t> DoRead(std::span<uint8_t> p) override;

 private:
  Fd fd_;
};

// A failed operation on a named file: op, path and the errno, which is wrapped as an
// ErrnoError so that ErrnoOf finds it.
class PathError final : public ErrorNode {
 public:
  PathError(std::string op, std::string path, int code);
  std::string Text() const override;
  std::string TypeName() const override { return "*fs.PathError"; }
  std::vector<Error> Unwrap() const override;

  std::string op;
  std::string path;
  int code;

 private:
  Error cause_;  // the ErrnoError; held here because As hands out pointers into it
};

Error NewPathError(std::string op, std::string path, int code);

// What ReadFile refuses to read: a FIFO, a device, a socket or a folder, which could block the
// reader or never end.
VANTREL_SENTINEL(kErrNotRegularFile, "not a regular file");
// What ReadFile returns when the file holds more than its limit.
VANTREL_SENTINEL(kErrFileTooLarge, "file too large");

// The most ReadFile reads unless told otherwise: far above any settings or state file.
inline constexpr size_t kMaxReadFile = 32 << 20;

// Opens path for reading when it is a regular file, without blocking on what is not one: a FIFO,
// a device or a socket fails as "open <path>: not a regular file" (kErrNotRegularFile), a folder
// as "read <path>: is a directory", and anything else as a PathError of "open".
Result<Fd> OpenRegularFile(const std::string& path);

// The file's whole content. Errors are PathErrors of "open" or "read"; a file that is not a
// regular one fails as "open <path>: not a regular file" (kErrNotRegularFile) without blocking,
// and one longer than limit as "read <path>: file too large" (kErrFileTooLarge).
Result<std::string> ReadFile(const std::string& path, size_t limit = kMaxReadFile);

// Creates dir and any missing parents. Folders made here get exactly mode, whatever the umask;
// folders that exist already are left as they are. A non-folder in the way fails as "mkdir
// <that path>: not a directory".
Error MkdirAll(const std::string& dir, mode_t mode);

// An exclusive lock on the file at path (made 0600 when missing), taken without waiting: the
// descriptor holds it until it is closed. fd is -1 when it was not taken; held then says whether
// another holder is why.
struct FileLock {
  int fd = -1;
  bool held = false;
};
FileLock TryLockFile(const std::string& path);

}  // namespace vantrel::base
