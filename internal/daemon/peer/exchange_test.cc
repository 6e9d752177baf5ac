#include <gtest/gtest.h>

#include "base/eventually_test.h"
#include "base/format.h"
#include "internal/daemon/peer/conn.h"
#include "internal/daemon/peer/peer_testutil.h"

namespace vantrel::peer {
namespace {

using base::testwait::Eventually;
using testutil::Events;
using testutil::Sent;

TEST(ExchangeTexts, UfragsAndSummary) {
  EXPECT_EQ(sdpUfrag("v=0\r\na=ice-pwd:x\r\na=ice-ufrag:abcd\r\na=ice-ufrag:zzzz\r\n"), "abcd");
  EXPECT_EQ(sdpUfrag("v=0\na=ice-ufrag:abcd"), "abcd");
  EXPECT_EQ(sdpUfrag("v=0\r\n"), "");
  const struct {
    remoteCandidate c;
    std::string want;
  } cases[] = {
      {{.line = "candidate:1 1 udp 1 192.0.2.1 9 typ host ufrag Ab12 network-cost 10"}, "Ab12"},
      {{.line = "candidate:1 1 udp 1 192.0.2.1 9 typ host ufrag Ab12"}, "Ab12"},
      {{.line = "candidate:1 1 udp 1 192.0.2.1 9 typ host"}, ""},
      {{.line = "candidate:1 1 udp 1 192.0.2.1 9 typ host ufrag Ab12", .ufrag = "own"}, "own"},
      {{.line = "candidate:1 1 udp 1 192.0.2.1 9 typ host ufrag Ab12", .ufrag = ""}, "Ab12"},
  };
  for (const auto& c : cases) EXPECT_EQ(candidateUfrag(c.c), c.want) << c.c.line;

  gatherRun run;
  run.asked = true;
  run.host = 2;
  run.srflx = 1;
  EXPECT_EQ(run.summary(), "host 2 · srflx 1 · relay 0");
  run.asked = false;
  EXPECT_EQ(run.summary(), "host 2 (no ICE server configured)");
}

// The same description with another ICE generation: new ufrag and password lines.
std::string generation(const std::string& sdp, const std::string& ufrag) {
  std::string out;
  size_t start = 0;
  while (start < sdp.size()) {
    size_t end = sdp.find('\n', start);
    if (end == std::string::npos) end = sdp.size() - 1;
    std::string line = sdp.substr(start, end - start + 1);
    if (line.starts_with("a=ice-ufrag:")) {
      line = "a=ice-ufrag:" + ufrag + "\r\n";
    } else if (line.starts_with("a=ice-pwd:")) {
      line = "a=ice-pwd:" + ufrag + std::string(24, 'p') + "\r\n";
    }
    out += line;
    start = end + 1;
  }
  return out;
}

protocol::Envelope offerEnvelope(const std::string& sdp) {
  return protocol::Envelope{
      .kind = "offer",
      .payload = *protocol::EncodeSessionDescription({.type = "offer", .sdp = sdp})};
}

protocol::Envelope candidateEnvelope(int n, const std::string& ufrag) {
  std::string line =
      base::Sprintf("candidate:%d 1 udp 2130706431 192.0.2.%d %d typ host", n, n, 5000 + n);
  if (!ufrag.empty()) line += " ufrag " + ufrag;
  return protocol::Envelope{.kind = "candidate",
                            .payload = *protocol::EncodeCandidate(
                                {.candidate = line, .sdp_mid = "0", .sdp_mline_index = 0})};
}

// A dialling connection's first offer, as the peer would receive it.
std::string realOffer() {
  Sent sent;
  auto dialer = Conn::New(testutil::config(nullptr, &sent, nullptr, "answerer"));
  EXPECT_TRUE(dialer);
  auto opened = (*dialer)->Offer("vantrel");
  EXPECT_TRUE(opened) << opened.error().Message();
  auto all = sent.all();
  EXPECT_FALSE(all.empty());
  EXPECT_EQ(all.front().kind, "offer");  // before any candidate
  for (size_t i = 1; i < all.size(); ++i) EXPECT_EQ(all[i].kind, "candidate");
  testutil::closeAndWait(**dialer);
  auto sd = protocol::DecodeSessionDescription(all.front().payload);
  EXPECT_TRUE(sd);
  EXPECT_EQ(sd->type, "offer");
  EXPECT_FALSE(sd->restart);
  return sd->sdp;
}

struct Answerer {
  Events ev;
  Sent sent;
  std::shared_ptr<Conn> conn;
  Answerer() {
    auto c = Conn::New(testutil::config(&ev, &sent, nullptr, "dialer"));
    EXPECT_TRUE(c) << c.error().Message();
    conn = *c;
  }
  ~Answerer() { testutil::closeAndWait(*conn); }
  std::vector<std::string> answers() {
    std::vector<std::string> out;
    for (const auto& e : sent.all()) {
      if (e.kind == "answer") out.push_back(protocol::DecodeSessionDescription(e.payload)->sdp);
    }
    return out;
  }
  std::vector<std::string> remoteAddrs() {
    std::vector<std::string> out;
    for (const auto& d : ev.details("ice.candidate_remote"))
      out.push_back(d.substr(0, d.find(' ')));
    return out;
  }
};

TEST(Exchange, CandidatesHeldByGeneration) {
  const std::string first = realOffer();
  const std::string g1 = sdpUfrag(first);
  ASSERT_FALSE(g1.empty());
  Answerer a;
  auto& c = *a.conn;

  // Before any description a candidate waits; it is applied after the answer, and was not held
  // for a generation.
  ASSERT_FALSE(c.Handle(candidateEnvelope(1, g1)));
  EXPECT_TRUE(a.remoteAddrs().empty());
  ASSERT_FALSE(c.Handle(offerEnvelope(first)));
  ASSERT_EQ(a.answers().size(), 1u);
  ASSERT_TRUE(c.gathering()->WaitFor(base::testwait::kPatience));
  EXPECT_EQ(a.sent.all().front().kind, "answer");
  EXPECT_EQ(a.remoteAddrs(), std::vector<std::string>{"host(192.0.2.1:5001)"});
  EXPECT_TRUE(a.ev.details("ice.candidates_held").empty());

  // The peer restarts: a candidate of the new ufrag arrives before the new offer and waits.
  const std::string second = generation(first, "gen2");
  ASSERT_FALSE(c.Handle(candidateEnvelope(2, "gen2")));
  // One of a ufrag that no description will name waits too.
  ASSERT_FALSE(c.Handle(candidateEnvelope(3, "ghost")));
  EXPECT_EQ(a.remoteAddrs().size(), 1u);
  ASSERT_FALSE(c.Handle(offerEnvelope(second)));
  ASSERT_EQ(a.answers().size(), 2u);
  EXPECT_EQ(a.remoteAddrs().back(), "host(192.0.2.2:5002)");
  EXPECT_EQ(a.ev.details("ice.candidates_held"), std::vector<std::string>{"1 · ufrag gen2"});
  EXPECT_EQ(a.ev.details("ice.candidates_unmatched"),
            std::vector<std::string>{"1 · ufrag ghost, applied gen2"});

  // Late candidates of the first generation are dropped; told once for the ufrag.
  ASSERT_FALSE(c.Handle(candidateEnvelope(4, g1)));
  ASSERT_FALSE(c.Handle(candidateEnvelope(5, g1)));
  EXPECT_EQ(a.ev.details("ice.candidate_stale"),
            std::vector<std::string>{"ufrag " + g1 + ", current gen2"});
  // Current ufrag and no ufrag are applied at once.
  ASSERT_FALSE(c.Handle(candidateEnvelope(6, "gen2")));
  ASSERT_FALSE(c.Handle(candidateEnvelope(7, "")));
  EXPECT_EQ(a.remoteAddrs().size(), 4u);

  // The same offer again: the same answer again, no new gathering pass, nothing applied anew.
  ASSERT_TRUE(c.gathering()->WaitFor(base::testwait::kPatience));  // the pass has reported
  const auto passBefore = c.gatherSoFar().startedAt;
  const auto gatheredBefore = a.ev.count("ice.gathered");
  ASSERT_FALSE(c.Handle(offerEnvelope(second)));
  auto answers = a.answers();
  ASSERT_EQ(answers.size(), 3u);
  // The answer in force again: its generation, and everything gathered for it since.
  EXPECT_EQ(iceGeneration(answers[2]), iceGeneration(answers[1]));
  EXPECT_TRUE(answers[2].starts_with(answers[1].substr(0, answers[1].find("a=ice-pwd:"))));
  EXPECT_EQ(a.ev.count("ice.offer_repeated"), 1u);
  EXPECT_EQ(c.gatherSoFar().startedAt, passBefore);
  EXPECT_EQ(a.ev.count("ice.gathered"), gatheredBefore);
}

TEST(Exchange, OnlyTheLastEightGenerationsCountAsStale) {
  const std::string first = realOffer();
  Answerer a;
  auto& c = *a.conn;
  // Nine generations: g1 .. g9.
  for (int g = 1; g <= 9; ++g) {
    base::Error err = c.Handle(offerEnvelope(generation(first, base::Sprintf("g%d", g))));
    ASSERT_FALSE(err) << "g" << g << ": " << err.Message();
    // The stack takes a restart only once the pass before has finished gathering.
    ASSERT_TRUE(c.gathering()->WaitFor(base::testwait::kPatience));
  }
  ASSERT_EQ(a.answers().size(), 9u);
  // g2 is still remembered: stale. g1 has been forgotten: held as not applied yet.
  ASSERT_FALSE(c.Handle(candidateEnvelope(2, "g2")));
  ASSERT_FALSE(c.Handle(candidateEnvelope(1, "g1")));
  EXPECT_EQ(a.ev.details("ice.candidate_stale"), std::vector<std::string>{"ufrag g2, current g9"});
  ASSERT_FALSE(c.Handle(offerEnvelope(generation(first, "g10"))));
  EXPECT_EQ(a.ev.details("ice.candidates_unmatched"),
            std::vector<std::string>{"1 · ufrag g1, applied g10"});
  EXPECT_EQ(a.ev.details("ice.candidates_held"), std::vector<std::string>{"0 · ufrag g10"});
}

TEST(Exchange, WaitingCandidatesAreCapped) {
  const std::string first = realOffer();
  const std::string g1 = sdpUfrag(first);
  Answerer a;
  auto& c = *a.conn;
  for (int i = 0; i < int(maxPendingCandidates) + 5; ++i) {
    ASSERT_FALSE(c.Handle(candidateEnvelope(1 + i % 250, g1)));
  }
  EXPECT_EQ(a.ev.details("ice.candidates_dropped"),
            std::vector<std::string>{"cap 300 reached before the description"});
  ASSERT_FALSE(c.Handle(offerEnvelope(first)));
  EXPECT_EQ(a.ev.count("ice.candidate_remote"), maxPendingCandidates);
  EXPECT_EQ(
      a.ev.details("ice.candidates_dropped"),
      (std::vector<std::string>{"cap 300 reached before the description", "5 dropped · cap 300"}));
}

TEST(Exchange, RefusalsAndCollisions) {
  Answerer a;
  auto& c = *a.conn;
  const struct {
    protocol::Envelope e;
    std::string want;
  } cases[] = {
      {{.kind = "hello"}, "unexpected signaling kind \"hello\""},
      {{.kind = "offer", .payload = "[1]"}, "parse offer: "},
      {{.kind = "answer", .payload = "nope"}, "parse answer: "},
      {{.kind = "candidate", .payload = "7"}, "parse candidate: "},
  };
  for (const auto& k : cases) {
    base::Error err = c.Handle(k.e);
    ASSERT_TRUE(err) << k.e.kind;
    EXPECT_TRUE(err.Message().starts_with(k.want)) << err.Message();
  }
  // Our own offer is out: the peer's offer is dropped, nothing is answered.
  const std::string peerOffer = realOffer();
  ASSERT_TRUE(c.Offer("vantrel"));
  const size_t sentBefore = a.sent.all().size();
  EXPECT_FALSE(c.Handle(offerEnvelope(peerOffer)));
  EXPECT_EQ(a.ev.details("ice.restart_collided"), std::vector<std::string>{"have-local-offer"});
  EXPECT_EQ(a.sent.all().size(), sentBefore);
}

TEST(Exchange, DescriptionGoesBeforeCandidatesGatheredMeanwhile) {
  // A candidate that arrives while the description is on its way is sent right after it.
  Events ev;
  std::vector<std::string> order;
  std::shared_ptr<Conn> conn;
  auto cfg = testutil::config(&ev, nullptr);
  cfg.Send = [&](const protocol::Envelope& e) {
    order.push_back(e.kind + ":" + e.payload.substr(0, 8));
    if (e.kind == "offer") conn->sendCandidate({.kind = "candidate", .payload = "meanwhile"});
    return base::Error();
  };
  auto made = Conn::New(cfg);
  ASSERT_TRUE(made);
  conn = *made;
  conn->holdCandidates();
  conn->sendCandidate({.kind = "candidate", .payload = "queued"});
  ASSERT_FALSE(
      conn->sendDescriptionFirst("offer", {webrtc::SDPType::kOffer, "v=0\r\n", nullptr}, false));
  ASSERT_EQ(order.size(), 3u);
  EXPECT_TRUE(order[0].starts_with("offer:")) << order[0];
  EXPECT_EQ(order[1], "candidate:queued");
  EXPECT_EQ(order[2], "candidate:meanwhil");
  conn->sendCandidate({.kind = "candidate", .payload = "after"});
  EXPECT_EQ(order.size(), 4u);  // the hold is over

  // A failed description drops what was queued for it.
  order.clear();
  int calls = 0;
  auto cfg2 = testutil::config(nullptr, nullptr);
  cfg2.Send = [&](const protocol::Envelope& e) {
    ++calls;
    if (e.kind == "offer") return base::NewError("signaling down");
    return base::Error();
  };
  auto other = Conn::New(cfg2);
  ASSERT_TRUE(other);
  (*other)->holdCandidates();
  (*other)->sendCandidate({.kind = "candidate", .payload = "lost"});
  EXPECT_TRUE((*other)->sendDescriptionFirst("offer", {webrtc::SDPType::kOffer, "v=0\r\n", nullptr},
                                             false));
  EXPECT_EQ(calls, 1);
  testutil::closeAndWait(**other);
  testutil::closeAndWait(*conn);
}

}  // namespace
}  // namespace vantrel::peer
