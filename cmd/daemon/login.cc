#include "cmd/daemon/login.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include "base/file.h"
#include "base/format.h"
#include "base/random.h"
#include "base/syscall_error.h"
#include "base/text.h"
#include "cmd/daemon/commands.h"
#include "cmd/daemon/flags.h"
#include "cmd/daemon/service.h"
#include "internal/daemon/client/client.h"
#include "internal/daemon/identity/identity.h"
#include "internal/daemon/onboard/onboard.h"
#include "internal/daemon/state/state.h"
#include "internal/protocol/protocol.h"

namespace vantrel::daemoncmd {

namespace {

constexpr std::string_view kNameProblem =
    "%q cannot be a device name: 1 to %d characters, and no ':'";

// The service through systemd's bus.
class systemdService final : public loginService {
 public:
  bool enabled(const std::string& name) override { return serviceEnabled(name); }
  base::Error restart(const std::string& name) override { return restartService(name); }
};

// The line a person types to start the service by hand.
std::string startLine() { return "systemctl start " + config::ServiceName("daemon"); }

base::Error nameProblem(std::string_view name) {
  return base::Errorf(kNameProblem, name, protocol::MaxDeviceNameLen);
}

// The service step after "logged in.": restart it when it is this machine's enabled service,
// otherwise say how to start it.
void serviceStep(const flag::Output& out, loginService& service, bool no_restart,
                 bool config_given) {
  if (no_restart) return;
  const std::string name = config::ServiceName("daemon");
  if (config_given || !service.enabled(name)) {
    out("\nNow start the service:\n\n  " + startLine() + "\n");
    return;
  }
  out(base::Sprintf("\nrestarting %s... ", name));
  if (base::Error err = service.restart(name)) {
    out(base::Sprintf("could not:\n  %v\n\nStart it yourself:\n\n  %s\n", err, startLine()));
    return;
  }
  out("done\n");
}

}  // namespace

base::Error runLogin(const base::Context& ctx, const std::vector<std::string>& args,
                     const loginIO& io) {
  const flag::Output out = flag::FdOutput(io.out);
  const flag::Output err_out = flag::FdOutput(io.err);
  // 1.
  CommandFlags cf = flagsFor("login");
  cf.fs->SetOutput(err_out);
  const std::string* name_flag = cf.fs->String(
      "name", "",
      "this device's name on the account, first login only (default: this machine's hostname)");
  const bool* if_needed = cf.fs->Bool(
      "if-needed", false, "do nothing if this machine already has a token (for installers)");
  const bool* no_restart = cf.fs->Bool(
      "no-restart", false, "leave the service alone; the caller starts it (for installers)");
  if (auto pos = parseFlags(*cf.fs, args); !pos) return pos.error();
  const std::string config_dir = *cf.config;
  // 2.
  base::Result<std::string> name = checkName(config_dir, *name_flag);
  if (!name) {
    cf.fs->Usage();
    return name.error();
  }
  // 3.
  if (*if_needed) {
    base::Result<std::string> dir = config::StateDir(config_dir);
    base::Result<state::Loaded> loaded =
        dir ? state::Load(*dir) : base::Result<state::Loaded>(base::Fail(dir.error()));
    if (!loaded || !loaded->has_token) {
      return base::Errorf("not logged in; run %s %s", kProgram, "login");
    }
    out("already logged in\n");
    return {};
  }
  // 4.
  if (isatty(io.in) == 0) {
    return base::Errorf("no terminal to ask in; run %s %s from a shell", kProgram, "login");
  }
  // 5.
  base::Result<preflight> pre = loginPreflight(config_dir);
  if (!pre) return pre.error();
  // 6.
  base::Result<state::Loaded> current = state::Load(pre->state_dir);
  const std::string label = name->empty() ? hostname() : *name;
  // 7.
  if (current && current->has_token) {
    err_out("note: this machine already has a token; logging in replaces it\n");
  }
  // 8.
  client::Client api(pre->env.server_url);
  onboard::TerminalPrompter prompter(io.in, io.out);
  if (auto signed_in = onboard::Run(ctx, api, prompter, pre->state_dir, label); !signed_in) {
    return signed_in.error();
  }
  // 9.
  std::string chosen = *name;
  if (chosen.empty() && !identity::Exists(pre->state_dir)) {
    chosen = askDeviceName([&] { return prompter.ReadLine(); }, out, label);
  }
  // 10.
  if (!chosen.empty()) {
    if (base::Error err = storeChosenName(pre->state_dir, chosen)) {
      err_out(base::Sprintf(
          "note: logged in, but the chosen name could not be stored (%v); this machine will "
          "register as %s; use '%s %s' to change it\n",
          err, hostname(), kProgram, "rename"));
    }
  }
  // 11.
  out("logged in.\n");
  // 12.
  systemdService systemd;
  serviceStep(out, io.service != nullptr ? *io.service : systemd, *no_restart, !config_dir.empty());
  // 13.
  out(base::Sprintf("\n'%s status' shows this account's devices.\n", kProgram));
  return {};
}

base::Result<std::string> checkName(std::string_view config_dir, std::string_view raw) {
  if (raw.empty()) return std::string();
  const std::string name(base::text::TrimSpace(raw));
  if (!protocol::ValidDeviceName(name)) return base::Fail(nameProblem(raw));
  base::Result<std::string> dir = config::StateDir(config_dir);
  if (!dir) return base::Fail(dir.error());
  if (identity::Exists(*dir)) {
    return base::Fail(base::Errorf(
        "this machine is already registered, so --name cannot change it; log in without "
        "--name, then '%s %s <old name> %s'",
        kProgram, "rename", name));
  }
  return name;
}

std::string askDeviceName(const std::function<base::Result<std::string>()>& readLine,
                          const flag::Output& out, std::string_view def) {
  for (;;) {
    out(base::Sprintf("device name [%s]: ", def));
    base::Result<std::string> line = readLine();
    if (!line) {
      out("\n");
      return "";
    }
    const std::string name(base::text::TrimSpace(*line));
    if (name.empty() || protocol::ValidDeviceName(name)) return name;
    out("  " + nameProblem(name).Message() + "\n");
  }
}

base::Error storeChosenName(const std::string& state_dir, const std::string& name) {
  base::Result<state::Loaded> loaded = state::Load(state_dir);
  if (!loaded) return loaded.error();
  if (!loaded->has_token) return base::NewError("the state file has no token");
  state::State s = loaded->state;
  s.name = name;
  return state::Save(state_dir, s);
}

base::Result<preflight> loginPreflight(std::string_view config_dir) {
  base::Result<std::string> dir = config::StateDir(config_dir);
  if (!dir) return base::Fail(dir.error());
  if (base::Error err = writable(*dir)) return base::Fail(err);
  base::Result<config::DaemonEnv> env = config::LoadDaemonEnv(config::DaemonGetenv());
  if (!env) return base::Fail(env.error());
  return preflight{*dir, *env};
}

base::Error writable(const std::string& dir) {
  if (base::Error err = base::MkdirAll(dir, 0700)) return notWritable(dir, err);
  const std::string probe = dir + "/.login-" + base::RandomHex(8);
  const int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return notWritable(dir, base::NewPathError("open", probe, errno));
  ::close(fd);
  if (::unlink(probe.c_str()) != 0) {
    return notWritable(dir, base::NewPathError("remove", probe, errno));
  }
  return {};
}

base::Error notWritable(const std::string& dir, const base::Error& cause) {
  const int code = base::ErrnoOf(cause);
  if (code == EACCES || code == EPERM) {
    return base::Errorf("cannot write %s: %s", dir,
                        base::Sprintf("this needs root: run 'sudo %s %s'", kProgram, "login"));
  }
  return base::Errorf("cannot write %s: %w", dir, cause);
}

}  // namespace vantrel::daemoncmd
