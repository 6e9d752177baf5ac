#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <string_view>

#include "cmd/daemon/console.h"

namespace vantrel::daemoncmd {

namespace {

// JOURNAL_STREAM holds "<device>:<inode>" of the journal's stream socket that systemd gave the
// service as its standard output and error.
bool isJournalStream(const struct stat& st) {
  const char* env = std::getenv("JOURNAL_STREAM");
  if (env == nullptr) return false;
  const std::string_view text(env);
  const size_t colon = text.find(':');
  if (colon == std::string_view::npos) return false;
  unsigned long long dev = 0, ino = 0;
  const char* end = text.data() + text.size();
  auto a = std::from_chars(text.data(), text.data() + colon, dev);
  auto b = std::from_chars(text.data() + colon + 1, end, ino);
  if (a.ec != std::errc() || a.ptr != text.data() + colon || b.ec != std::errc() || b.ptr != end) {
    return false;
  }
  return st.st_dev == dev && st.st_ino == ino;
}

void keepOpen(int fd) {
  if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) return;
  const int null = open("/dev/null", O_RDWR);
  if (null < 0 || null == fd) return;
  dup2(null, fd);
  close(null);
}

}  // namespace

bool attachConsole() {
  struct stat st {};
  const bool present = fstat(STDERR_FILENO, &st) == 0;
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) keepOpen(fd);
  if (!present) return false;
  if (isatty(STDERR_FILENO)) return true;
  if (S_ISREG(st.st_mode) || S_ISFIFO(st.st_mode)) return true;
  return S_ISSOCK(st.st_mode) && isJournalStream(st);
}

std::function<void()> disableQuickEdit() {
  return [] {};
}

}  // namespace vantrel::daemoncmd
