// For a test program that changes a network namespace's routes and links: whether it runs in one
// of the lab's hosts, so that it never touches the machine's own.
#pragma once

#include <sys/stat.h>

#include <filesystem>

namespace vantrel::lab {

// True when this process's network namespace is one of the lab's (named "vl-..."), never the
// machine's own.
inline bool InLabHost() {
  struct stat self;
  if (::stat("/proc/self/ns/net", &self) != 0) return false;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/var/run/netns", ec)) {
    struct stat st;
    if (::stat(entry.path().c_str(), &st) != 0) continue;
    if (st.st_dev == self.st_dev && st.st_ino == self.st_ino) {
      return entry.path().filename().string().starts_with("vl-");
    }
  }
  return false;
}

}  // namespace vantrel::lab
