// Our half of exit_bench, run inside a lab host:
//   exit_bench_tool TUN RUNS DIR GW
//     lays the exit routing with the real table (the control server and the STUN server as two
//     cloud escapes, 20 peers, and the inbound connections of the host as cuts), moves the
//     default route to the gateway GW on the same line and repairs (every escape moved), puts the
//     default route back and withdraws, RUNS times. Prints the round with the median lay: its
//     "on: ", "moved: " and "off: " records, then the median lay, move and withdraw times in
//     milliseconds. Writes the `ip route` commands of the routes
//     it laid to DIR/lay.sh and DIR/remove.sh; the name rules live in DIR.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "base/format.h"
#include "internal/daemon/app/exit_routes.h"
#include "internal/daemon/outside/outside.h"
#include "internal/daemon/plumbing/names.h"

namespace {

using namespace vantrel;
using base::net::IP;
using Clock = std::chrono::steady_clock;

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

struct Round {
  double lay = 0, move = 0, withdraw = 0;
  std::string on, moved, off;
};

// The `ip` command that lays (or, with "del", removes) one laid route.
std::string IpCommand(const app::route& r, const char* verb) {
  const bool v6 = r.dst.Addr().Is6();
  std::string line =
      base::Sprintf("ip %s route %s %s dev %s", v6 ? "-6" : "-4", verb, r.dst.String(), r.dev);
  if (r.gw.IsValid()) line += " via " + r.gw.String();
  return line + " metric 256";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: exit_bench_tool TUN RUNS DIR GW\n");
    return 2;
  }
  const std::string tun = argv[1];
  const int runs = std::atoi(argv[2]);
  const std::string dir = argv[3];
  const std::string newGw = argv[4];
  base::Result<outside::Default> way = outside::DefaultRoute();
  if (!way) {
    std::fprintf(stderr, "default route: %s\n", way.error().Message().c_str());
    return 1;
  }
  auto defaultVia = [&](const std::string& gw) {
    const std::string cmd = "ip route replace default via " + gw + " dev " + way->interface;
    return std::system(cmd.c_str()) == 0;
  };
  std::ofstream(dir + "/resolv.conf");
  plumbing::NameRulesOptions o;
  o.root = dir + "/names";
  o.resolver_file = dir + "/resolv.conf";
  plumbing::UseNameRules(plumbing::NewFileNameRules(o));

  std::vector<IP> peers;
  for (int i = 0; i < 20; ++i) peers.push_back(IP::V4(198, 51, 100, static_cast<uint8_t>(100 + i)));
  std::vector<Round> rounds;
  for (int n = 0; n < runs; ++n) {
    app::exitRoutes r;
    r.tun = tun;
    r.cloud = {"https://203.0.113.10:8443/v1", "stun:203.0.113.11:3478"};
    r.lookup = app::resolveOutside(tun);
    r.peers = [&peers] { return peers; };
    r.table = app::newRealTable();
    r.ask = std::make_shared<app::realAsker>();
    r.probe = app::preLayProbe;
    r.probeRoutes = app::probeRoutes;
    r.inbound = plumbing::InboundTCP;
    r.atRisk = [&r](const base::Context& ctx, const std::vector<plumbing::Session>& s) {
      return base::Result<std::vector<app::cut>>(app::sessionsAtRisk(ctx, *r.askerFor(ctx, s), s));
    };
    r.escapes = l3::NewEscapes(app::escapedHosts(r.cloud));
    Round round;
    std::mutex mu;
    r.events = [&](const event::Event& e) {
      std::lock_guard lk(mu);
      if (e.kind != "exit.routing_timed") return;
      if (e.detail.starts_with("on: ")) round.on = e.detail;
      if (e.detail.starts_with("moved: ")) round.moved = e.detail;
      if (e.detail.starts_with("off: ")) round.off = e.detail;
    };
    auto t0 = Clock::now();
    if (base::Error err = r.apply(base::Context(), true)) {
      std::fprintf(stderr, "lay: %s\n", err.Message().c_str());
      return 1;
    }
    const auto t1 = Clock::now();
    if (n == 0) {
      std::ofstream lay(dir + "/lay.sh"), remove(dir + "/remove.sh");
      std::lock_guard lk(r.mu);
      for (const app::route& x : r.laid) {
        lay << IpCommand(x, "add") << "\n";
        remove << IpCommand(x, "del") << "\n";
      }
    }
    if (!defaultVia(newGw)) {
      std::fprintf(stderr, "the default route could not be moved to %s\n", newGw.c_str());
      return 1;
    }
    auto m0 = Clock::now();
    r.repair(base::Context());
    auto m1 = Clock::now();
    if (!defaultVia(way->gateway.String())) {
      std::fprintf(stderr, "the default route could not be put back\n");
      return 1;
    }
    auto w0 = Clock::now();
    if (base::Error err = r.apply(base::Context(), false)) {
      std::fprintf(stderr, "withdraw: %s\n", err.Message().c_str());
      return 1;
    }
    auto t2 = Clock::now();
    round.lay = Ms(t1 - t0);
    round.move = Ms(m1 - m0);
    round.withdraw = Ms(t2 - w0);
    rounds.push_back(round);
  }
  std::vector<double> withdraws, moves;
  for (const Round& x : rounds) {
    withdraws.push_back(x.withdraw);
    moves.push_back(x.move);
  }
  std::sort(withdraws.begin(), withdraws.end());
  std::sort(moves.begin(), moves.end());
  std::sort(rounds.begin(), rounds.end(),
            [](const Round& a, const Round& b) { return a.lay < b.lay; });
  const Round& mid = rounds[rounds.size() / 2];
  std::printf("%s\n%s\n%s\n%.2f %.2f %.2f\n", mid.on.c_str(), mid.moved.c_str(), mid.off.c_str(),
              mid.lay, moves[moves.size() / 2], withdraws[withdraws.size() / 2]);
  return 0;
}
