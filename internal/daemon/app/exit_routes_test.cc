// The exit route table on a fake table that records every call, costs 10 ms of virtual time
// each and fails on demand.
#include "internal/daemon/app/exit_routes.h"
#include "internal/daemon/app/exit_routes_rig.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/format.h"

namespace vantrel::app {
namespace {

using namespace exitrig;

using base::net::AddrPort;
using base::net::IP;
using base::net::Prefix;
using plumbing::Match;
using plumbing::Session;
using testing::ElementsAre;
using testing::HasSubstr;
using namespace std::chrono_literals;

class ExitRoutesTest : public testing::Test, public exitRig {};

TEST(ExitRouteKinds, NamesAndHalves) {
  EXPECT_EQ(String(kindCapture), "capture");
  EXPECT_EQ(String(kindClosed), "closed");
  EXPECT_EQ(String(kindEscape), "escape");
  EXPECT_EQ(String(kindBackstop), "backstop");
  EXPECT_EQ(String(kindScoped), "scoped");
  EXPECT_EQ(String(static_cast<routeKind>(7)), "route");
  EXPECT_THAT(halfRoutes(), ElementsAre(P("0.0.0.0/1"), P("128.0.0.0/1")));
  EXPECT_THAT(closedV6(), ElementsAre(P("::/1"), P("8000::/1")));
}

TEST_F(ExitRoutesTest, PublishEscapesOnlySingleAddresses) {
  r.laid = {
      {kindEscape, "eth0", P("10.1.2.0/24"), A("192.168.1.1"), false},
      {kindEscape, "eth0", P("203.0.113.5/32"), A("192.168.1.1"), true},
      {kindCapture, "vt0", P("0.0.0.0/1"), IP(), false},
      {kindClosed, "vt0", P("::/1"), IP(), false},
  };
  r.publish();
  auto now = r.fast.load();
  ASSERT_TRUE(now);
  EXPECT_TRUE(now->capturing);
  EXPECT_THAT(now->escaped, ElementsAre(A("203.0.113.5")));
  r.laid.clear();
  r.publish();
  EXPECT_FALSE(r.fast.load()->capturing);
}

TEST_F(ExitRoutesTest, WithoutATunNothingIsLaidAndItCountsAsCapturing) {
  r.tun.clear();
  EXPECT_FALSE(r.lays());
  EXPECT_TRUE(r.capturing());
  EXPECT_FALSE(r.apply(base::Context(), true));
  EXPECT_FALSE(r.close(base::Context()));
  EXPECT_TRUE(r.laid.empty());
  EXPECT_TRUE(table->calls.empty());
  EXPECT_TRUE(events.empty());
}

TEST_F(ExitRoutesTest, LaysInItsOrderAndReportsTheSteps) {
  probeWith({});
  r.atRisk = [](const base::Context&, const std::vector<Session>&) {
    return base::Result<std::vector<cut>>(std::vector<cut>{});
  };
  r.peers = [] { return std::vector<IP>{A("198.51.100.7"), A("2001:db8::7")}; };
  ASSERT_FALSE(r.capturing());
  ASSERT_FALSE(r.apply(base::Context(), true));

  EXPECT_THAT(table->calls, ElementsAre("escape 203.0.113.10/32 via 192.168.1.1 on eth0",
                                        "escape 203.0.113.11/32 via 192.168.1.1 on eth0",
                                        "escape 198.51.100.7/32 via 192.168.1.1 on eth0",
                                        "capture vt0 0.0.0.0/1", "capture vt0 128.0.0.0/1",
                                        "close vt0 ::/1", "close vt0 8000::/1", "names vt0 on"));
  EXPECT_THAT(r.laid,
              ElementsAre(route{kindEscape, "eth0", P("203.0.113.10/32"), A("192.168.1.1"), false},
                          route{kindEscape, "eth0", P("203.0.113.11/32"), A("192.168.1.1"), false},
                          route{kindEscape, "eth0", P("198.51.100.7/32"), A("192.168.1.1"), true},
                          route{kindCapture, "vt0", P("0.0.0.0/1"), IP(), false},
                          route{kindCapture, "vt0", P("128.0.0.0/1"), IP(), false},
                          route{kindClosed, "vt0", P("::/1"), IP(), false},
                          route{kindClosed, "vt0", P("8000::/1"), IP(), false}));
  EXPECT_EQ(r.way, kWifi);
  EXPECT_THAT(r.cloudKnown, ElementsAre(P("203.0.113.10/32"), P("203.0.113.11/32")));
  EXPECT_TRUE(r.capturing());
  auto now = r.fast.load();
  ASSERT_TRUE(now);
  EXPECT_THAT(now->escaped, ElementsAre(A("198.51.100.7"), A("203.0.113.10"), A("203.0.113.11")));
  // The built-in resolver answers the escape names from what the lay resolved.
  EXPECT_THAT(r.escapes->Addrs("ctl.example").value_or(std::vector<IP>{}),
              ElementsAre(A("203.0.113.10"), A("2001:db8::10")));

  EXPECT_THAT(kinds(), ElementsAre("dns.all_to_exit", "exit.captured", "exit.routing_timed"));
  EXPECT_EQ(events[0].detail, "198.18.0.2");
  EXPECT_EQ(events[1].device, "far");
  EXPECT_EQ(events[1].detail, "eth0");
  EXPECT_EQ(events[2].detail,
            "on: 130ms (probe 40ms · held? 0s · assess 0× 0s · default 0s · resolve 10ms · "
            "escapes 3× 30ms · overlay 0× 0s · cuts 0× 0s · capture 2× 20ms · v6 2× 20ms · "
            "names 10ms)");

  // On again while laid, and the withdraw's own report.
  events.clear();
  table->calls.clear();
  ASSERT_FALSE(r.apply(base::Context(), true));
  EXPECT_TRUE(table->calls.empty());
  EXPECT_TRUE(events.empty());
  ASSERT_FALSE(r.apply(base::Context(), false));
  EXPECT_THAT(table->calls,
              ElementsAre("names vt0 off", "remove vt0 0.0.0.0/1", "remove vt0 128.0.0.0/1",
                          "open vt0 ::/1", "open vt0 8000::/1", "remove eth0 203.0.113.10/32",
                          "remove eth0 203.0.113.11/32", "remove eth0 198.51.100.7/32"));
  EXPECT_FALSE(r.escapes->Addrs("ctl.example"));
  EXPECT_THAT(kinds(), ElementsAre("exit.released", "exit.routing_timed"));
  EXPECT_EQ(events[1].detail, "off: 80ms (names 10ms · take 7× 70ms, slowest capture 10ms)");
  EXPECT_FALSE(r.capturing());
  EXPECT_FALSE(r.fast.load()->capturing);
  // Off again with nothing laid: nothing at all.
  events.clear();
  ASSERT_FALSE(r.apply(base::Context(), false));
  EXPECT_TRUE(events.empty());
}

TEST_F(ExitRoutesTest, WithoutAProbeEachQuestionIsAskedOnItsOwn) {
  ask->routes[A("192.0.2.1")] = Match{P("0.0.0.0/0"), "eth0", "main"};
  ASSERT_FALSE(r.apply(base::Context(), true));
  EXPECT_EQ(table->calls.front(), "def");
  EXPECT_THAT(ask->asked, ElementsAre(A("192.0.2.1")));
  const event::Event* timed = find("exit.routing_timed");
  ASSERT_TRUE(timed);
  EXPECT_THAT(timed->detail, HasSubstr("(probe 0s · held? 0s · assess 0× 0s · default 10ms · "));
}

// Each lay that fails: its error, the calls made, and what stays laid (nothing).
TEST_F(ExitRoutesTest, FailedLays) {
  struct Case {
    std::string name;
    std::function<void(exitRig&)> setup;
    std::string err;
    std::string timed;  // the steps the record ends with
  };
  const std::vector<Case> cases = {
      {"the second half",
       [](exitRig& t) {
         t.table->failOnce("capture vt0 128.0.0.0/1");
         t.table->failOnce("remove eth0 203.0.113.11/32");
       },
       "capture vt0 128.0.0.0/1 failed\nremove eth0 203.0.113.11/32 failed",
       "escapes 2× 20ms · overlay 0× 0s · cuts 0× 0s)"},
      {"no default route",
       [](exitRig& t) { t.table->defRoute = base::Fail(outside::ErrNoDefaultRoute); },
       "the exit needs to know the way off this machine: outside: no default route",
       "default 10ms)"},
      {"the default route on the TUN",
       [](exitRig& t) {
         t.table->defRoute = outside::Default{"vt0", IP(), IP()};
       },
       "the default route already leads to vt0, this daemon's own tunnel — the exit cannot be "
       "laid over a machine that has no way out",
       "default 10ms)"},
      {"a cloud host that does not resolve", [](exitRig& t) { t.names.erase("stun.example"); },
       "the exit needs a route to stun.example and cannot resolve it: lookup stun.example: no "
       "such host",
       "resolve 10ms)"},
      {"no IPv4 address for the cloud",
       [](exitRig& t) {
         t.r.cloud = {"https://[2001:db8::5]:443", "stun:stun.example"};
         t.names["2001:db8::5"] = std::vector<IP>{A("2001:db8::5")};
         t.names["stun.example"] = std::vector<IP>{A("2001:db8::11")};
       },
       "the exit has no route to keep for [https://[2001:db8::5]:443 stun:stun.example], which "
       "would put this daemon inside its own tunnel",
       "resolve 10ms)"},
      {"an escape",
       [](exitRig& t) { t.table->failOnce("escape 203.0.113.11/32 via 192.168.1.1 on eth0"); },
       "escape 203.0.113.11/32 via 192.168.1.1 on eth0 failed", "resolve 10ms)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    exitRig t;
    c.setup(t);
    base::Error err = t.r.apply(base::Context(), true);
    EXPECT_EQ(err.Message(), c.err);
    EXPECT_TRUE(t.r.laid.empty());
    EXPECT_FALSE(t.r.capturing());
    EXPECT_FALSE(t.find("exit.captured"));
    const event::Event* timed = t.find("exit.routing_timed");
    ASSERT_TRUE(timed);
    EXPECT_THAT(timed->detail, testing::StartsWith("on: "));
    EXPECT_THAT(timed->detail, testing::EndsWith(c.timed));
  }
}

TEST_F(ExitRoutesTest, ASecondHalfThatFailsIsWithdrawnWithEverythingBeforeIt) {
  table->failOnce("capture vt0 128.0.0.0/1");
  base::Error err = r.apply(base::Context(), true);
  EXPECT_EQ(err.Message(), "capture vt0 128.0.0.0/1 failed");
  EXPECT_THAT(table->calls,
              ElementsAre("def", "escape 203.0.113.10/32 via 192.168.1.1 on eth0",
                          "escape 203.0.113.11/32 via 192.168.1.1 on eth0", "capture vt0 0.0.0.0/1",
                          "capture vt0 128.0.0.0/1", "names vt0 off", "remove vt0 0.0.0.0/1",
                          "remove eth0 203.0.113.10/32", "remove eth0 203.0.113.11/32"));
  EXPECT_THAT(kinds(), ElementsAre("exit.check_unavailable", "exit.routing_timed", "exit.released",
                                   "exit.routing_timed"));
  EXPECT_TRUE(r.laid.empty());
  EXPECT_FALSE(r.fast.load()->capturing);
}

TEST_F(ExitRoutesTest, AHolderOfTheWayOutRefusesTheLay) {
  r.probe = [](const base::Context&, const IP&) -> base::Result<probeAnswers> {
    return probeAnswers{Match{P("0.0.0.0/1"), "wg0", "main"}, {}, kWifi};
  };
  base::Error err = r.apply(base::Context(), true);
  EXPECT_TRUE(base::Is(err, errExitHeld));
  EXPECT_EQ(err.Message(),
            "another tunnel holds the way off this machine: 0.0.0.0/1 leads to wg0, and this "
            "daemon did not lay it. Vantrel does not compete for the default route — switch that "
            "tunnel's exit off and turn this one on again, or keep using it");
  EXPECT_TRUE(table->calls.empty());
  EXPECT_THAT(kinds(), ElementsAre("exit.routing_timed"));
  EXPECT_EQ(events[0].detail, "on: 0s (probe 0s · held? 0s)");
}

TEST_F(ExitRoutesTest, AnUnanswerableHolderQuestionLetsTheLayGoOn) {
  ASSERT_FALSE(r.apply(base::Context(), true));
  const event::Event* unchecked = find("exit.check_unavailable");
  ASSERT_TRUE(unchecked);
  EXPECT_EQ(unchecked->err.Message(), "no answer for 192.0.2.1");
  EXPECT_TRUE(find("exit.captured"));
}

TEST_F(ExitRoutesTest, EachPrefixIsEscapedOnce) {
  // A peer at the control server's address, an overlay server at the STUN server's.
  r.peers = [] { return std::vector<IP>{A("203.0.113.10"), A("198.51.100.7")}; };
  overlays = {"tailscale0"};
  names[std::string(kTailscaleControl)] = std::vector<IP>{A("203.0.113.11"), A("198.51.100.40")};
  ASSERT_FALSE(r.apply(base::Context(), true));
  std::vector<route> escapes;
  for (const route& x : r.laid) {
    if (x.kind == kindEscape) escapes.push_back(x);
  }
  EXPECT_THAT(
      escapes,
      ElementsAre(route{kindEscape, "eth0", P("203.0.113.10/32"), A("192.168.1.1"), false},
                  route{kindEscape, "eth0", P("203.0.113.11/32"), A("192.168.1.1"), false},
                  route{kindEscape, "eth0", P("198.51.100.7/32"), A("192.168.1.1"), true},
                  route{kindEscape, "eth0", P("198.51.100.40/32"), A("192.168.1.1"), false}));
  EXPECT_THAT(find("exit.routing_timed")->detail, HasSubstr("escapes 3× 30ms · overlay 2× 15ms"));
  EXPECT_THAT(r.escapes->Addrs(kTailscaleControl).value_or(std::vector<IP>{}),
              ElementsAre(A("203.0.113.11"), A("198.51.100.40")));
}

// Escapes are laid only for addresses that leave the machine: a loopback STUN server, a peer
// at this machine's own address or a link-local one get none, and neither does such an
// address observed later.
TEST_F(ExitRoutesTest, AddressesThatStayOnTheMachineGetNoEscape) {
  r.cloud = {"https://ctl.example:443/v1", "stun:127.0.0.1:3478"};
  names["127.0.0.1"] = std::vector<IP>{A("127.0.0.1")};
  r.own = [](const IP& ip) { return ip == A("192.168.1.2"); };
  r.peers = [] {
    return std::vector<IP>{A("192.168.1.2"), A("169.254.7.7"), A("127.0.0.2"), A("0.0.0.0"),
                           A("198.51.100.7")};
  };
  ASSERT_FALSE(r.apply(base::Context(), true));
  std::vector<std::string> escaped;
  for (const route& x : r.laid) {
    if (x.kind == kindEscape) escaped.push_back(x.dst.String());
  }
  EXPECT_THAT(escaped, ElementsAre("203.0.113.10/32", "198.51.100.7/32"));
  for (const char* addr : {"127.0.0.1", "192.168.1.2", "169.254.1.1"}) {
    table->calls.clear();
    r.observe(base::Context(), A(addr));
    EXPECT_TRUE(table->calls.empty()) << addr;
  }
  // Every cloud address staying on the machine needs no escape, and is no failure.
  ASSERT_FALSE(r.apply(base::Context(), false));
  r.cloud = {"https://127.0.0.1:8443/v1", "stun:127.0.0.1:3478"};
  r.peers = nullptr;
  ASSERT_FALSE(r.apply(base::Context(), true));
  EXPECT_TRUE(r.capturing());
}

TEST_F(ExitRoutesTest, OverlayEscapes) {
  // None up: no lookup at all.
  auto [none, noneNames] = r.overlayEscapes(base::Context());
  EXPECT_TRUE(none.empty());
  EXPECT_TRUE(looked.empty());
  // One the table does not cover.
  overlays = {"wg0"};
  EXPECT_TRUE(r.overlayEscapes(base::Context()).first.empty());
  EXPECT_TRUE(looked.empty());
  // The covered one in any letter case: its IPv4 addresses only.
  overlays = {"wg0", "TailScale0"};
  auto [prefixes, found] = r.overlayEscapes(base::Context());
  EXPECT_THAT(prefixes, ElementsAre(P("198.51.100.40/32")));
  EXPECT_THAT(found[std::string(kTailscaleControl)], ElementsAre(A("198.51.100.40")));
  // A host that does not resolve is skipped.
  names.erase(std::string(kTailscaleControl));
  EXPECT_TRUE(r.overlayEscapes(base::Context()).first.empty());
}

TEST_F(ExitRoutesTest, AFailingIPv6HalfLeavesIPv6OpenAndTheLayStands) {
  table->failOnce("close vt0 ::/1");
  table->failOnce("names vt0 on");
  ASSERT_FALSE(r.apply(base::Context(), true));
  for (const route& x : r.laid) EXPECT_NE(x.kind, kindClosed);
  EXPECT_THAT(table->calls, testing::Not(testing::Contains("close vt0 8000::/1")));
  EXPECT_THAT(kinds(),
              ElementsAre("exit.check_unavailable", "exit.v6_open", "dns.all_to_exit_unavailable",
                          "exit.captured", "exit.routing_timed"));
  EXPECT_EQ(find("exit.v6_open")->err.Message(), "close vt0 ::/1 failed");
  EXPECT_EQ(find("dns.all_to_exit_unavailable")->detail, "198.18.0.2");
  EXPECT_THAT(find("exit.routing_timed")->detail, HasSubstr("v6 2× 10ms · names 10ms)"));
}

TEST_F(ExitRoutesTest, ScopedHalvesWhereTheTableLaysThem) {
  table->scoping = true;
  table->failOnce("scope 128.0.0.0/1 via 192.168.1.1 on eth0");
  ASSERT_FALSE(r.apply(base::Context(), true));
  EXPECT_THAT(r.laid, testing::Contains(
                          route{kindScoped, "eth0", P("0.0.0.0/1"), A("192.168.1.1"), false}));
  EXPECT_EQ(find("exit.capture_failed")->err.Message(),
            "sockets bound to eth0 will find no way out while the exit is on: scope 128.0.0.0/1 "
            "via 192.168.1.1 on eth0 failed");
  table->calls.clear();
  ASSERT_FALSE(r.apply(base::Context(), false));
  EXPECT_EQ(table->calls.back(), "unscope 0.0.0.0/1 via 192.168.1.1 on eth0");
}

// ---- Cuts
// ----------------------------------------------------------------------------------------

const Session kSSH{AP("192.168.1.2:22"), AP("198.51.100.9:50000")};
const Session kWeb{AP("192.168.1.2:443"), AP("192.168.1.77:50001")};

TEST_F(ExitRoutesTest, OneConnectionIsJudgedWithThePlainAsker) {
  probeWith({kSSH});
  int batches = 0;
  r.probeRoutes = [&](const base::Context&,
                      const std::vector<IP>&) -> base::Result<std::map<IP, Match>> {
    ++batches;
    return std::map<IP, Match>{};
  };
  r.atRisk = [this](const base::Context& ctx, const std::vector<Session>& s) {
    return base::Result<std::vector<cut>>(sessionsAtRisk(ctx, *r.askerFor(ctx, s), s));
  };
  ask->routes[A("198.51.100.9")] = Match{P("0.0.0.0/0"), "eth0", "main"};
  ASSERT_FALSE(r.apply(base::Context(), true));
  EXPECT_EQ(batches, 0);
  EXPECT_THAT(ask->asked, ElementsAre(A("198.51.100.9")));
  EXPECT_THAT(r.laid, testing::Contains(route{kindEscape, "eth0", P("198.51.100.9/32"),
                                              A("192.168.1.1"), false}));
  const event::Event* kept = find("exit.sessions_excepted");
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->detail,
            "1 inbound connection would have lost its replies and is kept out of the capture: "
            "198.51.100.9:50000 -> 192.168.1.2:22 (follows 0.0.0.0/0 in main)");
  EXPECT_THAT(find("exit.routing_timed")->detail, HasSubstr("assess 0s"));
  EXPECT_THAT(find("exit.routing_timed")->detail, HasSubstr("cuts 10ms"));
}

TEST_F(ExitRoutesTest, SeveralConnectionsAreAskedInOneBatchFirst) {
  const Session third{AP("192.168.1.2:22"), AP("198.51.100.10:50002")};
  probeWith({kSSH, kWeb, third});
  std::vector<IP> batch;
  r.probeRoutes = [&](const base::Context&,
                      const std::vector<IP>& addrs) -> base::Result<std::map<IP, Match>> {
    batch = addrs;
    // The batch lacks the third: a single question completes it.
    return std::map<IP, Match>{{A("198.51.100.9"), Match{P("0.0.0.0/0"), "eth0", "main"}},
                               {A("192.168.1.77"), Match{P("192.168.1.0/24"), "eth0", "main"}}};
  };
  ask->routes[A("198.51.100.10")] = Match{P("0.0.0.0/1"), "wg0", "main"};
  r.atRisk = [this](const base::Context& ctx, const std::vector<Session>& s) {
    return base::Result<std::vector<cut>>(sessionsAtRisk(ctx, *r.askerFor(ctx, s), s));
  };
  ASSERT_FALSE(r.apply(base::Context(), true));
  EXPECT_THAT(batch, ElementsAre(A("198.51.100.9"), A("192.168.1.77"), A("198.51.100.10")));
  EXPECT_THAT(ask->asked, ElementsAre(A("198.51.100.10")));
  EXPECT_EQ(find("exit.sessions_excepted")->detail,
            "2 inbound connections would have lost their replies and are kept out of the capture: "
            "198.51.100.9:50000 -> 192.168.1.2:22 (follows 0.0.0.0/0 in main); "
            "198.51.100.10:50002 -> 192.168.1.2:22 (follows 0.0.0.0/1 in main)");
  EXPECT_THAT(find("exit.routing_timed")->detail, HasSubstr("assess 3× 0s"));
}

TEST_F(ExitRoutesTest, ConnectionsThatCannotBeListedOrJudgedCutNothing) {
  // Without a probe the list comes from `inbound`.
  r.inbound = [](const base::Context&) -> base::Result<std::vector<Session>> {
    return base::Fail(base::NewError("ss: not found"));
  };
  r.atRisk = [](const base::Context&, const std::vector<Session>&) {
    return base::Result<std::vector<cut>>(std::vector<cut>{});
  };
  ask->routes[A("192.0.2.1")] = Match{P("0.0.0.0/0"), "eth0", "main"};
  auto [cuts, judged] = r.assess(base::Context(), preAnswers{});
  EXPECT_TRUE(cuts.empty());
  EXPECT_EQ(judged, 0);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].kind, "exit.sessions_excepted");
  EXPECT_EQ(events[0].detail,
            "this machine's connections could not be listed, so none could be kept out of the "
            "capture: ss: not found");
  // A judgement that fails: the count is still the connections'.
  events.clear();
  r.atRisk = [](const base::Context&,
                const std::vector<Session>&) -> base::Result<std::vector<cut>> {
    return base::Fail(base::NewError("judge failed"));
  };
  auto [none, counted] = r.assess(base::Context(), preAnswers{{}, {kSSH, kWeb}, kWifi, true});
  EXPECT_TRUE(none.empty());
  EXPECT_EQ(counted, 2);
  EXPECT_EQ(events.at(0).err.Message(), "judge failed");
  // A probe that answered with no connections: `inbound` is not asked, nothing is reported.
  events.clear();
  r.atRisk = [](const base::Context&, const std::vector<Session>&) {
    return base::Result<std::vector<cut>>(std::vector<cut>{});
  };
  auto [empty, zero] = r.assess(base::Context(), preAnswers{{}, {}, kWifi, true});
  EXPECT_EQ(zero, 0);
  EXPECT_TRUE(events.empty());
}

TEST(ExitRisk, Reasons) {
  struct Case {
    std::string name;
    base::Result<Match> route;
    base::Result<std::vector<Match>> main;
    std::string why;
  };
  const auto boom = base::Fail(base::NewError("boom"));
  const std::vector<Case> cases = {
      {"the default route in main", Match{P("0.0.0.0/0"), "eth0", ""}, std::vector<Match>{},
       "follows 0.0.0.0/0 in main"},
      {"another tunnel's half in main", Match{P("128.0.0.0/1"), "wg0", "main"},
       std::vector<Match>{}, "follows 128.0.0.0/1 in main"},
      {"a local /24", Match{P("192.168.1.0/24"), "eth0", "main"}, std::vector<Match>{}, ""},
      {"a /2 wins over the capture", Match{P("192.0.0.0/2"), "eth0", "main"}, std::vector<Match>{},
       ""},
      {"another table, main empty", Match{P("0.0.0.0/0"), "wg0", "100"}, std::vector<Match>{},
       "table 100 only because main has nothing for it"},
      {"another table, main unreadable", Match{P("0.0.0.0/0"), "wg0", "100"}, boom,
       "table 100, main unreadable: boom"},
      {"another table, main has a route", Match{P("0.0.0.0/0"), "wg0", "100"},
       std::vector<Match>{Match{P("0.0.0.0/0"), "eth0", "main"}}, ""},
      {"unresolved", boom, std::vector<Match>{}, "unresolved: boom"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fakeAsker ask;
    ask.routes.emplace(A("198.51.100.9"), c.route);
    ask.main.emplace(A("198.51.100.9"), c.main);
    EXPECT_EQ(riskOf(base::Context(), ask, kSSH), c.why);
  }
}

TEST(ExitCuts, Describe) {
  std::vector<cut> cuts;
  for (int i = 1; i <= 5; ++i) {
    cuts.push_back(cut{Session{AP("10.0.0.2:22"), AP(base::Sprintf("198.51.100.%d:5000%d", i, i))},
                       "follows 0.0.0.0/0 in main"});
  }
  EXPECT_EQ(describeCuts({cuts[0]}),
            "1 inbound connection would have lost its replies and is kept out of the capture: "
            "198.51.100.1:50001 -> 10.0.0.2:22 (follows 0.0.0.0/0 in main)");
  const std::string three =
      "3 inbound connections would have lost their replies and are kept out of the capture: "
      "198.51.100.1:50001 -> 10.0.0.2:22 (follows 0.0.0.0/0 in main); "
      "198.51.100.2:50002 -> 10.0.0.2:22 (follows 0.0.0.0/0 in main); "
      "198.51.100.3:50003 -> 10.0.0.2:22 (follows 0.0.0.0/0 in main)";
  EXPECT_EQ(describeCuts({cuts[0], cuts[1], cuts[2]}), three);
  std::string five = three;
  five.replace(0, 1, "5");
  EXPECT_EQ(describeCuts(cuts), five + "; and 2 more");
}

// ---- Who holds the way out
// -----------------------------------------------------------------------

TEST(ExitHolder, HeldByAnother) {
  struct Case {
    Match m;
    std::string held;
  };
  const std::vector<Case> cases = {
      {Match{P("0.0.0.0/0"), "wlan0", "main"}, ""},
      {Match{P("0.0.0.0/1"), "wg0", "main"},
       "0.0.0.0/1 leads to wg0, and this daemon did not lay it"},
      {Match{P("0.0.0.0/1"), "vt0", ""}, ""},
      {Match{P("0.0.0.0/0"), "wg0", "100"},
       "a routing rule answers for 0.0.0.0/0 out of table 100"},
      {Match{P("0.0.0.0/1"), "", "main"}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.m.prefix.String() + " " + c.m.dev + " " + c.m.table);
    EXPECT_EQ(heldByAnother(c.m, "vt0"), c.held);
  }
}

// ---- Withdraw
// ------------------------------------------------------------------------------------

TEST_F(ExitRoutesTest, WithdrawWithNothingLaidClearsTheOwedNames) {
  r.namesOwed = true;
  {
    std::lock_guard lk(r.mu);
    EXPECT_FALSE(r.withdraw(base::Context()));
  }
  EXPECT_FALSE(r.namesOwed);
  EXPECT_TRUE(events.empty());
  EXPECT_TRUE(table->calls.empty());
}

TEST_F(ExitRoutesTest, WithdrawAfterTheTunWentAway) {
  layOK();
  for (const char* call :
       {"remove vt0 0.0.0.0/1", "remove vt0 128.0.0.0/1", "open vt0 ::/1", "open vt0 8000::/1"}) {
    table->failOnce(call);
  }
  table->gone = {"vt0"};
  EXPECT_FALSE(r.close(base::Context()));
  // The interface is asked after once; the routes that went with it are not failures.
  EXPECT_EQ(std::count(table->calls.begin(), table->calls.end(), "gone? vt0"), 1);
  EXPECT_THAT(kinds(), ElementsAre("exit.released", "exit.routing_timed"));
  EXPECT_TRUE(r.laid.empty());
}

TEST_F(ExitRoutesTest, ACaptureRouteThatStaysIsStuck) {
  layOK();
  table->failOnce("remove vt0 128.0.0.0/1", 2);
  base::Error err = r.close(base::Context());
  EXPECT_EQ(err.Message(), "remove vt0 128.0.0.0/1 failed\nremove vt0 128.0.0.0/1 failed");
  EXPECT_THAT(table->calls,
              ElementsAre("names vt0 off", "remove vt0 0.0.0.0/1", "remove vt0 128.0.0.0/1",
                          "gone? vt0", "still? vt0 128.0.0.0/1", "remove vt0 128.0.0.0/1",
                          "open vt0 ::/1", "open vt0 8000::/1", "remove eth0 203.0.113.10/32",
                          "remove eth0 203.0.113.11/32"));
  EXPECT_THAT(kinds(), ElementsAre("exit.capture_stuck", "exit.routing_timed"));
  EXPECT_EQ(events[0].err.Message(), err.Message());
  EXPECT_EQ(events[1].detail, "off: 100ms (names 10ms · take 6× 90ms, slowest capture 10ms)");
  EXPECT_TRUE(r.laid.empty());
  EXPECT_FALSE(r.fast.load()->capturing);
}

TEST_F(ExitRoutesTest, WithdrawChecksBeforeAFailureCounts) {
  struct Case {
    std::string name;
    std::function<void(exitRig&)> setup;
    std::string err;                 // empty: released
    std::vector<std::string> after;  // the calls after the failed take
  };
  const std::vector<Case> cases = {
      {"a closed half failing twice",
       [](exitRig& t) { t.table->failOnce("open vt0 8000::/1", 2); },
       "open vt0 8000::/1 failed\nopen vt0 8000::/1 failed",
       {"gone? vt0", "still? vt0 8000::/1", "open vt0 8000::/1", "remove eth0 203.0.113.10/32"}},
      {"a capture route no longer in main",
       [](exitRig& t) {
         t.table->failOnce("remove vt0 0.0.0.0/1");
         t.table->still = false;
       },
       "",
       {"gone? vt0", "still? vt0 0.0.0.0/1", "remove vt0 128.0.0.0/1"}},
      {"a capture route whose check fails, out on the second try",
       [](exitRig& t) {
         t.table->failOnce("remove vt0 0.0.0.0/1");
         t.table->still = base::Fail(base::NewError("ip: cannot read"));
       },
       "",
       {"gone? vt0", "still? vt0 0.0.0.0/1", "remove vt0 0.0.0.0/1", "remove vt0 128.0.0.0/1"}},
      {"a capture route whose check fails, failing again",
       [](exitRig& t) {
         t.table->failOnce("remove vt0 0.0.0.0/1", 2);
         t.table->still = base::Fail(base::NewError("ip: cannot read"));
       },
       "remove vt0 0.0.0.0/1 failed\nip: cannot read\nremove vt0 0.0.0.0/1 failed",
       {"gone? vt0", "still? vt0 0.0.0.0/1", "remove vt0 0.0.0.0/1", "remove vt0 128.0.0.0/1"}},
      {"an escape, never tried again",
       [](exitRig& t) { t.table->failOnce("remove eth0 203.0.113.10/32"); },
       "remove eth0 203.0.113.10/32 failed",
       {"remove eth0 203.0.113.11/32"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    exitRig t;
    t.layOK();
    c.setup(t);
    base::Error err = t.r.close(base::Context());
    EXPECT_EQ(err ? err.Message() : "", c.err);
    // The calls that follow the first failed take, up to the next route's.
    std::string failed;
    for (const auto& [call, left] : t.table->failing) failed = call;
    auto at = std::find(t.table->calls.begin(), t.table->calls.end(), failed);
    ASSERT_NE(at, t.table->calls.end());
    std::vector<std::string> after(at + 1, std::min(at + 1 + c.after.size(), t.table->calls.end()));
    EXPECT_EQ(after, c.after);
    EXPECT_TRUE(t.r.laid.empty());
    const bool stuck = t.find("exit.capture_stuck") != nullptr;
    EXPECT_EQ(stuck, c.name == "a capture route whose check fails, failing again");
    EXPECT_EQ(t.find("exit.released") != nullptr, c.err.empty());
    ASSERT_TRUE(t.find("exit.routing_timed"));
  }
}

// ---- Names outside the tunnel
// --------------------------------------------------------------------

TEST(ExitNames, HostOf) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"https://ctl.example:8443/v1", "ctl.example"},
      {" https://ctl.example ", "ctl.example"},
      {"https://[2001:db8::5]:443", "2001:db8::5"},
      {"stun:stun.example:3478", "stun.example"},
      {"stun:stun.example", "stun.example"},
      {"stun:[2001:db8::6]:3478", "2001:db8::6"},
      {"stun:", ""},
      {"ctl.example", ""},
      {"", ""},
  };
  for (const auto& [endpoint, host] : cases) EXPECT_EQ(hostOf(endpoint), host) << endpoint;
}

TEST(ExitNames, EscapedHostsAreSortedAndOnce) {
  EXPECT_THAT(escapedHosts({"https://one.example/v1", "stun:one.example:3478", "stun:"}),
              ElementsAre(std::string(kTailscaleControl), "one.example"));
  EXPECT_THAT(overlayControlHosts(), ElementsAre(std::string(kTailscaleControl)));
}

TEST(ExitNames, AnAddressLiteralIsItsOwnAnswer) {
  lookupFunc lookup = resolveOutside("vt-none");
  base::Result<std::vector<IP>> got = lookup(base::Context(), "203.0.113.10");
  ASSERT_TRUE(got);
  EXPECT_THAT(*got, ElementsAre(A("203.0.113.10")));
}

}  // namespace
}  // namespace vantrel::app
