// The process's own descriptors as streams: standard input and output of the early commands,
// which are pipes from ssh or from an AI coding assistant.
#pragma once

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <span>

#include "base/io.h"
#include "base/syscall_error.h"

namespace vantrel::daemoncmd {

class FdReader final : public base::Reader {
 public:
  explicit FdReader(int fd) : fd_(fd) {}

 protected:
  base::Result<size_t> DoRead(std::span<uint8_t> p) override {
    for (;;) {
      const ssize_t n = ::read(fd_, p.data(), p.size());
      if (n > 0) return static_cast<size_t>(n);
      if (n == 0) return base::Fail(base::kEOF);
      if (errno != EINTR) return base::Fail(base::Errorf("read: %s", std::strerror(errno)));
    }
  }

 private:
  int fd_;
};

class FdWriter final : public base::Writer {
 public:
  explicit FdWriter(int fd) : fd_(fd) {}

 protected:
  base::Error DoWrite(std::span<const uint8_t> p) override {
    while (!p.empty()) {
      const ssize_t n = ::write(fd_, p.data(), p.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        // The reader went away: a closed pipe, which a copy into it counts as its normal end.
        if (errno == EPIPE) {
          return base::Wrap("write: " + base::ErrnoError::ErrnoText(EPIPE),
                            {base::Errno(EPIPE), base::kErrClosedPipe});
        }
        return base::Errorf("write: %s", std::strerror(errno));
      }
      p = p.subspan(static_cast<size_t>(n));
    }
    return {};
  }

 private:
  int fd_;
};

}  // namespace vantrel::daemoncmd
