#include <gtest/gtest.h>

#include <thread>

#include "base/eventually_test.h"
#include "internal/daemon/peer/conn.h"
#include "internal/daemon/peer/peer_testutil.h"
#include "internal/verify/verify.h"

namespace vantrel::peer {
namespace {

using base::testwait::Eventually;
using testutil::Events;
using testutil::Sent;

TEST(PathVerdict, Table) {
  // own: this side's reflexive addresses. Two devices behind one router: ICE tends to nominate
  // the host candidate against the peer seen at the router's address (the turned-around checks
  // make it peer-reflexive); only this side's own reflexive address tells that from a hole punch.
  const std::vector<std::string> none, own = {"203.0.113.21"};
  const struct {
    candidate local, remote;
    const std::vector<std::string>& own;
    std::string want;
  } cases[] = {
      {{"host", "192.168.1.2", 1}, {"host", "192.168.1.3", 2}, none, "ice.path.lan"},
      {{"srflx", "203.0.113.7", 1}, {"srflx", "203.0.113.7", 2}, none, "ice.path.hairpin"},
      {{"srflx", "203.0.113.7", 1}, {"srflx", "198.51.100.4", 2}, none, "ice.path.hole_punch"},
      {{"srflx", "203.0.113.7", 1}, {"prflx", "192.168.1.20", 2}, none, "ice.path.lan"},
      {{"host", "192.168.1.2", 1}, {"prflx", "fe80::1", 2}, none, "ice.path.lan"},
      {{"relay", "198.51.100.1", 1}, {"host", "192.168.1.3", 2}, none, "ice.path.relay"},
      {{"srflx", "203.0.113.7", 1}, {"relay", "198.51.100.1", 2}, none, "ice.path.relay"},
      // Ends the report did not describe: "?" is no private address.
      {{}, {}, none, "ice.path.hole_punch"},
      {{"host", "192.168.1.2", 1}, {"prflx", "203.0.113.21", 2}, none, "ice.path.hole_punch"},
      {{"host", "192.168.1.2", 1}, {"prflx", "203.0.113.21", 2}, own, "ice.path.hairpin"},
      {{"host", "192.168.1.2", 1}, {"srflx", "203.0.113.21", 2}, own, "ice.path.hairpin"},
      {{"host", "192.168.1.2", 1}, {"srflx", "203.0.113.22", 2}, own, "ice.path.hole_punch"},
      {{"host", "192.168.1.2", 1}, {"host", "192.168.1.3", 2}, own, "ice.path.lan"},
      {{"relay", "198.51.100.1", 1}, {"srflx", "203.0.113.21", 2}, own, "ice.path.relay"},
      {{"host", "192.168.1.2", 1}, {}, own, "ice.path.hole_punch"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(pathVerdict(c.local, c.remote, c.own), c.want)
        << c.local.String() << " " << c.remote.String() << " own " << c.own.size();
  }
}

TEST(PathVerdict, CandidateInfoAndChecklist) {
  webrtc::StatsReport report;
  auto cand = [&](std::string id, webrtc::ICECandidateType t, std::string ip, int port) {
    auto c = std::make_shared<webrtc::ICECandidateStats>();
    c->CandidateType = static_cast<int>(t);
    c->IP = std::move(ip);
    c->Port = port;
    report[id] = c;
  };
  auto pair = [&](std::string id, std::string l, std::string r, uint64_t sent, double req,
                  double resp) {
    auto p = std::make_shared<webrtc::ICECandidatePairStats>();
    p->LocalCandidateID = std::move(l);
    p->RemoteCandidateID = std::move(r);
    p->RequestsSent = sent;
    p->FirstRequestTimestamp = req;
    p->FirstResponseTimestamp = resp;
    report[id] = p;
  };
  EXPECT_EQ(checklistReport(report), "");
  cand("h1", webrtc::ICECandidateType::kHost, "192.168.1.2", 5000);
  cand("s1", webrtc::ICECandidateType::kSrflx, "203.0.113.7", 6000);
  cand("r1", webrtc::ICECandidateType::kHost, "192.168.1.3", 5001);
  pair("p1", "h1", "r1", 2, 1000.0, 1012.7);  // 12 ms
  pair("p2", "h1", "r1", 1, 1000.0, 1004.2);  // 4 ms: the fastest
  pair("p3", "h1", "r1", 3, 1000.0, 0);       // no answer
  pair("p4", "s1", "r1", 0, 0, 0);            // never checked
  pair("p5", "s1", "gone", 1, 5.0, 0);
  EXPECT_EQ(checklistReport(report),
            "host→host 3 · 2 answered, first in 4ms · 1 no answer | srflx→host 1 · 1 never "
            "checked | srflx→unknown 1 · 1 no answer");
  EXPECT_EQ(candidateInfo(report, "s1").String(), "srflx(203.0.113.7:6000)");
  EXPECT_EQ(candidateInfo(report, "gone").String(), "unknown(?:0)");
  EXPECT_EQ(candidateInfo(report, "p1").String(), "unknown(?:0)");  // not a candidate
}

struct Watcher : RouteWatcher {
  std::atomic<int> lost{0};
  void RouteLost() override { ++lost; }
};

TEST(ICEState, FailureKindsAndRouteLoss) {
  using S = webrtc::ICEConnectionState;
  const struct {
    std::string title;
    bool relay, dropPrivate;
    std::string want;
  } cases[] = {
      {"neither", false, false, "ice.punch_failed"},
      {"with a relay", true, false, "ice.punch_and_relay_failed"},
      {"same-router check", true, true, "ice.hairpin_unsupported"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title);
    Events ev;
    auto cfg = testutil::config(&ev, nullptr);
    if (c.relay)
      cfg.RelayServer = webrtc::ICEServer{.URLs = {"turn:192.0.2.1:3478"},
                                          .Username = "u",
                                          .Credential = webrtc::ICECredential(std::string("p"))};
    cfg.DropPrivateRemoteCandidates = c.dropPrivate;
    auto conn = Conn::New(cfg);
    ASSERT_TRUE(conn);
    (*conn)->onICEState(S::kChecking);
    (*conn)->onICEState(S::kFailed);
    EXPECT_EQ(ev.count(c.want), 1u);
    EXPECT_EQ(ev.details("ice.state"), (std::vector<std::string>{"checking", "failed"}));
    EXPECT_TRUE((*conn)->Closed().Raised());
    testutil::closeAndWait(**conn);
  }

  Events ev;
  auto cfg = testutil::config(&ev, nullptr);
  std::atomic<int> dead{0}, alive{0};
  cfg.OnRouteDead = [&](const std::string& id) {
    EXPECT_EQ(id, "peer-b");
    ++dead;
  };
  cfg.OnRouteAlive = [&](const std::string&) { ++alive; };
  auto made = Conn::New(cfg);
  ASSERT_TRUE(made);
  auto conn = *made;
  auto w = std::make_shared<Watcher>();
  conn->WatchRoute(w);
  conn->onICEState(S::kConnected);
  conn->onICEState(S::kCompleted);  // state, nothing more
  EXPECT_EQ(alive.load(), 0);
  conn->onICEState(S::kFailed);
  EXPECT_EQ(ev.count("ice.path_lost"), 1u);
  EXPECT_EQ(w->lost.load(), 1);
  EXPECT_EQ(dead.load(), 1);
  EXPECT_FALSE(conn->Closed().Raised());
  conn->onICEState(S::kChecking);
  conn->onICEState(S::kConnected);
  EXPECT_EQ(alive.load(), 1);
  conn->onICEState(S::kConnected);
  EXPECT_EQ(alive.load(), 1);  // only once per loss
  EXPECT_EQ(ev.details("ice.state"),
            (std::vector<std::string>{"connected", "completed", "failed", "checking", "connected",
                                      "connected"}));
  conn->onICEState(S::kClosed);
  EXPECT_TRUE(conn->Closed().Raised());
  testutil::closeAndWait(*conn);
}

// Two connections talking through envelopes handed over on tasks of their own, as the tunnel
// control does.
struct Side {
  Events ev;
  std::shared_ptr<Conn> conn;
  std::shared_ptr<base::Chan<protocol::Envelope>> inbox = base::MakeChan<protocol::Envelope>(4096);
  std::thread pump;
  std::mutex mu;
  std::vector<std::string> errors;
  std::vector<std::string> kindsSent;

  void start() {
    pump = std::thread([this] {
      while (auto e = inbox->Recv()) {
        if (base::Error err = conn->Handle(*e)) {
          std::lock_guard lock(mu);
          errors.push_back(e->kind + ": " + err.Message());
        }
      }
    });
  }
  void stop() {
    inbox->Close();
    if (pump.joinable()) pump.join();
  }
};

TEST(ConnPair, OfferAndHandleReachALanPath) {
  if (!testutil::hostHasOtherIPv4()) GTEST_SKIP() << "this host has no non-loopback IPv4 address";
  Side a, b;
  auto wire = [](Side& from, Side& to, std::string peer) {
    auto cfg = testutil::config(&from.ev, nullptr, nullptr, std::move(peer));
    cfg.Send = [&from, &to](const protocol::Envelope& e) {
      {
        std::lock_guard lock(from.mu);
        from.kindsSent.push_back(e.kind);
      }
      to.inbox->TrySend(e);
      return base::Error();
    };
    return cfg;
  };
  auto cfgA = wire(a, b, "dev-b");
  auto cfgB = wire(b, a, "dev-a");
  cfgB.ExpectedFingerprint = verify::format(std::vector<uint8_t>(32, 0xAB));  // someone else
  auto ma = Conn::New(cfgA);
  auto mb = Conn::New(cfgB);
  ASSERT_TRUE(ma && mb);
  a.conn = *ma;
  b.conn = *mb;
  a.start();
  b.start();

  auto opened = a.conn->Offer("vantrel");
  ASSERT_TRUE(opened) << opened.error().Message();
  std::optional<std::shared_ptr<webrtc::DataChannel>> dcA;
  ASSERT_EQ(base::Select({base::OnRecv(*opened, dcA), base::OnTimeout(base::testwait::kPatience)}),
            0);
  ASSERT_TRUE(dcA && *dcA);
  EXPECT_EQ((*dcA)->Label(), "vantrel");
  std::optional<std::shared_ptr<webrtc::DataChannel>> dcB;
  ASSERT_EQ(base::Select(
                {base::OnRecv(b.conn->Answer(), dcB), base::OnTimeout(base::testwait::kPatience)}),
            0);
  ASSERT_TRUE(dcB && *dcB);
  EXPECT_EQ(b.conn->DataChannel(), *dcB);

  // A expects the identity both present; B expects another fingerprint.
  EXPECT_FALSE(a.conn->VerifyPeer());
  base::Error mismatch = b.conn->VerifyPeer();
  EXPECT_TRUE(base::Is(mismatch, verify::ErrMismatch)) << mismatch.Message();

  // The description went out first on both sides.
  {
    std::lock_guard lock(a.mu);
    ASSERT_FALSE(a.kindsSent.empty());
    EXPECT_EQ(a.kindsSent.front(), "offer");
  }
  {
    std::lock_guard lock(b.mu);
    ASSERT_FALSE(b.kindsSent.empty());
    EXPECT_EQ(b.kindsSent.front(), "answer");
  }

  for (Side* s : {&a, &b}) {
    ASSERT_TRUE(Eventually([&] { return s->ev.count("ice.path.lan") >= 1; }));
    // ICE may switch to another host pair later: each report comes with its own verdict.
    auto path = s->ev.details("ice.path");
    ASSERT_GE(path.size(), 1u);
    EXPECT_TRUE(Eventually(
        [&] { return s->ev.count("ice.path.lan") == s->ev.details("ice.path").size(); }));
    EXPECT_TRUE(path[0].starts_with("local=host(")) << path[0];
    EXPECT_NE(path[0].find(" remote=host("), std::string::npos) << path[0];
    auto verdict = s->ev.of("ice.path.lan");
    EXPECT_FALSE(verdict[0].local_addr.empty());
    EXPECT_FALSE(verdict[0].remote_addr.empty());
    EXPECT_EQ(s->ev.count("ice.checklist") >= 1, true);
    EXPECT_TRUE(Eventually([&] { return s->ev.count("ice.gathered") == 1; }));
    EXPECT_FALSE(s->conn->OnRelay());
  }
  EXPECT_EQ(a.ev.details("ice.gathered")[0].find("(no ICE server configured)") != std::string::npos,
            true);
  EXPECT_TRUE(a.ev.details("ice.answer_arrived").size() == 1);

  // Forward channels the dialler opens wait on the answering side until the handler is set,
  // then come in arrival order.
  auto f1 = a.conn->PeerConnection()->CreateDataChannel("tcp1:127.0.0.1:22");
  ASSERT_TRUE(f1);
  ASSERT_TRUE(Eventually([&] { return b.ev.details("stream.step").size() >= 2; }));
  auto f2 = a.conn->PeerConnection()->CreateDataChannel("udp1:");
  ASSERT_TRUE(f2);
  ASSERT_TRUE(Eventually([&] { return b.ev.details("stream.step").size() >= 3; }));
  std::mutex got;
  std::vector<std::string> labels;
  b.conn->OnForwardChannel([&](std::shared_ptr<webrtc::DataChannel> ch) {
    std::lock_guard lock(got);
    labels.push_back(ch->Label());
  });
  {
    std::lock_guard lock(got);
    EXPECT_EQ(labels, (std::vector<std::string>{"tcp1:127.0.0.1:22", "udp1:"}));
  }
  auto steps = b.ev.details("stream.step");
  ASSERT_EQ(steps.size(), 5u);
  EXPECT_TRUE(steps[0].starts_with("primary vantrel id=")) << steps[0];
  EXPECT_TRUE(steps[1].starts_with("held tcp1:127.0.0.1:22 id=")) << steps[1];
  EXPECT_TRUE(steps[3].starts_with("replayed tcp1:127.0.0.1:22 id=")) << steps[3];
  EXPECT_TRUE(steps[4].starts_with("replayed udp1: id=")) << steps[4];

  for (Side* s : {&a, &b}) {
    std::lock_guard lock(s->mu);
    EXPECT_TRUE(s->errors.empty()) << s->errors.front();
  }
  testutil::closeAndWait(*a.conn);
  testutil::closeAndWait(*b.conn);
  a.stop();
  b.stop();
  EXPECT_TRUE(a.conn->TornDown().WaitFor(base::testwait::kPatience));
  EXPECT_TRUE(b.conn->TornDown().WaitFor(base::testwait::kPatience));
}

}  // namespace
}  // namespace vantrel::peer
