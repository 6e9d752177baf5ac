#include "rtc/webrtc/ice_gatherer.h"

#include <gtest/gtest.h>

#include <mutex>

#include "base/eventually_test.h"
#include "rtc/webrtc/errors.h"
#include "rtc/webrtc/ice_testutil.h"

namespace vantrel::webrtc {
namespace {

using base::testwait::Eventually;
using testutil::LoopbackSettings;

// What the local-candidate handler saw: each candidate's address and media id, "end" for the end.
class Seen {
 public:
  ICEGatherer::LocalCandidateHandler Handler() {
    return [this](const ICECandidate* c) {
      std::lock_guard lk(mu_);
      events_.push_back(c ? c->Address + "@" + c->SDPMid : "end");
    };
  }
  std::vector<std::string> Events() const {
    std::lock_guard lk(mu_);
    return events_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> events_;
};

std::shared_ptr<ICEGatherer> NewGatherer(uint8_t pool) {
  auto api = NewAPI({WithSettingEngine(LoopbackSettings())});
  ICEGatherOptions o;
  o.ICECandidatePoolSize = pool;
  return *api->NewICEGatherer(o);
}

TEST(ICEGatherer, PoolHoldsCandidatesUntilTheFlush) {
  // Gathering ends before the flush: the pooled candidate, tagged with the media id set just
  // before, then the end of candidates; later candidates would pass straight through.
  auto g = NewGatherer(1);
  Seen seen;
  g->OnLocalCandidate(seen.Handler());
  ASSERT_FALSE(g->Gather());
  ASSERT_TRUE(Eventually([&] { return g->State() == ICEGathererState::kComplete; }));
  EXPECT_TRUE(seen.Events().empty());
  g->setMediaStreamIdentification("0", 0);
  g->flushCandidates();
  EXPECT_EQ(seen.Events(), (std::vector<std::string>{"127.0.0.1@0", "end"}));
  EXPECT_FALSE(g->Close());

  // Flushed before gathering: everything goes straight to the handler, the end when it comes.
  auto early = NewGatherer(1);
  Seen seen2;
  early->OnLocalCandidate(seen2.Handler());
  early->setMediaStreamIdentification("data", 1);
  early->flushCandidates();
  ASSERT_FALSE(early->Gather());
  ASSERT_TRUE(Eventually([&] { return seen2.Events().size() == 2; }));
  EXPECT_EQ(seen2.Events(), (std::vector<std::string>{"127.0.0.1@data", "end"}));
  EXPECT_FALSE(early->Close());
}

TEST(ICEGatherer, WithoutPoolAndAnExtraEndOnFlush) {
  auto g = NewGatherer(0);
  Seen seen;
  g->OnLocalCandidate(seen.Handler());
  ASSERT_FALSE(g->Gather());
  ASSERT_TRUE(Eventually([&] { return seen.Events().size() == 2; }));
  EXPECT_EQ(seen.Events(), (std::vector<std::string>{"127.0.0.1@", "end"}));
  g->flushCandidates();
  EXPECT_EQ(seen.Events().back(), "end");
  EXPECT_EQ(seen.Events().size(), 3u);
  EXPECT_FALSE(g->Close());
}

TEST(ICEGatherer, LifecycleAndErrors) {
  // Closing before an agent exists changes nothing; gathering still works after.
  auto g = NewGatherer(0);
  int completions = 0;
  std::mutex mu;
  g->setOnGatheringCompleteHandler([&] {
    std::lock_guard lk(mu);
    ++completions;
  });
  EXPECT_FALSE(g->Close());
  EXPECT_EQ(g->State(), ICEGathererState::kNew);

  auto params = g->GetLocalParameters();
  ASSERT_TRUE(params);
  EXPECT_EQ(params->UsernameFragment.size(), 16u);
  EXPECT_EQ(params->Password.size(), 32u);
  EXPECT_FALSE(params->ICELite);

  g->OnLocalCandidate([](const ICECandidate*) {});
  ASSERT_FALSE(g->Gather());
  ASSERT_TRUE(Eventually([&] { return g->State() == ICEGathererState::kComplete; }));
  auto local = g->GetLocalCandidates();
  ASSERT_TRUE(local);
  ASSERT_EQ(local->size(), 1u);

  // Closing after gathering completed calls the completion handler a second time.
  EXPECT_FALSE(g->Close());
  {
    std::lock_guard lk(mu);
    EXPECT_EQ(completions, 2);
  }
  EXPECT_EQ(g->State(), ICEGathererState::kClosed);
  base::Error err = g->Gather();
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "ICEAgent does not exist: unable to gather");
  EXPECT_EQ(g->GetLocalParameters().error().Message(),
            "ICEAgent does not exist: unable to get local parameters");
  EXPECT_EQ(g->GetLocalCandidates().error().Message(),
            "ICEAgent does not exist: unable to get local candidates");
}

TEST(ICEGatherer, ServerLists) {
  auto api = NewAPI({WithSettingEngine(LoopbackSettings())});
  ICEServer turn_without_credentials;
  turn_without_credentials.URLs = {"turn:203.0.113.1:3478"};
  ICEGatherOptions o;
  o.ICEServers = {turn_without_credentials};
  auto refused = api->NewICEGatherer(o);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(base::Is(refused.error(), ErrNoTurnCredentials));

  ICEServer stun;
  stun.URLs = {"stun:203.0.113.1:3478"};
  o.ICEServers = {stun};
  auto g = *api->NewICEGatherer(o);
  ASSERT_FALSE(g->createAgent());
  EXPECT_EQ(g->getAgent()->urls().size(), 1u);
  // A bad list keeps the old one.
  EXPECT_TRUE(g->updateServers({turn_without_credentials}, ICETransportPolicy::kRelay));
  EXPECT_EQ(g->getAgent()->urls().size(), 1u);
  ASSERT_FALSE(g->updateServers({}, ICETransportPolicy::kAll));
  EXPECT_TRUE(g->getAgent()->urls().empty());
  EXPECT_FALSE(g->Close());
}

TEST(ICEGatherer, Statistics) {
  testutil::ConnectedICE pair;
  auto [ea, eb] = pair.Connect();
  ASSERT_FALSE(ea) << ea.Message();
  ASSERT_FALSE(eb) << eb.Message();
  auto collector = std::make_shared<statsReportCollector>();
  pair.a.gatherer->collectStats(collector);
  StatsReport report = collector->Ready();
  int pairs = 0, local = 0, remote = 0;
  for (const auto& [id, s] : report) {
    if (s->Type == "candidate-pair") ++pairs;
    if (s->Type == "local-candidate") {
      ++local;
      auto c = std::dynamic_pointer_cast<const ICECandidateStats>(s);
      EXPECT_EQ(c->Protocol, "udp");
      EXPECT_EQ(c->IP, "127.0.0.1");
    }
    if (s->Type == "remote-candidate") ++remote;
  }
  EXPECT_GE(pairs, 1);
  EXPECT_EQ(local, 1);
  EXPECT_GE(remote, 1);
  auto [selected, ok] = pair.a.transport->GetSelectedCandidatePairStats();
  ASSERT_TRUE(ok);
  EXPECT_EQ(selected.State, "succeeded");
  EXPECT_TRUE(selected.Nominated);
  // The selected pair's checks are counted as the list counts them: the path's packet loss is
  // read from them.
  auto listed = std::dynamic_pointer_cast<const ICECandidatePairStats>(report[selected.ID]);
  ASSERT_TRUE(listed);
  EXPECT_GT(selected.RequestsSent, 0U);
  EXPECT_GE(selected.RequestsSent, listed->RequestsSent);
  EXPECT_GE(selected.ResponsesReceived, listed->ResponsesReceived);
  EXPECT_GT(selected.FirstRequestTimestamp, 0);

  ice::CandidatePairStats odd;
  odd.State = static_cast<ice::CandidatePairState>(9);
  auto bad = toICECandidatePairStats(odd);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(),
            "cannot convert to StatsICECandidatePairStateSucceeded invalid ice candidate state: "
            "Unknown candidate pair state");
}

}  // namespace
}  // namespace vantrel::webrtc
