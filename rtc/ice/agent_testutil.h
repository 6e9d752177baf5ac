// Test helpers for the agent: an in-memory packet connection that records what is sent, and a
// harness that drives one agent's core by hand on a virtual clock, playing the peer itself.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/eventually_test.h"
#include "base/logger.h"
#include "base/net/conn.h"
#include "base/sync.h"
#include "rtc/ice/agent.h"
#include "rtc/ice/attributes.h"
#include "rtc/stun/attributes.h"
#include "rtc/stun/message.h"

namespace vantrel::ice::testing {

using base::testwait::Eventually;
using base::testwait::kPatience;

// A packet connection with no socket: writes are recorded, reads wait for injected packets.
class MemConn final : public base::net::PacketConn {
 public:
  struct Sent {
    std::vector<uint8_t> bytes;
    base::net::AddrPort to;
  };

  explicit MemConn(base::net::AddrPort local) : local_(std::move(local)) {}

  base::Result<Packet> ReadFrom(std::span<uint8_t> p) override {
    auto got = inbound_->Recv();
    if (!got) return base::Fail(base::net::kErrClosed);
    const size_t n = std::min(p.size(), got->first.size());
    std::copy_n(got->first.begin(), n, p.begin());
    Packet pk;
    pk.n = n;
    pk.from = got->second;
    return pk;
  }
  base::Error WriteTo(std::span<const uint8_t> p, const base::net::AddrPort& to) override {
    std::lock_guard lk(mu_);
    if (closed_) return base::net::kErrClosed;
    sent_.push_back({std::vector<uint8_t>(p.begin(), p.end()), to});
    return {};
  }
  base::Error Close() override {
    {
      std::lock_guard lk(mu_);
      closed_ = true;
    }
    inbound_->Close();
    return {};
  }
  base::Error SetDeadline(base::Time) override { return {}; }
  base::Error SetReadDeadline(base::Time) override { return {}; }
  base::Error SetWriteDeadline(base::Time) override { return {}; }
  base::net::Addr LocalAddr() const override { return {"udp", local_.String()}; }

  void Inject(std::vector<uint8_t> p, base::net::AddrPort from) {
    (void)inbound_->Send({std::move(p), std::move(from)});
  }
  std::vector<Sent> Take() {
    std::lock_guard lk(mu_);
    return std::exchange(sent_, {});
  }
  bool closed() const {
    std::lock_guard lk(mu_);
    return closed_;
  }

 private:
  const base::net::AddrPort local_;
  std::shared_ptr<base::Chan<std::pair<std::vector<uint8_t>, base::net::AddrPort>>> inbound_ =
      base::MakeChan<std::pair<std::vector<uint8_t>, base::net::AddrPort>>(64);
  mutable std::mutex mu_;
  std::vector<Sent> sent_;
  bool closed_ = false;
};

inline base::net::AddrPort AP(std::string_view text) { return *base::net::AddrPort::Parse(text); }

// One STUN message the agent sent, decoded, with where it went and from which local candidate.
struct Out {
  stun::Message m;
  base::net::AddrPort to;
  CandidatePtr local;

  bool IsRequest() const { return m.Type() == stun::kBindingRequest; }
  bool UseCandidate() const { return UseCandidateAttr::IsSet(m); }
  std::optional<uint32_t> Nomination(uint16_t type = DefaultNominationAttribute) const {
    NominationAttribute a;
    if (a.GetFromWithType(m, type)) return std::nullopt;
    return a.Value;
  }
};

// Drives one agent's core by hand: the test calls the contact step and hands inbound messages
// to the agent on its loop, with no check task running, on a virtual clock.
class Core {
 public:
  static constexpr const char* kLocalUfrag = "LOCALUFRAG";
  static constexpr const char* kLocalPwd = "localpassword-0123456789";
  static constexpr const char* kRemoteUfrag = "REMOTEUFRAG";
  static constexpr const char* kRemotePwd = "remotepassword-0123456789";

  explicit Core(std::vector<AgentOption> opts = {}, AgentConfig config = {}) {
    config.Clock = &clock;
    config.LocalUfrag = kLocalUfrag;
    config.LocalPwd = kLocalPwd;
    config.NetworkTypes = {NetworkType::kUDP4};
    config.LoggerFactory = std::make_shared<base::LoggerFactory>(sink, base::LogLevel::kTrace);
    // The core runs without sockets of its own, multicast DNS's included.
    if (config.MulticastDNSMode == MulticastDNSMode::kUnset) {
      config.MulticastDNSMode = MulticastDNSMode::kDisabled;
    }
    auto a = Agent::newAgentFromConfig(config, opts);
    EXPECT_TRUE(a) << a.error().Message();
    agent = *a;
    agent->OnConnectionStateChange([this](ConnectionState s) {
      std::lock_guard lk(mu_);
      states_.push_back(s);
    });
    agent->OnSelectedCandidatePairChange([this](const CandidatePtr& l, const CandidatePtr& r) {
      std::lock_guard lk(mu_);
      selections_.push_back({l, r});
    });
  }
  ~Core() { (void)agent->GracefulClose(); }

  template <typename F>
  void OnLoop(F f) {
    ASSERT_FALSE(agent->TaskLoop()->Run(base::Background(), [&](const base::Context&) { f(); }));
  }

  CandidatePtr AddLocal(const std::string& ip, int port, uint32_t priority = 0) {
    CandidateHostConfig c;
    c.Network = "udp";
    c.Address = ip;
    c.Port = port;
    c.Component = 1;
    c.Priority = priority;
    auto h = NewCandidateHost(c);
    EXPECT_TRUE(h);
    return AddLocalCandidate(*h);
  }
  CandidatePtr AddLocalCandidate(CandidatePtr c) {
    auto conn =
        std::make_shared<MemConn>(c->addr() ? c->addr()->AddrPort() : base::net::AddrPort());
    conns_.push_back({conn, c});
    EXPECT_FALSE(agent->addCandidate(base::Background(), c, conn));
    return c;
  }
  CandidatePtr AddRemote(const std::string& ip, int port, CandidateType type = CandidateType::kHost,
                         uint32_t priority = 0) {
    CandidatePtr c;
    if (type == CandidateType::kHost) {
      c = *NewCandidateHost({"", "udp", ip, port, 1, priority, "", {}, false});
    } else if (type == CandidateType::kServerReflexive) {
      c = *NewCandidateServerReflexive({"", "udp", ip, port, 1, priority, "", "0.0.0.0", 0});
    } else if (type == CandidateType::kRelay) {
      c = *NewCandidateRelay({"", "udp", ip, port, 1, priority, "", "0.0.0.0", 0, "udp", nullptr});
    } else {
      c = *NewCandidatePeerReflexive({"", "udp", ip, port, 1, priority, "", "", 0});
    }
    bool ok = false;
    OnLoop([&] { ok = agent->addRemoteCandidate(c); });
    EXPECT_TRUE(ok);
    return c;
  }

  void Begin(bool controlling) {
    OnLoop([&] { agent->beginChecks(controlling, kRemoteUfrag, kRemotePwd); });
  }
  void Step() {
    OnLoop([&] { agent->contactStep(); });
  }
  // Advances by d, then runs one contact step.
  void Tick(base::Duration d) {
    clock.Advance(d);
    Step();
  }

  // Everything sent since the last call, decoded, in send order per local candidate.
  std::vector<Out> Sent() {
    std::vector<Out> out;
    for (auto& [conn, local] : conns_) {
      for (auto& s : conn->Take()) {
        Out o;
        EXPECT_FALSE(o.m.Decode(s.bytes));
        o.to = s.to;
        o.local = local;
        out.push_back(std::move(o));
      }
    }
    return out;
  }

  // The peer's success response to one of the agent's requests.
  static stun::Message Answer(const stun::Message& req, const base::net::AddrPort& mapped,
                              const char* pwd = kRemotePwd) {
    stun::Message resp;
    EXPECT_FALSE(stun::Build(resp, req, stun::kBindingSuccess, stun::XORMappedAddress{mapped},
                             stun::MessageIntegrity::ShortTerm(pwd), stun::kFingerprint));
    return resp;
  }
  // A check from the peer, as the agent must accept it.
  template <typename... Extra>
  static stun::Message Check(bool from_controlling, uint64_t tiebreaker, uint32_t priority,
                             const Extra&... extra) {
    stun::Message m;
    const std::string user = std::string(kLocalUfrag) + ":" + kRemoteUfrag;
    Error err;
    if (from_controlling) {
      err = stun::Build(m, stun::kBindingRequest, stun::kTransactionID, stun::Username(user),
                        extra..., AttrControlling{tiebreaker}, PriorityAttr{priority},
                        stun::MessageIntegrity::ShortTerm(kLocalPwd), stun::kFingerprint);
    } else {
      err = stun::Build(m, stun::kBindingRequest, stun::kTransactionID, stun::Username(user),
                        extra..., AttrControlled{tiebreaker}, PriorityAttr{priority},
                        stun::MessageIntegrity::ShortTerm(kLocalPwd), stun::kFingerprint);
    }
    EXPECT_FALSE(err);
    return m;
  }

  // Hands a message to the agent as if `local` had received it from `from`.
  void Deliver(const stun::Message& m, const CandidatePtr& local, const base::net::AddrPort& from) {
    OnLoop([&] { agent->handleInbound(m, local, NetAddr::UDP(from.Addr(), from.Port())); });
  }

  std::vector<ConnectionState> States() {
    std::lock_guard lk(mu_);
    return states_;
  }
  size_t Selections() {
    std::lock_guard lk(mu_);
    return selections_.size();
  }
  std::pair<CandidatePtr, CandidatePtr> LastSelection() {
    std::lock_guard lk(mu_);
    return selections_.back();
  }
  ConnectionState State() const { return agent->connectionState(); }
  bool Logged(std::string_view format) const {
    for (const auto& l : sink->Lines()) {
      if (l.format == format) return true;
    }
    return false;
  }
  std::vector<base::MemorySink::Line> LinesOf(std::string_view format) const {
    std::vector<base::MemorySink::Line> out;
    for (const auto& l : sink->Lines()) {
      if (l.format == format) out.push_back(l);
    }
    return out;
  }
  // Waits (in real time) for the notifier tasks to deliver what is queued.
  template <typename F>
  static bool Eventually(F f) {
    return testing::Eventually(std::move(f));
  }

  base::VirtualClock clock;
  std::shared_ptr<base::MemorySink> sink = std::make_shared<base::MemorySink>();
  std::shared_ptr<Agent> agent;

 private:
  std::vector<std::pair<std::shared_ptr<MemConn>, CandidatePtr>> conns_;
  std::mutex mu_;
  std::vector<ConnectionState> states_;
  std::vector<std::pair<CandidatePtr, CandidatePtr>> selections_;
};

// What one gathering pass announced: its candidates, and the end-of-candidates signals.
struct Gathered {
  std::mutex mu;
  std::vector<CandidatePtr> candidates;
  base::Signal done;
  int ends = 0;
};

// Real agents for a gathering test: no multicast DNS, logging into memory, closed at the end.
class GatherFixture : public ::testing::Test {
 protected:
  std::shared_ptr<Agent> NewAgent(AgentConfig config, std::vector<AgentOption> opts = {}) {
    config.MulticastDNSMode = MulticastDNSMode::kDisabled;
    config.LoggerFactory = std::make_shared<base::LoggerFactory>(log_, base::LogLevel::kDebug);
    auto a = Agent::newAgentFromConfig(config, opts);
    EXPECT_TRUE(a.has_value()) << (a ? "" : a.error().Message());
    if (!a) return nullptr;
    agents_.push_back(*a);
    return *a;
  }
  void TearDown() override {
    for (auto& a : agents_) (void)a->Close();  // always succeeds
  }

  // Sets the candidate handler, gathers and waits for the end-of-candidates signal. The signal
  // and the candidates come from one notifier task, in order.
  std::shared_ptr<Gathered> Gather(const std::shared_ptr<Agent>& a) {
    auto g = std::make_shared<Gathered>();
    a->OnCandidate([g](const CandidatePtr& c) {
      std::lock_guard lk(g->mu);
      if (c) {
        g->candidates.push_back(c);
      } else {
        ++g->ends;
        g->done.Raise();
      }
    });
    EXPECT_FALSE(a->GatherCandidates());
    EXPECT_TRUE(g->done.WaitFor(kPatience));
    return g;
  }

  // How many lines were logged with this format.
  int Logged(std::string_view format) const {
    int n = 0;
    for (const auto& l : log_->Lines()) n += l.format == format;
    return n;
  }

  std::shared_ptr<base::MemorySink> log_ = std::make_shared<base::MemorySink>();
  std::vector<std::shared_ptr<Agent>> agents_;
};

}  // namespace vantrel::ice::testing
