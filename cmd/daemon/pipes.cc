// The byte pipes: door joins standard input and output to a door of another device, opened
// through the daemon's control socket; proxy-connect joins them to one connection through the
// daemon's loopback proxy, for ssh's ProxyCommand. Nothing but the stream's bytes goes to
// standard output.
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

#include "base/format.h"
#include "base/task.h"
#include "cmd/daemon/clientcmds.h"
#include "cmd/daemon/commands.h"
#include "cmd/daemon/fdio.h"
#include "cmd/daemon/signals.h"
#include "internal/daemon/ipc/door.h"
#include "internal/daemon/proxy/connect.h"

namespace vantrel::daemoncmd {

namespace {

constexpr std::string_view kProxyConnectUsage = "proxy-connect --via <host:port> <host> <port>";

// Runs `fn` when the scope ends.
struct Deferred {
  std::function<void()> fn;
  ~Deferred() { fn(); }
};

}  // namespace

base::Error runDoor(const base::Context& parent, const std::vector<std::string>& given) {
  std::vector<std::string> args = given;
  std::string config_dir;
  if (args.size() > 1 && args[0] == "--config") {
    config_dir = args[1];
    args.erase(args.begin(), args.begin() + 2);
  }
  if (args.size() != 2) {
    return base::Errorf("usage: %s %s [--config <dir>] <device> <door>", kProgram, "door");
  }
  const std::string& device = args[0];
  const std::string& door = args[1];
  blockStopSignals();
  auto [ctx, release] = signalContext(parent);
  Deferred release_signals{release};

  auto socket = socketFor(config_dir);
  if (!socket) return socket.error();
  auto id = deviceIDOf(ctx, *socket, device);
  auto conn = ipc::OpenDoor(ctx, *socket, id ? *id : device, door);
  if (!conn) return conn.error();
  std::shared_ptr<base::net::Conn> stream = *conn;
  Deferred close_stream{[stream] { (void)stream->Close(); }};
  std::function<bool()> stop_closing = base::AfterFunc(ctx, [stream] { (void)stream->Close(); });
  Deferred stop{[stop_closing] { stop_closing(); }};

  // Standard input into the stream. Its end says nothing about the far side, which may still
  // answer: the stream stays open and the command goes on.
  base::Go("door stdin", [stream] {
    FdReader in(STDIN_FILENO);
    (void)base::Copy(*stream, in);
  });
  FdWriter out(STDOUT_FILENO);
  base::CopyResult copied = base::Copy(out, *stream);
  if (copied.err && !ctx.Done().Raised()) {
    return base::Errorf("reading from %s: %w", device, copied.err);
  }
  return {};
}

base::Error runProxyConnect(const std::vector<std::string>& args) {
  flag::FlagSet fs("proxy-connect", flag::ErrorHandling::kContinueOnError);
  fs.SetOutput([](std::string_view t) { stdio().err(t); });
  std::string* via = fs.String("via", "",
                               "address of the local proxy to tunnel through, as host:port "
                               "(required; the --proxy port of a running daemon)");
  fs.Usage = [&fs] {
    fs.Write(base::Sprintf("usage: %s %s\n\n", kProgram, kProxyConnectUsage));
    fs.Write("Tunnel one TCP connection through this machine's vantrel proxy and\n");
    fs.Write("join it to stdin and stdout, for ssh's ProxyCommand.\n\n");
    fs.PrintDefaults();
  };
  if (base::Error err = fs.Parse(args)) return err;
  if (via->empty()) {
    return base::Errorf("%s needs --via: the address of the local proxy to tunnel through",
                        "proxy-connect");
  }
  if (base::Error err = proxy::ValidateVia(*via)) return err;
  if (fs.Args().size() != 2) {
    return base::Errorf("usage: %s (ssh substitutes %%h and %%p)", kProxyConnectUsage);
  }
  auto target = proxy::ParseConnectTarget(fs.Args()[0], fs.Args()[1]);
  if (!target) return target.error();
  blockStopSignals();
  auto [ctx, release] = signalContext(base::Background());
  Deferred release_signals{release};
  return proxy::Connect(ctx, *via, *target, std::make_shared<FdReader>(STDIN_FILENO),
                        std::make_shared<FdWriter>(STDOUT_FILENO));
}

}  // namespace vantrel::daemoncmd
