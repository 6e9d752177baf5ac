// xclip as the other program on a test display's clipboard: copying a text (xclip holds it
// until another program takes the clipboard, then leaves) and reading the clipboard back.
#pragma once

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/proc/proc.h"

namespace vantrel::cliptext::cliptext_testing {

inline bool HaveXclip() { return base::proc::LookPath("xclip").has_value(); }

// Puts bytes on the display's clipboard under the target (UTF8_STRING by default) and returns
// the xclip that holds them, once it has taken the clipboard; none when it could not start.
// The bytes go through a temporary file, so that they may be of any size and content.
inline std::optional<base::proc::Detached> Copy(const std::string& display,
                                                const std::string& bytes,
                                                const std::string& target = "") {
  char path[] = "/tmp/cliptext-copy-XXXXXX";
  const int fd = mkstemp(path);
  if (fd < 0) return std::nullopt;
  size_t at = 0;
  while (at < bytes.size()) {
    const ssize_t n = write(fd, bytes.data() + at, bytes.size() - at);
    if (n <= 0) break;
    at += static_cast<size_t>(n);
  }
  lseek(fd, 0, SEEK_SET);
  std::vector<std::string> argv = {"xclip", "-display", display, "-selection", "clipboard",
                                   "-quiet", "-i"};
  if (!target.empty()) argv.insert(argv.end(), {"-t", target});
  base::proc::DetachedOptions o;
  o.stdin_fd = fd;
  auto p = base::proc::SpawnDetached(argv, o);
  close(fd);
  unlink(path);
  if (!p) return std::nullopt;
  return std::move(*p);
}

// What the display's clipboard holds as UTF8_STRING, as xclip reads it; none when xclip failed.
inline std::optional<std::string> Paste(const std::string& display) {
  base::proc::Options o;
  o.argv = {"xclip", "-display", display, "-selection", "clipboard", "-o"};
  o.timeout = std::chrono::seconds(20);
  o.stdout_cap = 64 << 20;
  base::proc::Outcome out = base::proc::Run(base::Background(), o);
  if (!out.Ok()) return std::nullopt;
  return out.stdout_data;
}

}  // namespace vantrel::cliptext::cliptext_testing
