// The commands that ask the running daemon one thing (status, connect, the offers, where-wego...),
// the diagnostics commands that reach another device's doors through it, and the pieces they
// share with the screens and the byte pipes: the socket's path, the wording of a daemon that
// cannot be reached, the language when the daemon cannot be asked, and a device looked up by
// id or name.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/flag/flag.h"
#include "internal/daemon/i18n/i18n.h"

namespace vantrel::display {
class Screen;
}
namespace vantrel::doors {
class Daemon;
}

namespace vantrel::daemoncmd {

// The standard streams as the commands use them: what they print and the answers they read.
// The process's own streams unless a test puts others in place.
struct Stdio {
  flag::Output out;
  flag::Output err;
  // One line of standard input without its line feed; an error when none could be read.
  std::function<base::Result<std::string>()> readLine;
};
Stdio& stdio();

// The daemon's control socket for a --config value (empty for none).
base::Result<std::string> socketFor(std::string_view config_dir);

// A failure to reach the daemon worded for people, in the language of the settings file: not
// running, not permitted (naming the group) or outdated, with the socket's path. Any other
// error comes back unchanged.
base::Error explain(const base::Error& err, std::string_view config_dir, const std::string& socket);

// The settings' language of the state directory for a --config value; "en" when the folder or
// its settings cannot be read (a person who may not read the root-only state folder).
i18n::Lang langWithoutDaemon(std::string_view config_dir);

// The id of the device whose id is exactly `text`, else of the first whose name is exactly
// `text`, from the daemon's status.
base::Result<std::string> deviceIDOf(const base::Context& ctx, const std::string& socket,
                                     const std::string& text);

// The frame of the commands that act on the socket with their positional arguments: the flag
// set, the socket, the handler, and the handler's error explained.
using SocketHandler = std::function<base::Error(const base::Context& ctx, const std::string& socket,
                                                const std::vector<std::string>& args)>;
base::Error onSocket(const base::Context& ctx, std::string_view name, const SocketHandler& handler,
                     const std::vector<std::string>& args);

// One line of where-wego: the key's text with {detail} the address, or the could-not-measure
// text around the failure when there is one; `extra` adds placeholders.
std::string line(std::string_view lang, std::string_view key, const std::string& address,
                 const std::string& failure, const i18n::Values& extra = {});

// What a terminal screen command runs once the daemon answers: the program with a background
// context, the screen, the daemon behind the socket, and the socket's path.
using ScreenProgram = std::function<base::Error(const base::Context& ctx, display::Screen& screen,
                                                doors::Daemon& daemon, const std::string& socket)>;
// The frame of config, vpn and file: flags, the daemon asked once within 15 s, the terminal
// screen made and set up, the program run, and the terminal restored on every way out.
base::Error runScreen(std::string_view name, const std::vector<std::string>& args,
                      const ScreenProgram& program);

// The command handlers, each given the arguments after the command's name.
base::Error runStatusCmd(const base::Context& ctx, const std::vector<std::string>& args);
base::Error runConnect(const base::Context& ctx, const std::vector<std::string>& args);
base::Error runDisconnect(const base::Context& ctx, const std::vector<std::string>& args);
base::Error runRename(const base::Context& ctx, const std::vector<std::string>& args);
base::Error runExitTo(const base::Context& ctx, const std::vector<std::string>& args);
base::Error runOfferExit(const base::Context& ctx, const std::vector<std::string>& args);
base::Error runOfferSessions(const base::Context& ctx, const std::vector<std::string>& args);
base::Error runOfferFiles(const base::Context& ctx, const std::vector<std::string>& args);
base::Error runOfferRD(const base::Context& ctx, const std::vector<std::string>& args);
base::Error runWhereWeGo(const base::Context& ctx, const std::vector<std::string>& args);

// diag pull <device> [file] | probe <device> [down|up] [--json], on the daemon's default socket.
base::Error runDiag(const base::Context& ctx, const std::vector<std::string>& args);
base::Error runDiagProbe(const base::Context& ctx, const std::vector<std::string>& args);

// The byte pipes, early commands: a door of a device, and one connection through the loopback
// proxy, each joined to standard input and output.
base::Error runDoor(const base::Context& ctx, const std::vector<std::string>& args);
base::Error runProxyConnect(const std::vector<std::string>& args);

}  // namespace vantrel::daemoncmd
