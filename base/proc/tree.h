// Process trees found through /proc: the live processes below one process (also those that left
// its group or session) and those of a group or session, held through pidfds so that a signal
// never reaches another process that took a number over.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include "base/file.h"
#include "base/time.h"

namespace vantrel::base::proc {

// The fields of /proc/<pid>/stat that tell a process's family.
struct ProcStat {
  pid_t pid = 0;
  char state = 0;
  pid_t ppid = 0;
  pid_t pgrp = 0;
  pid_t session = 0;
  std::string comm;
};

// nullopt when the process is gone or its line does not read.
std::optional<ProcStat> ReadStat(pid_t pid);
// Every process there is now, in no particular order.
std::vector<ProcStat> AllProcesses();
// A zombie or a dead process.
inline bool Ended(const ProcStat& st) { return st.state == 'Z' || st.state == 'X'; }

// Which processes a tree holds besides the descendants of its root.
struct TreeScope {
  pid_t session = 0;  // also every process of this session (0: none)
  pid_t group = 0;    // also every process of this group (0: none)
};

// Pidfds of the live processes below root and of the scope's session and group, root itself
// left out. The table is walked first; a process is kept only when, with its pidfd held, its
// parent is still one of those found (or it still belongs to the scope).
std::vector<Fd> TreeMembers(pid_t root, TreeScope also = {});

// Waits until every process has ended or the time is up.
void WaitEnded(const std::vector<Fd>& procs, Duration limit);

// SIGKILL to every member of the tree (root left out), round after round until none is left
// or `rounds` have passed, each round waiting up to a second for the last to end: a process
// that starts another while it is killed is caught by the next round.
void KillTree(pid_t root, TreeScope also = {}, int rounds = 10);

}  // namespace vantrel::base::proc
