// Plays the remote peer of a fresh agent, step by step, as the fuzzer chooses: raw datagrams;
// binding requests that carry the right USERNAME and a valid MESSAGE-INTEGRITY around chosen
// attributes (PRIORITY, the role attributes, the nomination attribute, USE-CANDIDATE, anything
// else); answers to the checks the agent actually sent (from where they went or from elsewhere,
// with the right or a wrong password); the passing of time with the agent's contact step; and
// renomination. Each input starts from a new agent on its own virtual clock, so that one input
// never depends on what an earlier one left behind. Whatever arrives, the agent must neither
// crash nor keep more remote candidates than its cap, and its selected pair must be one of its
// own pairs.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/logger.h"
#include "base/net/conn.h"
#include "rtc/ice/agent.h"
#include "rtc/ice/attributes.h"
#include "rtc/stdnet/net.h"
#include "rtc/stun/attributes.h"
#include "rtc/stun/message.h"
#include "tests/fuzz/fuzz_input.h"
#include "tests/fuzz/threads.h"

using namespace vantrel;
using namespace vantrel::ice;

namespace {

constexpr const char* kLocalUfrag = "LOCALUFRAG";
constexpr const char* kLocalPwd = "localpassword-0123456789";
constexpr const char* kRemoteUfrag = "REMOTEUFRAG";
constexpr const char* kRemotePwd = "remotepassword-0123456789";

// A socket that never receives and keeps the binding requests written to it, so that the
// fuzzer can answer them.
class RecordingConn final : public base::net::PacketConn {
 public:
  struct Sent {
    stun::Message m;
    base::net::AddrPort to;
  };

  base::Result<Packet> ReadFrom(std::span<uint8_t>) override {
    closed_.Wait();
    return base::Fail(base::net::kErrClosed);
  }
  base::Error WriteTo(std::span<const uint8_t> p, const base::net::AddrPort& to) override {
    Sent s;
    if (s.m.Decode(p) || s.m.Type() != stun::kBindingRequest) return {};
    s.to = to;
    std::lock_guard lk(mu_);
    if (sent_.size() == 32) sent_.pop_front();
    sent_.push_back(std::move(s));
    return {};
  }
  base::Error Close() override {
    closed_.Raise();
    return {};
  }
  base::Error SetDeadline(base::Time) override { return {}; }
  base::Error SetReadDeadline(base::Time) override { return {}; }
  base::Error SetWriteDeadline(base::Time) override { return {}; }
  base::net::Addr LocalAddr() const override { return {"udp", "10.0.0.1:1000"}; }

  // The n-th latest request sent, counting from 0.
  std::optional<Sent> Latest(uint32_t n) {
    std::lock_guard lk(mu_);
    if (sent_.empty()) return std::nullopt;
    return sent_[sent_.size() - 1 - n % sent_.size()];
  }

 private:
  base::Signal closed_;
  std::mutex mu_;
  std::deque<Sent> sent_;
};

// An attribute of a type and value the input chose.
struct RawAttr {
  uint16_t type;
  std::string value;
  base::Error AddTo(stun::Message& m) const { return m.Add(type, value); }
};

// Up to four attributes. A role attribute mostly carries a tie-breaker just below, equal to or
// just above the agent's own (which is random), so that the outcome of a role conflict is the
// input's choice.
std::vector<RawAttr> Attributes(fuzz::FuzzInput& in, uint64_t tie_breaker) {
  static constexpr uint16_t kTypes[] = {stun::attr::kPriority,       stun::attr::kUseCandidate,
                                        stun::attr::kIceControlling, stun::attr::kIceControlled,
                                        DefaultNominationAttribute,  stun::attr::kXorMappedAddress};
  std::vector<RawAttr> attrs(in.Pick(5));
  for (RawAttr& a : attrs) {
    a.type = in.Chance(85) ? kTypes[in.Pick(static_cast<uint32_t>(std::size(kTypes)))]
                           : static_cast<uint16_t>(in.Pick(65536));
    const bool role = a.type == stun::attr::kIceControlling || a.type == stun::attr::kIceControlled;
    if (const uint32_t choice = role ? in.Pick(4) : 3; choice < 3) {
      const uint64_t v = tie_breaker + choice - 1;
      for (int shift = 56; shift >= 0; shift -= 8) a.value += static_cast<char>(v >> shift);
    } else {
      a.value = std::string(in.Bytes(in.Pick(13)));
    }
  }
  return attrs;
}

// Attributes, then MESSAGE-INTEGRITY with the password and FINGERPRINT; false when the input
// made an attribute that cannot be added.
bool Finish(stun::Message& m, const std::vector<RawAttr>& attrs, const char* pwd) {
  for (const RawAttr& a : attrs) {
    if (a.AddTo(m)) return false;
  }
  return !stun::MessageIntegrity::ShortTerm(pwd).AddTo(m) && !stun::kFingerprint.AddTo(m);
}

NetAddr Source(fuzz::FuzzInput& in) {
  // The two signalled remotes, and others that become peer-reflexive ones.
  static const base::net::IP kHosts[] = {*base::net::IP::Parse("10.0.0.2"),
                                         *base::net::IP::Parse("10.0.0.3"),
                                         *base::net::IP::Parse("192.0.2.7")};
  const auto& ip = kHosts[in.Pick(3)];
  return NetAddr::UDP(ip, static_cast<uint16_t>(in.Chance(70) ? 2000 : 2000 + in.Pick(300)));
}

// The remote peer and the agent it talks to. The flags choose the agent: 1 controlling, 2 lite,
// 4 renomination, 8 the priority check on USE-CANDIDATE, 16 a host acceptance wait of 1 s,
// 32 a second remote candidate, 64 automatic renomination.
class Peer {
 public:
  explicit Peer(uint8_t flags) {
    AgentConfig config;
    config.Clock = &clock_;
    config.LocalUfrag = kLocalUfrag;
    config.LocalPwd = kLocalPwd;
    config.NetworkTypes = {NetworkType::kUDP4};
    config.MulticastDNSMode = MulticastDNSMode::kDisabled;
    config.LoggerFactory = std::make_shared<base::LoggerFactory>(base::NullSink());
    config.Net = SharedNet();
    config.CandidateTypes = {CandidateType::kHost};
    config.Lite = flags & 2;
    config.EnableUseCandidateCheckPriority = flags & 8;
    if (flags & 16) config.HostAcceptanceMinWait = std::chrono::seconds(1);
    std::vector<AgentOption> opts;
    if (flags & 4) opts.push_back(WithRenomination([n = 0u]() mutable { return ++n; }));
    if (flags & 64) opts.push_back(WithAutomaticRenomination(std::chrono::seconds(1)));
    auto a = Agent::newAgentFromConfig(config, opts);
    if (!a) std::abort();
    agent_ = *a;
    local_ = *NewCandidateHost({"", "udp", "10.0.0.1", 1000, 1, 0, "", {}, false});
    if (agent_->addCandidate(base::Background(), local_, conn_)) std::abort();
    OnLoop([&] {
      // On the loop, not through AddRemoteCandidate, whose task would race with the first step.
      for (const char* ip : {"10.0.0.2", "10.0.0.3"}) {
        if (!agent_->addRemoteCandidate(
                *NewCandidateHost({"", "udp", ip, 2000, 1, 0, "", {}, false}))) {
          std::abort();
        }
        if (!(flags & 32)) break;
      }
      agent_->beginChecks(flags & 1, kRemoteUfrag, kRemotePwd);
      agent_->contactStep();
    });
  }
  ~Peer() { (void)agent_->Close(); }

  void Step(fuzz::FuzzInput& in) {
    switch (in.Pick(8)) {
      case 0: {  // any datagram
        const std::string_view raw = in.Bytes(in.Pick(256));
        stun::Message m;
        if (m.Decode({reinterpret_cast<const uint8_t*>(raw.data()), raw.size()})) return;
        Deliver(m, Source(in));
        break;
      }
      case 1:
      case 2: {  // a check from the peer
        const NetAddr src = Source(in);
        const auto attrs = Attributes(in, agent_->tieBreaker());
        stun::Message m;
        m.SetType(stun::kBindingRequest);
        m.NewTransactionID();
        if (m.Add(stun::attr::kUsername, std::string(kLocalUfrag) + ":" + kRemoteUfrag)) return;
        if (!Finish(m, attrs, in.Chance(95) ? kLocalPwd : kRemotePwd)) return;
        Deliver(m, src);
        break;
      }
      case 3:
      case 4: {  // an answer to one of the agent's checks
        auto req = conn_->Latest(in.Pick(4));
        if (!req) return;
        NetAddr src = NetAddr::UDP(req->to.Addr(), req->to.Port());
        if (in.Chance(15)) src = Source(in);
        const auto attrs = Attributes(in, agent_->tieBreaker());
        stun::Message m;
        m.SetType(stun::kBindingSuccess);
        m.SetTransactionID(in.Chance(95) ? req->m.ID() : stun::TransactionID{});
        if (stun::XORMappedAddress{base::net::AddrPort(*base::net::IP::Parse("203.0.113.9"),
                                                       static_cast<uint16_t>(in.Pick(65536)))}
                .AddTo(m)) {
          return;
        }
        if (!Finish(m, attrs, in.Chance(95) ? kRemotePwd : kLocalPwd)) return;
        Deliver(m, src);
        break;
      }
      case 5: {  // time passes, and the agent wakes
        static constexpr int kMillis[] = {0, 20, 200, 500, 1000, 2000, 5000, 30000};
        clock_.Advance(
            std::chrono::milliseconds(kMillis[in.Pick(static_cast<uint32_t>(std::size(kMillis)))]));
        OnLoop([&] { agent_->contactStep(); });
        break;
      }
      case 6:
        OnLoop([&] { agent_->contactStep(); });
        break;
      case 7: {  // the user moves the connection to another pair
        auto remotes = agent_->GetRemoteCandidates();
        if (!remotes || remotes->empty()) return;
        const CandidatePtr remote = (*remotes)[in.Pick(static_cast<uint32_t>(remotes->size()))];
        OnLoop([&] { (void)agent_->renominateOnLoop(local_, remote); });
        break;
      }
    }
  }

  // Once per input: the cap on remote candidates.
  void Check() {
    auto remotes = agent_->GetRemoteCandidates();
    if (remotes && remotes->size() > kMaxRemoteCandidates) std::abort();
  }

 private:
  // One network provider for the run: each agent reads the interfaces from it when it is made.
  static std::shared_ptr<stdnet::Net> SharedNet() {
    static const std::shared_ptr<stdnet::Net> net = [] {
      auto n = stdnet::Net::New();
      if (!n) std::abort();
      return *n;
    }();
    return net;
  }

  // Runs f on the agent's loop and then checks, in the same task, that a selected pair is one
  // of the agent's own pairs.
  template <typename F>
  void OnLoop(F f) {
    if (agent_->TaskLoop()->Run(base::Background(), [&](const base::Context&) {
          f();
          auto selected = agent_->getSelectedPair();
          const auto& list = agent_->checklist();
          if (selected && std::find(list.begin(), list.end(), selected) == list.end()) {
            std::abort();
          }
        })) {
      std::abort();
    }
  }

  void Deliver(const stun::Message& m, const NetAddr& src) {
    OnLoop([&] { agent_->handleInbound(m, local_, src); });
  }

  base::VirtualClock clock_;
  std::shared_ptr<RecordingConn> conn_ = std::make_shared<RecordingConn>();
  std::shared_ptr<Agent> agent_;
  CandidatePtr local_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const size_t threads = fuzz::ThreadCount();
  {
    fuzz::FuzzInput in(data, size);
    Peer peer(in.Byte());
    for (int steps = 0; steps < 64 && !in.empty(); ++steps) peer.Step(in);
    peer.Check();
  }
  fuzz::AwaitThreads(threads);
  return 0;
}
