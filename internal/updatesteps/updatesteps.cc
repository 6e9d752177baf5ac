#include "internal/updatesteps/updatesteps.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "base/file.h"
#include "base/format.h"
#include "base/filepath.h"
#include "base/syscall_error.h"
#include "base/text.h"

namespace vantrel::updatesteps {

Step Last(std::string_view bytes) {
  Step out;
  while (true) {
    const size_t eol = bytes.find('\n');
    const std::string_view piece = base::text::TrimSpace(bytes.substr(0, eol));
    const size_t blank = piece.find(' ');
    const std::string_view word = piece.substr(0, blank);
    const std::string_view rest =
        blank == std::string_view::npos ? std::string_view() : piece.substr(blank + 1);
    if (std::find(Order.begin(), Order.end(), word) != Order.end()) {
      out = {std::string(word), ""};
    } else if (word == kFailed) {
      out = {std::string(word), std::string(base::text::TrimSpace(rest))};
    }
    if (eol == std::string_view::npos) break;
    bytes.remove_prefix(eol + 1);
  }
  return out;
}

base::Result<std::string> Read(const std::string& path) {
  if (path.empty()) return base::Fail(base::NewError("no step file"));
  const std::string dir = base::filepath::Dir(path);
  const std::string name = base::filepath::Base(path);
  base::Fd folder(::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!folder.valid()) {
    return base::Fail(base::Errorf("open %s: %w", dir, base::Errno(errno)));
  }
  struct stat fst {};
  if (::fstat(folder.get(), &fst) != 0) {
    return base::Fail(base::Errorf("stat %s: %w", dir, base::Errno(errno)));
  }
  // Whoever else could write the folder could swap the file between two polls.
  if ((fst.st_uid != 0 && fst.st_uid != ::geteuid()) || (fst.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return base::Fail(base::Errorf("%s may be written by others; its step file is not read", dir));
  }
  base::Fd fd(::openat(folder.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd.valid()) return base::Fail(base::Errorf("open %s: %w", path, base::Errno(errno)));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) {
    return base::Fail(base::Errorf("stat %s: %w", path, base::Errno(errno)));
  }
  if (!S_ISREG(st.st_mode)) return base::Fail(base::Errorf("%s is not a regular file", path));
  std::string out;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::Fail(base::Errorf("read %s: %w", path, base::Errno(errno)));
    if (n == 0) return out;
    out.append(buf, static_cast<size_t>(n));
    if (out.size() > kMaxBytes) {
      return base::Fail(base::Errorf("%s is longer than a step file", path));
    }
  }
}

}  // namespace vantrel::updatesteps
