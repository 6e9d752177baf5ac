// Names asked where the exit is: this machine's built-in resolver asks the exit device's
// "resolve" door while the exit captures its traffic, and a device that offers itself as an exit
// answers that door from its own host resolver.
#include "base/net/conn.h"
#include "base/task.h"
#include "internal/daemon/app/daemon.h"
#include "internal/daemon/app/exit_routes.h"
#include "internal/daemon/proxy/serve.h"

namespace vantrel::app {

bool Daemon::captureLaid() {
  // Without an exit route table nothing is ever laid, as a daemon without a TUN.
  return !exit_ || exit_->capturing();
}

base::Result<l3::Addrs> Daemon::askExit(const base::Context& ctx, const std::string& name) {
  const std::string exit = exitInUse();
  if (exit.empty() || !captureLaid()) return base::Fail(l3::ErrExitCannotAsk);
  auto found = peerNamed(ctx, exit);
  if (!found) return base::Fail(found.error());
  if (!*found || (*found)->device_id.empty()) {
    return base::Fail(base::Errorf("the exit %s is not in the directory", exit));
  }
  auto opened = openDoorStream(ctx, (*found)->device_id, "resolve");
  if (!opened) {
    if (base::Is(opened.error(), proxy::ErrDoorNotOffered)) {
      return base::Fail(base::Errorf("%w: %s does not answer names (%v)", l3::ErrExitCannotAsk,
                                     exit, opened.error()));
    }
    return base::Fail(opened.error());
  }
  std::shared_ptr<proxy::Stream> s = *opened;
  // The context ending closes the stream, which ends the wait for the answer.
  std::function<bool()> untie = base::AfterFunc(ctx, [s] { (void)s->Close(); });
  base::Result<l3::Addrs> got = l3::AskOver(*s, name);
  untie();
  (void)s->Close();
  return got;
}

namespace {

base::Result<l3::Addrs> hostLookup4(const base::Context& ctx, const std::string& name) {
  auto all = base::net::LookupIP(ctx, name);
  if (!all) return base::Fail(all.error());
  l3::Addrs v4;
  for (const base::net::IP& ip : *all) {
    base::net::IP plain = ip.Unmap();
    if (plain.Is4()) v4.push_back(plain);
  }
  return v4;
}

}  // namespace

base::Result<std::shared_ptr<base::net::Conn>> Daemon::serveResolve() {
  return serveResolveWith(hostLookup4);
}

base::Result<std::shared_ptr<base::net::Conn>> Daemon::serveResolveWith(l3::LookupFunc lookup) {
  if (!OfferExit()) return base::Fail(proxy::ErrDoorNotOffered);
  auto pair = base::net::SocketPair();
  if (!pair) return base::Fail(pair.error());
  auto [near, far] = *pair;
  // One question per door stream: the task answers it and closes its end.
  base::Go("resolve door", [far = std::make_shared<proxy::DirectStream>(far),
                            lookup = std::move(lookup), clock = clock_] {
    (void)l3::ServeAsk(*far, lookup, *clock);
    (void)far->Close();
  });
  return near;
}

}  // namespace vantrel::app
