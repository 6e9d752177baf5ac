// A process's log file: append-only, capped, rotated once to "<name>.1", and able to carry the
// process's standard error and its crash line along across rotations.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/logger.h"
#include "base/time.h"

namespace vantrel::logfile {

// The cap every program passes.
inline constexpr int64_t kMaxBytes = 5 * 1024 * 1024;

VANTREL_SENTINEL(kErrClosed, "file already closed");

struct WriteResult {
  size_t n = 0;  // bytes that reached the file
  base::Error err;
};

class File {
 public:
  // Creates the folder (0700) when missing and opens the file for appending (0600 when new).
  // Errors: "log directory: %w", "log file: %w".
  static base::Result<std::shared_ptr<File>> Open(const std::string& path, int64_t max_bytes);

  File(const File&) = delete;
  File& operator=(const File&) = delete;
  ~File();

  // Appends all of `data` in one piece. When the file already holds bytes and `data` would take
  // it past the cap, the file first moves to "<path>.1" and a new one starts; a write is never
  // split between the two, and a write into an empty file is never refused, whatever its size.
  // When the file was deleted or moved away by someone else, the path is opened again first.
  // After Close: 0 bytes and kErrClosed.
  WriteResult Write(std::span<const uint8_t> data);
  WriteResult Write(std::string_view data);

  // Closes the file; later writes fail with kErrClosed. A second call does nothing.
  base::Error Close();

  // From now on a fatal signal (SIGSEGV, SIGABRT, SIGBUS, SIGFPE, SIGILL) writes one crash line
  // to the current file (following it across rotations) before the process dies of it. Only one
  // File per process should ask for this. Error: "crash output: %w"; kErrClosed after Close.
  base::Error SendCrashesHere();
  // Points the process's standard error (descriptor 2) at the current file, and again after
  // each rotation. Error: "stderr output: %w"; kErrClosed after Close.
  base::Error SendStderrHere();

  const std::string& path() const { return path_; }

 private:
  File(std::string path, int fd, int64_t size, int64_t max_bytes)
      : path_(std::move(path)), fd_(fd), size_(size), max_(max_bytes) {}

  base::Error RotateLocked();
  void RearmLocked();
  void FollowPathLocked();

  std::mutex mu_;  // guards every field below
  const std::string path_;
  int fd_;        // -1 after Close, or while lost
  int64_t size_;  // the size when opened plus every byte written since
  const int64_t max_;
  bool crashes_ = false;
  bool stderr_ = false;
  bool lost_ = false;  // a rotation closed the file and could not open the new one
};

// One log line: the prefix, the local date and time as "2006/01/02 15:04:05", a space and the
// message, ended by a line feed when the message has none.
std::string FormatLine(std::string_view prefix, base::Time time, std::string_view message);

// A log sink that writes each record as one FormatLine line (one Write) into a File.
class LineSink final : public base::LogSink {
 public:
  LineSink(std::shared_ptr<File> file, std::string prefix)
      : file_(std::move(file)), prefix_(std::move(prefix)) {}
  void Write(const base::LogRecord& record) override;

 private:
  std::shared_ptr<File> file_;
  std::string prefix_;
};

}  // namespace vantrel::logfile
