// The exit routing's questions before it lays: one probe for the holder of the way out, the
// inbound connections and the default route; which inbound connections the capture would cut
// off from their replies; and the check that no other tunnel holds the way out.
#include <algorithm>

#include "base/format.h"
#include "internal/daemon/app/exit_routes.h"
#include "internal/daemon/peer/exclusion.h"

namespace vantrel::app {
namespace {

using base::net::IP;
using base::net::Prefix;
using plumbing::Match;
using plumbing::Session;

// The widest capture prefix: a route at most this long loses to the capture.
int widestCapture() {
  int widest = 128;
  for (const Prefix& p : halfRoutes()) widest = std::min(widest, p.Bits());
  return widest;
}

constexpr std::string_view kUnlisted =
    "this machine's connections could not be listed, so none could be kept out of the capture: ";

}  // namespace

// ---- Askers ------------------------------------------------------------------------------------

base::Result<std::vector<Match>> prefetched::mainMatches(const base::Context& ctx, const IP& dst) {
  return inner_->mainMatches(ctx, dst);
}

base::Result<Match> prefetched::routeFor(const base::Context& ctx, const IP& dst, const IP& src) {
  if (auto it = routes_.find(dst); it != routes_.end()) return it->second;
  return inner_->routeFor(ctx, dst, src);
}

base::Result<outside::Default> defOr(const preAnswers& pre, routingTable& table) {
  if (pre.ok) return pre.def;
  return table.def();
}

preAnswers exitRoutes::askOnce(const base::Context& ctx) {
  if (!probe) return {};
  base::Result<probeAnswers> got = probe(ctx, conflictProbe());
  if (!got) return {};
  return preAnswers{std::move(got->held), std::move(got->sessions), std::move(got->def), true};
}

std::shared_ptr<asker> exitRoutes::askerFor(const base::Context& ctx,
                                            const std::vector<Session>& sessions) {
  if (probeRoutes && sessions.size() > 1) {
    std::vector<IP> remotes;
    remotes.reserve(sessions.size());
    for (const Session& s : sessions) remotes.push_back(s.remote.Addr());
    if (auto routes = probeRoutes(ctx, remotes)) {
      return std::make_shared<prefetched>(ask, std::move(*routes));
    }
  }
  return ask;
}

// ---- Cuts
// ----------------------------------------------------------------------------------------

base::Result<std::vector<Session>> exitRoutes::inboundFor(const base::Context& ctx,
                                                          const preAnswers& pre) {
  if (pre.ok) return pre.sessions;
  if (inbound) return inbound(ctx);
  return std::vector<Session>{};
}

std::pair<std::vector<cut>, int> exitRoutes::assess(const base::Context& ctx,
                                                    const preAnswers& pre) {
  if (!atRisk) return {{}, 0};
  auto unlisted = [&](const base::Error& err) {
    event::Event e;
    e.kind = "exit.sessions_excepted";
    e.detail = std::string(kUnlisted) + err.Message();
    e.err = err;
    emit(e);
  };
  base::Result<std::vector<Session>> sessions = inboundFor(ctx, pre);
  if (!sessions) {
    unlisted(sessions.error());
    return {{}, 0};
  }
  const int judged = static_cast<int>(sessions->size());
  base::Result<std::vector<cut>> cuts = atRisk(ctx, *sessions);
  if (!cuts) {
    unlisted(cuts.error());
    return {{}, judged};
  }
  return {std::move(*cuts), judged};
}

std::vector<cut> sessionsAtRisk(const base::Context& ctx, asker& ask,
                                const std::vector<Session>& sessions) {
  std::vector<cut> cuts;
  for (const Session& s : sessions) {
    std::string why = riskOf(ctx, ask, s);
    if (!why.empty()) cuts.push_back(cut{s, std::move(why)});
  }
  return cuts;
}

std::string riskOf(const base::Context& ctx, asker& ask, const Session& s) {
  base::Result<Match> m = ask.routeFor(ctx, s.remote.Addr(), s.local.Addr());
  if (!m) return "unresolved: " + m.error().Message();
  if (m->InMain()) {
    if (m->prefix.Bits() <= widestCapture()) return base::Sprintf("follows %s in main", m->prefix);
    return "";
  }
  base::Result<std::vector<Match>> main = ask.mainMatches(ctx, s.remote.Addr());
  if (!main) return base::Sprintf("table %s, main unreadable: %v", m->table, main.error());
  if (main->empty())
    return base::Sprintf("table %s only because main has nothing for it", m->table);
  return "";
}

base::Error exitRoutes::keepCuts(const base::Context& ctx, const outside::Default& def,
                                 const std::vector<cut>& cuts) {
  for (const cut& c : cuts) {
    const IP ip = c.session.remote.Addr().Unmap();
    if (auto ok = escapeTo(ctx, def, Prefix(ip, ip.BitLen()), false); !ok) {
      return ok.error();
    }
  }
  if (!cuts.empty()) {
    event::Event e;
    e.kind = "exit.sessions_excepted";
    e.detail = describeCuts(cuts);
    emit(e);
  }
  return {};
}

std::string describeCuts(const std::vector<cut>& cuts) {
  std::string out =
      cuts.size() == 1
          ? std::string(
                "1 inbound connection would have lost its replies and is kept out of the "
                "capture: ")
          : base::Sprintf(
                "%d inbound connections would have lost their replies and are kept out "
                "of the capture: ",
                cuts.size());
  for (size_t i = 0; i < cuts.size() && i < cutsNamed; ++i) {
    if (i > 0) out += "; ";
    out += base::Sprintf("%s (%s)", cuts[i].session.String(), cuts[i].why);
  }
  if (cuts.size() > cutsNamed) out += base::Sprintf("; and %d more", cuts.size() - cutsNamed);
  return out;
}

// ---- Other tunnels and overlays
// ------------------------------------------------------------------

const IP& conflictProbe() {
  static const IP probe = IP::V4(192, 0, 2, 1);
  return probe;
}

// Never destroyed: the exit's tasks may still read it while the process exits.
const std::map<std::string, std::vector<std::string>>& overlayControl() {
  static const auto* table = new std::map<std::string, std::vector<std::string>>{
      {"tailscale*", {std::string(kTailscaleControl)}},
  };
  return *table;
}

std::string heldByAnother(const Match& m, const std::string& ownTun) {
  if (m.dev.empty() || m.dev == ownTun) return "";
  if (!m.InMain())
    return base::Sprintf("a routing rule answers for %s out of table %s", m.prefix, m.table);
  if (m.prefix.Bits() >= 1)
    return base::Sprintf("%s leads to %s, and this daemon did not lay it", m.prefix, m.dev);
  return "";
}

base::Error exitRoutes::judgeHolder(const Match& m) {
  const std::string holder = heldByAnother(m, tun);
  if (holder.empty()) return {};
  return base::Errorf(
      "%w: %s. Vantrel does not compete for the default route — switch that tunnel's exit off "
      "and turn this one on again, or keep using it",
      errExitHeld, holder);
}

base::Error exitRoutes::refuseIfHeld(const base::Context& ctx, const preAnswers& pre) {
  if (!ask) return {};
  if (pre.ok) return judgeHolder(pre.held);
  base::Result<Match> m = ask->routeFor(ctx, conflictProbe(), IP());
  if (!m) {
    // With nothing captured the kill switch's own backstop is what answers (unreachable): no
    // other tunnel holds the way out.
    if (std::shared_ptr<const laidNow> now = fast.load(); now && now->backstopped) return {};
    event::Event e;
    e.kind = "exit.check_unavailable";
    e.err = m.error();
    emit(e);
    return {};
  }
  return judgeHolder(*m);
}

namespace {

bool matches(const std::string& pattern, const std::string& name) {
  const std::string patterns[] = {pattern};
  return peer::Excluded(patterns, name);
}

}  // namespace

std::vector<std::string> overlaysUp(const std::string& ownTun) {
  return peer::OverlaysPresent(ownTun);
}

std::vector<std::string> unguardedOverlays(const std::string& ownTun) {
  std::vector<std::string> out;
  for (const std::string& name : overlaysUp(ownTun)) {
    bool covered = false;
    for (const auto& [pattern, hosts] : overlayControl())
      covered = covered || matches(pattern, name);
    if (!covered) out.push_back(name);
  }
  return out;
}

std::vector<std::string> overlayControlHosts() {
  std::vector<std::string> hosts;
  for (const auto& [pattern, names] : overlayControl()) {
    hosts.insert(hosts.end(), names.begin(), names.end());
  }
  std::sort(hosts.begin(), hosts.end());
  return hosts;
}

std::pair<std::vector<Prefix>, std::map<std::string, std::vector<IP>>> exitRoutes::overlayEscapes(
    const base::Context& ctx) {
  std::pair<std::vector<Prefix>, std::map<std::string, std::vector<IP>>> out;
  const std::vector<std::string> up = overlays ? overlays(tun) : overlaysUp(tun);
  if (up.empty()) return out;
  for (const auto& [pattern, hosts] : overlayControl()) {
    if (std::none_of(up.begin(), up.end(),
                     [&](const std::string& name) { return matches(pattern, name); })) {
      continue;
    }
    for (const std::string& host : hosts) {
      base::Result<std::vector<IP>> addrs = lookup(ctx, host);
      if (!addrs) continue;
      for (const IP& a : *addrs) {
        const IP ip = a.Unmap();
        if (!ip.Is4()) continue;
        out.first.push_back(Prefix(ip, 32));
        out.second[host].push_back(ip);
      }
    }
  }
  return out;
}

}  // namespace vantrel::app
