#include "cmd/daemon/commands.h"

#include <unistd.h>

#include <algorithm>

#include "base/format.h"
#include "cmd/daemon/clientcmds.h"
#include "cmd/daemon/configcmd.h"
#include "cmd/daemon/login.h"
#include "cmd/daemon/screens.h"
#include "cmd/daemon/tray.h"
#include "cmd/daemon/updatecmd.h"
#include "cmd/daemon/updatewindow.h"

namespace vantrel::daemoncmd {

namespace {

// Signing in writes the machine's state directory, which only this account may write.
constexpr std::string_view kAdminWord = "root";

std::string loginBlurb() {
  return std::string("log this machine in to an account (needs ") + std::string(kAdminWord) + ")";
}

}  // namespace

std::vector<command> commands() {
  // Rows without a handler are answered by the daemon role like any unknown word until their
  // command lands; proxy-connect, door and mcp are early commands and help is answered first.
  return {
      {"login", "", loginBlurb(),
       [](const base::Context& ctx, const std::vector<std::string>& args) {
         return runLogin(ctx, args);
       }},
      {"status", "", "show this account's devices and this machine's settings", runStatusCmd},
      {"vpn", "", "show and change devices, tunnels and the exit on a terminal screen", runVpn},
      {"file", "",
       "two panes of this account's files on a terminal screen, to copy and move between",
       runFile},
      {"config", "", "the same on a narrow screen, with this machine's settings", runConfig},
      {"exit-to", "<device> | --off", "send this machine's traffic out through a device",
       runExitTo},
      {"offer-exit", "on|off", "let other devices leave through this machine", runOfferExit},
      {"offer-sessions", "on|off", "let other devices open a terminal session on this machine",
       runOfferSessions},
      {"offer-files", "on|off", "let other devices open files on this machine", runOfferFiles},
      {"offer-remote-desktop", "on|off", "let other devices see and drive this machine's screen",
       runOfferRD},
      {"connect", "<device>", "build a tunnel to a device", runConnect},
      {"disconnect", "<device>", "drop the tunnel to a device", runDisconnect},
      {"rename", "<device> <new name>", "rename a device on this account", runRename},
      {"update", "[--yes]", "install the newer release this machine has been told about",
       runUpdate},
      {"where-wego", "", "measure which way traffic actually leaves", runWhereWeGo},
      {"proxy-connect", "", "stdio proxy for OpenSSH ProxyCommand", nullptr},
      {"diag", "pull <device> [file]", "take a device's network diagnosis records into a file here",
       runDiag},
      {"door", "[--config <dir>] <device> <door>",
       "join one of a device's doors to stdin and stdout", nullptr},
      {"mcp", "[--config <dir>]", "serve this account's devices to an AI agent over MCP (stdio)",
       nullptr},
      {"help", "", "print this", nullptr},
  };
}

std::vector<command> hiddenCommands() {
  return {
      {"tray", "", "run the notification-area icon", runTray},
      {"open", "", "make sure this machine's daemon and icon are up", runOpen},
      {"update-window", "", "the progress window an in-app update shows", runUpdateWindow},
  };
}

Dispatched dispatchIn(const std::vector<command>& table, const std::vector<command>& hidden,
                      const std::vector<std::string>& args, const flag::Output& help_out) {
  if (args.empty()) return {};
  const std::string& first = args.front();
  if (first == "help" || first == "--help" || first == "-h") {
    printHelp(help_out);
    return {true, {}};
  }
  const std::vector<std::string> rest(args.begin() + 1, args.end());
  for (const std::vector<command>* rows : {&table, &hidden}) {
    for (const command& row : *rows) {
      if (row.name == first && row.run) return {true, row.run(base::Background(), rest)};
    }
  }
  return {};
}

Dispatched dispatch(const std::vector<std::string>& args) {
  return dispatchIn(commands(), hiddenCommands(), args, flag::FdOutput(STDOUT_FILENO));
}

void printHelp(const flag::Output& w) {
  std::string out = base::Sprintf("usage: %s <command> [options]\n", kProgram);
  out += base::Sprintf("       %s [flags]        run the daemon\n\n", kProgram);
  const std::vector<command> rows = commands();
  size_t width = 0;
  for (const command& row : rows) width = std::max(width, row.name.size() + row.args.size() + 1);
  for (const command& row : rows) {
    std::string label = row.name;
    if (!row.args.empty()) label += " " + row.args;
    label.resize(std::max(label.size(), width), ' ');
    out += "  " + label + "  " + row.blurb + "\n";
  }
  out += base::Sprintf("\nRun '%s <command> --help' for a command's options,\n", kProgram);
  out += base::Sprintf("or '%s --help' alone for the flags that run the daemon.\n", kProgram);
  w(out);
}

CommandFlags commandFlags(std::string_view name, std::string_view synopsis,
                          std::string_view description) {
  CommandFlags cf;
  cf.fs = std::make_unique<flag::FlagSet>(std::string(name), flag::ErrorHandling::kContinueOnError);
  cf.config = cf.fs->String(
      "config", "", "state directory of the daemon to ask (default: per-user config directory)");
  std::string line = std::string(name);
  if (!synopsis.empty()) line += " " + std::string(synopsis);
  flag::FlagSet* fs = cf.fs.get();
  fs->Usage = [fs, head = base::Sprintf("usage: %s %s [--config <dir>]\n\n%s\n\n", kProgram, line,
                                        description)] {
    fs->Write(head);
    fs->PrintDefaults();
  };
  return cf;
}

const std::vector<CommandUsage>& commandUsages() {
  static const std::vector<CommandUsage> kUsages = {
      {"login", "", "Log this machine in to an account, so the service can start.", {}},
      {"status", "", "Ask the running daemon which devices it can see, and print it.", {}},
      {"vpn",
       "",
       "Show this account's devices, tunnels and exit in the terminal with a pane for their "
       "files, and change them.",
       {}},
      {"file",
       "",
       "Show this account's devices with two panes of their files, and copy and move between "
       "them.",
       {}},
      {"config",
       "",
       "Show this account's devices, tunnels, exit and settings on a narrow terminal screen, and "
       "change them.",
       {}},
      {"exit-to",
       "<device> | --off",
       "Send this machine's traffic out through a device, or --off to stop.",
       {{"off", "leave on this machine's own line instead"}}},
      {"offer-exit", "on|off", "Let other devices on this account leave through this machine.", {}},
      {"offer-sessions",
       "on|off [--yes]",
       "Let other devices on this account open a terminal session on this machine "
       "(offer_sessions). Turning it off ends the sessions they already opened here.",
       {{"yes", "turn off without asking"}}},
      {"offer-files",
       "on|off [--yes]",
       "Let other devices on this account open files on this machine (offer_files, on by "
       "default). Turning it off ends the file pages they already have open here. This machine's "
       "own file mode is unaffected.",
       {{"yes", "turn off without asking"}}},
      {"offer-remote-desktop",
       "on|off",
       "Let other devices on this account see and drive this machine's screen "
       "(offer_remote_desktop, off by default).",
       {}},
      {"connect",
       "<device>",
       "Build a tunnel to a device. This can take a while: it is a hole punch.",
       {}},
      {"disconnect", "<device>", "Drop the tunnel to a device.", {}},
      {"rename", "<device> <new name>", "Rename a device on this account, including this one.", {}},
      {"where-wego", "", "Measure which way this machine's traffic actually leaves.", {}},
      {"update",
       "",
       "Install the newer release this machine has been told about.",
       {{"yes", "do not ask before starting"}}},
  };
  return kUsages;
}

CommandFlags flagsFor(std::string_view name) {
  const std::vector<CommandUsage>& all = commandUsages();
  auto it =
      std::find_if(all.begin(), all.end(), [&](const CommandUsage& u) { return u.name == name; });
  if (it == all.end()) return commandFlags(name, "", "");
  CommandFlags cf = commandFlags(it->name, it->synopsis, it->description);
  for (const auto& [sw, help] : it->switches) cf.switches[sw] = cf.fs->Bool(sw, false, help);
  return cf;
}

base::Result<std::vector<std::string>> parseFlags(flag::FlagSet& fs,
                                                  const std::vector<std::string>& args) {
  std::vector<std::string> positional;
  std::vector<std::string> rest = args;
  for (;;) {
    if (base::Error err = fs.Parse(rest)) return base::Fail(err);
    const std::vector<std::string>& left = fs.Args();
    if (left.empty()) return positional;
    positional.push_back(left.front());
    rest.assign(left.begin() + 1, left.end());
  }
}

}  // namespace vantrel::daemoncmd
