// The daemon's own name lookups kept outside its tunnel, the interface that carries this
// machine's way out, and the where-we-go report: the public address the control server sees,
// directly and through the exit by way of the local proxy.
#include "base/context.h"
#include "base/format.h"
#include "base/net/conn.h"
#include "base/net/socket.h"
#include "base/text.h"
#include "internal/daemon/app/daemon.h"
#include "internal/daemon/outside/outside.h"
#include "internal/daemon/peer/route.h"
#include "rtc/stdnet/net.h"

namespace vantrel::app {

using namespace std::chrono_literals;

namespace {

constexpr base::Duration kAddressProbeTimeout = 10s;

// The answer of a CONNECT through the local proxy: the status line and the head, byte by byte
// so that nothing of the tunnelled stream is read ahead.
base::Error readConnectAnswer(base::net::Conn& c) {
  std::string head;
  uint8_t b = 0;
  while (!head.ends_with("\r\n\r\n")) {
    if (head.size() > 8192) return base::NewError("the local proxy's answer did not end");
    base::Result<size_t> n = c.Read(std::span<uint8_t>(&b, 1));
    if (!n) return n.error();
    if (*n == 1) head.push_back(static_cast<char>(b));
  }
  const std::string status = head.substr(0, head.find("\r\n"));
  if (status.find(" 200") == std::string::npos) {
    return base::Errorf("the local proxy refused: %s", status);
  }
  return {};
}

}  // namespace

base::Result<std::vector<base::net::IP>> processLookup4(const base::Context& ctx,
                                                        const std::string& name) {
  base::Result<std::vector<base::net::IP>> all = base::net::LookupIP(ctx, name);
  if (!all) return all;
  std::vector<base::net::IP> v4;
  for (const base::net::IP& ip : *all) {
    if (ip.Unmap().Is4()) v4.push_back(ip.Unmap());
  }
  return v4;
}

base::Error Daemon::pinOwnLookups() {
  if (Tun.empty()) return {};
  base::Result<std::string> way = pin_way_ ? pin_way_(Tun) : outside::Way(Tun);
  if (!way && base::Is(way.error(), outside::ErrUnsupported)) {
    logger_.Infof("own lookups are not pinned outside %s, and on this platform nothing routes "
                  "them into it: %v",
                  Tun, way.error());
    return {};
  }
  // A machine that starts offline has no way out yet: the outside resolver asks for it on each
  // lookup, so the lookups pin themselves once there is one.
  const bool lazy = !way && base::Is(way.error(), outside::ErrNoDefaultRoute);
  if (!way && !lazy) return way.error();
  if (!lazy) {
    if (base::Error err = outside::Verify(*way)) return err;
  }
  std::shared_ptr<outside::StubResolver> stub =
      pin_resolver_ ? pin_resolver_(Tun) : outside::Resolver(Tun);
  own_lookup_ = [stub](const base::Context& ctx, const std::string& name) {
    return stub->LookupIPv4(ctx, name);
  };
  // Every lookup the daemon makes (dials, the exit's resolve door, the exit routes' lookups)
  // goes through the outside resolver, which never asks a server inside the placeholder range:
  // through the system's resolver a lookup could reach the built-in DNS server, which would
  // ask the same lookup again.
  base::net::internal::SetResolver(stub->ForDial());
  closers_.push_back({"own lookups", [] { base::net::internal::SetResolver(nullptr); }});
  if (lazy) {
    logger_.Infof("own lookups are not pinned yet (%v); each lookup pins itself outside %s once "
                  "this machine has a way out",
                  way.error(), Tun);
  } else {
    logger_.Infof("own lookups pinned to %s, outside %s", *way, Tun);
  }
  return {};
}

namespace {

// Whether the named interface is a loopback one. ICE gathers no candidates on loopback, so a way
// out through it (a STUN server on this machine) must not narrow the interfaces to it: that would
// leave a connection with no candidates at all.
bool loopbackInterface(const std::string& name) {
  if (name.empty()) return false;
  base::Result<std::vector<stdnet::PlatformInterface>> links =
      stdnet::SystemPlatform().interfaces();
  if (!links) return false;
  for (const stdnet::PlatformInterface& link : *links) {
    if (link.name == name) return (link.flags & stdnet::kFlagLoopback) != 0;
  }
  return false;
}

}  // namespace

std::vector<std::string> Daemon::interfacesInUse() {
  std::lock_guard lk(active_ifaces_.mu);
  return wayOutInterfaceLocked();
}

std::vector<std::string> Daemon::wayOutInterfaceLocked() {
  if (!narrow_ice_) return {};
  activeIfaces& a = active_ifaces_;
  const base::Time now = clock_->Now();
  if (!a.asked || now - a.way_out_at >= kWayOutTTL) {
    std::optional<std::string> name =
        way_out_interface_ ? way_out_interface_()
                           : peer::WayOutInterface(Connect.STUNURL, Connect.ExcludeInterfaces);
    a.way_out = name.value_or("");
    if (loopbackInterface(a.way_out)) a.way_out.clear();
    a.way_out_at = now;
    a.asked = true;
  }
  if (a.way_out.empty()) return {};
  return {a.way_out};
}

// ---- Where we go ------------------------------------------------------------------------------

namespace {

class addressReporter final : public localapi::Addresses {
 public:
  explicit addressReporter(std::weak_ptr<Daemon> d) : d_(std::move(d)) {}
  localapi::AddressReport Check(const base::Context& ctx) override {
    auto d = d_.lock();
    if (!d) return {};
    return d->CheckAddresses(ctx);
  }

 private:
  std::weak_ptr<Daemon> d_;
};

}  // namespace

std::shared_ptr<localapi::Addresses> Daemon::addressSurface() {
  return std::make_shared<addressReporter>(weak_from_this());
}

localapi::AddressReport Daemon::CheckAddresses(const base::Context& ctx) {
  localapi::AddressReport r;
  r.exit_device = ExitDevice();
  r.exit_on = exitInEffect();
  if (!API) {
    r.direct_error = r.exit_error = "not logged in";
    return r;
  }
  {
    auto [c, cancel] = base::WithTimeout(ctx, kAddressProbeTimeout, *clock_);
    base::Result<std::string> ip = API->Whoami(c);
    cancel();
    if (ip) r.direct = *ip;
    else r.direct_error = ip.error().Message();
  }
  base::Result<std::shared_ptr<base::http::Client>> via = throughTheExit();
  if (!via) {
    r.exit_error = via.error().Message();
    return r;
  }
  auto [c, cancel] = base::WithTimeout(ctx, kAddressProbeTimeout, *clock_);
  base::Result<std::string> ip = API->Whoami(c, *via);
  cancel();
  if (ip) r.exit = *ip;
  else r.exit_error = ip.error().Message();
  return r;
}

base::Result<std::shared_ptr<base::http::Client>> Daemon::throughTheExit() {
  std::string proxy;
  {
    std::lock_guard lk(proxy_mu_);
    proxy = proxy_addr_;
  }
  if (proxy.empty()) {
    return base::Fail(base::NewError("nothing is listening for applications on this machine"));
  }
  base::http::ClientOptions o;
  o.timeout = kAddressProbeTimeout;
  o.transport.max_idle_per_host = 0;
  // Every connection is a CONNECT tunnel through the local proxy.
  o.transport.dial = [proxy](const base::Context& ctx, std::string_view,
                             std::string_view address)
      -> base::Result<std::shared_ptr<base::net::Conn>> {
    base::Result<std::shared_ptr<base::net::Conn>> c = base::net::Dial(ctx, "tcp", proxy);
    if (!c) return c;
    const std::string ask = base::Sprintf("CONNECT %s HTTP/1.1\r\nHost: %s\r\n\r\n",
                                          std::string(address), std::string(address));
    // The question's time limit covers the proxy's answer too: a proxy that takes the CONNECT
    // and never answers would otherwise hold the report past its limit.
    std::function<bool()> stop = base::AfterFunc(ctx, [conn = *c] { (void)conn->Close(); });
    base::Error err = (*c)->Write(
        std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(ask.data()), ask.size()));
    if (!err) err = readConnectAnswer(**c);
    if (!stop() && !err) err = ctx.Err();
    if (err) {
      (void)(*c)->Close();
      if (ctx.Err()) {
        return base::Fail(base::Errorf("the local proxy did not answer: %w", ctx.Err()));
      }
      return base::Fail(err);
    }
    return c;
  };
  return std::make_shared<base::http::Client>(std::move(o));
}

}  // namespace vantrel::app
