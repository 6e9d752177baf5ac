#include "internal/daemon/proxy/router.h"

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "base/text.h"
#include "gtest/gtest.h"
#include "internal/daemon/proxy/proxytest/events.h"
#include "internal/daemon/proxy/status.h"

namespace vantrel::proxy {
namespace {

// The account of the examples: nas and build, this device being build, the exit gate in use.
// Every name asked is kept, in order.
struct Directory {
  std::map<std::string, PeerName> devices{
      {"nas", {"nas", "id-nas", false, true}},
      {"build", {"build", "id-build", true, true}},
  };
  std::string exit = "gate";
  std::vector<std::string> asked;
  std::mutex mu;

  Router MakeRouter() {
    Router r;
    r.exit = [this] { return exit; };
    r.named = [this](const base::Context&, const std::string& name) -> base::Result<PeerName> {
      std::lock_guard lk(mu);
      asked.push_back(name);
      if (name == "broken") return base::Fail(base::NewError("two devices are called broken"));
      for (const auto& [key, peer] : devices) {
        if (base::text::EqualFold(key, name)) return peer;
      }
      return PeerName{};
    };
    return r;
  }
};

TEST(Router, RoutesNamesToDevicesAndTheRestThroughTheExit) {
  struct Case {
    Target asked;
    Route want;
  };
  const Case cases[] = {
      {{"nas", 8080}, {"nas", "id-nas", {"localhost", 8080}, false}},
      {{"nas.vantrel.internal", 8080}, {"nas", "id-nas", {"localhost", 8080}, false}},
      {{"nas.vantrel.internal.", 8080}, {"nas", "id-nas", {"localhost", 8080}, false}},
      {{"NAS.VANTREL.Internal", 8080}, {"nas", "id-nas", {"localhost", 8080}, false}},
      {{"web.nas", 80}, {"nas", "id-nas", {"web", 80}, false}},
      {{"a.web.nas.vantrel.internal", 80}, {"nas", "id-nas", {"a.web", 80}, false}},
      // Everything else leaves through the exit exactly as asked, a trailing dot kept.
      {{"example.com", 443}, {"gate", "", {"example.com", 443}, true}},
      {{"example.com.", 443}, {"gate", "", {"example.com.", 443}, true}},
      {{"192.168.1.10", 22}, {"gate", "", {"192.168.1.10", 22}, true}},
      {{"2001:db8::1", 22}, {"gate", "", {"2001:db8::1", 22}, true}},
  };
  for (const auto& c : cases) {
    Directory dir;
    auto route = dir.MakeRouter().Route(base::Background(), c.asked);
    ASSERT_TRUE(route) << c.asked.String() << ": " << route.error().Message();
    EXPECT_EQ(route->device, c.want.device) << c.asked.String();
    EXPECT_EQ(route->device_id, c.want.device_id) << c.asked.String();
    EXPECT_EQ(route->target, c.want.target) << c.asked.String();
    EXPECT_EQ(route->via_exit, c.want.via_exit) << c.asked.String();
  }
}

TEST(Router, LooksUpTheLastTwoLabelsThenTheLastOne) {
  Directory dir;
  // A device whose name holds a dot wins over the device named by the last label alone.
  dir.devices["web.nas"] = {"web.nas", "id-webnas", false, true};
  auto route = dir.MakeRouter().Route(base::Background(), {"x.web.nas", 80});
  ASSERT_TRUE(route);
  EXPECT_EQ(route->device, "web.nas");
  EXPECT_EQ(route->target, (Target{"x", 80}));
  EXPECT_EQ(dir.asked, (std::vector<std::string>{"web.nas"}));

  Directory plain;
  (void)plain.MakeRouter().Route(base::Background(), {"x.web.nas.vantrel.internal", 80});
  EXPECT_EQ(plain.asked, (std::vector<std::string>{"web.nas", "nas"}));

  // An address is never a device name; the suffix alone is not trimmed.
  Directory other;
  (void)other.MakeRouter().Route(base::Background(), {"192.168.1.10", 80});
  (void)other.MakeRouter().Route(base::Background(), {".vantrel.internal", 80});
  EXPECT_EQ(other.asked, (std::vector<std::string>{"vantrel.internal", "internal"}));
}

TEST(Router, RefusalsAndLookupErrors) {
  Directory dir;
  Router r = dir.MakeRouter();
  auto self = r.Route(base::Background(), {"build.vantrel.internal", 4321});
  ASSERT_FALSE(self);
  ASSERT_NE(base::As<ErrThisDevice>(self.error()), nullptr);
  EXPECT_EQ(base::As<ErrThisDevice>(self.error())->Name(), "build");
  EXPECT_EQ(self.error().Message(), "\"build\" is this device; reach it as localhost");

  auto broken = r.Route(base::Background(), {"broken.vantrel.internal", 80});
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().Message(),
            "resolving \"broken\" against the directory: two devices are called broken");

  dir.exit = "";
  auto none = r.Route(base::Background(), {"example.com", 443});
  ASSERT_FALSE(none);
  EXPECT_TRUE(base::Is(none.error(), ErrNoExit));
  // A device still routes without an exit.
  EXPECT_TRUE(r.Route(base::Background(), {"nas", 80}));

  // Without a lookup nothing is a device.
  Router bare;
  bare.exit = [] { return std::string("gate"); };
  auto out = bare.Route(base::Background(), {"nas", 80});
  ASSERT_TRUE(out);
  EXPECT_TRUE(out->via_exit);
}

TEST(Router, OwnPageDialsThisDevicesService) {
  Directory dir;
  Router r = dir.MakeRouter();
  std::vector<std::string> dialled;
  r.self = [&](const base::Context&,
               std::string_view address) -> base::Result<std::shared_ptr<base::net::Conn>> {
    dialled.emplace_back(address);
    if (address != "localhost:4321") return base::Fail(base::NewError("not this device's page"));
    return base::net::Pipe().first;
  };
  for (const Target& t : {Target{"build", 4321}, Target{"build.vantrel.internal.", 4321}}) {
    auto routed = r.Route(base::Background(), t);
    ASSERT_FALSE(routed);
    auto page = r.OwnPage(base::Background(), t, routed.error());
    ASSERT_TRUE(page.reached) << t.String();
    EXPECT_EQ(page.route.device, "build");
    EXPECT_EQ(page.route.device_id, "");
    EXPECT_EQ(page.route.target, (Target{"localhost", 4321}));
    EXPECT_FALSE(page.route.via_exit);
    EXPECT_EQ(page.stream->BufferedAmount(), 0u);
    EXPECT_TRUE(page.stream->Live());
  }
  // Another port or host of this device: the dial fails, nothing happened.
  auto other = r.Route(base::Background(), {"web.build", 80});
  EXPECT_FALSE(r.OwnPage(base::Background(), {"web.build", 80}, other.error()).reached);
  EXPECT_EQ(dialled.back(), "web:80");
  // Other errors never dial.
  size_t before = dialled.size();
  EXPECT_FALSE(r.OwnPage(base::Background(), {"build", 4321}, ErrNoExit).reached);
  EXPECT_EQ(dialled.size(), before);
}

TEST(Router, ReportOpenFailure) {
  struct Case {
    base::Error err;
    bool via_exit;
    std::string kind;  // empty: no event
  };
  const Case cases[] = {
      {RefusedHere(ErrNoTarget), false, "peer.not_admitted"},
      {RefusedHere(ErrNoTarget), true, "peer.not_admitted"},
      {base::Errorf("open: %w", ErrNoTarget), true, "exit.target_unreachable"},
      {ErrNoTarget, false, "peer.service_down"},
      {ErrNoStatus, false, "peer.status_missing"},
      {ErrTunnelDead, false, ""},
  };
  for (const auto& c : cases) {
    proxytest::Events events;
    Route route{"nas", "id-nas", {"localhost", 8080}, c.via_exit};
    ReportOpenFailure(c.err, events.Sink(), route);
    auto all = events.All();
    if (c.kind.empty()) {
      EXPECT_TRUE(all.empty()) << c.err.Message();
      continue;
    }
    ASSERT_EQ(all.size(), 1u) << c.err.Message();
    EXPECT_EQ(all[0].kind, c.kind);
    EXPECT_EQ(all[0].device, "nas");
    EXPECT_EQ(all[0].peer_id, "id-nas");
    EXPECT_EQ(all[0].target, "localhost:8080");
  }
  ReportOpenFailure(ErrNoTarget, nullptr, Route{});  // no sink: nothing happens
}

}  // namespace
}  // namespace vantrel::proxy
