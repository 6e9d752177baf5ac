// Our half of plumbing_bench, run inside a lab host:
//   plumbing_bench_tool routes TUN UPLINK GATEWAY N RUNS
//     lays the four routes of an exit (the IPv4 halves into TUN, the closed IPv6 halves) and N
//     host routes through GATEWAY on UPLINK, then removes them all; prints the median lay and
//     removal times in milliseconds over RUNS rounds.
//   plumbing_bench_tool routefor ADDRESS N
//     asks RouteFor N times; prints the mean time of one question in microseconds.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/format.h"
#include "internal/daemon/plumbing/plumbing.h"

namespace {

using namespace vantrel;
using base::net::IP;
using base::net::Prefix;
using Clock = std::chrono::steady_clock;

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

void Must(const base::Error& err, const char* what) {
  if (err) {
    std::fprintf(stderr, "%s: %s\n", what, err.Message().c_str());
    std::exit(1);
  }
}

// Host routes in 100.64.0.0/10, which nothing else in the lab uses.
std::vector<Prefix> HostRoutes(int n) {
  std::vector<Prefix> out;
  for (int i = 0; i < n; ++i) {
    out.emplace_back(IP::V4(100, 64, static_cast<uint8_t>(i / 250), static_cast<uint8_t>(i % 250 + 1)),
                     32);
  }
  return out;
}

int Routes(const std::string& tun, const std::string& uplink, const IP& gateway, int n,
           int runs) {
  const base::Context ctx;
  const Prefix halves[] = {*Prefix::Parse("0.0.0.0/1"), *Prefix::Parse("128.0.0.0/1")};
  const Prefix closed[] = {*Prefix::Parse("::/1"), *Prefix::Parse("8000::/1")};
  const std::vector<Prefix> hosts = HostRoutes(n);
  std::vector<double> lays, removals;
  for (int r = 0; r < runs; ++r) {
    auto t0 = Clock::now();
    for (const Prefix& p : halves) Must(plumbing::Route(ctx, tun, p), "Route");
    for (const Prefix& p : closed) Must(plumbing::Unreachable(ctx, tun, p), "Unreachable");
    for (const Prefix& p : hosts) Must(plumbing::RouteVia(ctx, uplink, p, gateway), "RouteVia");
    auto t1 = Clock::now();
    for (const Prefix& p : halves) Must(plumbing::Unroute(ctx, tun, p), "Unroute");
    for (const Prefix& p : closed) Must(plumbing::Reachable(ctx, tun, p), "Reachable");
    for (const Prefix& p : hosts) Must(plumbing::UnrouteVia(ctx, uplink, p, gateway), "UnrouteVia");
    auto t2 = Clock::now();
    lays.push_back(Ms(t1 - t0));
    removals.push_back(Ms(t2 - t1));
  }
  std::sort(lays.begin(), lays.end());
  std::sort(removals.begin(), removals.end());
  std::printf("%.2f %.2f\n", lays[lays.size() / 2], removals[removals.size() / 2]);
  return 0;
}

int RouteFor(const IP& address, int n) {
  const base::Context ctx;
  auto t0 = Clock::now();
  for (int i = 0; i < n; ++i) {
    base::Result<plumbing::Match> m = plumbing::RouteFor(ctx, address, IP());
    if (!m) {
      std::fprintf(stderr, "RouteFor: %s\n", m.error().Message().c_str());
      return 1;
    }
  }
  std::printf("%.1f\n", Ms(Clock::now() - t0) * 1000 / n);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() == 6 && args[0] == "routes") {
    return Routes(args[1], args[2], *IP::Parse(args[3]), std::atoi(args[4].c_str()),
                  std::atoi(args[5].c_str()));
  }
  if (args.size() == 3 && args[0] == "routefor") {
    return RouteFor(*IP::Parse(args[1]), std::atoi(args[2].c_str()));
  }
  std::fprintf(stderr,
               "usage: plumbing_bench_tool routes TUN UPLINK GATEWAY N RUNS | routefor ADDRESS N\n");
  return 2;
}
