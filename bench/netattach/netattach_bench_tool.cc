// Our half of bench/netattach, run inside a lab host: attaches the TUN (NETATTACH_TUN, default
// vantrel0) with the resolver rules kept under NETATTACH_TMP, then watches the network as the
// serve loop does. Prints "attach dns.split MS tun.attached MS" (from the call to serveTun), then
// "ready", then one "event KIND EPOCH_MS DETAIL" line per network event, until its standard input
// closes.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <string>

#include "base/format.h"
#include "internal/daemon/app/daemon.h"
#include "internal/daemon/plumbing/names.h"
#include "tests/lab/in_lab_host.h"

namespace vantrel::app {

// The bench reaches the daemon's attach and its network watch as the serve loop would.
struct TunTestAccess {
  static int Run() {
    if (!lab::InLabHost()) {
      std::cerr << "netattach_bench_tool runs only inside a lab host\n";
      return 2;
    }
    const char* tmp = std::getenv("NETATTACH_TMP");
    if (!tmp) {
      std::cerr << "NETATTACH_TMP must name the run's folder\n";
      return 2;
    }
    plumbing::NameRulesOptions ro;
    ro.root = std::string(tmp) + "/names";
    plumbing::UseNameRules(plumbing::NewFileNameRules(ro));

    auto d = std::make_shared<Daemon>(Daemon::Key());
    const char* tun = std::getenv("NETATTACH_TUN");
    d->Tun = tun ? tun : "vantrel0";
    std::mutex mu;
    const auto began = std::chrono::steady_clock::now();
    std::string split_ms, attached_ms;
    d->Events = [&](const event::Event& e) {
      std::lock_guard lk(mu);
      const double ms =
          std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - began)
              .count();
      if (e.kind == "dns.split") split_ms = base::Sprintf("%.3f", ms);
      if (e.kind == "tun.attached") attached_ms = base::Sprintf("%.3f", ms);
      const auto epoch = std::chrono::duration_cast<std::chrono::milliseconds>(
                             std::chrono::system_clock::now().time_since_epoch())
                             .count();
      std::cout << "event " << e.kind << " " << epoch << " " << e.detail
                << (e.err ? " | " + e.err.Message() : std::string()) << std::endl;
    };
    d->buildExitRouting();
    auto [ctx, cancel] = base::WithCancel(base::Background());
    d->serveTun(ctx, [](std::string_view) -> proxy::OpenFunc { return nullptr; }, nullptr);
    {
      std::lock_guard lk(mu);
      std::cout << "attach dns.split " << split_ms << " tun.attached " << attached_ms
                << std::endl;
    }
    d->watchNetwork(ctx);
    d->startNetRepair(ctx, nullptr);
    std::cout << "ready" << std::endl;
    std::string line;
    while (std::getline(std::cin, line)) {
    }
    cancel();
    d->releaseExitRouting();
    d->forgetResolver();
    return 0;
  }
};

}  // namespace vantrel::app

int main() { return vantrel::app::TunTestAccess::Run(); }
