// Gathering against real loopback sockets: the driver's refusals and end-of-candidates signal,
// host candidates, server-reflexive candidates from a small STUN server of the test's own (which
// reports a made-up public address), the mapped gatherer, closing during a query, and the shared
// address helpers.
#include "rtc/ice/gather.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <thread>

#include "base/logger.h"
#include "base/net/conn.h"
#include "base/sync.h"
#include "base/task.h"
#include "rtc/ice/agent.h"
#include "rtc/ice/agent_testutil.h"
#include "rtc/stdnet/net.h"
#include "rtc/stun/attributes.h"
#include "rtc/stun/message.h"
#include "rtc/stun/uri.h"

namespace vantrel::ice {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

const base::net::IP kPublic = base::net::IP::V4(203, 0, 113, 5);

// A STUN server on loopback that answers Binding requests with kPublic and the sender's port,
// or stays silent. It can also lose the first requests it receives, as a lossy path would.
class StunServer {
 public:
  explicit StunServer(bool silent = false, int lose_first = 0, base::net::IP reported = kPublic)
      : silent_(silent), lose_(lose_first), reported_(reported) {
    conn_ = *base::net::ListenPacket("udp4", "127.0.0.1:0");
    task_ = base::Go("test-stun", [this] { Serve(); });
  }
  ~StunServer() {
    (void)conn_->Close();  // ends Serve
    task_.Join();
  }
  int port() const { return conn_->LocalAddr().IPPort()->Port(); }
  std::string url(std::string_view scheme, std::string_view query = "") const {
    return std::string(scheme) + ":127.0.0.1:" + std::to_string(port()) + std::string(query);
  }
  // The transactions asked about: a retransmitted request counts once.
  int transactions() const {
    std::lock_guard lk(mu_);
    return static_cast<int>(ids_.size());
  }
  int requests() const { return requests_.load(); }

 private:
  void Serve() {
    std::vector<uint8_t> buf(1500);
    for (;;) {
      auto p = conn_->ReadFrom(buf);
      if (!p) return;
      stun::Message req;
      if (req.Decode({buf.data(), p->n})) continue;
      {
        std::lock_guard lk(mu_);
        ids_.insert(req.ID());
      }
      if (++requests_ <= lose_ || silent_) continue;
      stun::Message resp;
      if (stun::Build(resp, req, stun::kBindingSuccess,
                      stun::XORMappedAddress{base::net::AddrPort(reported_, p->from.Port())})) {
        continue;
      }
      (void)conn_->WriteTo(resp.Raw(), p->from);  // a lost answer is what the test would see
    }
  }

  const bool silent_;
  const int lose_;
  const base::net::IP reported_;
  std::shared_ptr<base::net::PacketConn> conn_;
  base::TaskHandle task_;
  std::atomic<int> requests_{0};
  mutable std::mutex mu_;
  std::set<stun::TransactionID> ids_;  // guarded by mu_
};

using testing::Gathered;

class GatherTest : public testing::GatherFixture {
 protected:
  // Host candidates on loopback only, IPv4 UDP.
  std::shared_ptr<Agent> NewAgent(AgentConfig config, std::vector<AgentOption> opts = {}) {
    config.NetworkTypes = {NetworkType::kUDP4};
    config.IncludeLoopback = true;
    config.InterfaceFilter = [](const std::string& name) { return name == "lo"; };
    return GatherFixture::NewAgent(std::move(config), std::move(opts));
  }
};

std::vector<CandidatePtr> OfType(const std::vector<CandidatePtr>& all, CandidateType t) {
  std::vector<CandidatePtr> out;
  for (const auto& c : all) {
    if (c->Type() == t) out.push_back(c);
  }
  return out;
}

TEST_F(GatherTest, StartIsRefusedWithoutHandlerTwiceAndAfterClose) {
  AgentConfig config;
  config.CandidateTypes = {CandidateType::kHost};
  auto a = NewAgent(config);
  EXPECT_TRUE(base::Is(a->GatherCandidates(), ErrNoOnCandidateHandler));
  EXPECT_EQ(a->GetGatheringState(), GatheringState::kNew);

  auto g = Gather(a);
  EXPECT_EQ(a->GetGatheringState(), GatheringState::kComplete);
  EXPECT_TRUE(base::Is(a->GatherCandidates(), ErrMultipleGatherAttempted));

  // A restart allows one more gathering.
  ASSERT_FALSE(a->Restart("", ""));
  EXPECT_EQ(a->GetGatheringState(), GatheringState::kNew);
  EXPECT_FALSE(a->GatherCandidates());

  auto closed = NewAgent(config);
  closed->OnCandidate([](const CandidatePtr&) {});
  ASSERT_FALSE(closed->Close());
  EXPECT_TRUE(base::Is(closed->GatherCandidates(), ErrClosed));
}

TEST_F(GatherTest, GatheringAbandonedByRestartDoesNotCompleteTheNextOne) {
  StunServer server(/*silent=*/true);
  AgentConfig config;
  config.CandidateTypes = {CandidateType::kServerReflexive};
  config.Urls = {*stun::URI::Parse(server.url("stun"))};
  config.STUNGatherTimeout = milliseconds(100);
  auto a = NewAgent(config);
  std::atomic<int> ends{0};
  a->OnCandidate([&](const CandidatePtr& c) { ends += c ? 0 : 1; });
  ASSERT_FALSE(a->GatherCandidates());
  ASSERT_TRUE(testing::Eventually([&] { return server.requests() > 0; }));
  ASSERT_FALSE(a->Restart("", ""));
  // The old query times out after the restart; its end must leave the new generation alone.
  ASSERT_TRUE(testing::Eventually(
      [&] { return Logged("failed to get server reflexive address %s %s: %v") > 0; }));
  std::this_thread::sleep_for(milliseconds(100));
  EXPECT_EQ(a->GetGatheringState(), GatheringState::kNew);
  EXPECT_EQ(ends.load(), 0);
  EXPECT_FALSE(a->GatherCandidates());
}

TEST_F(GatherTest, OnlyPeerReflexiveTypeGivesOnlyTheEndSignal) {
  AgentConfig config;
  config.CandidateTypes = {CandidateType::kPeerReflexive};
  auto a = NewAgent(config);
  auto g = Gather(a);
  std::lock_guard lk(g->mu);
  EXPECT_TRUE(g->candidates.empty());
  EXPECT_EQ(g->ends, 1);
}

TEST_F(GatherTest, HostAndServerReflexiveCandidates) {
  StunServer server;
  AgentConfig config;
  config.CandidateTypes = {CandidateType::kHost, CandidateType::kServerReflexive};
  config.PortMin = 41000;
  config.PortMax = 41999;
  config.STUNGatherTimeout = testing::kPatience;  // an answer on loopback, however loaded
  // Only the UDP stun and turn URLs ask the server: stuns and TCP transports start no worker.
  for (const auto& text : {server.url("stun"), server.url("stuns"),
                           server.url("turn", "?transport=tcp"), server.url("turn")}) {
    config.Urls.push_back(*stun::URI::Parse(text));
  }
  auto a = NewAgent(config);
  auto g = Gather(a);
  EXPECT_EQ(a->GetGatheringState(), GatheringState::kComplete);
  EXPECT_EQ(server.transactions(), 2);

  std::lock_guard lk(g->mu);
  auto hosts = OfType(g->candidates, CandidateType::kHost);
  ASSERT_EQ(hosts.size(), 1u);
  EXPECT_EQ(hosts[0]->Address(), "127.0.0.1");
  EXPECT_GE(hosts[0]->Port(), 41000);
  EXPECT_LE(hosts[0]->Port(), 41999);

  auto srflx = OfType(g->candidates, CandidateType::kServerReflexive);
  ASSERT_EQ(srflx.size(), 2u);
  for (const auto& c : srflx) {
    EXPECT_EQ(c->Address(), kPublic.String());
    ASSERT_TRUE(c->RelatedAddress().has_value());
    // The worker's socket is bound to the filtered local address; the server saw its port.
    EXPECT_EQ(c->RelatedAddress()->address, "127.0.0.1");
    EXPECT_EQ(c->RelatedAddress()->port, c->Port());
  }
  EXPECT_NE(srflx[0]->Port(), srflx[1]->Port());

  auto locals = a->GetLocalCandidates();
  ASSERT_TRUE(locals.has_value());
  EXPECT_EQ(locals->size(), 3u);
}

TEST_F(GatherTest, UnfilteredServerReflexiveSocketListensOnAnyAddress) {
  StunServer server;
  AgentConfig config;
  config.CandidateTypes = {CandidateType::kServerReflexive};
  config.Urls = {*stun::URI::Parse(server.url("stun"))};
  config.NetworkTypes = {NetworkType::kUDP4};
  config.STUNGatherTimeout = testing::kPatience;
  config.LoggerFactory = std::make_shared<base::LoggerFactory>(log_, base::LogLevel::kDebug);
  auto made = Agent::newAgentFromConfig(config, {});
  ASSERT_TRUE(made.has_value());
  auto a = *made;
  agents_.push_back(a);
  auto g = Gather(a);
  std::lock_guard lk(g->mu);
  ASSERT_EQ(g->candidates.size(), 1u);
  ASSERT_TRUE(g->candidates[0]->RelatedAddress().has_value());
  EXPECT_EQ(g->candidates[0]->RelatedAddress()->address, "0.0.0.0");
}

TEST_F(GatherTest, SilentServerGivesNoCandidateAndGatheringEnds) {
  StunServer server(/*silent=*/true);
  AgentConfig config;
  config.CandidateTypes = {CandidateType::kServerReflexive};
  config.Urls = {*stun::URI::Parse(server.url("stun"))};
  config.STUNGatherTimeout = milliseconds(200);
  auto a = NewAgent(config);
  auto g = Gather(a);
  std::lock_guard lk(g->mu);
  EXPECT_TRUE(g->candidates.empty());
  EXPECT_EQ(server.transactions(), 1);
  EXPECT_TRUE(Logged("failed to get server reflexive address %s %s: %v"));
}

// Over UDP a request or its answer can be lost: the request goes out again on the
// retransmission schedule (0, 0.5, 1.5 s ...) within the same limit, and the answer to the
// third send still gives the candidate.
TEST_F(GatherTest, LostRequestsAreSentAgainWithinTheLimit) {
  StunServer server(/*silent=*/false, /*lose_first=*/2);
  AgentConfig config;
  config.CandidateTypes = {CandidateType::kServerReflexive};
  config.Urls = {*stun::URI::Parse(server.url("stun"))};
  auto a = NewAgent(config);  // the default limit, 5 s
  auto g = Gather(a);
  std::lock_guard lk(g->mu);
  ASSERT_EQ(g->candidates.size(), 1u);
  EXPECT_EQ(g->candidates[0]->Address(), kPublic.String());
  EXPECT_EQ(server.requests(), 3);
  EXPECT_EQ(server.transactions(), 1);
  EXPECT_FALSE(Logged("failed to get server reflexive address %s %s: %v"));
}

TEST_F(GatherTest, CloseDuringQueryEndsItAtOnce) {
  StunServer server(/*silent=*/true);
  AgentConfig config;
  config.CandidateTypes = {CandidateType::kServerReflexive};
  config.Urls = {*stun::URI::Parse(server.url("stun"))};
  config.STUNGatherTimeout = seconds(60);
  auto a = NewAgent(config);
  a->OnCandidate([](const CandidatePtr&) {});
  ASSERT_FALSE(a->GatherCandidates());
  ASSERT_TRUE(testing::Eventually([&] { return server.requests() > 0; }));

  // Close waits for the gathering task; the query would otherwise hold it for a minute.
  auto closed = std::make_shared<base::Signal>();
  auto closer = base::Go("test-close", [a, closed] {
    (void)a->Close();  // always succeeds
    closed->Raise();
  });
  EXPECT_TRUE(closed->WaitFor(testing::kPatience));
  closer.Join();
}

TEST_F(GatherTest, MappedServerReflexiveAndHostRewrite) {
  StunServer server;
  AgentConfig config;
  config.CandidateTypes = {CandidateType::kHost, CandidateType::kServerReflexive};
  config.Urls = {*stun::URI::Parse(server.url("stun"))};
  AddressRewriteRule srflx;
  srflx.External = {"203.0.113.7"};
  srflx.AsCandidateType = CandidateType::kServerReflexive;
  srflx.Mode = AddressRewriteMode::AddressRewriteReplace;
  AddressRewriteRule host;
  host.External = {"203.0.113.9"};
  host.Local = "127.0.0.1";
  host.Mode = AddressRewriteMode::AddressRewriteAppend;
  auto a = NewAgent(config, {WithAddressRewriteRules({srflx, host})});
  auto g = Gather(a);
  // A replace rule for server-reflexive candidates means no server is asked.
  EXPECT_EQ(server.transactions(), 0);

  std::lock_guard lk(g->mu);
  auto hosts = OfType(g->candidates, CandidateType::kHost);
  ASSERT_EQ(hosts.size(), 2u);
  std::set<std::string> host_addrs{hosts[0]->Address(), hosts[1]->Address()};
  EXPECT_EQ(host_addrs, (std::set<std::string>{"127.0.0.1", "203.0.113.9"}));

  auto mapped = OfType(g->candidates, CandidateType::kServerReflexive);
  ASSERT_EQ(mapped.size(), 1u);
  EXPECT_EQ(mapped[0]->Address(), "203.0.113.7");
  ASSERT_TRUE(mapped[0]->RelatedAddress().has_value());
  EXPECT_EQ(mapped[0]->RelatedAddress()->port, mapped[0]->Port());
}

// An unspecified server-reflexive address reaches nobody and is not announced: a STUN server
// that answers 0.0.0.0, and the mapped gatherer's wildcard socket that no rule maps.
TEST_F(GatherTest, UnspecifiedServerReflexiveAddressIsNotAnnounced) {
  StunServer zero(/*silent=*/false, /*lose_first=*/0, base::net::IP::V4(0, 0, 0, 0));
  AddressRewriteRule elsewhere;
  elsewhere.External = {"203.0.113.7"};
  elsewhere.Local = "10.9.9.9";
  elsewhere.AsCandidateType = CandidateType::kServerReflexive;
  elsewhere.Mode = AddressRewriteMode::AddressRewriteAppend;
  struct Case {
    std::string name;
    std::vector<stun::URI> urls;
    std::vector<AddressRewriteRule> rules;
  } cases[] = {
      {"stun answer", {*stun::URI::Parse(zero.url("stun"))}, {}},
      {"unmapped wildcard socket", {}, {elsewhere}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    log_->Clear();
    AgentConfig config;
    config.CandidateTypes = {CandidateType::kServerReflexive};
    config.Urls = c.urls;
    config.STUNGatherTimeout = testing::kPatience;
    auto a = NewAgent(config, {WithAddressRewriteRules(c.rules)});
    auto g = Gather(a);
    std::lock_guard lk(g->mu);
    EXPECT_TRUE(g->candidates.empty());
    EXPECT_EQ(Logged("Server reflexive address %s is unspecified; no candidate is made"), 1);
  }
}

TEST_F(GatherTest, ContinualGatheringStaysGatheringWithoutEndSignal) {
  AgentConfig config;
  config.CandidateTypes = {CandidateType::kHost};
  auto a = NewAgent(config);
  a->setContinualGathering(ContinualGatheringPolicy::kGatherContinually, milliseconds(50));
  std::atomic<int> hosts{0}, ends{0};
  a->OnCandidate([&](const CandidatePtr& c) { c ? ++hosts : ++ends; });
  ASSERT_FALSE(a->GatherCandidates());
  // The pass has ended once the watch is set up; the state stays Gathering, with no end signal.
  ASSERT_TRUE(testing::Eventually(
      [&] { return Logged("Initialized network monitoring with %d IP addresses") > 0; }));
  // Candidates reach the handler from the notifier task, which may run after the log line.
  EXPECT_TRUE(testing::Eventually([&] { return hosts.load() >= 1; }));
  EXPECT_EQ(hosts.load(), 1);
  EXPECT_EQ(a->GetGatheringState(), GatheringState::kGathering);
  EXPECT_EQ(ends.load(), 0);
}

TEST(GatherHelpers, LocationTracking) {
  struct Case {
    const char* ip;
    bool tracked;
  } cases[] = {
      {"fe80::1", true},        {"febf::1", true},          {"fec0::1", false},
      {"ff02::1", true},        {"ff12::1", true},          {"ff05::1", false},
      {"2001:db8::1", false},   {"169.254.1.1", false},     {"::ffff:169.254.1.1", true},
      {"::ffff:224.0.0.5", true}, {"::ffff:224.0.1.5", false}, {"10.0.0.1", false},
  };
  for (const auto& c : cases) {
    auto ip = base::net::IP::Parse(c.ip);
    ASSERT_TRUE(ip.has_value()) << c.ip;
    EXPECT_EQ(shouldFilterLocationTrackedIP(*ip), c.tracked) << c.ip;
  }
  EXPECT_FALSE(shouldFilterLocationTrackedIP(base::net::IP()));
  // The raw form judges 4 bytes as IPv4 but 16 bytes as IPv6 as they stand.
  const std::vector<uint8_t> v4{169, 254, 1, 1};
  std::vector<uint8_t> v16(16, 0);
  v16[10] = v16[11] = 0xff;
  std::copy(v4.begin(), v4.end(), v16.begin() + 12);
  EXPECT_FALSE(shouldFilterLocationTracked(v4));
  EXPECT_TRUE(shouldFilterLocationTracked(v16));
  EXPECT_FALSE(shouldFilterLocationTracked(std::vector<uint8_t>{1, 2, 3}));
}

TEST(GatherHelpers, FindIfaceAndCloseConnAndLog) {
  auto ll = *base::net::IP::Parse("fe80::1");
  std::vector<ifaceAddr> addrs{{base::net::IP::V4(10, 0, 0, 1), "eth0"},
                               {ll.WithZone("eth1"), "eth1"}};
  EXPECT_EQ(findIfaceForIP(addrs, base::net::IP::V4(10, 0, 0, 1)), "eth0");
  EXPECT_EQ(findIfaceForIP(addrs, base::net::IP::V4(10, 0, 0, 2)), "");
  EXPECT_EQ(findIfaceForIP(addrs, ll), "");  // the listed one carries a zone
  EXPECT_EQ(findIfaceForIP(addrs, base::net::IP()), "");

  auto sink = std::make_shared<base::MemorySink>();
  base::LoggerFactory f(sink);
  auto log = f.NewLogger("ice");
  closeConnAndLog(std::shared_ptr<base::net::PacketConn>(), log, "failed to listen for %s: %v",
                  "x", "y");
  auto conn = *base::net::ListenPacket("udp4", "127.0.0.1:0");
  closeConnAndLog(conn, log, "closing %d", 1);
  auto lines = sink->Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].message, "Connection is not allocated: failed to listen for x: y");
  EXPECT_EQ(lines[1].message, "closing 1");
  std::vector<uint8_t> buf(10);
  EXPECT_FALSE(conn->ReadFrom(buf).has_value());  // closed
}

}  // namespace
}  // namespace vantrel::ice
