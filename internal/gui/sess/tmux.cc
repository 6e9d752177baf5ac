#include "internal/gui/sess/tmux.h"

#include <filesystem>
#include <string>
#include <system_error>

#include "base/context.h"
#include "base/file.h"
#include "base/filepath.h"
#include "base/proc/proc.h"
#include "base/text.h"

namespace vantrel::sess {

std::vector<std::string> TmuxServerArgs(std::span<const std::string> words) {
  std::vector<std::string> out;
  for (size_t i = 0; i < words.size(); ++i) {
    const std::string& w = words[i];
    if (w == "--" || w.size() < 2 || w[0] != '-') break;
    const char letter = w[1];
    if (letter != 'c' && letter != 'f' && letter != 'L' && letter != 'S' && letter != 'T') {
      continue;
    }
    std::string value;
    if (w.size() > 2) {
      value = w.substr(2);
    } else if (i + 1 < words.size()) {
      value = words[++i];
    }
    if (letter == 'L' || letter == 'S') {
      out.push_back(std::string("-") + letter);
      out.push_back(std::move(value));
    }
  }
  return out;
}

std::string TmuxPaneCommand(pid_t pid, std::string_view tty) {
  const std::string proc = "/proc/" + std::to_string(pid);
  auto cmdline = base::ReadFile(proc + "/cmdline");
  if (!cmdline || cmdline->empty() || tty.empty()) return "";
  std::vector<std::string> words;
  std::string_view rest = *cmdline;
  while (!rest.empty()) {
    const size_t nul = rest.find('\0');
    words.emplace_back(rest.substr(0, nul));
    if (nul == std::string_view::npos) break;
    rest.remove_prefix(nul + 1);
  }

  std::string program;
  std::error_code ec;
  const std::filesystem::path exe = std::filesystem::read_symlink(proc + "/exe", ec);
  if (!ec && !exe.empty()) {
    program = exe.string();
  } else if (base::filepath::IsAbs(words[0])) {
    program = words[0];
  } else if (auto found = base::proc::LookPath("tmux")) {
    program = *found;
  } else {
    program = "tmux";
  }

  base::proc::Options o;
  o.argv.push_back(program);
  for (std::string& a : TmuxServerArgs(std::span(words).subspan(1))) o.argv.push_back(std::move(a));
  for (std::string_view a : {"display-message", "-p", "-c"}) o.argv.emplace_back(a);
  o.argv.emplace_back(tty);
  o.argv.emplace_back("#{pane_current_command}");
  o.timeout = kTmuxLimit;
  o.stdout_cap = 4096;
  o.stderr_cap = 4096;
  const base::proc::Outcome out = base::proc::Run(base::Background(), o);
  if (!out.Ok()) return "";
  return std::string(base::text::TrimSpace(out.stdout_data));
}

TmuxPane TmuxInner(pty::Pty& p) {
  const std::string name = p.Foreground();
  if (name.size() <= 3 || !name.starts_with("tmux")) return {};
  const pid_t pgid = p.ForegroundPgid();
  if (pgid <= 0) return {};
  return {base::filepath::Base(TmuxPaneCommand(pgid, p.TTY())), true};
}

}  // namespace vantrel::sess
