// Relay gathering: which allocations the planning starts for the URLs, network types and
// filters, the candidates of one allocation under the relay rewrite rules and who owns the
// allocation, with a TURN client of the test's own; and closing the agent while a TURN server
// that never answers holds a worker, with our real TURN client, TLS and DTLS.
#include "rtc/ice/relay.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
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
#include "rtc/stun/uri.h"
#include "rtc/turn/fake_server_test.h"
#include "rtc/turn/proto/proto.h"

namespace vantrel::ice {
namespace {

using std::chrono::seconds;

base::net::IP P(std::string_view s) { return *base::net::IP::Parse(s); }

// What the test's TURN clients saw and did.
struct Relays {
  std::mutex mu;
  std::vector<turn::ClientConfig> configs;  // one per client made
  std::atomic<int> client_closes{0};
  std::atomic<int> relay_closes{0};
  base::net::IP relayed = P("198.51.100.7");
};

// The relayed connection of the test's client: an address and a close count.
class RelayConn final : public base::net::PacketConn {
 public:
  RelayConn(std::shared_ptr<Relays> r, base::net::AddrPort a) : r_(std::move(r)), addr_(a) {}
  base::Result<Packet> ReadFrom(std::span<uint8_t>) override {
    closed_.Wait();
    return base::Fail(base::net::kErrClosed);
  }
  base::Error WriteTo(std::span<const uint8_t>, const base::net::AddrPort&) override { return {}; }
  base::Error Close() override {
    if (!closed_.Raise()) return base::net::kErrClosed;
    ++r_->relay_closes;
    return {};
  }
  base::Error SetDeadline(base::Time) override { return {}; }
  base::Error SetReadDeadline(base::Time) override { return {}; }
  base::Error SetWriteDeadline(base::Time) override { return {}; }
  base::net::Addr LocalAddr() const override { return {"udp", addr_.String()}; }

 private:
  std::shared_ptr<Relays> r_;
  base::net::AddrPort addr_;
  base::Signal closed_;
};

class FakeClient final : public turnClient {
 public:
  FakeClient(std::shared_ptr<Relays> r, uint16_t port) : r_(std::move(r)), port_(port) {}
  base::Error Listen() override { return {}; }
  base::Result<std::shared_ptr<base::net::PacketConn>> Allocate() override {
    return std::shared_ptr<base::net::PacketConn>(
        std::make_shared<RelayConn>(r_, base::net::AddrPort(r_->relayed, port_)));
  }
  void Close() override { ++r_->client_closes; }

 private:
  std::shared_ptr<Relays> r_;
  uint16_t port_;
};

turnClientFactory FakeFactory(const std::shared_ptr<Relays>& r) {
  return [r](const turn::ClientConfig& c) -> base::Result<std::shared_ptr<turnClient>> {
    std::lock_guard lk(r->mu);
    r->configs.push_back(c);
    return std::shared_ptr<turnClient>(
        std::make_shared<FakeClient>(r, static_cast<uint16_t>(50000 + r->configs.size())));
  };
}

// A loopback interface with two addresses, as a test platform hands it to the provider.
std::shared_ptr<stdnet::Net> TwoAddressNet() {
  stdnet::Interface lo;
  lo.index = 1;
  lo.name = "lo";
  lo.flags = stdnet::kFlagUp | stdnet::kFlagLoopback;
  lo.addrs = {{P("127.0.0.1"), 8}, {P("127.0.0.2"), 8}};
  stdnet::Platform p;
  p.interfaces = [lo]() -> base::Result<std::vector<stdnet::PlatformInterface>> {
    return std::vector<stdnet::PlatformInterface>{lo};
  };
  p.interface_addrs = [lo](const stdnet::PlatformInterface&)
      -> base::Result<std::vector<stdnet::Address>> { return lo.addrs; };
  return *stdnet::Net::New(p);
}

stun::URI TurnURL(const std::string& text, std::string user = "user", std::string pass = "pass") {
  auto u = *stun::URI::Parse(text);
  u.username = std::move(user);
  u.password = std::move(pass);
  return u;
}

using testing::Gathered;

class RelayTest : public testing::GatherFixture {
 protected:
  // Relay candidates only.
  std::shared_ptr<Agent> NewAgent(AgentConfig config, std::vector<AgentOption> opts = {}) {
    config.CandidateTypes = {CandidateType::kRelay};
    return GatherFixture::NewAgent(std::move(config), std::move(opts));
  }
};

TEST(RelayHelpers, NetworkTypesForURL) {
  using NT = NetworkType;
  const std::vector<NT> all = {NT::kUDP4, NT::kUDP6, NT::kTCP4, NT::kTCP6};
  struct Case {
    std::string url;
    std::vector<NT> types;
    std::vector<NT> want;
  } cases[] = {
      {"turn:h", {}, {NT::kUDP4, NT::kUDP6}},
      {"turns:h", {}, {NT::kTCP4, NT::kTCP6}},
      {"turn:h?transport=tcp", {NT::kTCP6, NT::kUDP4, NT::kTCP4}, {NT::kTCP6, NT::kTCP4}},
      {"turns:h?transport=udp", all, {NT::kUDP4, NT::kUDP6}},
      {"turn:h", {NT::kTCP4}, {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(turnNetworkTypesForURL(*stun::URI::Parse(c.url), c.types), c.want) << c.url;
  }
}

// The planning: which allocations start, over what, with which credentials, and the relay
// candidates they give.
TEST_F(RelayTest, PlanningPerURLAndNetworkType) {
  // A TCP server for the tcp transport: it accepts and holds the connection.
  auto tcp = *base::net::Listen("tcp4", "127.0.0.1:0");
  auto acceptor = base::Go("test-accept", [tcp] {
    std::vector<std::shared_ptr<base::net::Conn>> held;
    while (auto c = tcp->Accept()) held.push_back(*c);
  });
  const std::string tcp_url =
      "turn:127.0.0.1:" + std::to_string(tcp->LocalAddr().IPPort()->Port()) + "?transport=tcp";
  using NT = NetworkType;
  struct Case {
    std::string name;
    std::vector<stun::URI> urls;
    std::vector<NT> network_types;
    std::vector<NT> turn_types;
    std::vector<std::string> protocols;  // of the candidates, one allocation each
  } cases[] = {
      {"udp by default", {TurnURL("turn:127.0.0.1:3478")}, {}, {}, {"udp"}},
      {"tcp transport", {TurnURL(tcp_url)}, {}, {}, {"tcp"}},
      {"stun urls are not relays", {TurnURL("stun:127.0.0.1:3478")}, {}, {}, {}},
      {"turn transports tcp only", {TurnURL("turn:127.0.0.1:3478")}, {}, {NT::kTCP4}, {}},
      {"udp6 only", {TurnURL("turn:127.0.0.1:3478")}, {NT::kUDP6}, {}, {}},
      {"tcp only", {TurnURL(tcp_url)}, {NT::kTCP4, NT::kTCP6}, {}, {}},
      {"empty password stops later urls",
       {TurnURL("turn:127.0.0.1:3478", "user", ""), TurnURL("turn:127.0.0.1:3479")}, {}, {}, {}},
      {"empty username stops later urls",
       {TurnURL("turn:127.0.0.1:3479"), TurnURL("turn:127.0.0.1:3478", ""),
        TurnURL("turn:127.0.0.1:3480")},
       {}, {}, {"udp"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    log_->Clear();
    auto relays = std::make_shared<Relays>();
    AgentConfig config;
    config.Urls = c.urls;
    config.NetworkTypes = c.network_types;
    config.turnTransportProtocols = c.turn_types;
    auto a = NewAgent(config);
    a->setTurnClientFactory(FakeFactory(relays));
    auto g = Gather(a);
    std::lock_guard lk(g->mu);
    std::vector<std::string> protocols;
    for (const auto& cand : g->candidates) {
      ASSERT_EQ(cand->Type(), CandidateType::kRelay);
      EXPECT_EQ(cand->Address(), "198.51.100.7");
      protocols.push_back(std::static_pointer_cast<CandidateRelay>(cand)->RelayProtocol());
    }
    EXPECT_EQ(protocols, c.protocols);
    std::lock_guard rl(relays->mu);
    EXPECT_EQ(relays->configs.size(), c.protocols.size());
    for (const auto& cfg : relays->configs) {
      EXPECT_EQ(cfg.Username, "user");
      EXPECT_EQ(cfg.Password, "pass");
      EXPECT_TRUE(cfg.Conn);
      EXPECT_TRUE(cfg.TURNServerAddr.starts_with("127.0.0.1:"));
    }
    const bool empty_credential = c.name.starts_with("empty");
    EXPECT_EQ(Logged("Failed to gather relay candidates: %v"), empty_credential ? 1 : 0);
  }
  (void)tcp->Close();
  acceptor.Join();
}

TEST_F(RelayTest, IPFilterGivesOneAllocationPerAddress) {
  auto relays = std::make_shared<Relays>();
  AgentConfig config;
  config.Urls = {TurnURL("turn:127.0.0.1:3478")};
  config.Net = TwoAddressNet();
  config.IncludeLoopback = true;
  config.IPFilter = [](std::span<const uint8_t> ip) { return ip.size() == 4; };
  auto a = NewAgent(config);
  a->setTurnClientFactory(FakeFactory(relays));
  auto g = Gather(a);
  std::lock_guard lk(g->mu);
  ASSERT_EQ(g->candidates.size(), 2u);
  std::set<std::string> related;
  std::set<int> ports;
  for (const auto& c : g->candidates) {
    ASSERT_TRUE(c->RelatedAddress());
    related.insert(c->RelatedAddress()->address);
    EXPECT_NE(c->RelatedAddress()->port, 0);
    ports.insert(c->Port());
  }
  EXPECT_EQ(related, (std::set<std::string>{"127.0.0.1", "127.0.0.2"}));
  EXPECT_EQ(ports.size(), 2u);  // two allocations
}

// The relay rewrite rules, and who releases the allocation: the first candidate owns the TURN
// client and the server connection; extra candidates share the relayed connection only.
TEST_F(RelayTest, RewriteRulesAndOwnership) {
  AddressRewriteRule append;
  append.External = {"203.0.113.50"};
  append.AsCandidateType = CandidateType::kRelay;
  append.Mode = AddressRewriteMode::AddressRewriteAppend;
  AddressRewriteRule replace = append;
  replace.Mode = AddressRewriteMode::AddressRewriteReplace;
  struct Case {
    std::string name;
    std::vector<AddressRewriteRule> rules;
    base::net::IP relayed;
    std::vector<std::string> addresses;
  } cases[] = {
      {"no rule", {}, P("198.51.100.7"), {"198.51.100.7"}},
      {"append", {append}, P("198.51.100.7"), {"198.51.100.7", "203.0.113.50"}},
      {"replace", {replace}, P("198.51.100.7"), {"203.0.113.50"}},
      // A relayed address that would tell where the device is: released at once.
      {"location-tracked", {}, P("fe80::1"), {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto relays = std::make_shared<Relays>();
    relays->relayed = c.relayed;
    AgentConfig config;
    config.Urls = {TurnURL("turn:127.0.0.1:3478")};
    std::vector<AgentOption> opts;
    if (!c.rules.empty()) opts.push_back(WithAddressRewriteRules(c.rules));
    auto a = NewAgent(config, opts);
    a->setTurnClientFactory(FakeFactory(relays));
    auto g = Gather(a);
    {
      std::lock_guard lk(g->mu);
      std::vector<std::string> got;
      for (const auto& cand : g->candidates) got.push_back(cand->Address());
      EXPECT_EQ(got, c.addresses);
      for (const auto& cand : g->candidates) EXPECT_EQ(cand->Port(), 50001);
    }
    if (c.addresses.empty()) {
      EXPECT_EQ(relays->relay_closes.load(), 1);
      EXPECT_EQ(relays->client_closes.load(), 1);
      continue;
    }
    EXPECT_EQ(relays->client_closes.load(), 0);
    (void)a->Close();  // always succeeds
    EXPECT_EQ(relays->relay_closes.load(), 1);
    EXPECT_EQ(relays->client_closes.load(), 1);
  }
}

// A proxy dialler carries the connection to a TCP server, turn or turns alike, with no TLS of
// our own on it: the relay protocol still says which the URL asked for.
TEST_F(RelayTest, ProxyDialerCarriesStreamURLs) {
  auto tcp = *base::net::Listen("tcp4", "127.0.0.1:0");
  auto acceptor = base::Go("test-accept", [tcp] {
    std::vector<std::shared_ptr<base::net::Conn>> held;
    while (auto c = tcp->Accept()) held.push_back(*c);
  });
  const std::string port = std::to_string(tcp->LocalAddr().IPPort()->Port());
  auto dialed = std::make_shared<std::vector<std::string>>();
  auto mu = std::make_shared<std::mutex>();
  AgentConfig config;
  config.Urls = {TurnURL("turns:127.0.0.1:" + port), TurnURL("turn:127.0.0.1:" + port +
                                                               "?transport=tcp")};
  config.ProxyDialer = [dialed, mu](const base::Context& ctx, std::string_view network,
                                    std::string_view address)
      -> base::Result<std::shared_ptr<base::net::Conn>> {
    {
      std::lock_guard lk(*mu);
      dialed->push_back(std::string(network) + " " + std::string(address));
    }
    return base::net::Dial(ctx, "tcp4", address);
  };
  auto relays = std::make_shared<Relays>();
  auto a = NewAgent(config);
  a->setTurnClientFactory(FakeFactory(relays));
  auto g = Gather(a);
  std::lock_guard lk(g->mu);
  std::set<std::string> protocols;
  for (const auto& c : g->candidates) {
    protocols.insert(std::static_pointer_cast<CandidateRelay>(c)->RelayProtocol());
  }
  EXPECT_EQ(protocols, (std::set<std::string>{"tls", "tcp"}));
  std::lock_guard dl(*mu);
  EXPECT_EQ(*dialed, (std::vector<std::string>{"tcp4 127.0.0.1:" + port, "tcp4 127.0.0.1:" + port}));
  (void)tcp->Close();
  acceptor.Join();
}

// A TURN server that takes the connection and never answers: closing the agent ends the worker
// at once, whatever it waits in (the Allocate transaction, the TLS or the DTLS handshake), where
// the transaction alone would hold the close for almost eight seconds.
TEST_F(RelayTest, CloseDuringGatheringEndsSilentServersAtOnce) {
  auto udp = *base::net::ListenPacket("udp4", "127.0.0.1:0");
  auto tcp = *base::net::Listen("tcp4", "127.0.0.1:0");
  std::atomic<int> datagrams{0}, accepted{0};
  auto udp_task = base::Go("test-silent-udp", [udp, &datagrams] {
    std::vector<uint8_t> buf(2048);
    while (udp->ReadFrom(buf)) ++datagrams;
  });
  auto tcp_task = base::Go("test-silent-tcp", [tcp, &accepted] {
    std::vector<std::shared_ptr<base::net::Conn>> held;
    while (auto c = tcp->Accept()) {
      held.push_back(*c);
      ++accepted;
    }
  });
  const std::string udp_port = std::to_string(udp->LocalAddr().IPPort()->Port());
  const std::string tcp_port = std::to_string(tcp->LocalAddr().IPPort()->Port());
  struct Case {
    std::string url;
    std::atomic<int>* seen;
  } cases[] = {
      {"turn:127.0.0.1:" + udp_port, &datagrams},
      {"turns:127.0.0.1:" + udp_port + "?transport=udp", &datagrams},
      {"turns:127.0.0.1:" + tcp_port + "?transport=tcp", &accepted},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    const int before = c.seen->load();
    AgentConfig config;
    config.Urls = {TurnURL(c.url)};
    auto a = NewAgent(config);
    a->OnCandidate([](const CandidatePtr&) {});
    ASSERT_FALSE(a->GatherCandidates());
    ASSERT_TRUE(testing::Eventually([&] { return c.seen->load() > before; }));
    // Waiting out the Allocate transaction would take 7.8 s, a handshake far longer: a close
    // that ends the worker takes a small part of that even on a loaded machine.
    const auto start = std::chrono::steady_clock::now();
    (void)a->Close();  // always succeeds
    EXPECT_LT(std::chrono::steady_clock::now() - start, seconds(6));
  }
  (void)udp->Close();
  (void)tcp->Close();
  udp_task.Join();
  tcp_task.Join();
}

// A TURN server that takes the connection and never answers the handshake: over TLS and DTLS the
// handshake ends after as long as a TURN transaction lasts (7.8 s), on the agent's clock, and the
// gathering completes without a relay candidate.
TEST_F(RelayTest, SilentHandshakeEndsAfterATransactionsTime) {
  auto udp = *base::net::ListenPacket("udp4", "127.0.0.1:0");
  auto tcp = *base::net::Listen("tcp4", "127.0.0.1:0");
  std::atomic<int> datagrams{0}, accepted{0};
  auto udp_task = base::Go("test-silent-udp", [udp, &datagrams] {
    std::vector<uint8_t> buf(2048);
    while (udp->ReadFrom(buf)) ++datagrams;
  });
  auto tcp_task = base::Go("test-silent-tcp", [tcp, &accepted] {
    std::vector<std::shared_ptr<base::net::Conn>> held;
    while (auto c = tcp->Accept()) {
      held.push_back(*c);
      ++accepted;
    }
  });
  struct Case {
    std::string url;
    std::atomic<int>* seen;
    std::string failure;
  } cases[] = {
      {"turns:127.0.0.1:" + std::to_string(udp->LocalAddr().IPPort()->Port()) +
           "?transport=udp",
       &datagrams, "Failed to create DTLS client: %v"},
      {"turns:127.0.0.1:" + std::to_string(tcp->LocalAddr().IPPort()->Port()) +
           "?transport=tcp",
       &accepted, "Failed to connect to relay: %v"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    log_->Clear();
    base::VirtualClock clock;
    const int before = c.seen->load();
    AgentConfig config;
    config.Urls = {TurnURL(c.url)};
    config.Clock = &clock;
    auto a = NewAgent(config);
    const size_t idle_timers = clock.PendingTimers();
    auto g = std::make_shared<Gathered>();
    a->OnCandidate([g](const CandidatePtr& cand) {
      std::lock_guard lk(g->mu);
      if (cand) g->candidates.push_back(cand);
      if (!cand) g->done.Raise();
    });
    ASSERT_FALSE(a->GatherCandidates());
    ASSERT_TRUE(testing::Eventually([&] { return c.seen->load() > before; }));
    ASSERT_TRUE(clock.WaitForTimers(idle_timers + 1, testing::kPatience));
    clock.Advance(std::chrono::milliseconds(7799));
    EXPECT_FALSE(g->done.WaitFor(std::chrono::milliseconds(50)));
    clock.Advance(std::chrono::milliseconds(1));
    EXPECT_TRUE(g->done.WaitFor(testing::kPatience));
    std::lock_guard lk(g->mu);
    EXPECT_TRUE(g->candidates.empty());
    EXPECT_EQ(Logged(c.failure), 1);
    (void)a->Close();  // always succeeds
  }
  (void)udp->Close();
  (void)tcp->Close();
  udp_task.Join();
  tcp_task.Join();
}

// A server name with both families: the worker reaches the server over IPv4, and the TURN client
// must take its answers from that address, not from the name resolved again (::1 first). Run by
// tests/lab/relay_dual_name_test.sh, which gives the name in a private hosts file.
TEST_F(RelayTest, NameWithBothFamiliesAllocatesOverTheAddressDialled) {
  const char* name = std::getenv("VANTREL_TEST_DUAL_HOST");
  if (name == nullptr) GTEST_SKIP() << "needs a name with both families (relay_dual_name_test.sh)";
  auto net = stdnet::Net::New();
  ASSERT_TRUE(net);
  auto first = (*net)->ResolveUDPAddr("udp", std::string(name) + ":1");
  if (!first || !first->Addr().Is6()) GTEST_SKIP() << name << " does not resolve to IPv6 first";

  turn::turntest::FakeServer udp;
  auto tcp = *base::net::Listen("tcp4", "127.0.0.1:0");
  std::mutex mu;
  std::vector<std::unique_ptr<turn::turntest::FakeServer>> over_tcp;
  auto acceptor = base::Go("test-accept", [&] {
    while (auto c = tcp->Accept()) {
      std::lock_guard lk(mu);
      over_tcp.push_back(
          std::make_unique<turn::turntest::FakeServer>(std::make_shared<proto::STUNConn>(*c)));
    }
  });
  const std::string host = std::string(name) + ":";
  struct Case {
    std::string url;
    std::string protocol;
  } cases[] = {
      {"turn:" + host + std::to_string(udp.addrPort().Port()), "udp"},
      {"turn:" + host + std::to_string(tcp->LocalAddr().IPPort()->Port()) + "?transport=tcp",
       "tcp"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    AgentConfig config;
    config.Urls = {TurnURL(c.url, turn::turntest::kUser, turn::turntest::kPass)};
    auto a = NewAgent(config);
    auto g = Gather(a);
    {
      std::lock_guard lk(g->mu);
      ASSERT_EQ(g->candidates.size(), 1u);
      EXPECT_EQ(g->candidates[0]->Address(), turn::turntest::kRelayed.Addr().String());
      EXPECT_EQ(std::static_pointer_cast<CandidateRelay>(g->candidates[0])->RelayProtocol(),
                c.protocol);
    }
    (void)a->Close();  // always succeeds
  }
  (void)tcp->Close();
  acceptor.Join();
}

}  // namespace
}  // namespace vantrel::ice
