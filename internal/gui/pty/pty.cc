// What every platform's terminal shares: the child's environment and the package settings.
#include "internal/gui/pty/pty.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <string>
#include <utility>

#include "base/sync.h"
#include "internal/gui/pty/pty_internal.h"

namespace vantrel::pty {

namespace {

constexpr std::string_view kDefaultTerm = "xterm-256color";

// Never destroyed: a terminal's tasks may still log or start a shell while the process exits.
struct Globals {
  base::AtomicSharedPtr<const base::Logger> logger;
  std::mutex term_mu;
  std::string term_override;  // guarded by term_mu
};
Globals& G() {
  static auto* g = new Globals();
  return *g;
}

// A PATH element names dir when the two are equal once trailing slashes are dropped.
std::string_view WithoutTrailingSlashes(std::string_view s) {
  while (s.size() > 1 && s.back() == '/') s.remove_suffix(1);
  return s;
}

bool PathHolds(std::string_view value, std::string_view dir) {
  const std::string_view want = WithoutTrailingSlashes(dir);
  while (true) {
    const size_t colon = value.find(':');
    if (WithoutTrailingSlashes(value.substr(0, colon)) == want) return true;
    if (colon == std::string_view::npos) return false;
    value.remove_prefix(colon + 1);
  }
}

}  // namespace

std::vector<std::string> ChildEnv(const std::vector<std::string>& env, std::string_view exe_dir,
                                  std::string_view term) {
  std::vector<std::string> out;
  out.reserve(env.size() + 3);
  for (const std::string& e : env) {
    // A NUL cannot pass into the child's environment; the entry is left out.
    if (e.find('\0') != std::string::npos) continue;
    // Exact case: TERM_PROGRAM_VERSION and the like stay.
    if (e.starts_with("TERM=") || e.starts_with("TERM_PROGRAM=")) continue;
    out.push_back(e);
  }
  if (!exe_dir.empty() && exe_dir.find('\0') == std::string_view::npos) {
    auto path = std::find_if(out.begin(), out.end(),
                             [](const std::string& e) { return e.starts_with("PATH="); });
    if (path == out.end()) {
      out.push_back("PATH=" + std::string(exe_dir));
    } else {
      std::string_view value = std::string_view(*path).substr(5);
      if (!PathHolds(value, exe_dir)) {
        while (!value.empty() && value.back() == ':') value.remove_suffix(1);
        *path = value.empty() ? "PATH=" + std::string(exe_dir)
                              : "PATH=" + std::string(value) + ":" + std::string(exe_dir);
      }
    }
  }
  out.push_back("TERM=" + std::string(term.empty() ? kDefaultTerm : term));
  out.push_back("TERM_PROGRAM=kitty");
  return out;
}

void SetLogger(std::shared_ptr<const base::Logger> logger) { G().logger.store(std::move(logger)); }

void SetTermOverride(std::string term) {
  std::lock_guard lock(G().term_mu);
  G().term_override = std::move(term);
}

namespace internal {

std::shared_ptr<const base::Logger> Logger() { return G().logger.load(); }

std::string Term() {
  std::lock_guard lock(G().term_mu);
  return G().term_override;
}

}  // namespace internal

}  // namespace vantrel::pty
