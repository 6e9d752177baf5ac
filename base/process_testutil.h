// Tests and benches only: what a process holds now, from /proc (its threads and resident memory),
// for checks that many clients cost no thread each.
#pragma once

#include <sys/types.h>

#include <fstream>
#include <string>

namespace vantrel::base::testutil {

// A field of /proc/PID/status as a number ("Threads", "VmRSS" in KiB); -1 when it cannot be read.
inline long ProcStatus(pid_t pid, const std::string& field) {
  std::ifstream status(pid == 0 ? std::string("/proc/self/status")
                                : "/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with(field + ":")) return std::stol(line.substr(field.size() + 1));
  }
  return -1;
}

// The threads of a process (0: this one).
inline int ThreadsOf(pid_t pid = 0) { return static_cast<int>(ProcStatus(pid, "Threads")); }

// Its resident memory in MiB.
inline double RSSMiBOf(pid_t pid = 0) { return static_cast<double>(ProcStatus(pid, "VmRSS")) / 1024; }

}  // namespace vantrel::base::testutil
