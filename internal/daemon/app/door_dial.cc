// Doors and door streams: connecting an admitted door1: stream to the in-process doors or to a
// registered door server, and opening paced door streams to other devices.
#include "internal/daemon/app/door_dial.h"

#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>

#include "base/filepath.h"
#include "base/task.h"
#include "internal/daemon/app/daemon.h"
#include "internal/daemon/diag/probe.h"
#include "internal/daemon/proxy/pump.h"
#include "internal/daemon/proxy/status.h"

namespace vantrel::app {
namespace {

// The door-server table's refusals as the stream layer's status errors; others unchanged.
base::Error asDoorError(base::Error err) {
  if (base::Is(err, sessreg::ErrNotYet)) return base::Errorf("%w: %v", proxy::ErrDoorNotUpYet, err);
  if (base::Is(err, sessreg::ErrLost)) return base::Errorf("%w: %v", proxy::ErrDoorLost, err);
  if (base::Is(err, sessreg::ErrUnknownDoor)) {
    return base::Errorf("%w: %v", proxy::ErrDoorNotOffered, err);
  }
  return err;
}

// Connects to a door server's socket and checks, before any byte goes out, that the process
// listening there still runs as the user who registered it: a server that died may have left
// its path to another local user between the table's liveness check and this connect.
base::Result<std::shared_ptr<base::net::Conn>> dialServer(const base::Context& ctx,
                                                          const std::string& path,
                                                          const sessreg::Registration& reg) {
  auto conn = base::net::Dial(ctx, "unix", path);
  if (!conn) return conn;
  if (base::Error err = sessreg::CheckServer(**conn, reg)) {
    (void)(*conn)->Close();
    return base::Fail(asDoorError(err));
  }
  return conn;
}

// Serves the far end of a local pipe on a task of its own, closing it afterwards; gives the
// near end. A socket pair, whose buffer lets the stream layer hand over each piece without
// waiting for the server to read it: through an unbuffered pipe the speed test measured the
// hand-over of 1 KiB pieces between threads rather than the tunnel.
base::Result<std::shared_ptr<base::net::Conn>> servedPipe(
    std::string name, std::function<void(base::net::Conn&)> serve) {
  auto pair = base::net::SocketPair();
  if (!pair) return base::Fail(pair.error());
  auto [near, far] = *pair;
  base::Go(std::move(name), [far = far, serve = std::move(serve)] {
    serve(*far);
    (void)far->Close();
  });
  return near;
}

}  // namespace

base::Result<std::shared_ptr<base::net::Conn>> doors::Dial(const base::Context& ctx,
                                                           const std::string& door,
                                                           const std::string& peer_id,
                                                           const std::string& scope) {
  if (!scope.empty() && door != "files" && door != "sess") {
    return base::Fail(base::Errorf("%w: %q takes no scope", proxy::ErrNotAdmitted, door));
  }
  if (!offered_ || !offered_(door)) {
    return base::Fail(base::Errorf("%w: %q", proxy::ErrDoorNotOffered, door));
  }
  auto reg = table_->Resolve(door);
  if (!reg) return base::Fail(asDoorError(reg.error()));
  if (door == "sess" && !scope.empty()) {
    // A watch-only guest goes to the session server's guest socket, with nothing written first.
    if (scope != "guest") {
      return base::Fail(base::Errorf("%w: session scope %q", proxy::ErrNotAdmitted, scope));
    }
    return dialServer(ctx, reg->address + ".guest", *reg);
  }
  auto conn = dialServer(ctx, reg->address, *reg);
  if (!conn) return conn;
  std::string first;
  if (!scope.empty()) {
    first = scope + "\n";
  } else if (sessreg::IsChan(door)) {
    auto line = sessreg::EncodeChanPreamble({.from = peer_id});
    if (!line) {
      (void)(*conn)->Close();
      return base::Fail(line.error());
    }
    first = std::move(*line);
  }
  if (!first.empty()) {
    if (base::Error err = (*conn)->Write(first)) {
      (void)(*conn)->Close();
      return base::Fail(err);
    }
  }
  return conn;
}

base::Result<std::shared_ptr<base::net::Conn>> remoteDoors::Dial(const base::Context& ctx,
                                                                 const std::string& door,
                                                                 const std::string& peer_id,
                                                                 const std::string& scope) {
  if (door == "diag") {
    return servedPipe("diag door", [rec = rec_](base::net::Conn& c) { (void)rec.Serve(c); });
  }
  if (door == "speed") {
    return servedPipe("speed door", [](base::net::Conn& c) { (void)diag::ServeProbe(c); });
  }
  if (door == "resolve" && resolve_) return resolve_();
  if (!next_) return base::Fail(base::Errorf("%w: %q", proxy::ErrDoorNotOffered, door));
  return next_->Dial(ctx, door, peer_id, scope);
}

bool sessServerInstalledAt(const std::string& exe) {
  if (exe.empty()) return false;
  const std::string path = base::filepath::Join({base::filepath::Dir(exe), kSessProgram});
  struct stat st{};
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool sessServerInstalled() {
  std::array<char, 4096> buf{};
  const ssize_t n = readlink("/proc/self/exe", buf.data(), buf.size() - 1);
  if (n <= 0) return false;
  return sessServerInstalledAt(std::string(buf.data(), static_cast<size_t>(n)));
}

// --- The daemon's side -----------------------------------------------------------------------

bool Daemon::offersDoor(std::string_view door) const {
  std::lock_guard lk(offer_mu_);
  if (door == "sess") return offer_sessions_;
  if (door == "files") return offer_files_;
  if (door == "rd") return offer_rd_;
  return sessreg::IsChan(door);
}

std::shared_ptr<proxy::Doors> Daemon::doorsOfThisDevice() {
  std::shared_ptr<proxy::Doors> next;
  if (door_table_) {
    std::weak_ptr<Daemon> weak = weak_from_this();
    next = std::make_shared<doors>(door_table_, [weak](std::string_view door) {
      auto self = weak.lock();
      return self && self->offersDoor(door);
    });
  }
  // "resolve" answers names for devices that use this one as their exit.
  std::weak_ptr<Daemon> weak = weak_from_this();
  return std::make_shared<app::remoteDoors>(
      Diag, std::move(next), [weak]() -> base::Result<std::shared_ptr<base::net::Conn>> {
        auto self = weak.lock();
        if (!self) return base::Fail(proxy::ErrDoorNotOffered);
        return self->serveResolve();
      });
}

base::Result<std::shared_ptr<proxy::Stream>> Daemon::openDoorStream(const base::Context& ctx,
                                                                    const std::string& device_id,
                                                                    const std::string& door) {
  // Copied once, under its lock: the control socket's callers may come before Serve sets it.
  decltype(open_door_) open;
  {
    std::lock_guard lk(open_door_mu_);
    open = open_door_;
  }
  if (!open) return base::Fail(ErrNotCarrying);
  auto s = open(ctx, device_id, door);
  if (!s) return s;
  // The pacing outlives the opening context: it waits only for the stream's buffer to drain,
  // ending when the stream dies.
  return std::shared_ptr<proxy::Stream>(proxy::NewPaced(base::WithoutCancel(ctx), *s));
}

std::optional<bool> Daemon::sessionsOffer() const {
  if (!sessServerInstalled()) return std::nullopt;
  std::lock_guard lk(offer_mu_);
  return offer_sessions_;
}

}  // namespace vantrel::app
