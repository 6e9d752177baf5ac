#include "internal/trayspawn/trayspawn.h"

#include <memory>
#include <mutex>

#include "base/filepath.h"
#include "base/json.h"
#include "base/net/conn.h"
#include "internal/config/config.h"
#include "internal/daemon/ipc/client.h"
#include "internal/doorsock/doorsock.h"
#include "internal/filesrpc/filesrpc.h"
#include "internal/sessrpc/sessrpc.h"

namespace vantrel::trayspawn {

// Defined in trayspawn_linux.cc.
std::string userName();
bool isFile(const std::string& path);

SpawnFunc spawnFn = spawn;
DecideFunc decideFn = [](std::string_view component, const std::string& sock,
                         const std::string& exe) {
  return doorbuild::Decide(component, sock, exe);
};
StopFunc stopFn = stopDoor;
ReexecFunc reexecFn = askReexec;

namespace {

std::mutex note_mu;
std::function<void(const std::string&)> note_sink;  // guarded by note_mu

base::Result<std::string> sockOf(const Door& d, const std::string& configDir) {
  base::Result<std::string> sock = doorsock::Path(configDir, doorsock::SockName(d.Component));
  if (!sock) {
    return base::Fail(
        base::Errorf("trayspawn: could not resolve the %s socket path: %w", d.What, sock.error()));
  }
  return sock;
}

// Waits on the clock for up to `limit`, testing every `step`, until `done` holds.
bool waitFor(base::Clock& clock, base::Duration limit, base::Duration step,
             const std::function<bool()>& done) {
  const base::Time deadline = clock.Now().Add(limit);
  while (true) {
    if (done()) return true;
    const base::Duration left = clock.Until(deadline);
    if (left <= base::Duration::zero()) return false;
    (void)clock.Sleep(base::Background(), std::min(step, left));
  }
}

}  // namespace

void SetNote(std::function<void(const std::string& line)> sink) {
  std::lock_guard lk(note_mu);
  note_sink = std::move(sink);
}

void NoteLine(const std::string& line) {
  std::function<void(const std::string&)> sink;
  {
    std::lock_guard lk(note_mu);
    sink = note_sink;
  }
  if (sink) sink(line);
}

base::Result<Action> Summon(const Door& d, const std::string& configDir,
                            const std::vector<std::string>& extra, base::Clock& clock) {
  base::Result<std::string> sock = sockOf(d, configDir);
  if (!sock) return base::Fail(sock.error());
  base::Result<std::string> self = internal::selfFn();
  if (!self) {
    return base::Fail(base::Errorf("trayspawn: could not find my own path: %w", self.error()));
  }
  const std::string exe =
      base::filepath::Join({base::filepath::Dir(*self), config::BinaryName(d.Component)});
  bool replaced = false;
  if (doorsock::Alive(*sock)) {
    base::Result<Replaced> r = replaceIfStale(d, configDir, *sock, exe, clock);
    if (!r) return base::Fail(r.error());
    if (!r->gone) return r->action;
    replaced = true;
  }
  if (!isFile(exe)) return Action("not in this build");
  if (base::Error why = startable(exe)) {
    return base::Fail(base::Errorf("trayspawn: could not start %s: %w", exe, why));
  }
  std::vector<std::string> args;
  if (!configDir.empty()) args.push_back("--config=" + configDir);
  args.insert(args.end(), extra.begin(), extra.end());
  if (base::Error err = spawnFn(exe, args)) {
    return base::Fail(base::Errorf("trayspawn: could not start %s: %w", exe, err));
  }
  return Action(replaced ? "replaced an older build that outlived the upgrade" : "started it");
}

base::Result<Replaced> replaceIfStale(const Door& d, const std::string& configDir,
                                      const std::string& sock, const std::string& exe,
                                      base::Clock& clock) {
  if (!isFile(exe)) return Replaced{"was already up", false};
  auto [decision, why] = decideFn(d.Component, sock, exe);
  if (decision == "leave") return Replaced{"was already up", false};
  // Neither handed to the old server nor started in its place.
  if (base::Error unsafe = startable(exe)) {
    return base::Fail(base::Errorf("trayspawn: could not start %s: %w", exe, unsafe));
  }
  // A session server in the middle of a hand-over has closed its socket but still holds its
  // sessions: it is gone only once its process has ended too, and until then no second server
  // is started beside it (it would take the socket that the first needs to take them back).
  int64_t pid = 0;
  if (d.Component == "sess") {
    pid = serverPid(sock, clock);
    base::Error err = reexecFn(sock, exe, clock);
    if (!err) return Replaced{"handed its sessions over to the new build", false};
    Note("%s could not hand its sessions over (%v) - stopping it instead; its sessions end", d.What,
         err);
  }
  stopFn(d, configDir);
  if (waitFor(clock, replaceGrace, replaceStep, [&] {
        return !doorsock::Alive(sock) && (pid <= 0 || !internal::livesFn(pid));
      })) {
    return Replaced{"", true};
  }
  return Replaced{"is an older build but was kept", false};
}

int64_t serverPid(const std::string& sock, base::Clock& clock) {
  base::Result<std::unique_ptr<sessrpc::Client>> c = sessrpc::Dial(sock);
  if (!c) return 0;
  base::Result<std::string> raw =
      doorbuild::Ask(std::move(*c), "link.hello", {}, doorbuild::askTimeout, clock);
  if (!raw) return 0;
  base::Result<base::json::Json> v = base::json::Parse(*raw);
  if (!v || !v->is_object() || !v->contains("pid") || !(*v)["pid"].is_number_integer()) return 0;
  return (*v)["pid"].get<int64_t>();
}

base::Error askReexec(const std::string& sock, const std::string& exe, base::Clock& clock) {
  if (base::Error err = doorbuild::Reexec(sock, exe)) return err;
  if (waitFor(clock, reexecWait, reexecStep, [&] {
        return doorsock::Alive(sock) && doorbuild::Check("sess", sock, exe).first == "current";
      })) {
    return {};
  }
  return base::Errorf("it did not come back as the new build within %s", reexecWait);
}

void stopDoor(const Door& d, const std::string& configDir) {
  if (d.Component == "sess") {
    (void)Dismiss(configDir);
    return;
  }
  auto [ctx, cancel] = base::WithTimeout(base::Background(), replaceGrace);
  (void)DismissFiles(ctx, configDir);
  cancel();
}

base::Result<Action> Dismiss(const std::string& configDir, base::Clock& clock) {
  base::Result<std::string> sock = sockOf(Sess, configDir);
  if (!sock) return base::Fail(sock.error());
  if (!doorsock::Alive(*sock)) return Action("nothing was up");
  base::Result<std::unique_ptr<sessrpc::Client>> c = sessrpc::Dial(*sock);
  if (!c) return Action("nothing was up");
  // The answer does not matter; a server that never gives one is left after replaceGrace.
  (void)doorbuild::Ask(std::move(*c), "sess.quit", {}, replaceGrace, clock);
  return Action("asked it to stop");
}

base::Result<Action> DismissFiles(const base::Context& ctx, const std::string& configDir) {
  base::Result<std::string> sock = sockOf(Files, configDir);
  if (!sock) return base::Fail(sock.error());
  if (!doorsock::Alive(*sock)) return Action("nothing was up");
  filesrpc::DialFunc dial = [path = *sock](const base::Context& c) {
    return base::net::Dial(c, "unix", path);
  };
  (void)filesrpc::Call(ctx, dial, "files.quit");
  return Action("asked it to stop");
}

int Sessions(const std::string& configDir, base::Clock& clock) {
  base::Result<std::string> sock = sockOf(Sess, configDir);
  if (!sock || !doorsock::Alive(*sock)) return 0;
  base::Result<std::unique_ptr<sessrpc::Client>> c = sessrpc::Dial(*sock);
  if (!c) return 0;
  base::Result<std::string> raw =
      doorbuild::Ask(std::move(*c), "sess.list", {}, doorbuild::askTimeout, clock);
  if (!raw) return 0;
  base::Result<base::json::Json> v = base::json::Parse(*raw);
  if (!v || !v->is_array()) return 0;
  return static_cast<int>(v->size());
}

base::Result<Action> Announce(const base::Context& ctx, const std::string& daemonSock,
                              const std::string& configDir, const Door& d) {
  base::Result<std::string> sock = sockOf(d, configDir);
  if (!sock) return base::Fail(sock.error());
  if (!doorsock::Alive(*sock)) return Action("nothing to announce");
  sessreg::Registration reg;
  reg.door = d.Reg;
  reg.address = *sock;
  reg.user = userName();
  if (base::Error err = ipc::RegisterSessionServer(ctx, daemonSock, reg)) {
    return base::Fail(
        base::Errorf("trayspawn: the daemon did not take the %s registration: %w", d.What, err));
  }
  return Action("told the daemon where it is");
}

}  // namespace vantrel::trayspawn
