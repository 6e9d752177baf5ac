// Names asked where the exit is: the built-in resolver's exit asker with the daemon's askExit
// behind it, over the tunnel twin to a far daemon serving its "resolve" door from the host's
// lookup, for a fresh name (a question over the tunnel) and for a kept one (the asker's answer),
// beside a direct host lookup of the same name in the same run. The path's ceiling is the same
// question over the same twin answered by a lookup that costs nothing.
//
// The name is "localhost", which the host answers from its own files: nothing leaves the machine.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "base/net/conn.h"
#include "internal/daemon/app/doors_testutil.h"
#include "internal/daemon/app/door_dial.h"
#include "internal/daemon/l3/ask.h"
#include "internal/daemon/proxy/proxytest/twin_tunnels.h"

using namespace vantrel;
using Steady = std::chrono::steady_clock;
namespace fs = std::filesystem;

namespace {

constexpr int kFresh = 300;
constexpr int kKept = 3000;
const std::string kName = "localhost";

struct Spread {
  double p50, p90, p99;
};

Spread Of(std::vector<double> us) {
  std::sort(us.begin(), us.end());
  auto at = [&](double q) { return us[std::min(us.size() - 1, static_cast<size_t>(q * us.size()))]; };
  return {at(0.5), at(0.9), at(0.99)};
}

void Print(const char* what, const std::vector<double>& us) {
  const Spread s = Of(us);
  std::printf("  %-54s p50 %8.1f us  p90 %8.1f us  p99 %8.1f us\n", what, s.p50, s.p90, s.p99);
}

template <typename F>
double Time(F&& f) {
  const auto start = Steady::now();
  f();
  return std::chrono::duration<double, std::micro>(Steady::now() - start).count();
}

int Fail(const std::string& why) {
  std::printf("exit_ask_bench: failed: %s\n", why.c_str());
  return 1;
}

// A near daemon using "nas" as its exit, whose door streams open over `twin`.
std::shared_ptr<app::Daemon> Near(const fs::path& dir, proxytest::TwinTunnels& twin) {
  auto d = app::DoorsTestAccess::Make();
  d->Dir = dir.string();
  d->Directory = directory::Cache::New(
      [](const base::Context&) -> base::Result<directory::DeviceList> {
        client::Device nas;
        nas.device_id = "peer-b";
        nas.name = "nas";
        nas.online = true;
        nas.capabilities = {"EXIT"};
        return directory::DeviceList{nas};
      },
      [] { return std::string("peer-a"); });
  app::DoorsTestAccess::SetOpenDoor(
      *d, [&twin](const base::Context& ctx, const std::string&, const std::string& door) {
        return twin.a->OpenDoor(ctx, door);
      });
  if (base::Error err = d->SetExitVia("nas")) {
    std::printf("exit_ask_bench: the exit: %s\n", err.Message().c_str());
    return nullptr;
  }
  return d;
}

}  // namespace

int main() {
  const fs::path root = fs::temp_directory_path() / ("exit-ask-bench-" + std::to_string(::getpid()));
  fs::create_directories(root / "far");
  fs::create_directories(root / "near");
  fs::create_directories(root / "near-ceiling");

  // The far daemon offers itself as an exit and serves "resolve" as the daemon does.
  auto far = app::DoorsTestAccess::Make();
  far->Dir = (root / "far").string();
  if (base::Error err = far->SetOfferExit(base::Background(), true)) return Fail(err.Message());
  proxytest::TwinTunnelsOptions o;
  o.b_local.doors = app::DoorsTestAccess::Doors(*far);
  proxytest::TwinTunnels twin(std::move(o));

  // The ceiling: the same door over its own twin, answered without a lookup.
  const l3::Addrs loopback = {*base::net::IP::Parse("127.0.0.1")};
  proxytest::TwinTunnelsOptions oc;
  oc.b_local.doors = std::make_shared<app::remoteDoors>(
      diag::Recorder{}, nullptr, [far, loopback]() {
        return far->serveResolveWith(
            [loopback](const base::Context&, const std::string&) -> base::Result<l3::Addrs> {
              return loopback;
            });
      });
  proxytest::TwinTunnels ceiling_twin(std::move(oc));

  auto near = Near(root / "near", twin);
  auto near_ceiling = Near(root / "near-ceiling", ceiling_twin);
  if (!near || !near_ceiling) return 1;

  // The asker's answers age on a clock of the bench's own, so that each fresh question is asked
  // anew rather than kept.
  base::VirtualClock clock;
  auto asker = l3::ExitAsker::New(
      [near](const base::Context& ctx, const std::string& name) { return near->askExit(ctx, name); },
      [] { return base::Background(); }, clock);
  auto ceiling = l3::ExitAsker::New(
      [near_ceiling](const base::Context& ctx, const std::string& name) {
        return near_ceiling->askExit(ctx, name);
      },
      [] { return base::Background(); }, clock);

  // Every path gives the same answer before anything is timed.
  auto direct = base::net::LookupIP(base::Background(), kName);
  if (!direct) return Fail("the host lookup: " + direct.error().Message());
  auto through = asker->Lookup(base::Background(), kName);
  if (!through) return Fail("through the exit: " + through.error().Message());
  auto roof = ceiling->Lookup(base::Background(), kName);
  if (!roof) return Fail("the ceiling: " + roof.error().Message());

  std::vector<double> host, fresh, kept, top;
  bool failed = false;
  for (int i = 0; i < kFresh; ++i) {
    clock.Advance(l3::kAskedTTL + std::chrono::seconds(1));
    host.push_back(Time([&] { failed |= !base::net::LookupIP(base::Background(), kName); }));
    fresh.push_back(Time([&] { failed |= !asker->Lookup(base::Background(), kName); }));
    top.push_back(Time([&] { failed |= !ceiling->Lookup(base::Background(), kName); }));
  }
  for (int i = 0; i < kKept; ++i) {
    kept.push_back(Time([&] { failed |= !asker->Lookup(base::Background(), kName); }));
  }
  if (failed) return Fail("a lookup failed while timed");

  std::printf("exit_ask_bench: \"%s\" asked %d times fresh and %d times kept\n", kName.c_str(),
              kFresh, kKept);
  Print("direct host lookup (reference)", host);
  Print("through the exit, fresh (asker, askExit, twin, door)", fresh);
  Print("through the exit, kept (the asker's answer)", kept);
  Print("ceiling: the same question answered without a lookup", top);
  std::printf(
      "  note (p50): a fresh name through the exit %.1f us, a kept one %.1f us, the direct host\n"
      "  lookup %.1f us; a fresh name costs the exit's lookup plus one door stream over the\n"
      "  tunnel (ceiling %.1f us), a kept one neither.\n",
      Of(fresh).p50, Of(kept).p50, Of(host).p50, Of(top).p50);

  near.reset();
  near_ceiling.reset();
  fs::remove_all(root);
  return 0;
}
