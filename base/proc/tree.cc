#include "base/proc/tree.h"

#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <filesystem>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "base/proc/proc.h"

namespace vantrel::base::proc {

std::optional<ProcStat> ReadStat(pid_t pid) {
  auto text = ReadFile("/proc/" + std::to_string(pid) + "/stat");
  if (!text) return std::nullopt;
  // "pid (comm) state ppid pgrp session ...": the name may hold blanks and parentheses.
  const std::string& s = *text;
  const size_t open = s.find('('), close = s.rfind(')');
  if (open == std::string::npos || close == std::string::npos || close < open) return std::nullopt;
  ProcStat st;
  st.pid = pid;
  st.comm = s.substr(open + 1, close - open - 1);
  const char* p = s.data() + close + 1;
  const char* end = s.data() + s.size();
  auto field = [&]() -> std::string_view {
    while (p < end && *p == ' ') ++p;
    const char* b = p;
    while (p < end && *p != ' ') ++p;
    return std::string_view(b, static_cast<size_t>(p - b));
  };
  const std::string_view state = field();
  if (state.empty()) return std::nullopt;
  st.state = state[0];
  for (pid_t* out : {&st.ppid, &st.pgrp, &st.session}) {
    const std::string_view f = field();
    if (std::from_chars(f.data(), f.data() + f.size(), *out).ec != std::errc()) return std::nullopt;
  }
  return st;
}

std::vector<ProcStat> AllProcesses() {
  std::vector<ProcStat> out;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    pid_t pid = 0;
    if (std::from_chars(name.data(), name.data() + name.size(), pid).ec != std::errc() ||
        pid <= 0) {
      continue;
    }
    if (auto st = ReadStat(pid)) out.push_back(std::move(*st));
  }
  return out;
}

namespace {

bool InScope(const ProcStat& st, const TreeScope& also) {
  return (also.session != 0 && st.session == also.session) ||
         (also.group != 0 && st.pgrp == also.group);
}

}  // namespace

std::vector<Fd> TreeMembers(pid_t root, TreeScope also) {
  std::vector<ProcStat> all;
  for (ProcStat& st : AllProcesses()) {
    if (!Ended(st)) all.push_back(std::move(st));
  }
  std::unordered_map<pid_t, std::vector<pid_t>> children;
  for (const ProcStat& st : all) children[st.ppid].push_back(st.pid);
  std::unordered_set<pid_t> below;
  std::vector<pid_t> todo = {root};
  while (!todo.empty()) {
    const pid_t p = todo.back();
    todo.pop_back();
    auto it = children.find(p);
    if (it == children.end()) continue;
    for (pid_t c : it->second) {
      if (c != root && below.insert(c).second) todo.push_back(c);
    }
  }
  for (const ProcStat& st : all) {
    if (st.pid != root && InScope(st, also)) below.insert(st.pid);
  }
  std::vector<Fd> out;
  for (pid_t pid : below) {
    Fd fd(OpenPidfd(pid));
    if (!fd.valid()) continue;
    auto st = ReadStat(pid);
    if (st && !Ended(*st) && (st->ppid == root || below.contains(st->ppid) || InScope(*st, also))) {
      out.push_back(std::move(fd));
    }
  }
  return out;
}

void WaitEnded(const std::vector<Fd>& procs, Duration limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::vector<pollfd> fds;
  for (const Fd& fd : procs) fds.push_back(pollfd{fd.get(), POLLIN, 0});
  while (!fds.empty()) {
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return;
    const int n = ::poll(fds.data(), fds.size(), static_cast<int>(left.count()));
    if (n < 0 && errno != EINTR) return;
    std::erase_if(fds, [](const pollfd& p) { return p.revents != 0; });
  }
}

void KillTree(pid_t root, TreeScope also, int rounds) {
  for (int round = 0; round < rounds; ++round) {
    std::vector<Fd> members = TreeMembers(root, also);
    if (members.empty()) return;
    for (const Fd& m : members) SignalPidfd(m.get(), SIGKILL);
    WaitEnded(members, std::chrono::seconds(1));
  }
}

}  // namespace vantrel::base::proc
