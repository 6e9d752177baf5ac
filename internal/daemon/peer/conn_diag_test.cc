// The connection's records through real connections: attempts that are superseded, closed or
// connected, the death and tunnel records at the end, and the probe's active record.
#include <gtest/gtest.h>

#include <set>

#include "base/eventually_test.h"
#include "base/json.h"
#include "base/task.h"
#include "internal/daemon/diag/probe.h"
#include "internal/daemon/peer/conn.h"
#include "internal/daemon/peer/peer_testutil.h"
#include "internal/daemon/peer/records.h"
#include "internal/daemon/peer/records_test.h"

namespace vantrel::peer {

struct diagTestAccess {
  static void begin(Conn& c) { c.diagBegin(); }
  static std::string why(Conn& c, std::string_view role) { return c.diagWhy(role); }
  static void setRepairWhy(Conn& c, std::string w) {
    std::lock_guard lock(c.restartMu_);
    c.repairWhy_ = std::move(w);
  }
  // What markClosed runs when the far side ended the connection.
  static void finish(Conn& c) { c.diagFinish(); }
  static void setTun(Conn& c, std::string t) {
    std::lock_guard lock(c.diagMu_);
    c.diagTun_ = std::move(t);
  }
  // The pair the records last took, as a pair change not yet recorded leaves it.
  static void setLastPair(Conn& c, std::string p) {
    std::lock_guard lock(c.diagMu_);
    c.diagLastPair_ = std::move(p);
  }
  static void switchNow(Conn& c) { c.diagSwitch(); }
  // Whether every record queued so far has been written.
  static bool written(Conn& c) {
    std::lock_guard lock(c.diagWriteMu_);
    return c.diagQueue_.empty() && !c.diagDraining_;
  }
};

namespace {

using namespace std::chrono_literals;
using base::testwait::Eventually;

base::json::Json parse(const std::string& s) {
  auto j = base::json::Parse(s);
  EXPECT_TRUE(j) << s;
  return j ? *j : base::json::Json();
}

std::shared_ptr<Conn> newConn(testutil::Events* ev, testutil::Sent* sent, testutil::RecordFile& f,
                              std::string peer = "peer-b") {
  auto cfg = testutil::config(ev, sent, nullptr, std::move(peer));
  cfg.Diag = f.rec;
  cfg.PeerName = [] { return std::string("laptop"); };
  auto c = Conn::New(cfg);
  EXPECT_TRUE(c) << c.error().Message();
  return c ? *c : nullptr;
}

TEST(ConnDiag, WhyAnAttemptRan) {
  testutil::RecordFile f;
  auto c = newConn(nullptr, nullptr, f);
  ASSERT_TRUE(c);
  EXPECT_EQ(diagTestAccess::why(*c, "answer"), "offer received");
  EXPECT_EQ(diagTestAccess::why(*c, "offer"), "dial");
  diagTestAccess::setRepairWhy(*c, "this machine moved");
  EXPECT_EQ(diagTestAccess::why(*c, "offer"), "dial");  // no tunnel yet: still the dial
  diagTestAccess::setTun(*c, "oa:ab");
  EXPECT_EQ(diagTestAccess::why(*c, "offer"), "restart: this machine moved");
  EXPECT_EQ(diagTestAccess::why(*c, "answer"), "offer received");
  diagTestAccess::setRepairWhy(*c, "");
  EXPECT_EQ(diagTestAccess::why(*c, "offer"), "restart");
  testutil::closeAndWait(*c);
}

// An attempt without a local description leaves no record; one with an offer is superseded by
// the next attempt, and the attempt running at Close ends "closed". A connection that never
// connected writes no death or tunnel record. With recording off nothing is written at all.
TEST(ConnDiag, SupersededAndClosedAttempts) {
  for (bool on : {true, false}) {
    SCOPED_TRACE(on ? "recording" : "not recording");
    testutil::RecordFile f(on);
    testutil::Sent sent;
    auto c = newConn(nullptr, &sent, f);
    ASSERT_TRUE(c);
    diagTestAccess::begin(*c);  // the first attempt had no description: dropped
    ASSERT_TRUE(c->Offer("vantrel"));
    diagTestAccess::begin(*c);
    if (on) {
      ASSERT_TRUE(Eventually([&] { return f.lines().size() == 1; }));
    }
    testutil::closeAndWait(*c);
    if (!on) {
      EXPECT_TRUE(f.lines().empty());
      continue;
    }
    ASSERT_TRUE(Eventually([&] { return f.lines().size() == 2; }));
    auto lines = f.lines();
    for (size_t i = 0; i < lines.size(); ++i) {
      auto j = parse(lines[i]);
      EXPECT_EQ(j["kind"], "ice");
      EXPECT_EQ(j["peer"], "peer-b");
      EXPECT_EQ(j["peer_name"], "laptop");
      EXPECT_FALSE(j.contains("att"));  // no remote description
      EXPECT_FALSE(j.contains("tun"));
      EXPECT_EQ(j["role"], "offer");
      EXPECT_EQ(j["why"], "dial");
      EXPECT_FALSE(j["result"]["ok"].get<bool>());
      EXPECT_FALSE(j["result"].contains("pair"));
      const std::string end = j["result"]["end"];
      EXPECT_TRUE(end == "superseded" || end == "closed") << end;
    }
    std::set<std::string> ends;
    for (const auto& l : lines) ends.insert(parse(l)["result"]["end"].get<std::string>());
    EXPECT_EQ(ends, (std::set<std::string>{"superseded", "closed"}));
  }
}

TEST(ConnDiag, ActiveCapRecord) {
  testutil::RecordFile f;
  auto c = newConn(nullptr, nullptr, f);
  ASSERT_TRUE(c);
  const auto [t3, fast] = c->DiagRetransmits();
  EXPECT_EQ(t3, 0u);
  EXPECT_EQ(fast, 0u);
  diag::ProbeResult r;
  r.dir = "up";
  r.rate = 123456;
  r.ms = 3000;
  r.bytes = 370368;
  r.slot_ms = 250;
  r.shape = {30864, 30864};
  c->DiagActive(r, t3, fast);
  auto lines = f.linesOf("cap");  // written before DiagActive returns
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(
      lines[0],
      R"j({"v":1,"t":1700000000000,"by":"self","peer":"peer-b","peer_name":"laptop",)j"
      R"j("kind":"cap","dir":"up","active":true,"rate":123456,"ms":3000,"cwnd":0,)j"
      R"j("held_max":0,"t3":0,"fast":0,"bytes":370368,"slot_ms":250,"shape":[30864,30864]})j");
  testutil::closeAndWait(*c);
}

using testutil::Pump;

// Two connections on this host: both "ice" records name the same attempt, connected on the
// lan; closing one side writes its death and then its tunnel record "closed_here".
TEST(ConnDiag, PairConnectsAndCloses) {
  if (!testutil::hostHasOtherIPv4()) GTEST_SKIP() << "this host has no non-loopback IPv4 address";
  testutil::RecordFile fa, fb;
  Pump ab, ba;
  auto cfgA = testutil::config(nullptr, nullptr, nullptr, "dev-b");
  auto cfgB = testutil::config(nullptr, nullptr, nullptr, "dev-a");
  cfgA.Send = ab.send();
  cfgB.Send = ba.send();
  cfgA.Diag = fa.rec;
  cfgB.Diag = fb.rec;
  auto a = Conn::New(cfgA);
  auto b = Conn::New(cfgB);
  ASSERT_TRUE(a && b);
  // Both end whatever the test's outcome, so that no connection outlives it.
  struct closer {
    std::shared_ptr<Conn> a, b;
    ~closer() {
      testutil::closeAndWait(*a);
      testutil::closeAndWait(*b);
    }
  } closeBoth{*a, *b};
  ab.to(*b);
  ba.to(*a);
  auto opened = (*a)->Offer("vantrel");
  ASSERT_TRUE(opened);
  ASSERT_TRUE(Eventually([&] { return (*a)->EverConnected() && (*b)->EverConnected(); }));
  ASSERT_TRUE(Eventually([&] { return fa.linesOf("ice").size() == 1; }));
  ASSERT_TRUE(Eventually([&] { return fb.linesOf("ice").size() == 1; }));
  auto ia = parse(fa.linesOf("ice")[0]);
  auto ib = parse(fb.linesOf("ice")[0]);
  EXPECT_EQ(ia["role"], "offer");
  EXPECT_EQ(ia["why"], "dial");
  EXPECT_EQ(ib["role"], "answer");
  EXPECT_EQ(ib["why"], "offer received");
  for (auto* j : {&ia, &ib}) {
    EXPECT_TRUE((*j)["result"]["ok"].get<bool>());
    EXPECT_EQ((*j)["result"]["path"], "lan");
    EXPECT_TRUE((*j)["result"].contains("pair"));
    EXPECT_EQ((*j)["tun"], (*j)["att"]);
    const auto& pairs = (*j)["pairs"];
    const auto sel = pairs[(*j)["result"]["pair"].get<size_t>()];
    EXPECT_EQ(sel["state"], "succeeded");
  }
  EXPECT_EQ(ia["att"], ib["att"]);
  const std::string att = ia["att"];
  EXPECT_EQ(att.find(':'), att.rfind(':'));

  // The far side's end, as b's own close would find it: "closed_by_peer", and only once.
  diagTestAccess::finish(**b);
  ASSERT_TRUE(Eventually([&] { return fb.linesOf("tunnel").size() == 1; }));
  EXPECT_EQ(parse(fb.linesOf("death")[0])["cause"], "closed_by_peer");
  EXPECT_EQ(parse(fb.linesOf("tunnel")[0])["end"], "closed_by_peer");
  EXPECT_EQ(parse(fb.linesOf("tunnel")[0])["tun"], att);
  // Once its end is recorded, a connection records no more switches.
  const std::string gone = "host(192.0.2.9:1)|host(192.0.2.9:2)";
  diagTestAccess::setLastPair(**b, gone);
  diagTestAccess::switchNow(**b);
  ASSERT_TRUE(Eventually([&] { return diagTestAccess::written(**b); }));
  EXPECT_TRUE(fb.linesOf("switch").empty());
  EXPECT_EQ(fb.lines().back(), fb.linesOf("tunnel")[0]);

  // A pair change whose switch record is still to come when a closes: recorded before the end.
  diagTestAccess::setLastPair(**a, gone);
  testutil::closeAndWait(**a);
  ASSERT_TRUE(Eventually([&] { return fa.linesOf("tunnel").size() == 1; }));
  // Switch, death and tunnel, last; a switch before them only to a pair the attempt did not
  // choose.
  auto lines = fa.lines();
  ASSERT_GE(lines.size(), 4u);
  for (size_t i = 1; i + 2 < lines.size(); ++i) {
    auto sw = parse(lines[i]);
    EXPECT_EQ(sw["kind"], "switch") << lines[i];
    EXPECT_TRUE(sw.contains("from")) << lines[i];
  }
  auto last = parse(lines[lines.size() - 3]);
  EXPECT_EQ(last["kind"], "switch");
  EXPECT_EQ(last["from"], gone);
  auto death = parse(lines[lines.size() - 2]);
  EXPECT_EQ(death["pair"], last["to"]);
  auto tunnel = parse(lines.back());
  EXPECT_EQ(death["kind"], "death");
  EXPECT_EQ(death["cause"], "closed_here");
  EXPECT_EQ(death["att"], att);
  EXPECT_EQ(death["tun"], att);
  EXPECT_EQ(tunnel["kind"], "tunnel");
  EXPECT_EQ(tunnel["end"], "closed_here");
  EXPECT_EQ(tunnel["tun"], att);
  EXPECT_FALSE(tunnel.contains("att"));
  EXPECT_EQ(tunnel["atts"], base::json::Json::array({att}));
  EXPECT_EQ(tunnel["paths"], base::json::Json::array({"lan"}));
  testutil::closeAndWait(**b);
  EXPECT_EQ(fb.linesOf("tunnel").size(), 1u);
}

}  // namespace
}  // namespace vantrel::peer
