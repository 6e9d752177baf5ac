#include "cmd/daemon/mcp.h"

#include <fcntl.h>
#include <pwd.h>
#include <unistd.h>

#include <climits>

#include "base/file.h"
#include "base/format.h"
#include "base/sync.h"
#include "base/task.h"
#include "base/text.h"
#include "cmd/daemon/clientcmds.h"
#include "cmd/daemon/commands.h"
#include "cmd/daemon/fdio.h"
#include "cmd/daemon/signals.h"
#include "internal/config/config.h"
#include "internal/daemon/ipc/client.h"
#include "internal/daemon/ipc/door.h"
#include "internal/daemon/sessreg/sessreg.h"
#include "internal/doorsock/doorsock.h"

namespace vantrel::daemoncmd {

namespace {

constexpr std::string_view kChannelsFlag = "--dangerously-load-development-channels";
constexpr size_t kMaxCmdline = 1 << 20;

void say(const std::string& line) { stdio().err(line + "\n"); }

std::string userName() {
  struct passwd* pw = ::getpwuid(::geteuid());
  return pw && pw->pw_name ? pw->pw_name : "";
}

}  // namespace

base::Result<std::vector<std::string>> parentArgs() {
  const std::string path = base::Sprintf("/proc/%d/cmdline", ::getppid());
  base::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return base::Fail(base::Errorf("open %s: %s", path, std::strerror(errno)));
  std::string data;
  char buf[4096];
  while (data.size() < kMaxCmdline) {
    ssize_t n = ::read(fd.get(), buf, std::min(sizeof buf, kMaxCmdline - data.size()));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::Fail(base::Errorf("read %s: %s", path, std::strerror(errno)));
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  std::vector<std::string> args;
  size_t start = 0;
  for (size_t nul; (nul = data.find('\0', start)) != std::string::npos; start = nul + 1) {
    args.push_back(data.substr(start, nul - start));
  }
  if (start < data.size()) args.push_back(data.substr(start));
  return args;
}

std::string channelAllowed(const base::Result<std::vector<std::string>>& args) {
  if (!args) return "";
  const std::vector<std::string>& a = *args;
  const std::string with_eq = std::string(kChannelsFlag) + "=";
  for (size_t i = 0; i < a.size(); ++i) {
    std::vector<std::string> entries;
    if (a[i] == kChannelsFlag) {
      for (size_t j = i + 1; j < a.size() && !a[j].starts_with("-"); ++j) entries.push_back(a[j]);
    } else if (a[i].starts_with(with_eq)) {
      std::string_view rest = std::string_view(a[i]).substr(with_eq.size());
      size_t pos = 0;
      while (pos < rest.size()) {
        while (pos < rest.size() && std::isspace(static_cast<unsigned char>(rest[pos]))) ++pos;
        size_t end = pos;
        while (end < rest.size() && !std::isspace(static_cast<unsigned char>(rest[end]))) ++end;
        if (end > pos) entries.emplace_back(rest.substr(pos, end - pos));
        pos = end;
      }
    }
    for (const std::string& e : entries) {
      if (e.starts_with("server:")) return "";
    }
  }
  return "this Claude Code was started without --dangerously-load-development-channels "
         "server:vantrel, so it would drop letters silently";
}

base::Result<std::string> mailboxPath(const std::string&, const std::string& name) {
  return doorsock::Path("", "chan-" + name + ".sock");
}

base::Result<std::pair<std::string, std::shared_ptr<base::net::Listener>>> openMailbox(
    const base::Context& ctx, const std::string& socket, const std::string& requested) {
  std::string base_name = requested;
  if (base_name.empty()) {
    char cwd[PATH_MAX];
    if (::getcwd(cwd, sizeof cwd) == nullptr) {
      return base::Fail(base::Errorf("getwd: %s", std::strerror(errno)));
    }
    base_name = vanmcp::BoxName(cwd);
  }
  if (!sessreg::ValidBox(base_name)) {
    return base::Fail(base::Errorf(
        "%q cannot be a mailbox name (lowercase letters, digits, -; at most %d)", base_name,
        sessreg::kMaxBox));
  }
  std::string name;
  std::shared_ptr<base::net::Listener> listener;
  for (int n = 1; n <= 9 && !listener; ++n) {
    std::string candidate = base_name;
    if (n > 1) {
      candidate = base::Sprintf("%s-%d", base_name, n);
      if (candidate.size() > sessreg::kMaxBox) {
        candidate = base::Sprintf("%s-%d", base_name.substr(0, 30), n);
      }
    }
    auto path = mailboxPath(socket, candidate);
    if (!path) return base::Fail(path.error());
    auto claimed = doorsock::Claim(*path);
    if (!claimed) {
      if (base::Is(claimed.error(), doorsock::kErrAlreadyServing)) continue;
      return base::Fail(claimed.error());
    }
    name = candidate;
    listener = *claimed;
  }
  if (!listener) {
    return base::Fail(base::Errorf("mailboxes %s to %s-9 are all open in other sessions",
                                   base_name, base_name));
  }
  auto [rctx, cancel] = base::WithTimeout(ctx, std::chrono::seconds(3));
  base::Error err = ipc::RegisterSessionServer(
      rctx, socket,
      sessreg::Registration{.door = sessreg::ChanDoor(name),
                            .address = listener->LocalAddr().text,
                            .user = userName()});
  cancel();
  if (err) {
    (void)listener->Close();
    return base::Fail(base::Errorf("the daemon did not take the mailbox %s: %w", name, err));
  }
  return std::pair{name, listener};
}

void keepMailbox(const base::Context& ctx, const std::string& socket, const std::string& requested,
                 const std::shared_ptr<vanmcp::Server>& server) {
  for (;;) {
    base::Error err = ipc::Watch(ctx, socket, [] {});
    if (ctx.Done().Raised()) return;
    if (base::Is(err, ipc::ErrOutdatedDaemon)) {
      say("vantrel mcp: this daemon has no /watch, so the mailbox will not come back if it "
          "restarts");
      return;
    }
    say(base::Sprintf("vantrel mcp: lost the daemon (%v); the mailbox comes back when it does",
                      err));
    server->ReplaceMailbox("", nullptr);
    std::string last;
    for (;;) {
      if (base::Select({base::OnDone(ctx), base::OnTimeout(std::chrono::seconds(2))}) == 0) {
        return;
      }
      auto opened = openMailbox(ctx, socket, requested);
      if (!opened) {
        std::string text = opened.error().Message();
        if (text != last) say("vantrel mcp: mailbox not back yet: " + text);
        last = text;
        continue;
      }
      server->ReplaceMailbox(opened->first, opened->second);
      say(base::Sprintf("vantrel mcp: mailbox %s is open again", opened->first));
      break;
    }
  }
}

base::Error runMCP(const std::vector<std::string>& args) {
  std::string config_dir, box;
  bool channel = false;
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--config" && i + 1 < args.size()) {
      config_dir = args[++i];
    } else if (args[i] == "--box" && i + 1 < args.size()) {
      box = args[++i];
      channel = true;
    } else if (args[i] == "--channel") {
      channel = true;
    } else {
      return base::Errorf("usage: %s %s [--config <dir>] [--channel [--box <name>]]", kProgram,
                          "mcp");
    }
  }
  blockStopSignals();
  auto [ctx, release] = signalContext(base::Background());
  auto socket = socketFor(config_dir);
  if (!socket) {
    release();
    return socket.error();
  }
  auto server = std::make_shared<vanmcp::Server>();
  const std::string sock = *socket;
  server->Fetch = [sock, config_dir](const base::Context& c) -> base::Result<ipc::Snapshot> {
    auto [fctx, cancel] = base::WithTimeout(c, std::chrono::seconds(15));
    auto snap = ipc::Fetch(fctx, sock);
    cancel();
    if (!snap) return base::Fail(explain(snap.error(), config_dir, sock));
    return snap;
  };
  server->Listening = vanmcp::DialLocal;
  server->Door = [sock](const base::Context& c, const std::string& device,
                        const std::string& door) -> base::Result<std::shared_ptr<base::net::Conn>> {
    auto conn = ipc::OpenDoor(c, sock, device, door);
    if (!conn) return base::Fail(conn.error());
    return std::shared_ptr<base::net::Conn>(*conn);
  };
  server->Version = std::string(config::kVersion);
  server->DaemonSocket = sock;

  auto [kctx, kcancel] = base::WithCancel(ctx);
  base::TaskHandle keeper;
  if (channel) {
    std::string why = channelAllowed(parentArgs());
    if (!why.empty()) {
      say("vantrel mcp: no mailbox: " + why);
      server->NoBoxWhy = why;
    } else if (auto opened = openMailbox(ctx, sock, box); !opened) {
      say(base::Sprintf("vantrel mcp: no mailbox: %v", opened.error()));
    } else {
      server->Box = opened->first;
      server->Mailbox = opened->second;
      keeper = base::Go("mcp keep mailbox", [kctx, sock, box, server] {
        keepMailbox(kctx, sock, box, server);
      });
    }
  }
  FdReader in(STDIN_FILENO);
  base::Error err = server->Serve(ctx, in, std::make_shared<FdWriter>(STDOUT_FILENO));
  kcancel();
  keeper.Join();
  server->ReplaceMailbox("", nullptr);
  release();
  return err;
}

}  // namespace vantrel::daemoncmd
