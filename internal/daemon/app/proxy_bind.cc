// The loopback proxy: binding it once, its router's questions (the exit in use, a device by
// name, this device's own file page), and the file page that peers reach as a target.
#include <string>

#include "internal/daemon/app/admission.h"
#include "internal/daemon/app/daemon.h"

namespace vantrel::app {

namespace {

// The file server serves only its pages on a connection that starts with this scope line: the
// file link (/rpc, uploads) stays closed to whoever reaches the page's address.
constexpr std::string_view kPageOnlyScope = "{\"page\":true}\n";

}  // namespace

bool Daemon::serveProxy(const base::Context& ctx, proxy::Opener open) {
  std::weak_ptr<Daemon> weak = weak_from_this();
  {
    std::lock_guard lk(proxy_mu_);
    proxy_start_ = [weak, ctx, open] {
      if (auto self = weak.lock()) (void)self->bindProxy(ctx, open);
    };
  }
  return bindProxy(ctx, std::move(open));
}

bool Daemon::bindProxy(const base::Context& ctx, proxy::Opener open) {
  // Held across the check and the listen, so that a second bind waits for the first and then
  // finds the proxy bound.
  std::unique_lock bind(bind_mu_);
  int port = 0;
  std::string device;
  {
    std::lock_guard lk(proxy_mu_);
    // With the engine off nothing listens; switching it on binds.
    if (engine_off_) return false;
    if (!proxy_addr_.empty()) return true;
    port = proxy_port_;
    device = exit_device_;
  }
  const std::string port_text = std::to_string(port);
  auto listener = proxy::Listen(port);
  if (!listener) {
    bind.unlock();
    event::Event e;
    e.kind = "proxy.stopped";
    e.device = device;
    e.detail = port_text;
    e.err = listener.error();
    event::Send(Events, e);
    return true;
  }
  {
    std::lock_guard lk(proxy_mu_);
    proxy_addr_ = (*listener)->LocalAddr().String();
  }
  bind.unlock();
  event::Event e;
  e.kind = "proxy.listening";
  e.detail = port_text;
  event::Send(Events, e);

  std::weak_ptr<Daemon> weak = weak_from_this();
  proxy::Router router;
  router.exit = [weak] {
    auto self = weak.lock();
    return self ? self->exitInUse() : std::string();
  };
  router.named = [weak](const base::Context& c,
                        const std::string& name) -> base::Result<proxy::PeerName> {
    auto self = weak.lock();
    if (!self) return proxy::PeerName{};
    return self->peerName(c, name);
  };
  router.self = [weak](const base::Context& c, std::string_view address)
      -> base::Result<std::shared_ptr<base::net::Conn>> {
    auto self = weak.lock();
    if (!self) return base::Fail(errNotThePage);
    return self->dialOwnFilePage(c, address);
  };
  // Accepted on a task only while clients connect.
  proxy::StartProxy(ctx, *listener, router, open, carried_, Events,
                    [weak, ctx, events = Events, port_text](base::Error err) {
                      if (!err || ctx.Err()) return;
                      // The address stays set: a proxy whose serving failed is not bound again in
                      // this run.
                      auto self = weak.lock();
                      event::Event e;
                      e.kind = "proxy.stopped";
                      e.device = self ? self->ExitDevice() : std::string();
                      e.detail = port_text;
                      e.err = err;
                      event::Send(events, e);
                    });
  return true;
}

std::string Daemon::ProxyAddress() const {
  std::lock_guard lk(proxy_mu_);
  return proxy_addr_;
}

base::Result<proxy::PeerName> Daemon::peerName(const base::Context& ctx, const std::string& name) {
  auto found = peerNamed(ctx, name);
  if (!found) return base::Fail(found.error());
  proxy::PeerName p;
  if (!*found) return p;
  p.name = (*found)->name;
  p.id = (*found)->device_id;
  p.found = true;
  p.self = p.id == DeviceID();
  return p;
}

bool Daemon::ExitCarrying(const base::Context& ctx) {
  const std::string device = ExitDevice();
  if (device.empty() || !Conns || !Directory) return false;
  auto found = peerNamed(ctx, device);
  if (!found || !*found) return false;
  for (const std::string& id : Conns->OpenPeers()) {
    if (id == (*found)->device_id) return true;
  }
  return false;
}

base::Result<std::shared_ptr<base::net::Conn>> Daemon::dialOwnFilePage(const base::Context& ctx,
                                                                      std::string_view address) {
  if (!filePageAddress(address) || !door_table_) return base::Fail(errNotThePage);
  return dialFilePage(ctx);
}

base::Result<std::shared_ptr<base::net::Conn>> Daemon::dialFilePage(const base::Context& ctx) {
  {
    std::lock_guard lk(offer_mu_);
    if (!offer_files_) return base::Fail(proxy::ErrDoorNotOffered);
  }
  if (!door_table_) return base::Fail(proxy::ErrDoorNotOffered);
  auto reg = door_table_->Resolve("files");
  if (!reg) return base::Fail(reg.error());
  auto conn = base::net::Dial(ctx, "unix", reg->address);
  if (!conn) return base::Fail(conn.error());
  // The server at the socket must still run as the user who registered it before it is handed
  // anything; then it is told that this connection may see the pages only.
  base::Error err = sessreg::CheckServer(**conn, *reg);
  if (!err) err = (*conn)->Write(kPageOnlyScope);
  if (err) {
    (void)(*conn)->Close();
    return base::Fail(err);
  }
  return conn;
}

proxy::DialFunc Daemon::dialTarget() {
  std::weak_ptr<Daemon> weak = weak_from_this();
  return [weak](const base::Context& ctx,
                std::string_view address) -> base::Result<std::shared_ptr<base::net::Conn>> {
    if (filePageAddress(address)) {
      auto self = weak.lock();
      if (!self) return base::Fail(proxy::ErrDoorNotOffered);
      return self->dialFilePage(ctx);
    }
    return proxy::DialLocal(ctx, address);
  };
}

}  // namespace vantrel::app
