#include "cmd/daemon/clientcmds.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/format.h"
#include "base/text.h"
#include "cmd/daemon/commands.h"
#include "internal/config/config.h"
#include "internal/daemon/ipc/client.h"
#include "internal/daemon/ipc/snapshot.h"
#include "internal/daemon/settings/settings.h"
#include "internal/tui/doors/doors.h"
#include "term/display/screen.h"

namespace vantrel::daemoncmd {

namespace {

// The group whose members may use the daemon's socket.
constexpr std::string_view kSocketGroup = "vantrel";
// How long a command waits for the status.
constexpr base::Duration kStatusWait = std::chrono::seconds(15);

// Reads standard input up to a line feed, a byte at a time so that nothing after the line is
// taken from whoever reads on.
base::Result<std::string> readStdinLine() {
  std::string line;
  for (;;) {
    char c = 0;
    const ssize_t n = ::read(STDIN_FILENO, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::Fail(base::Errorf("read standard input: %s", std::strerror(errno)));
    if (n == 0) {
      if (line.empty()) return base::Fail(base::kEOF);
      return line;
    }
    if (c == '\n') return line;
    line.push_back(c);
  }
}

// A command's flag set with its messages and usage on the commands' standard error.
CommandFlags flagsOn(std::string_view name) {
  CommandFlags cf = flagsFor(name);
  cf.fs->SetOutput([](std::string_view t) { stdio().err(t); });
  return cf;
}

bool* switchOf(const CommandFlags& cf, std::string_view name) {
  auto it = cf.switches.find(name);
  return it == cf.switches.end() ? nullptr : it->second;
}

// "on" or "off" in any letter case.
base::Result<bool> onOff(const std::vector<std::string>& pos) {
  if (pos.size() != 1) return base::Fail(base::NewError("say on or off"));
  const std::string word = base::text::ToLower(pos[0]);
  if (word == "on") return true;
  if (word == "off") return false;
  return base::Fail(base::Errorf("say on or off, not %q", pos[0]));
}

using Setter = base::Error (*)(const base::Context&, const std::string&, bool);

// offer-exit, offer-sessions and offer-files: the word, the question before turning off when
// there is one, then the change.
base::Error runOffer(const base::Context& ctx, std::string_view name, Setter set,
                     std::string_view question, const std::vector<std::string>& args) {
  CommandFlags cf = flagsOn(name);
  auto pos = parseFlags(*cf.fs, args);
  if (!pos) return pos.error();
  auto on = onOff(*pos);
  if (!on) {
    cf.fs->Usage();
    return on.error();
  }
  const bool* yes = switchOf(cf, "yes");
  if (!*on && !question.empty() && !(yes != nullptr && *yes)) {
    stdio().out(question);
    auto answer = stdio().readLine();
    const std::string word =
        answer ? base::text::ToLower(base::text::TrimSpace(*answer)) : std::string();
    if (word != "y" && word != "yes") return base::NewError("left as it was");
  }
  auto socket = socketFor(*cf.config);
  if (!socket) return socket.error();
  return explain(set(ctx, *socket, *on), *cf.config, *socket);
}

}  // namespace

Stdio& stdio() {
  static Stdio s{flag::FdOutput(STDOUT_FILENO), flag::FdOutput(STDERR_FILENO), readStdinLine};
  return s;
}

base::Result<std::string> socketFor(std::string_view config_dir) {
  auto path = config::SocketPath(config_dir);
  if (!path) return base::Fail(base::Errorf("locate the runtime directory: %w", path.error()));
  return path;
}

base::Error explain(const base::Error& err, std::string_view config_dir,
                    const std::string& socket) {
  if (!err) return {};
  std::string_view key;
  if (base::Is(err, ipc::ErrNotRunning)) {
    key = "cli.not_running";
  } else if (base::Is(err, ipc::ErrNotPermitted)) {
    key = "cli.not_permitted";
  } else if (base::Is(err, ipc::ErrOutdatedDaemon)) {
    key = "cli.daemon_outdated";
  } else {
    return err;
  }
  i18n::Values values{{"detail", socket}};
  if (key == "cli.not_permitted") values["group"] = std::string(kSocketGroup);
  return base::NewError(i18n::Expand(i18n::Text(langWithoutDaemon(config_dir), key), values));
}

i18n::Lang langWithoutDaemon(std::string_view config_dir) {
  auto dir = config::StateDir(config_dir);
  if (!dir) return "en";
  auto loaded = settings::Load(*dir);
  if (!loaded) return "en";
  return i18n::Resolve(loaded->settings.language);
}

base::Result<std::string> deviceIDOf(const base::Context& ctx, const std::string& socket,
                                     const std::string& text) {
  auto snap = ipc::Fetch(ctx, socket);
  if (!snap) return base::Fail(snap.error());
  for (const screen::Device& d : snap->model.devices) {
    if (d.device_id == text) return d.device_id;
  }
  for (const screen::Device& d : snap->model.devices) {
    if (d.name == text) return d.device_id;
  }
  return base::Fail(base::Errorf("no device named %q in this account's directory", text));
}

base::Error onSocket(const base::Context& ctx, std::string_view name, const SocketHandler& handler,
                     const std::vector<std::string>& args) {
  CommandFlags cf = flagsOn(name);
  auto pos = parseFlags(*cf.fs, args);
  if (!pos) return pos.error();
  auto socket = socketFor(*cf.config);
  if (!socket) return socket.error();
  return explain(handler(ctx, *socket, *pos), *cf.config, *socket);
}

std::string line(std::string_view lang, std::string_view key, const std::string& address,
                 const std::string& failure, const i18n::Values& extra) {
  i18n::Values values = extra;
  values["detail"] = address;
  if (!failure.empty()) {
    values["detail"] = i18n::Expand(i18n::Text(lang, "cli.where_failed"), {{"detail", failure}});
  }
  return i18n::Expand(i18n::Text(lang, key), values);
}

base::Error runScreen(std::string_view name, const std::vector<std::string>& args,
                      const ScreenProgram& program) {
  CommandFlags cf = flagsOn(name);
  if (base::Error err = cf.fs->Parse(args)) return err;
  auto socket = socketFor(*cf.config);
  if (!socket) return socket.error();
  {
    auto [ctx, cancel] = base::WithTimeout(base::Background(), kStatusWait);
    auto snap = ipc::Fetch(ctx, *socket);
    cancel();
    if (!snap) return explain(snap.error(), *cf.config, *socket);
  }
  auto made = display::Screen::NewTerminal();
  if (!made) return base::Errorf("this terminal cannot draw the screen: %w", made.error());
  display::Screen& screen = **made;
  if (base::Error err = screen.Init()) {
    screen.Fini();
    return base::Errorf("this terminal cannot draw the screen: %w", err);
  }
  struct Finish {
    display::Screen& s;
    ~Finish() { s.Fini(); }
  } finish{screen};
  doors::Socket daemon(*socket);
  return program(base::Background(), screen, daemon, *socket);
}

base::Error runStatusCmd(const base::Context& ctx, const std::vector<std::string>& args) {
  CommandFlags cf = flagsOn("status");
  if (base::Error err = cf.fs->Parse(args)) return err;
  auto socket = socketFor(*cf.config);
  if (!socket) return socket.error();
  auto [limited, cancel] = base::WithTimeout(ctx, kStatusWait);
  auto snap = ipc::Fetch(limited, *socket);
  cancel();
  if (!snap) return explain(snap.error(), *cf.config, *socket);
  stdio().out(ipc::Render(base::RealClock().Now(), *snap));
  return {};
}

base::Error runConnect(const base::Context& ctx, const std::vector<std::string>& args) {
  return onSocket(
      ctx, "connect",
      [](const base::Context& c, const std::string& socket, const std::vector<std::string>& pos) {
        if (pos.size() != 1) return base::NewError("name one device");
        return ipc::Tunnel(c, socket, pos[0], true);
      },
      args);
}

base::Error runDisconnect(const base::Context& ctx, const std::vector<std::string>& args) {
  return onSocket(
      ctx, "disconnect",
      [](const base::Context& c, const std::string& socket, const std::vector<std::string>& pos) {
        if (pos.size() != 1) return base::NewError("name one device");
        return ipc::Tunnel(c, socket, pos[0], false);
      },
      args);
}

base::Error runRename(const base::Context& ctx, const std::vector<std::string>& args) {
  return onSocket(
      ctx, "rename",
      [](const base::Context& c, const std::string& socket, const std::vector<std::string>& pos) {
        if (pos.size() != 2) return base::NewError("name the device and its new name");
        return ipc::Rename(c, socket, pos[0], pos[1]);
      },
      args);
}

base::Error runExitTo(const base::Context& ctx, const std::vector<std::string>& args) {
  CommandFlags cf = flagsOn("exit-to");
  auto pos = parseFlags(*cf.fs, args);
  if (!pos) return pos.error();
  const bool off = *switchOf(cf, "off");
  if (off && !pos->empty()) {
    cf.fs->Usage();
    return base::NewError("--off takes no device");
  }
  if (!off && pos->size() != 1) {
    cf.fs->Usage();
    return base::NewError("name one device, or pass --off");
  }
  auto socket = socketFor(*cf.config);
  if (!socket) return socket.error();
  const std::string device = off ? "" : (*pos)[0];
  if (base::Error err = ipc::SetExit(ctx, *socket, device)) {
    return explain(err, *cf.config, *socket);
  }
  stdio().out(off ? std::string("traffic now leaves on this machine's own line\n")
                  : base::Sprintf("traffic now leaves through %s\n", device));
  return {};
}

base::Error runOfferExit(const base::Context& ctx, const std::vector<std::string>& args) {
  return runOffer(ctx, "offer-exit", ipc::SetOfferExit, "", args);
}

base::Error runOfferSessions(const base::Context& ctx, const std::vector<std::string>& args) {
  return runOffer(ctx, "offer-sessions", ipc::SetOfferSessions,
                  "Sessions other devices opened on this machine will end now. Continue? [y/N] ",
                  args);
}

base::Error runOfferFiles(const base::Context& ctx, const std::vector<std::string>& args) {
  return runOffer(
      ctx, "offer-files", ipc::SetOfferFiles,
      "File pages other devices have open on this machine will close now. Continue? [y/N] ", args);
}

base::Error runOfferRD(const base::Context& ctx, const std::vector<std::string>& args) {
  return onSocket(
      ctx, "offer-remote-desktop",
      [](const base::Context& c, const std::string& socket, const std::vector<std::string>& pos) {
        auto on = onOff(pos);
        if (!on) return on.error();
        return ipc::SetOfferRemoteDesktop(c, socket, *on);
      },
      args);
}

base::Error runWhereWeGo(const base::Context& ctx, const std::vector<std::string>& args) {
  CommandFlags cf = flagsOn("where-wego");
  auto pos = parseFlags(*cf.fs, args);
  if (!pos) return pos.error();
  auto socket = socketFor(*cf.config);
  if (!socket) return socket.error();
  auto report = ipc::WhereWeGo(ctx, *socket);
  if (!report) return explain(report.error(), *cf.config, *socket);
  const i18n::Lang lang = langWithoutDaemon(*cf.config);
  const std::string own = line(lang, "cli.where_own", report->direct, report->direct_error);
  const std::string second = report->exit_on
                                 ? line(lang, "cli.where_through", report->exit, report->exit_error,
                                        {{"device", report->exit_device}})
                                 : i18n::Text(lang, "cli.where_exit_off");
  // The addresses, failures and the exit's name come from the daemon, the name from another
  // device: control characters in them must not reach the terminal.
  stdio().out(ipc::Printable(own) + "\n" + ipc::Printable(second) + "\n");
  return {};
}

}  // namespace vantrel::daemoncmd
