// A test peer for the loopback proxy: serves it on 127.0.0.1 with two tunnels joined in memory
// behind it, this device being "build" and the far side the device "nas" (and the exit device
// "gate" with --exit). The far side dials what it is asked from this process's network. Prints
// "listening 127.0.0.1:PORT", serves until standard input ends, and logs the proxy's events to
// standard error.
#include <unistd.h>

#include <cstdio>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/format.h"
#include "base/task.h"
#include "base/text.h"
#include "internal/daemon/proxy/local_proxy.h"
#include "internal/daemon/proxy/proxytest/twin_tunnels.h"
#include "internal/daemon/proxy/serve.h"
#include "internal/daemon/proxy/tunnel.h"

using namespace vantrel;

int main(int argc, char** argv) {
  std::string exit_device;
  int port = 0;
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    if (a == "--exit" && i + 1 < argc) {
      exit_device = argv[++i];
    } else if (a == "--port" && i + 1 < argc) {
      port = std::atoi(argv[++i]);
    } else {
      std::fprintf(stderr, "usage: proxy-twin-serve [--exit NAME] [--port N]\n");
      return 2;
    }
  }
  event::Emit log = [](const event::Event& e) {
    std::fprintf(stderr, "event %s device=%s target=%s detail=%s err=%s\n", e.kind.c_str(),
                 e.device.c_str(), e.target.c_str(), e.detail.c_str(),
                 e.err ? e.err.Message().c_str() : "");
  };
  proxytest::TwinTunnelsOptions opts;
  opts.b_events = log;
  proxytest::TwinTunnels twin(std::move(opts));

  proxy::Router router;
  router.exit = [exit_device] { return exit_device; };
  router.named = [](const base::Context&,
                    const std::string& name) -> base::Result<proxy::PeerName> {
    if (base::text::EqualFold(name, "nas")) return proxy::PeerName{"nas", "peer-b", false, true};
    if (base::text::EqualFold(name, "build")) return proxy::PeerName{"build", "peer-a", true, true};
    return proxy::PeerName{};
  };
  proxy::Opener opener = proxy::WithStatus([a = twin.a](std::string_view) -> proxy::OpenFunc {
    return [a](const base::Context& ctx, const proxy::Target& t) { return a->Open(ctx, t); };
  });
  auto listener = proxy::Listen(port);
  if (!listener) {
    std::fprintf(stderr, "%s\n", listener.error().Message().c_str());
    return 1;
  }
  std::printf("listening %s\n", (*listener)->LocalAddr().String().c_str());
  std::fflush(stdout);
  auto [ctx, cancel] = base::WithCancel(base::Background());
  base::TaskHandle serve = base::Go("serve proxy", [&, l = *listener] {
    base::Error err = proxy::ServeProxy(ctx, l, router, opener, nullptr, log);
    if (err) std::fprintf(stderr, "%s\n", err.Message().c_str());
  });
  char buf[256];
  while (::read(STDIN_FILENO, buf, sizeof buf) > 0) {
  }
  cancel();
  serve.Join();
  return 0;
}
