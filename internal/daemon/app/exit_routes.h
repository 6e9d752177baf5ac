// The exit routing's route table: the one object that remembers every route the daemon lays so
// that this machine's internet traffic goes into the TUN (two IPv4 half routes, the IPv6 halves
// closed into it, every name to the built-in resolver) while the daemon's own destinations stay
// on the physical line through escape routes. It lays them in a fixed order, takes them out
// again, and publishes a snapshot that readers use without waiting.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/net/addr.h"
#include "base/sync.h"
#include "internal/daemon/app/daemon.h"
#include "internal/daemon/event/event.h"
#include "internal/daemon/l3/dns.h"
#include "internal/daemon/outside/outside.h"
#include "internal/daemon/plumbing/plumbing.h"

namespace vantrel::app {

// Runs its function when the scope ends, on every way out.
class onExit {
 public:
  explicit onExit(std::function<void()> f) : f_(std::move(f)) {}
  onExit(const onExit&) = delete;
  onExit& operator=(const onExit&) = delete;
  ~onExit() { f_(); }

 private:
  std::function<void()> f_;
};

// Sends one event of the exit with its error and, where named, its device.
void sendExitEvent(const event::Emit& to, const char* kind, base::Error err,
                   std::string device = "");

// ---- Routes ----------------------------------------------------------------------------------

// The kind of a laid route.
enum routeKind : int {
  kindCapture = 0,  // an on-link route of one IPv4 half onto the TUN
  kindClosed = 1,   // an IPv6 half closed into the TUN
  kindEscape = 2,   // one destination through the physical default gateway
  kindScoped = 3,   // a capture half onto the physical interface for sockets bound to it
  // The kill switch's backstop: an unreachable route of one IPv4 or IPv6 half on no interface,
  // at a metric above the capture's. It stands beneath the capture while the kill switch holds
  // the exit, and it outlives this process (a crash, a SIGKILL, an OOM kill, a stop by the
  // service manager): whatever the capture stops covering fails at once instead of leaving on
  // the physical line. It does not count as capturing.
  kindBackstop = 4,
};
// "capture", "closed", "escape", "scoped", "backstop"; "route" for any other value.
std::string String(routeKind k);

// One laid route.
struct route {
  routeKind kind = kindCapture;
  std::string dev;  // the interface it was laid on; empty for a backstop
  base::net::Prefix dst;
  base::net::IP gw;   // escapes and scoped routes; invalid for the others
  bool peer = false;  // an escape for a peer device's public address
  // Laid by an earlier run and found at start: the next lay lays it again or takes it out.
  bool stale = false;
  friend bool operator==(const route&, const route&) = default;
};

// 0.0.0.0/1 and 128.0.0.0/1: all of IPv4, one bit narrower than any default route.
const std::vector<base::net::Prefix>& halfRoutes();
// ::/1 and 8000::/1.
const std::vector<base::net::Prefix>& closedV6();

// The published snapshot.
struct laidNow {
  bool capturing = false;
  // The destination of every laid escape that covers one address.
  std::set<base::net::IP> escaped;
  // The kill switch's backstop stands.
  bool backstopped = false;
};

// Where routes are laid and taken out. Every operation that changes the host takes the
// context and the interface first.
class routingTable {
 public:
  virtual ~routingTable() = default;
  virtual base::Error capture(const base::Context& ctx, const std::string& dev,
                              const base::net::Prefix& dst) = 0;
  virtual base::Error catchNames(const base::Context& ctx, const std::string& dev, bool on) = 0;
  virtual base::Error close(const base::Context& ctx, const std::string& dev,
                            const base::net::Prefix& dst) = 0;
  virtual base::Result<outside::Default> def() = 0;
  virtual bool deviceGone(const std::string& dev) = 0;
  virtual base::Error escape(const base::Context& ctx, const std::string& dev,
                             const base::net::Prefix& dst, const base::net::IP& gw) = 0;
  virtual bool escapeReplaces() = 0;
  virtual bool oldSource(const std::string& dev, const std::vector<base::net::Prefix>& dsts) = 0;
  virtual base::Error open(const base::Context& ctx, const std::string& dev,
                           const base::net::Prefix& dst) = 0;
  virtual base::Error remove(const base::Context& ctx, const std::string& dev,
                             const base::net::Prefix& dst) = 0;
  virtual base::Error scope(const base::Context& ctx, const std::string& dev,
                            const base::net::Prefix& dst, const base::net::IP& gw) = 0;
  virtual bool scopes() = 0;
  virtual base::Result<bool> stillCaptured(const base::Context& ctx, const std::string& dev,
                                           const base::net::Prefix& dst) = 0;
  virtual base::Error unescape(const base::Context& ctx, const std::string& dev,
                               const base::net::Prefix& dst, const base::net::IP& gw) = 0;
  virtual base::Error unscope(const base::Context& ctx, const std::string& dev,
                              const base::net::Prefix& dst, const base::net::IP& gw) = 0;
  // The backstop of one half, laid and taken out; taking out one that is gone succeeds.
  virtual base::Error block(const base::Context& ctx, const base::net::Prefix& dst) = 0;
  virtual base::Error unblock(const base::Context& ctx, const base::net::Prefix& dst) = 0;
  // The backstops, escapes and scoped routes of this daemon's kind standing in the host's
  // tables now, whoever laid them.
  virtual base::Result<plumbing::Ours> ours(const base::Context& ctx) = 0;
};

// The host's own table, over the plumbing and the way out. It keeps no state.
std::shared_ptr<routingTable> newRealTable();
// Whether an address is one of this machine's own, on any interface.
bool ownAddress(const base::net::IP& ip);

// ---- Route questions and cuts ------------------------------------------------------------------

// The answers of one pre-lay probe; when `ok` is false the others are empty.
struct preAnswers {
  plumbing::Match held;  // the route to conflictProbe
  std::vector<plumbing::Session> sessions;
  outside::Default def;
  bool ok = false;
};

// What one pre-lay probe finds.
struct probeAnswers {
  plumbing::Match held;
  std::vector<plumbing::Session> sessions;
  outside::Default def;
};

class asker {
 public:
  virtual ~asker() = default;
  virtual base::Result<std::vector<plumbing::Match>> mainMatches(const base::Context& ctx,
                                                                 const base::net::IP& dst) = 0;
  virtual base::Result<plumbing::Match> routeFor(const base::Context& ctx, const base::net::IP& dst,
                                                 const base::net::IP& src) = 0;
};

// The host's answers.
class realAsker final : public asker {
 public:
  base::Result<std::vector<plumbing::Match>> mainMatches(const base::Context& ctx,
                                                         const base::net::IP& dst) override;
  base::Result<plumbing::Match> routeFor(const base::Context& ctx, const base::net::IP& dst,
                                         const base::net::IP& src) override;
};

// An asker with routes already fetched: a destination among them is answered from them, whatever
// the source; anything else goes to the inner asker. Built for one judgement, never shared.
class prefetched final : public asker {
 public:
  prefetched(std::shared_ptr<asker> inner, std::map<base::net::IP, plumbing::Match> routes)
      : inner_(std::move(inner)), routes_(std::move(routes)) {}
  base::Result<std::vector<plumbing::Match>> mainMatches(const base::Context& ctx,
                                                         const base::net::IP& dst) override;
  base::Result<plumbing::Match> routeFor(const base::Context& ctx, const base::net::IP& dst,
                                         const base::net::IP& src) override;

 private:
  std::shared_ptr<asker> inner_;
  std::map<base::net::IP, plumbing::Match> routes_;
};

// An inbound connection kept out of the capture, and why.
struct cut {
  plumbing::Session session;
  std::string why;
};

inline constexpr size_t cutsNamed = 3;

using probeFunc =
    std::function<base::Result<probeAnswers>(const base::Context&, const base::net::IP&)>;
using probeRoutesFunc = std::function<base::Result<std::map<base::net::IP, plumbing::Match>>(
    const base::Context&, const std::vector<base::net::IP>&)>;

// This platform's pre-lay probe (the kernel's answers, else one `ip` batch and one `ss` run, the
// default route chosen among the IPv4 default routes) and its route batch.
extern const probeFunc preLayProbe;
extern const probeRoutesFunc probeRoutes;

// The pre-answers' default route when the probe answered, else the table's.
base::Result<outside::Default> defOr(const preAnswers& pre, routingTable& table);
std::vector<cut> sessionsAtRisk(const base::Context& ctx, asker& ask,
                                const std::vector<plumbing::Session>& sessions);
// Why a reply to the connection would be lost to the capture; empty when it would not.
std::string riskOf(const base::Context& ctx, asker& ask, const plumbing::Session& s);
std::string describeCuts(const std::vector<cut>& cuts);

// ---- Other tunnels and overlays ----------------------------------------------------------------

// 192.0.2.1: the route the host chooses for it tells who holds the way out.
const base::net::IP& conflictProbe();
VANTREL_SENTINEL(errExitHeld, "another tunnel holds the way off this machine");

// The control host of the one overlay whose server is known; a setting of ours.
inline constexpr std::string_view kTailscaleControl = "controlplane.tailscale.com";
// Interface patterns of overlays and the hosts of their control servers.
const std::map<std::string, std::vector<std::string>>& overlayControl();

// The text naming who holds the way out, empty when it is free.
std::string heldByAnother(const plumbing::Match& m, const std::string& ownTun);
// The other VPNs' interfaces that are up, the own TUN left out.
std::vector<std::string> overlaysUp(const std::string& ownTun);
// The names of those the overlay table does not cover.
std::vector<std::string> unguardedOverlays(const std::string& ownTun);
std::vector<std::string> overlayControlHosts();

// ---- Names outside the tunnel
// --------------------------------------------------------------------

using lookupFunc = std::function<base::Result<std::vector<base::net::IP>>(const base::Context&,
                                                                          const std::string& host)>;

// The overlay control hosts and the endpoints' hosts, sorted, each once.
std::vector<std::string> escapedHosts(const std::vector<std::string>& endpoints);
// The host of a URL or of a "scheme:host[:port]" endpoint; empty when it has none.
std::string hostOf(std::string_view endpoint);
// A lookup of IPv4 addresses outside the tunnel; an address literal is itself.
lookupFunc resolveOutside(const std::string& tun);
// The resolver of the daemon's own lookups: the stub that leaves by the physical interface where
// the machine names one, else the host's own.
lookupFunc resolverFor(const std::string& tun);

// ---- The object
// ----------------------------------------------------------------------------------

// What `destinations` resolves.
struct destinationSet {
  std::vector<base::net::Prefix> cloud;
  std::vector<base::net::Prefix> peers;
  std::map<std::string, std::vector<base::net::IP>> names;
};

// The exit's route table. `table`, `lookup` and `ask` must be set; every other function may be
// left unset and its use is then skipped. `mu` is held for a whole operation, host commands
// included, and the collaborators called under it never call back into the object.
struct exitRoutes : std::enable_shared_from_this<exitRoutes> {
  std::string tun;  // empty: no TUN, and nothing is ever laid
  std::function<std::string()> device;
  std::vector<std::string> cloud;  // the control server's URL, then the STUN URL
  lookupFunc lookup;
  std::function<std::vector<base::net::IP>()> peers;
  std::function<base::Result<std::vector<cut>>(const base::Context&,
                                               const std::vector<plumbing::Session>&)>
      atRisk;
  std::function<base::Result<std::vector<plumbing::Session>>(const base::Context&)> inbound;
  std::function<std::shared_ptr<base::Chan<outside::Notice>>()> changes;
  base::Duration settle{0};
  std::shared_ptr<l3::Escapes> escapes;
  std::shared_ptr<routingTable> table;
  probeFunc probe;
  probeRoutesFunc probeRoutes;
  event::Emit events;
  std::function<bool()> holds;
  std::function<void(base::Error)> fellOff;
  std::vector<base::net::Prefix> cloudKnown;  // guarded by mu
  bool namesOwed = false;                     // guarded by mu
  std::shared_ptr<asker> ask;
  // The overlays that are up (given the own TUN); unset: the machine's (overlaysUp).
  std::function<std::vector<std::string>(const std::string&)> overlays;
  // The clock the timed steps read; unset: real time.
  base::Clock* clock = nullptr;
  // Whether an address is this machine's own; unset: none is. Such an address, like a loopback
  // or link-local one, never leaves the machine and gets no escape.
  std::function<bool(const base::net::IP&)> own;

  // The third lock of the daemon's order (after switchingAccount and switchMu, before proxyMu).
  std::mutex mu;
  std::vector<route> laid;  // guarded by mu, in the order laid
  outside::Default way;     // guarded by mu
  bool namesCaught = false;  // the catch-all name rule is on; guarded by mu
  // When observe laid each peer escape it still holds; guarded by mu. A tunnel whose attempt
  // learnt the address is open only later, so tidy keeps such an escape for peerEscapeGrace.
  std::map<base::net::IP, base::Time> observedAt;
  base::AtomicSharedPtr<const laidNow> fast;
  std::shared_ptr<base::Chan<bool>> tidyKick;

  // Builds the snapshot from `laid` and stores it; mu held.
  void publish();
  // Whether anything is laid; true without a TUN (a daemon without one counts as capturing).
  bool capturing();
  bool lays() const { return !tun.empty(); }

  // Lays (on) or withdraws (off) the routing; a failed lay is withdrawn and both errors joined.
  base::Error apply(const base::Context& ctx, bool on);
  // Withdraws under mu (shutdown and the TUN's end).
  base::Error close(const base::Context& ctx);
  // Under the kill switch, when the capture is lost or let go without the exit being given up
  // (the TUN's end, a stop by a signal): the capture and the closed halves come out (or are
  // forgotten with their TUN), while the backstop, the escapes, the scoped routes and the
  // catch-all name rule stand, so that nothing leaves on the physical line and the exit's
  // tunnel can come back. The backstop is laid where it is missing.
  base::Error hold(const base::Context& ctx);
  // The backstop laid where it is missing (the kill switch switched on over a capture); and
  // taken out (switched off), with everything else when nothing is captured.
  base::Error backstop(const base::Context& ctx);
  base::Error unbackstop(const base::Context& ctx);
  // What an earlier run left in the host's tables (found through the table's `ours`): owned
  // when `keep` (the exit and the kill switch are on), else taken out. The number of backstop
  // halves found, and the failures.
  base::Result<int> adopt(const base::Context& ctx, bool keep);

  // Under mu, called by apply and the operations that keep the routing.
  base::Error lay(const base::Context& ctx);
  base::Result<destinationSet> destinations(const base::Context& ctx);
  base::Result<bool> escapeTo(const base::Context& ctx, const outside::Default& def,
                              const base::net::Prefix& dst, bool peer);
  base::Error closeV6(const base::Context& ctx);
  void tellNames(const base::Context& ctx, bool on);
  // Takes every laid route out; when holding, only the capture and the closed halves, and the
  // name rule stays.
  base::Error withdraw(const base::Context& ctx, bool holding = false);
  // Under mu: a lay over whatever is held; when it fails under the kill switch, held, else
  // withdrawn.
  base::Error layLocked(const base::Context& ctx);
  base::Error holdLocked(const base::Context& ctx);
  // Under mu: each backstop half that is not laid, laid.
  base::Error backstopLocked(const base::Context& ctx);
  // Under mu: the routes an earlier run left that the lay did not lay again, taken out.
  void dropStale(const base::Context& ctx);
  bool capturingLocked() const;
  bool holdsNow() const { return holds && holds(); }
  // Whether an address leaves the machine: not loopback, link-local, unspecified or own.
  bool leaves(const base::net::IP& ip) const;
  base::Result<bool> scopeTo(const base::Context& ctx, const outside::Default& def,
                             const base::net::Prefix& half);
  base::Error take(const base::Context& ctx, const route& r);

  preAnswers askOnce(const base::Context& ctx);
  std::shared_ptr<asker> askerFor(const base::Context& ctx,
                                  const std::vector<plumbing::Session>& sessions);
  // The cuts and the number of connections judged.
  std::pair<std::vector<cut>, int> assess(const base::Context& ctx, const preAnswers& pre);
  base::Result<std::vector<plumbing::Session>> inboundFor(const base::Context& ctx,
                                                          const preAnswers& pre);
  base::Error keepCuts(const base::Context& ctx, const outside::Default& def,
                       const std::vector<cut>& cuts);

  // ---- Keeping the routing while the network changes (exit_routes_keep.cc)
  // An escape for a peer's public address that turned up after the capture was laid.
  void observe(const base::Context& ctx, const base::net::IP& addr);
  // Takes out the peer escapes that no open tunnel uses any more.
  void tidy(const base::Context& ctx);
  // Runs tidy at each kick until ctx ends; a task of the TUN's life.
  void tidyLoop(const base::Context& ctx);
  // Asks for a tidy without waiting.
  void kickTidy();
  // Repairs at each network change until ctx ends; a task of the TUN's life.
  void watch(const base::Context& ctx);
  // Moves the escapes onto a new way out, or gives the capture up (or holds it); lays again a
  // capture half, closed half or backstop half that went missing.
  void repair(const base::Context& ctx);
  // The laid routes of the capture, closed and backstop kinds that the host's tables no longer
  // hold.
  std::vector<route> missing(const base::Context& ctx, const std::vector<route>& copy);
  // Under mu: the escapes moved onto `def` and the destinations resolved again.
  base::Error reroute(const base::Context& ctx, bool moved, const outside::Default& def);
  // Under mu: every laid escape laid again through `def`, the cloud's first.
  base::Error moveLaid(const base::Context& ctx, const std::vector<base::net::Prefix>& cloudNow,
                       Steps& steps, const outside::Default& def);
  bool holdsOldSource(const std::vector<route>& copy, const outside::Default& def);
  bool escapeVanished(const base::Context& ctx, const std::vector<route>& copy);
  // Whether an operation holds the routes now; never waits.
  bool moving();
  // Waits until no operation holds the routes, at most `limit`: the time waited, and whether the
  // limit came first.
  std::pair<base::Duration, bool> settled(base::Duration limit);

  base::Error judgeHolder(const plumbing::Match& m);
  base::Error refuseIfHeld(const base::Context& ctx, const preAnswers& pre);
  // The prefixes to escape for overlay control servers, and the addresses per host.
  std::pair<std::vector<base::net::Prefix>, std::map<std::string, std::vector<base::net::IP>>>
  overlayEscapes(const base::Context& ctx);

 private:
  base::Clock& clk() const { return clock ? *clock : base::RealClock(); }
  std::string deviceName() const { return device ? device() : std::string(); }
  void emit(event::Event e) const;
};

}  // namespace vantrel::app
